/*
 * Turns one flow file into the commands that run it, and the end of those commands into a reason
 * for failure. PrepareFlowJob makes the job's directory, writes the actions file and lists the
 * steps with the launch last; no process is started here, and job.step says which command is
 * meant. SetupFailure and LaunchVerdict then explain an ending from files in that same directory,
 * so the names used in preparing and in judging have to agree. Success is nullopt from
 * PrepareFlowJob but an empty string from LaunchVerdict.
 */
#include "device/test_runner/flow_job.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "device/test_runner/flow_setup.h"
#include "device/test_runner/log_excerpt.h"
#include "device/test_runner/picture_compare.h"
#include "device/test_runner/runner_paths.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"

namespace vk::device::test_runner {
namespace {

// The largest flow file read.
constexpr std::size_t kMaxFlowBytes = 64 * 1024 * 1024;
// How much of the end of a flow's log is searched for why it failed.
constexpr std::size_t kLogSearchBytes = 1024 * 1024;

}  // namespace

// Expects job.flow, job.dir and job.device to be set, and job.steps to be empty, since commands
// are only appended. Each error returns before the first step is added.
std::optional<std::string> PrepareFlowJob(const RunOptions& options, FlowJob& job) {
  FileSystem& fs = RealFileSystem();
  // Scratch files of the run: nothing here needs to survive a power loss,
  // and a flush would hold up starting the other flows.
  if (::mkdir(job.dir.c_str(), 0755) != 0) {
    // mkdir also fails when the directory exists, so a job cannot mix its files with those of an
    // earlier run. The parent directory must already be there.
    return "cannot create " + job.dir + ": " + std::strerror(errno);
  }
  auto text = fs.ReadFileAtMost(job.flow->path, kMaxFlowBytes);
  if (!text.ok()) return "cannot read the flow " + job.flow->path + ": " + text.error().description;
  auto setup = ParseFlowSetup(text.value(), job.flow->path);
  if (!setup.ok()) return setup.error().description;
  job.actions = JoinPath(job.dir, "actions.txt");
  if (Status s = fs.WriteFileWithoutSync(job.actions, ActionsOf(text.value(), setup.value()));
      !s.ok()) {
    return "cannot write " + job.actions + ": " + s.error().description;
  }
  const FlowSetup& set = setup.value();
  // Package and contacts paths are resolved with the flow file's directory as their base, not the
  // runner's working directory.
  const std::string base = DirName(job.flow->path);
  // Puts the host binary, --device and its value first; SetupFailure counts on exactly these three
  // leading elements.
  auto device_command = [&](std::initializer_list<std::string> args) {
    std::vector<std::string> argv = {options.host_binary, "--device", job.device, "device"};
    argv.insert(argv.end(), args);
    job.steps.push_back(std::move(argv));
  };
  // Set-up runs in this fixed order, whatever the order of the lines in the flow.
  if (set.os_version) device_command({"os-version", *set.os_version});
  if (set.privacy) device_command({"privacy", *set.privacy, "contacts"});
  if (set.contacts) device_command({"contacts", "import", Relative(base, *set.contacts)});
  // LaunchVerdict reads result.json back under this same name.
  std::vector<std::string> launch = {options.host_binary, "--device", job.device, "launch",
                                     "--virtual-time", "--user", job.actions,
                                     "--scene-json", JoinPath(job.dir, "scene.jsonl"),
                                     "--result-json", JoinPath(job.dir, "result.json")};
  if (set.package) {
    launch.push_back("--package");
    launch.push_back(Relative(base, *set.package));
  }
  if (set.seed) {
    launch.push_back("--seed");
    launch.push_back(std::to_string(*set.seed));
  }
  if (set.start_time) {
    launch.push_back("--start-time");
    launch.push_back(*set.start_time);
  }
  // LaunchVerdict takes the pictures from this directory, so options.compare depends on
  // options.pictures being set as well.
  if (options.pictures) {
    launch.push_back("--screenshots");
    launch.push_back(JoinPath(job.dir, "pictures"));
  }
  // Has to stay the last step added, because AtLaunch knows the launch by its position alone.
  job.steps.push_back(std::move(launch));
  return std::nullopt;
}

// With three set-up commands there are four steps, and step 3 is the launch. Adding to step, not
// subtracting from size(), avoids wrapping round when there are no steps.
bool AtLaunch(const FlowJob& job) { return job.step + 1 == job.steps.size(); }

std::string SetupFailure(const FlowJob& job, int status) {
  std::string command;
  // Skips the binary, --device and the device, which leaves for example "veskora-host device
  // os-version" and the version in the message.
  for (std::size_t k = 3; k < job.steps[job.step].size(); ++k) command += " " + job.steps[job.step][k];
  return "setting up the device failed: \"veskora-host" + command + "\" ended with status " +
         std::to_string(status) + ":\n" + ReadTail(JoinPath(job.dir, "setup.txt"), 16 * 1024);
}

// Collects the reasons in `failure`: first the launch's own status, then the pictures. A launch
// that ended with 0 can therefore still fail the flow.
std::string LaunchVerdict(const RunOptions& options, FlowJob& job, int status) {
  FlowResult& r = job.result;
  // A missing, oversized or malformed result file is no failure; the host time just keeps its
  // earlier value.
  auto result = RealFileSystem().ReadFileAtMost(JoinPath(job.dir, "result.json"), 4096);
  if (result.ok()) {
    auto json = ParseJson(result.value());
    // The order matters: the value must be known to be an object holding the key before it is
    // indexed.
    if (json.ok() && json.value().is_object() && json.value().contains("hostSeconds") &&
        json.value()["hostSeconds"].is_number()) {
      r.host_seconds = json.value()["hostSeconds"].get<double>();
    }
  }
  std::string failure;
  if (status != 0) {
    // Only the last 1 MiB of the log is searched, so entries before that do not appear.
    std::string entries = FailureEntries(ReadTail(JoinPath(job.dir, "log.txt"), kLogSearchBytes));
    // The launch was given the actions in a file of the runner's: name the
    // flow's own file instead.
    ReplaceAll(entries, job.actions, job.flow->path);
    failure = entries + "the launch ended with exit status " + std::to_string(status) +
              (status == 2 ? " (it could not start)" : "");
  }
  // Runs after a failed launch too, so the report shows the picture differences beside the log
  // entries.
  if (options.compare) {
    CompareRequest request;
    request.pictures = JoinPath(job.dir, "pictures");
    request.approved = JoinPath(*options.compare, job.flow->name);
    request.diffs = JoinPath(job.dir, "compare");
    request.tolerance = options.tolerance;
    // Pictures are approved only after status 0. When an update was asked for but the launch
    // failed, they are compared instead and the approved ones stay as they were.
    if (options.update && status == 0) {
      auto approved = ApprovePictures(request);
      if (approved.ok()) {
        r.pictures = std::move(approved.value());
      } else {
        // Plain assignment loses nothing, since failure is still empty when status is 0.
        failure = "cannot approve the pictures: " + approved.error().description;
      }
    } else {
      auto compared = ComparePictureDirectories(request);
      if (!compared.ok()) {
        failure += (failure.empty() ? "" : "\n") +
                   std::string("cannot compare the pictures: ") + compared.error().description;
      } else {
        r.pictures = std::move(compared.value());
        std::string pictures;
        for (const PictureOutcome& p : r.pictures) {
          // Any result other than "same" adds a line, and a single line is enough to fail the
          // flow.
          if (p.result != "same") pictures += p.file + ": " + p.detail + "\n";
        }
        if (!pictures.empty()) {
          if (!failure.empty()) failure += "\n";
          failure += "pictures that do not match the approved ones in " + request.approved +
                     ":\n" + pictures;
          if (options.update) failure += "(not approved: the flow failed)\n";
        }
      }
    }
  }
  while (!failure.empty() && failure.back() == '\n') failure.pop_back();
  // The trailing newlines left by the log entries and picture lines are gone by now, and an empty
  // string means the flow passed.
  return failure;
}

}  // namespace vk::device::test_runner
