/*
 * Declares the options of the test subcommand and turns their parsed values into one of two jobs:
 * merging shard reports or running flows. Register binds the options to members of the command, so
 * the object has to outlive parsing, and Run reads those members afterwards. Run refuses
 * combinations that make no sense before any work starts, then fills in what depends on the
 * machine or the terminal. The result of either job is handed back as the exit status.
 */
#include "device/test_runner/test_command.h"

#include <sched.h>
#include <unistd.h>

#include <iostream>


namespace vk::device::test_runner {
namespace {

// Prints the message and returns the usage status, so that callers can report and leave in one
// statement.
int UsageError(const std::string& message) {
  std::cerr << "veskora-host: " << message << " (see \"veskora-host test --help\")\n";
  return kExitTestUsage;
}

}  // namespace

// Counts the processors this process may run on, not those of the machine: pinned to 2 of 16, it
// answers 2. The call fails when the kernel's mask does not fit into cpu_set_t, and then the
// number of online processors is used. The answer is at least 1, so it can serve as a job count.
int ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

void TestCommand::Register(CLI::App& cli) {
  command_ = cli.add_subcommand(
      "test", "run every flow under PATH (default: the current directory), each on a fresh "
              "device of its own; or merge the JSON reports of shards");
  // Options this subcommand does not know are passed up to the parent command, so the program's
  // general options may also follow "test".
  command_->fallthrough();
  command_->add_option("paths", paths_,
                       "flow files (NAME.flow) and directories searched for them; with --merge, "
                       "the JSON reports to merge")
      ->type_name("PATH...");
  // The help text shows the processor count taken while the options are registered. The check
  // admits only 1 to 4096, which leaves 0 free to mean "not given" in Run.
  command_->add_option("-j,--jobs", jobs_,
                       "run N flows at once (default: the number of processors, " +
                           std::to_string(ProcessorCount()) + " here)")
      ->type_name("N")
      ->check(CLI::Range(1, 4096));
  command_->add_option("--output", options_.output_dir,
                       "where each flow's results go (a directory per flow: its device, log, "
                       "output, pictures and page); kept for failed flows, and for all with "
                       "--keep. Replaced on each run; a directory holding anything else is "
                       "refused")
      ->type_name("DIR")
      ->capture_default_str();
  command_->add_flag("--keep", options_.keep, "keep the results of flows that passed too");
  command_->add_flag("--no-pictures", no_pictures_,
                     "take no pictures (faster; not with --compare)");
  command_->add_option("--junit", options_.junit,
                       "write a JUnit XML report: one test case per flow, with its failure and "
                       "its output and log")
      ->type_name("FILE");
  command_->add_option("--json", options_.json,
                       "write a JSON report (what --merge reads)")
      ->type_name("FILE");
  // The field is optional and stays empty unless the option is given, which is how Run tells
  // whether pictures are to be compared.
  command_->add_option("--compare", options_.compare,
                       "compare each flow's pictures with the approved ones in DIR/NAME/ (NAME: "
                       "the flow's name); a picture that differs, or one without an approved "
                       "picture, fails the flow and gets a diff image")
      ->type_name("DIR");
  command_->add_flag("--update", options_.update,
                     "with --compare: make the pictures of each flow that passed the approved "
                     "ones (new and changed ones written, those no longer drawn removed)");
  // The help shows the value the field holds at this point as the default, so defaults have to be
  // set before Register runs.
  command_->add_option("--tolerance", options_.tolerance,
                       "how much a channel (red, green, blue, alpha: 0-255) of a pixel may differ "
                       "from the approved picture's and still match")
      ->type_name("N")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  // Kept as text here, because K can only be judged together with N; Run parses it.
  command_->add_option("--shard", shard_,
                       "run only part K of N of the flows (1 <= K <= N), for N machines or CI "
                       "jobs: the flows are ordered by a hash of their names and cut into N "
                       "parts of equal size, so adding a flow moves few others")
      ->type_name("K/N");
  command_->add_option("--timeout", options_.timeout_seconds,
                       "end a flow that runs longer than SECONDS of wall time (0: never)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, 1e7))
      ->capture_default_str();
  command_->add_flag("--merge", merge_,
                     "merge the JSON reports of the shards of a run (PATH...: the reports) into "
                     "one summary, and --junit and --json files");
  command_->footer(
      "A flow is a file NAME.flow of user actions (see \"veskora-host help launch\") whose first "
      "lines may set up its run:\n"
      "  package DIR           the application package (relative to the flow's file; default: "
      "the sample)\n"
      "  contacts FILE         imported into the device before the launch\n"
      "  privacy contacts grant|deny|restrict|limit|reset\n"
      "  os-version X.Y        the OS version of the device\n"
      "  seed N                start-time ISO-8601: as the launch options\n"
      "A flow's name is its path under the directory given, without .flow. Each flow runs on a "
      "fresh device in a process of its own (\"veskora-host launch --virtual-time --user FLOW\" "
      "after the set-up's device commands) and passes when that run ends with status 0 and its "
      "pictures match the approved ones (with --compare).\n\n"
      "Exit status: 0 when every flow passed; 1 when a flow failed (or a report could not be "
      "written; with --merge, also when a shard's report is missing); 2 on a usage error (an "
      "unknown option, no flows found, an output directory that is not a test run's); 3 when "
      "another test run uses the output directory; 130 after SIGINT and 143 after SIGTERM (passed "
      "on to the running flows, which end cleanly; a second signal kills them).");
}

// Checks the options in a fixed order and stops at the first problem, so a command line with
// several mistakes reports one at a time.
int TestCommand::Run(const std::string& host_binary) {
  // When merging, the paths are reports and not flows. This branch returns before any of the
  // settings for a run are worked out.
  if (merge_) {
    if (paths_.empty()) return UsageError("test --merge needs the JSON reports to merge");
    // These options shape a run and have no meaning for reports already written. The first one
    // given, in this order, is named in the message.
    for (const auto& [given, name] : {std::pair{!shard_.empty(), "--shard"},
                                      std::pair{options_.compare.has_value(), "--compare"},
                                      std::pair{options_.update, "--update"}}) {
      if (given) return UsageError(std::string(name) + " does not go with --merge");
    }
    MergeOptions merge;
    merge.reports = paths_;
    merge.junit = options_.junit;
    merge.json = options_.json;
    return MergeReports(merge, std::cout, std::cerr);
  }
  if (options_.update && !options_.compare) {
    return UsageError("--update needs --compare DIR: the directory of the approved pictures");
  }
  if (no_pictures_ && options_.compare) {
    return UsageError("--no-pictures does not go with --compare: the pictures are compared");
  }
  // An empty text means the option was not given and the whole set runs. "2/3" selects the second
  // of three parts, while "4/3" is refused because K exceeds N.
  if (!shard_.empty()) {
    options_.shard = ParseShard(shard_);
    if (!options_.shard) {
      return UsageError("--shard takes K/N with 1 <= K <= N <= " + std::to_string(kMaxShards) +
                        " (2/3: the second of three parts), got \"" + shard_ + "\"");
    }
  }
  if (options_.output_dir.empty()) return UsageError("--output needs a directory");
  options_.paths = paths_.empty() ? std::vector<std::string>{"."} : paths_;
  // An explicit --jobs wins; otherwise as many flows run at once as there are processors to use.
  options_.jobs = jobs_ > 0 ? jobs_ : ProcessorCount();
  options_.pictures = !no_pictures_;
  options_.host_binary = host_binary;
  // This link names the running program itself, whatever the current directory is and however the
  // program was called. In a forked child it still leads to the same program until exec.
  options_.host_program = "/proc/self/exe";
  // The redrawn line is only wanted on a terminal. With standard error sent to a file or a pipe,
  // its control characters would end up in the captured text.
  options_.progress = ::isatty(STDERR_FILENO) == 1;
  return RunFlows(options_, std::cout, std::cerr);
}

}  // namespace vk::device::test_runner
