// `veskora-host launch`: starts the application process on the simulated
// device as the operating system would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk::device {

// The exit status of a command refused because another process holds the
// device (a launch, or a device command that writes).
inline constexpr int kExitDeviceInUse = 3;
// The exit status of a run whose script failed: an uncaught exception or an
// unhandled promise rejection.
inline constexpr int kExitScriptFailed = 1;

struct LaunchRequest {
  std::string device_dir;
  std::string package_dir;
  std::optional<std::string> user_file;
  bool virtual_time = false;
  // Every identifier the run makes derives from the seed; absent: random.
  std::optional<std::uint64_t> seed;
  // Under virtual time, the instant (milliseconds since the epoch) the
  // script's Date starts from; absent: the real time at the launch.
  std::optional<double> start_time_ms;
  // Uncaught exceptions and unhandled rejections do not end the run.
  bool keep_going = false;
  std::optional<std::string> url;
  std::vector<std::string> launch_options;  // KEY=VALUE
  // What to record of the scene: the scene log, pictures of every visible
  // change, one picture at a moment of host time.
  std::optional<std::string> scene_json;
  std::optional<std::string> screenshots;
  std::optional<double> screenshot_at;
  std::string screenshot_at_file;
  // When the run ends by itself, {"status": N, "hostSeconds": S} is written
  // here: its exit status and the host time it took (for a test runner).
  std::optional<std::string> result_json;
};

// Runs the application until it ends; returns the process exit status.
int Launch(const LaunchRequest& request);

}  // namespace vk::device
