// `veskora-host test`: runs flows, each on a fresh device of its own in a
// process of its own, several at once, and reports what they showed.
//
// For each flow, in its directory under the output directory:
//   device/        the fresh device (set up by the device commands the flow's
//                  set-up lines ask for, then launched on)
//   output.txt     the launch's standard output (what the script printed)
//   log.txt        its standard error (the host's log and the scene)
//   setup.txt      the set-up commands' output
//   scene.jsonl    the scene log; pictures/ the pictures and their page
//   compare/       approved copies and diff images of pictures that differ
//   index.html     the flow's page
// The directory is removed when the flow passes, unless `keep` is set.
//
// The runner itself is one thread: children are started with fork and exec,
// their ends heard through a signalfd (SIGCHLD, SIGINT, SIGTERM), which
// needs those signals blocked in the calling thread (main() blocks SIGINT and
// SIGTERM; SIGCHLD is blocked for the run and unblocked after it). The first
// SIGINT or SIGTERM is passed on to every running child, no flow is started
// after it, and the run ends with 128+N once they have ended; a second one
// kills them (SIGKILL). No child outlives the run.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "device/test_runner/flow_list.h"
#include "device/test_runner/picture_compare.h"

namespace vk::device::test_runner {

// The runner's exit statuses: every flow passed; a flow failed (or a report
// could not be written); a usage error (bad options, no flows found, an
// output directory that is not the runner's); another test run uses the
// output directory.
inline constexpr int kExitAllPassed = 0;
inline constexpr int kExitFlowFailed = 1;
inline constexpr int kExitTestUsage = 2;
inline constexpr int kExitOutputInUse = 3;

inline constexpr const char* kDefaultOutputDirectory = "veskora-test-results";

struct RunOptions {
  std::vector<std::string> paths;
  int jobs = 1;
  std::string output_dir = kDefaultOutputDirectory;
  bool keep = false;
  bool pictures = true;
  std::optional<std::string> junit;
  std::optional<std::string> json;
  std::optional<std::string> compare;  // the approved pictures' directory
  bool update = false;
  int tolerance = kDefaultTolerance;
  std::optional<Shard> shard;
  double timeout_seconds = 300;  // wall time per flow; 0: none
  std::string host_binary;       // the veskora-host the flows run with, as shown
  std::string host_program;      // the file run for it (default: host_binary)
  bool progress = false;         // a progress line on `err` (a terminal)
};

// Runs the flows; writes a line per flow and the summary to `out`, usage
// errors and the progress line to `err`. Answers the exit status.
int RunFlows(const RunOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vk::device::test_runner
