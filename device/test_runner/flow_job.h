// One flow's run as the runner carries it out: the child processes it takes
// (the device commands its set-up lines ask for, then the launch), and what
// their ends say of the flow.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "device/test_runner/child_process.h"
#include "device/test_runner/flow_list.h"
#include "device/test_runner/test_report.h"
#include "device/test_runner/test_runner.h"

namespace vk::device::test_runner {

using Clock = std::chrono::steady_clock;

struct FlowJob {
  const Flow* flow = nullptr;
  std::string dir;
  std::string device;
  std::string actions;  // the user's actions handed to the launch
  std::vector<std::vector<std::string>> steps;  // set-up commands, then the launch
  std::size_t step = 0;
  std::optional<ChildProcess> child;
  Clock::time_point started;
  std::optional<Clock::time_point> deadline;  // SIGTERM then
  std::optional<Clock::time_point> kill_at;   // SIGKILL then
  bool timed_out = false;
  bool interrupted = false;
  FlowResult result;
};

// Makes the flow's directory (`job.dir`) and the commands of its run;
// answers why the flow cannot run.
std::optional<std::string> PrepareFlowJob(const RunOptions& options, FlowJob& job);

// Whether the step running now is the launch (the last step).
bool AtLaunch(const FlowJob& job);

// Why the flow failed when its set-up step ended with `status` (not 0): the
// command and what it printed.
std::string SetupFailure(const FlowJob& job, int status);

// Why the flow failed when its launch ended with `status`, or empty when it
// passed: the entries of its log that say why, and the pictures compared
// with (or approved as) the approved ones as `options` ask. Sets the
// result's host time and pictures.
std::string LaunchVerdict(const RunOptions& options, FlowJob& job, int status);

}  // namespace vk::device::test_runner
