// What a test run found, and the reports made of it: the JSON report (which
// `test --merge` reads back), JUnit XML for CI systems, and the summary a
// developer reads.
//
// The JSON report (format "veskora-host test report", version 1):
//   {"format": "veskora-host test report", "version": 1,
//    "shard": {"index": K, "count": N} or null, "flowsFound": all flows found before sharding,
//    "jobs": N, "startedAt": "2024-05-01T10:00:00Z", "wallSeconds": S,
//    "interrupted": false, "notRun": ["name", ...],
//    "summary": {"total": T, "passed": P, "failed": F},
//    "flows": [{"name": ..., "file": ..., "passed": true|false,
//               "exitStatus": N or null, "hostSeconds": S or null, "wallSeconds": S,
//               "failure": text or null, "output": text, "log": text,
//               "pictures": [{"file": ..., "result": "same|differs|new|missing|approved|removed",
//                             "differentPixels": N, "detail": text}],
//               "artifacts": directory or null}, ...]}
// Flows are in name order. "output" and "log" hold what the flow's launch
// wrote to standard output and standard error, cut to their last
// kAttachedOutputBytes.
//
// Pure functions apart from writing and reading the files named; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/test_runner/flow_list.h"
#include "platform/foundation/json.h"
#include "platform/foundation/status.h"

namespace vk::device::test_runner {

// The most of a flow's output and log attached to the reports: the end of
// them, where a failure shows.
inline constexpr std::size_t kAttachedOutputBytes = 64 * 1024;

struct PictureOutcome {
  std::string file;    // "003-alert-Saved.png"
  std::string result;  // same, differs, new, missing, approved, removed
  long long different_pixels = 0;
  std::string detail;  // why it failed, for a person
};

struct FlowResult {
  std::string name;
  std::string file;
  bool passed = false;
  std::optional<int> exit_status;
  std::optional<double> host_seconds;
  double wall_seconds = 0;
  std::string failure;  // empty when passed
  std::string output;   // the end of the launch's standard output
  std::string log;      // the end of its standard error
  std::vector<PictureOutcome> pictures;
  std::optional<std::string> artifacts;  // the directory kept for it
};

struct RunReport {
  std::optional<Shard> shard;
  std::size_t flows_found = 0;
  int jobs = 1;
  std::string started_at;  // UTC, ISO-8601
  double wall_seconds = 0;
  bool interrupted = false;
  std::vector<std::string> not_run;  // flows never started (an interrupted run)
  std::vector<FlowResult> flows;

  std::size_t passed() const;
  std::size_t failed() const { return flows.size() - passed(); }
};

// The last `max` bytes of `text` (whole UTF-8 characters), with a first line
// saying how much was left out.
std::string TailOf(const std::string& text, std::size_t max = kAttachedOutputBytes);

Dynamic ReportToJson(const RunReport& report);
// Reads a report back; an error names what is wrong and where
// ("flows[3].name must be a text").
Result<RunReport> ReportFromJson(const Dynamic& json);
Result<RunReport> ReadReportFile(const std::string& path);

// JUnit XML: one test suite "veskora-host test" with one test case per flow
// (name: the flow's name; classname: its directory with '.' for '/', or
// "flows"; time: its wall time), a <failure> with the failure for a failed
// flow, the host time as a property, and the output and log attached as
// <system-out> and <system-err>. Text that XML cannot carry (invalid UTF-8,
// control characters) is replaced by U+FFFD.
Result<std::string> ReportToJUnit(const RunReport& report);

// Writes `bytes` to `path` whole (a temporary file renamed over it). Only a
// regular file is replaced: a path naming a directory, a link, a FIFO or a
// device is refused, and nothing is written.
Status WriteOutputFile(const std::string& path, const std::string& bytes);

// "12 passed, 1 failed (13 flows, host time 8.5 s, wall time 3.2 s, 2 jobs)".
std::string SummaryLine(const RunReport& report);

// Seconds for a person: "0.84 s", "12.5 s", "312 s".
std::string FormatSeconds(double seconds);

}  // namespace vk::device::test_runner
