#!/usr/bin/env python3
"""Prints one benchmark group as a Markdown table: row | baseline | ratio | aim.

Usage: report.py GROUP RESULTS.json

RESULTS.json is Google Benchmark's JSON output (or the same shape written by
scripts/bench for groups it times itself). Names and labels follow
bench/bench_rows.h:
  baseline:<key>  label: the baseline's description
  row:<text>      label: baseline=<key>,aim=<max ratio>
                  or: baseline=<key>,aim=<min ratio>,ratio=baseline/row
Names must not contain "/". Each row's time is the median of its repetitions (entries of run_type
"iteration"); ratio = row median / baseline median, or baseline median / row
median for rows labelled ratio=baseline/row (their aim is a least ratio,
shown as ">= aim"). The optional counter
`ops` (operations per iteration) only changes the times shown in the cells.
Exit status: 0 when every row has a ratio, 1 otherwise.
"""
import json
import statistics
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def parse_label(label):
    fields = {}
    for part in label.split(","):
        key, _, value = part.partition("=")
        fields[key.strip()] = value.strip()
    return fields


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: report.py GROUP RESULTS.json")
    group, path = sys.argv[1], sys.argv[2]
    with open(path) as f:
        data = json.load(f)

    first_seen = {}  # name -> (registration order, order in the file)
    runs = {}  # name -> {"times": [ns per iteration], "label", "ops", "error"}
    for b in data.get("benchmarks", []):
        # Google Benchmark appends "/iterations:N", "/real_time" and the like.
        name = b.get("run_name", b["name"]).split("/")[0]
        if b.get("run_type", "iteration") != "iteration":
            continue
        if name not in runs:
            first_seen[name] = (b.get("family_index", len(first_seen)), len(first_seen))
            runs[name] = {"times": [], "label": "", "ops": 1.0, "error": None}
        r = runs[name]
        if b.get("error_occurred"):
            r["error"] = b.get("error_message", "error")
            continue
        r["times"].append(b["real_time"] * TO_NS[b.get("time_unit", "ns")])
        r["label"] = b.get("label", r["label"])
        r["ops"] = float(b.get("ops", r["ops"])) or 1.0

    def median(name):
        r = runs.get(name)
        if not r or r["error"] or not r["times"]:
            return None
        return statistics.median(r["times"])

    def cell(text, name):
        m = median(name)
        if m is None:
            err = runs.get(name, {}).get("error") or "no result"
            return "%s (%s)" % (text, err)
        unit = "/op" if runs[name]["ops"] != 1.0 else ""
        return "%s (%s%s)" % (text, fmt_time(m / runs[name]["ops"]), unit)

    ok = True
    print("### %s\n" % group)
    missed = []
    print("| row | baseline | ratio | aim |")
    print("|---|---|---|---|")
    # Rows in registration order, whatever order the repetitions ran in.
    for name in sorted(runs, key=lambda n: first_seen[n]):
        if not name.startswith("row:"):
            continue
        fields = parse_label(runs[name]["label"])
        key = fields.get("baseline", "")
        base = "baseline:" + key
        base_text = runs[base]["label"] if base in runs and runs[base]["label"] else key
        row_ns, base_ns = median(name), median(base)
        aim = fields.get("aim", "")
        inverse = fields.get("ratio") == "baseline/row"
        if not row_ns or not base_ns:
            ratio = "n/a"
            ok = False
        elif inverse:
            value = base_ns / row_ns
            ratio = "%.2f" % value
            if aim and aim != "report" and value < float(aim):
                missed.append("%s: %s < %s" % (name[len("row:"):], ratio, aim))
        else:
            value = row_ns / base_ns
            ratio = "%.2f" % value
            if aim and aim != "report" and value > float(aim):
                missed.append("%s: %s > %s" % (name[len("row:"):], ratio, aim))
        aim_text = ((">= %s" if inverse else "<= %s") % aim) if aim and aim != "report" else "report"
        print("| %s | %s | %s | %s |" % (cell(name[len("row:"):], name), cell(base_text, base), ratio,
                                         aim_text))
    print()
    for m in missed:
        print("aim missed: " + m, file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
