#include "device/launch.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/app_delegate.h"
#include "device/app_choice.h"
#include "device/host_input.h"
#include "device/pictures/scene_recorder.h"
#include "device/prompter.h"
#include "device/screen_user.h"
#include "device/scripted_user.h"
#include "platform/contactsui/contact_view_painter.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/device_lock.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/uikit/uikit.h"

namespace vk::device {
namespace {

constexpr std::chrono::milliseconds kRealTimePoll{20};
// The longest line of user actions read (an edit's contact record included).
constexpr std::size_t kMaxUserLine = 1 << 20;
// How long running tasks have to finish at the end of a run; and, after a
// signal, how long the main thread has to end the run before the signal
// watcher ends it, giving the tasks then running a shorter time.
constexpr std::chrono::seconds kTaskGrace{10};
constexpr std::chrono::seconds kMainThreadGrace{3};
constexpr std::chrono::seconds kForcedTaskGrace{2};

// Ends the process with `status` once the tasks running on the host's
// queues have finished (no queue starts another): a store write in progress
// completes and leaves no temporary file. Nothing else is torn down: the
// script engine's threads end with the process. Safe from any thread; the
// first caller ends the process.
[[noreturn]] void EndProcess(Scheduler& scheduler, int status,
                             std::chrono::seconds task_grace = kTaskGrace) {
  static std::mutex* mu = new std::mutex();
  mu->lock();  // never unlocked: the process ends here
  if (!scheduler.StopTasksAndWait(task_grace)) {
    HostLog("host", LogLevel::kWarning, "a task was still running when the process ended");
  }
  std::cout.flush();
  std::fflush(nullptr);
  _exit(status);
}

Status CreateContainer(FileSystem& fs, const Container& c) {
  for (const std::string& dir : {c.DocumentsDirectory(), c.ApplicationSupportDirectory(),
                                 c.PreferencesDirectory(), c.CachesDirectory(),
                                 c.TemporaryDirectory()}) {
    Status s = fs.CreateDirectories(dir);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

RecordingRequest RecordingFor(const LaunchRequest& request, const Bundle& bundle,
                              const DeviceConfig& config) {
  RecordingRequest r;
  r.fs = &RealFileSystem();
  if (request.virtual_time) r.clock_start = VirtualClockStart();
  r.scene_json = request.scene_json;
  r.screenshots = request.screenshots;
  r.screenshot_at = request.screenshot_at;
  r.screenshot_at_file = request.screenshot_at_file;
  r.screen.width = config.screen_width();
  r.screen.height = config.screen_height();
  r.screen.application_name = bundle.BundleIdentifier();
  contactsui::RegisterContactScreenPainter(r.painters);
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    const Dynamic& info = bundle.InfoDictionary();
    if (info.is_object() && info.contains(key) && info[key].is_string() &&
        !info[key].get_ref<const std::string&>().empty()) {
      r.screen.application_name = info[key].get<std::string>();
      break;
    }
  }
  return r;
}

// The end of a run for a tool that started it: its status and host time.
// A failure to write is logged; it does not change the run's status.
void WriteRunResult(const std::string& path, int status, Duration host_time) {
  const Dynamic result = {
      {"status", status},
      {"hostSeconds", std::chrono::duration<double>(host_time).count()}};
  if (Status s = RealFileSystem().WriteFileAtomically(path, result.dump() + "\n"); !s.ok()) {
    HostLog("host", LogLevel::kError, "cannot write " + path + ": " + s.error().description);
  }
}

}  // namespace

int Launch(const LaunchRequest& request) {
  FileSystem& fs = RealFileSystem();
  if (!fs.IsDirectory(request.package_dir)) {
    std::cerr << "veskora-host: the application package " << request.package_dir
              << " does not exist or is not a directory\n";
    return 2;
  }
  Result<Bundle> bundle = Bundle::Open(request.package_dir);
  if (!bundle.ok()) {
    std::cerr << "veskora-host: cannot open the application package " << request.package_dir
              << ": " << bundle.error().description << "\n";
    return 2;
  }
  Result<std::string> identifier = PackageBundleIdentifier(request.package_dir);
  if (!identifier.ok()) {
    std::cerr << "veskora-host: " << identifier.error().description << "\n";
    return 2;
  }
  const std::string bundle_id = identifier.value();
  if (!bundle.value().PathForResource("main", "jsbundle")) {
    std::cerr << "veskora-host: No script bundle: the application package " << request.package_dir
              << " has no main.jsbundle\n";
    return 2;
  }
  // One host per device: held until the process ends.
  Result<DeviceLock> lock = DeviceLock::Acquire(request.device_dir, "veskora-host launch");
  if (!lock.ok()) {
    std::cerr << "veskora-host: " << lock.error().description << "\n";
    return lock.error().code == kDeviceInUse ? kExitDeviceInUse : 2;
  }
  Result<DeviceConfig> config = DeviceConfig::Open(request.device_dir);
  if (!config.ok()) {
    std::cerr << "veskora-host: cannot open the device " << request.device_dir << ": "
              << config.error().description << "\n";
    return 2;
  }
  Container container{config.value().ContainerPath(bundle_id)};
  if (Status s = CreateContainer(fs, container); !s.ok()) {
    std::cerr << "veskora-host: cannot create the data container: " << s.error().description
              << "\n";
    return 2;
  }

  // Launch options, keyed by their string names.
  std::optional<uikit::LaunchOptions> options;
  if (request.url || !request.launch_options.empty()) {
    options.emplace();
    if (request.url) (*options)[uikit::kLaunchOptionsURLKey] = *request.url;
    for (const std::string& kv : request.launch_options) {
      auto eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::cerr << "veskora-host: --launch-option takes KEY=VALUE, got \"" << kv << "\"\n";
        return 2;
      }
      (*options)[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }

  // The user: a script file, or the terminal.
  Scheduler scheduler(request.virtual_time ? Scheduler::Mode::kVirtualAuto
                                           : Scheduler::Mode::kReal);
  RunLoop main_loop(scheduler, "main", /*own_thread=*/false);

  uikit::Platform platform;
  platform.scheduler = &scheduler;
  platform.main_loop = &main_loop;
  platform.fs = &fs;
  platform.main_bundle = &bundle.value();
  platform.device_dir = request.device_dir;
  platform.container = container;
  platform.screen_width = config.value().screen_width();
  platform.screen_height = config.value().screen_height();
  std::once_flag terminated;
  // The host time at which the run ended (main thread), for --result-json:
  // timers may still fire while the host winds down.
  std::optional<Duration> ended_at;
  platform.terminate = [&](int status) {
    std::call_once(terminated, [&] {
      main_loop.Post([&, status] {
        ended_at = scheduler.Now();
        platform.exit_status = status;
        main_loop.Quit();
      });
    });
  };
  // An uncaught exception or unhandled rejection ends the run with status 1
  // (the error is logged already); with --keep-going the run goes on and
  // ends with status 1 where it would have ended with 0.
  std::atomic<bool> script_failed{false};
  platform.script_failed = [&] {
    script_failed = true;
    if (!request.keep_going) platform.terminate(kExitScriptFailed);
  };
  // The script's output: standard output, and the recording's timeline
  // once a recorder listens (set before the application starts).
  SceneRecorder* output_listener = nullptr;
  std::mutex output_mu;
  platform.console = [&output_listener, &output_mu](const std::string& line) {
    {
      std::lock_guard<std::mutex> hold(output_mu);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    if (output_listener) output_listener->HeardOutput(line);
  };
  UserPrompter prompter(platform.scene);  // outlives the run, and every module with it
  platform.permission_prompter = &prompter;
  uikit::SetPendingLaunchOptions(options);

  ScriptedUser::Surface surface;
  surface.terminate = platform.terminate;
  surface.reload = [] {
    auto* app = uikit::UIApplication::Shared();
    auto* delegate = app ? dynamic_cast<app::AppDelegate*>(app->delegate()) : nullptr;
    if (delegate && delegate->scriptFrameworkFactory && delegate->scriptFrameworkFactory->framework()) {
      delegate->scriptFrameworkFactory->framework()->Reload();
    }
  };
  surface.act = [&prompter, &platform](const std::string& verb, const std::string& argument) {
    if (verb == "allow" || verb == "deny" || verb == "limit") return prompter.Answer(verb);
    return ActOnScreens(*platform.scene, verb, argument);
  };
  ScriptedUser user(scheduler, main_loop, surface);

  bool read_terminal = false;
  if (request.user_file) {
    // "-": the actions come on standard input, read to its end before the
    // application starts (a virtual-time run would otherwise end before a
    // slower writer's actions arrive).
    const bool from_stdin = *request.user_file == "-";
    const std::string name = from_stdin ? "standard input" : *request.user_file;
    std::ifstream file;
    if (!from_stdin) file.open(*request.user_file);
    std::istream& in = from_stdin ? std::cin : file;
    if (!from_stdin && (!file || fs.IsDirectory(*request.user_file))) {
      std::cerr << "veskora-host: cannot read the user script " << name << "\n";
      return 2;
    }
    // Read a character at a time, so that a line that never ends (a device
    // file, a runaway writer) is refused at kMaxUserLine instead of filling
    // memory.
    std::string line, error;
    int n = 0;
    auto add = [&]() {
      ++n;
      if (user.AddLine(line, &error)) return true;
      std::cerr << "veskora-host: " << name << ":" << n << ": " << error << "\n";
      return false;
    };
    for (char c; in.get(c);) {
      if (c == '\n') {
        if (!add()) return 2;
        line.clear();
      } else if (line.size() >= kMaxUserLine) {
        std::cerr << "veskora-host: " << name << ":" << n + 1 << ": the line is longer than "
                  << kMaxUserLine << " bytes\n";
        return 2;
      } else {
        line.push_back(c);
      }
    }
    if (!line.empty() && !add()) return 2;
    if (in.bad()) {
      std::cerr << "veskora-host: cannot read the user script " << name << "\n";
      return 2;
    }
  } else if (!request.virtual_time && isatty(STDIN_FILENO)) {
    read_terminal = true;
  }

  std::unique_ptr<SceneRecorder> recorder;
  if (request.scene_json || request.screenshots || request.screenshot_at) {
    Result<std::unique_ptr<SceneRecorder>> started = SceneRecorder::Start(
        RecordingFor(request, bundle.value(), config.value()), platform.scene,
        main_loop, scheduler);
    if (!started.ok()) {
      std::cerr << "veskora-host: " << started.error().description << "\n";
      return 2;
    }
    recorder = std::move(started.value());
    output_listener = recorder.get();
  }

  // SIGINT and SIGTERM (blocked since the start of main) end the run
  // cleanly: the main loop quits, no queue starts another task and the
  // running ones finish (see the end of this function). Should the main
  // thread not get there (a script that never yields keeps it waiting), the
  // watcher ends the process itself after a grace period, the same way.
  std::atomic<bool> ending{false};
  HostInput::Handlers input;
  input.on_signal = [&](int sig) {
    HostLog("host", LogLevel::kInfo, sig == SIGINT ? "interrupted" : "terminated");
    platform.terminate(128 + sig);
    if (ending.exchange(true)) return;
    // Runs on the watcher's thread, which has nothing else to do now.
    std::this_thread::sleep_for(kMainThreadGrace);
    HostLog("host", LogLevel::kWarning, "the application did not end in time; ending it");
    EndProcess(scheduler, 128 + sig, kForcedTaskGrace);
  };
  input.on_line = [&user](const std::string& line) {
    std::string error;
    if (!user.AddLine(line, &error)) std::cerr << "veskora-host: " << error << "\n";
  };
  input.on_end = [&platform] { platform.terminate(0); };  // end of input on a terminal
  HostInput host_input(std::move(input), read_terminal);
  if (!host_input.ok()) {
    HostLog("host", LogLevel::kWarning, "cannot watch for signals; SIGINT and SIGTERM wait");
  }

  // Until the main loop starts, the host is not quiet: the launch is pending.
  scheduler.WorkStarted();
  main_loop.Post([&scheduler] { scheduler.WorkEnded(); });
  int hook = scheduler.AddIdleHook([&user] { return user.Poll(); });
  std::function<void()> poll;
  std::thread idle_thread;
  if (request.virtual_time) {
    idle_thread = std::thread([&] {
      if (scheduler.WaitForIdle()) {
        if (user.has_pending()) {
          HostLog("user", LogLevel::kError,
                  "the run ended with the user action \"" + user.first_pending() +
                      "\" never carried out");
          platform.terminate(1);
        } else if (std::optional<std::string> service = prompter.Waiting()) {
          // Nobody is left to answer: the application would wait forever.
          HostLog("user", LogLevel::kError,
                  "the run ended with the " + *service +
                      " permission prompt waiting for an answer; answer it with allow, deny or "
                      "limit in the user's actions (--user), or beforehand with \"device "
                      "prompt-answer grant|deny|limit\"");
          platform.terminate(1);
        } else {
          platform.terminate(0);
        }
      }
    });
  } else {
    // Real time: the user is polled on the main loop.
    poll = [&] {
      user.Poll();
      scheduler.ScheduleTimer(&main_loop, kRealTimePoll, [&] { poll(); });
    };
    scheduler.ScheduleTimer(&main_loop, kRealTimePoll, [&] { poll(); });
  }

  char arg0[] = "VeskoraApp";
  char* argv[] = {arg0, nullptr};
  int status = app::ApplicationMain(1, argv, platform);
  if (status == 0 && script_failed) status = kExitScriptFailed;

  scheduler.RemoveIdleHook(hook);
  scheduler.Shutdown();
  if (idle_thread.joinable()) idle_thread.join();
  // The pictures still being drawn are finished; a recording that failed
  // fails a run that would otherwise have succeeded.
  if (recorder && !recorder->Finish().ok() && status == 0) status = 1;
  if (request.result_json) {
    WriteRunResult(*request.result_json, status, ended_at.value_or(scheduler.Now()));
  }
  EndProcess(scheduler, status);
}

}  // namespace vk::device
