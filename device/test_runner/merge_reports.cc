/*
 * Joins the JSON reports of a sharded run into one RunReport and answers an exit status. Output
 * paths are checked first; then each report is read, checked against those before it, and its
 * flows are moved into `merged`. A usage problem returns at once, before anything is printed to
 * `out` or WriteReportFiles is called. After the loop the lists are sorted, the absent shards are
 * worked out, and the failures, gaps and summary are printed.
 */
#include "device/test_runner/merge_reports.h"

#include <algorithm>
#include <map>
#include <ostream>

#include "device/test_runner/log_excerpt.h"
#include "device/test_runner/report_files.h"
#include "device/test_runner/test_report.h"
#include "device/test_runner/test_runner.h"

namespace vk::device::test_runner {

int MergeReports(const MergeOptions& options, std::ostream& out, std::ostream& err) {
  // Checked before any report is read, so that a bad output path stops the merge at its start.
  for (const auto& target : {options.junit, options.json}) {
    if (target) {
      if (auto problem = OutputFileProblem(*target)) {
        err << "veskora-host: " << *problem << "\n";
        return kExitTestUsage;
      }
    }
  }
  RunReport merged;
  std::optional<int> count;
  std::map<int, std::string> shards;  // index -> file
  std::map<std::string, std::string> flow_files;  // flow name -> report file
  bool interrupted = false;
  for (const std::string& file : options.reports) {
    auto read = ReadReportFile(file);
    if (!read.ok()) {
      err << "veskora-host: " << read.error().description << "\n";
      return kExitTestUsage;
    }
    RunReport& r = read.value();
    // Among several reports each must name its shard, since otherwise neither duplicates nor gaps
    // could be found. A single report of a whole run passes.
    if (options.reports.size() > 1 && !r.shard) {
      err << "veskora-host: " << file
          << " is the report of a whole run, not of a shard; merge the reports of the shards of "
             "one run (--shard K/N)\n";
      return kExitTestUsage;
    }
    if (r.shard) {
      if (count && *count != r.shard->count) {
        err << "veskora-host: " << file << " is shard " << r.shard->index << "/" << r.shard->count
            << ", but the reports before it are of " << *count << " shards\n";
        return kExitTestUsage;
      }
      count = r.shard->count;
      // emplace leaves an existing entry alone, so on a duplicate `it->second` is still the
      // earlier file, which the message names.
      auto [it, added] = shards.emplace(r.shard->index, file);
      if (!added) {
        err << "veskora-host: " << it->second << " and " << file << " are both shard "
            << r.shard->index << "/" << *count << "\n";
        return kExitTestUsage;
      }
    }
    for (FlowResult& f : r.flows) {
      auto [it, added] = flow_files.emplace(f.name, file);
      if (!added) {
        err << "veskora-host: the flow \"" << f.name << "\" is in " << it->second << " and in "
            << file << "\n";
        return kExitTestUsage;
      }
      merged.flows.push_back(std::move(f));
    }
    // These three keep the largest value, not the sum: shards that took 40 and 55 seconds give 55.
    merged.flows_found = std::max(merged.flows_found, r.flows_found);
    merged.jobs = std::max(merged.jobs, r.jobs);
    merged.wall_seconds = std::max(merged.wall_seconds, r.wall_seconds);
    // Start times are compared as text, and an empty one does not replace one already set.
    if (merged.started_at.empty() || (!r.started_at.empty() && r.started_at < merged.started_at)) {
      merged.started_at = r.started_at;
    }
    interrupted = interrupted || r.interrupted;
    merged.not_run.insert(merged.not_run.end(), r.not_run.begin(), r.not_run.end());
  }
  merged.interrupted = interrupted;
  // Sorting makes the result independent of the order in which the reports were given.
  std::sort(merged.flows.begin(), merged.flows.end(),
            [](const FlowResult& a, const FlowResult& b) { return a.name < b.name; });
  std::sort(merged.not_run.begin(), merged.not_run.end());
  std::vector<int> missing;
  // `count` is empty when no report names a shard; the loop then ends at once and nothing is
  // missing.
  for (int k = 1; count && k <= *count; ++k) {
    if (shards.count(k) == 0) missing.push_back(k);
  }
  for (const FlowResult& f : merged.flows) {
    if (f.passed) continue;
    out << "FAILED " << f.name << "\n" << Indented(f.failure, "    ");
  }
  if (!merged.not_run.empty()) {
    out << merged.not_run.size() << " flows not run (a run was interrupted)\n";
  }
  if (!missing.empty()) {
    // "shards 2/7, 4/7 to 6/7 are missing", runs of missing shards joined.
    std::string list;
    // `i` and `j` bound a run of consecutive numbers. With 2, 4, 5 and 6 of 7 missing, the first
    // pass has both at 2, the second has 4 to 6, and the list reads "2/7, 4/7 to 6/7".
    for (std::size_t i = 0; i < missing.size();) {
      std::size_t j = i;
      while (j + 1 < missing.size() && missing[j + 1] == missing[j] + 1) ++j;
      const std::string of = "/" + std::to_string(*count);
      list += (list.empty() ? "" : ", ") + std::to_string(missing[i]) + of +
              (j > i ? " to " + std::to_string(missing[j]) + of : "");
      i = j + 1;
    }
    out << (missing.size() == 1 ? "shard " + list + " is" : "shards " + list + " are")
        << " missing: their flows are not in this report\n";
  }
  out << SummaryLine(merged) << "\n";
  const bool written = WriteReportFiles(merged, options.junit, options.json, err);
  // A gap, an interruption or a report that could not be written answers kExitFlowFailed even when
  // each flow in the reports passed.
  const bool complete = missing.empty() && merged.not_run.empty() && !interrupted;
  return merged.failed() == 0 && complete && written ? kExitAllPassed : kExitFlowFailed;
}

}  // namespace vk::device::test_runner
