// veskora-host: runs the application on a simulated device and inspects the
// device's state.
#include <CLI/CLI.hpp>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

#include "device/cli/command_line.h"
#include "device/cli/device_commands.h"
#include "device/run/host_input.h"
#include "device/run/launch.h"
#include "device/cli/script_api.h"
#include "device/test_runner/test_command.h"
#include "device/run/user_script.h"
#include "platform/foundation/identifiers.h"
#include "platform/foundation/instant.h"
#include "platform/foundation/log.h"

#ifndef VK_SAMPLE_PACKAGE
// Builds the whole command line, parses it once and hands over to one of four branches: modules,
// test, launch or the device commands. Options are bound to locals of main, so parsing fills them
// before any branch reads them. After parsing, the log threshold and the device directory are
// settled for every branch; launch options that need more than a type check are validated in the
// launch branch, before the launch begins. Each branch returns the process's exit status, and the
// device branch comes last because it also looks for a termination signal that arrived during the
// command.
#define VK_SAMPLE_PACKAGE "examples/VeskoraApp.app"
#endif
#ifndef VK_VERSION
#define VK_VERSION "0"
#endif

namespace {

// Picks the directory used when --device is not given: under XDG_DATA_HOME if set, otherwise under
// .local/share in HOME, otherwise in /tmp. With HOME=/home/ada and no XDG_DATA_HOME the result is
// /home/ada/.local/share/veskora-host/default-device. The result is never empty, and nothing is
// created here.
std::string DefaultDeviceDir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base;
  // A variable that is set but empty counts as unset; used as it is, it would put the device at
  // the root of the file system.
  if (data && *data) {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.local/share";
  }
  return base + "/veskora-host/default-device";
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask: the
  // host, not the kernel's default action, decides when these end the run.
  vk::device::BlockTerminationSignals();
  CLI::App cli{"veskora-host: runs the VeskoraApp native host on a simulated device"};
  cli.require_subcommand(1);
  // An option that a subcommand does not know is looked up in its parent, so --device and
  // --log-level may also follow the subcommand. Each level between must allow this too, hence the
  // same call on the subcommands.
  cli.fallthrough();
  vk::device::CommandLine command_line(cli, VK_VERSION);
  // Set before the option is added, because capture_default_str copies the value of that moment
  // into the help text.
  std::string device_dir = DefaultDeviceDir();
  cli.add_option("--device", device_dir, "the simulated device's directory (created on first use)")
      ->capture_default_str();
  std::string log_level = "info";
  cli.add_option("--log-level", log_level,
                 "the least level of the host's log lines shown on standard error: trace (all), "
                 "info (the default), warning, error or fatal")
      ->check(CLI::IsMember({"trace", "info", "warning", "error", "fatal"}));
  // The two short flags write the same variable as --log-level, so a single name is left to turn
  // into a threshold after parsing.
  cli.add_flag_callback(
      "-q,--quiet", [&log_level] { log_level = "warning"; },
      "show only warnings and errors of the host's log (as --log-level warning)");
  cli.add_flag_callback(
      "-v,--verbose", [&log_level] { log_level = "trace"; },
      "show the host's trace lines too (as --log-level trace)");

  vk::device::LaunchRequest launch;
  launch.package_dir = VK_SAMPLE_PACKAGE;
  CLI::App* launch_cmd = cli.add_subcommand(
      "launch", "start the application as the operating system would and run it");
  launch_cmd->fallthrough();
  launch_cmd->add_option("--package", launch.package_dir, "the application package directory")
      ->capture_default_str();
  launch_cmd->add_option("--user", launch.user_file,
                         "a file of user actions, one per line; - reads them from standard "
                         "input (to its end, before the application starts)");
  launch_cmd->add_flag("--keep-going", launch.keep_going,
                       "an uncaught exception or unhandled promise rejection is logged and the "
                       "run goes on (it still ends with status 1 instead of 0)");
  launch_cmd->add_flag("--virtual-time", launch.virtual_time,
                       "run on virtual host time and end when nothing is left to run");
  // Kept as text and optional: an option not given stays apart from one given with a bad value,
  // and the checks after parsing can quote what was typed.
  std::optional<std::string> seed, start_time;
  launch_cmd
      ->add_option("--seed", seed,
                   "derive every identifier the run makes (contacts, groups, values, the vendor "
                   "and device identifiers, the script's crypto randomness) from N, so that two "
                   "runs on fresh devices make the same ones")
      ->type_name("N");
  launch_cmd
      ->add_option("--start-time", start_time,
                   "with --virtual-time: the instant the script's Date starts from, in ISO 8601 "
                   "(2024-05-01T09:30:00Z; without a zone, UTC)")
      ->type_name("ISO-8601");
  launch_cmd->add_option("--url", launch.url, "launch with this URL (the URL launch option)");
  launch_cmd->add_option("--launch-option", launch.launch_options,
                         "KEY=VALUE: a further launch option (repeatable)");
  launch_cmd
      ->add_option("--scene-json", launch.scene_json,
                   "write every scene change to FILE as one JSON line: host time, the change "
                   "and the whole visible scene after it (\"-\": standard output; FILE is "
                   "written only as a regular file)")
      ->type_name("FILE");
  launch_cmd
      ->add_option("--screenshots", launch.screenshots,
                   "draw each visible scene change as a numbered PNG in DIR, with index.html "
                   "showing them in order with their times and log lines")
      ->type_name("DIR");
  launch_cmd
      ->add_option("--result-json", launch.result_json,
                   "when the run ends, write {\"status\": N, \"hostSeconds\": S} to FILE: its "
                   "exit status and the host time it took (for tools that run launches)")
      ->type_name("FILE");
  // A pair makes the option take two values. The seconds stay text so that the launch branch can
  // apply stricter rules than a plain number conversion.
  std::pair<std::string, std::string> screenshot_at;
  // The handle is kept because its count tells whether the option was given; an empty pair could
  // also come from two empty arguments.
  CLI::Option* at_option =
      launch_cmd
          ->add_option("--screenshot-at", screenshot_at,
                       "draw the screen as it was at that host time into FILE (a run that "
                       "could not write what these three ask for ends with status 1)")
          ->type_name("SECONDS FILE");
  launch_cmd->footer(std::string(vk::device::UserScriptHelp()) +
                     "\n\nThe launch holds the device for its whole run; another launch or a "
                     "device command that writes is refused meanwhile (exit status 3).\n\n" +
                     vk::device::ExitStatusHelp());

  cli.footer(
      "One host per device: a launch holds the device for its whole run, and every device "
      "command that writes holds it while it runs; reading commands (privacy show, contacts "
      "list, kv dump|get|check without --prune) need no hold and create nothing.\n\n" +
      vk::device::ExitStatusHelp());

  bool markdown = false;
  CLI::App* modules_cmd = cli.add_subcommand(
      "modules", "list the native modules' methods as the script sees them (Module.method kind "
                 "argument-count)");
  modules_cmd->fallthrough();
  modules_cmd->add_flag("--markdown", markdown,
                        "print the whole script interface as Markdown (docs/script-api.md)");

  // Registration stores callbacks that point back to this object, so it has to live until its Run
  // at the end of main.
  vk::device::DeviceCommands device_cmds;
  device_cmds.Register(cli);
  vk::device::test_runner::TestCommand test_cmd;
  test_cmd.Register(cli);

  // A status here means that parsing has already settled the run, and nothing below may start.
  // Without one, the options are filled and main goes on.
  if (std::optional<int> status = command_line.Parse(argc, argv)) return *status;
  // Finds the level by comparing names, so the names accepted by --log-level must be those
  // LogLevelName gives. A name that matched none would leave the threshold unchanged.
  for (vk::LogLevel level : {vk::LogLevel::kTrace, vk::LogLevel::kInfo, vk::LogLevel::kWarning,
                             vk::LogLevel::kError, vk::LogLevel::kFatal}) {
    if (log_level == vk::LogLevelName(level)) vk::SetStandardErrorLogThreshold(level);
  }
  // Only an explicit empty argument gets here, since the default always has a path. The check
  // covers every subcommand, even modules, which does not use the directory.
  if (device_dir.empty()) return vk::device::UsageError("--device needs a directory");
  // Options given after the subcommand are parsed into the same variable.
  if (modules_cmd->parsed()) {
    auto text = markdown ? vk::device::ScriptApiMarkdown() : vk::device::ScriptApiListing();
    if (!text.ok()) {
      std::cerr << "veskora-host: " << text.error().description << "\n";
      return 1;
    }
    std::cout << text.value();
    return 0;
  }
  if (test_cmd.parsed()) {
    // The flows run with this very program.
    char self[4096];
    // readlink adds no terminating zero, so the string below is built from the returned length. On
    // failure it returns -1, which the next test catches together with an empty result.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      std::cerr << "veskora-host: cannot find this program's own file to run the flows with\n";
      return 1;
    }
    return test_cmd.Run(std::string(self, static_cast<std::size_t>(n)));
  }
  if (launch_cmd->parsed()) {
    launch.device_dir = device_dir;
    if (seed) {
      launch.seed = vk::ParseSeed(*seed);
      if (!launch.seed) {
        return vk::device::UsageError("--seed takes a whole number from 0 to 18446744073709551615, not \"" +
                                      *seed + "\"");
      }
    }
    if (start_time) {
      // Tested before the text is parsed, so a bad instant given without --virtual-time is
      // answered with the missing option first.
      if (!launch.virtual_time) {
        return vk::device::UsageError("--start-time needs --virtual-time (on real time, Date is the real time)");
      }
      launch.start_time_ms = vk::ParseInstant(*start_time);
      if (!launch.start_time_ms) {
        return vk::device::UsageError("--start-time takes an ISO 8601 date and time such as "
                                      "2024-05-01T09:30:00Z, not \"" + *start_time + "\"");
      }
    }
    // Both values are checked together, and the launch request is changed only once they have
    // passed.
    if (at_option->count() > 0) {
      const std::string& text = screenshot_at.first;
      char* end = nullptr;
      const double seconds = std::strtod(text.c_str(), &end);
      // The whole text must be a number: "1.5" is taken, while "1.5s" leaves end at the s and is
      // refused. The empty text needs its own test, because strtod returns 0 with end at the
      // start, which is also the end. "inf" and "nan" are read to their end by strtod, so isfinite
      // has to refuse them.
      if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) ||
          seconds < 0 || screenshot_at.second.empty()) {
        std::cerr << "veskora-host: --screenshot-at takes SECONDS (a number, 0 or more) and a "
                     "FILE\n";
        return 2;
      }
      launch.screenshot_at = seconds;
      launch.screenshot_at_file = screenshot_at.second;
    }
    return vk::device::Launch(launch);
  }
  // Reached when none of the branches above was chosen; as a subcommand is required, this leaves
  // the device commands. Run carries out the action that parsing stored.
  int status = device_cmds.Run(device_dir);
  // A device command finishes what it does; a SIGINT or SIGTERM that came
  // meanwhile ends it after that, with the usual status.
  if (int sig = vk::device::TakePendingTerminationSignal()) {
    std::cerr << "veskora-host: " << (sig == SIGINT ? "interrupted" : "terminated") << "\n";
    // Follows the shell's convention of 128 plus the signal number: 130 for SIGINT (2) and 143 for
    // SIGTERM (15). It replaces the command's own status, even one that reported a failure.
    status = 128 + sig;
  }
  return status;
}
