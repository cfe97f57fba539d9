#include "device/run/launch.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/app_delegate.h"
#include "device/run/package.h"
#include "device/run/host_input.h"
#include "device/run/idle_notice.h"
#include "device/pictures/scene_recorder.h"
#include "device/run/prompter.h"
#include "device/run/screen_user.h"
#include "device/run/scripted_user.h"
#include "device/run/user_script.h"
#include "device/run/visible_screen.h"
#include "platform/contactsui/contact_view_painter.h"
#include "platform/firebase/firebase_app.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/device_lock.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/text.h"
#include "platform/uikit/uikit.h"

namespace vk::device {
namespace {

constexpr std::chrono::milliseconds kRealTimePoll{20};
// How much of the application's standard output `expect output` searches:
// the most recent part.
constexpr std::size_t kKeptOutputBytes = 16 << 20;
// Two seconds of real time with nothing to do make a real-time launch idle.
constexpr int kIdleTicks = 100;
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

// The name the phone shows for the application.
std::string ApplicationName(const Bundle& bundle) {
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    const Dynamic& info = bundle.InfoDictionary();
    if (info.is_object() && info.contains(key) && info[key].is_string() &&
        !info[key].get_ref<const std::string&>().empty()) {
      return info[key].get<std::string>();
    }
  }
  return bundle.BundleIdentifier();
}

RecordingRequest RecordingFor(const LaunchRequest& request, const Bundle& bundle,
                              const DeviceConfig& config) {
  RecordingRequest r;
  r.fs = &RealFileSystem();
  // The status bar's clock is the device's: under virtual time it starts
  // where the script's Date starts (--start-time), else at a fixed moment so
  // that pictures stay the same from one run to the next; it moves with the
  // host clock.
  if (request.virtual_time) {
    r.clock_start = request.start_time_ms
                        ? std::chrono::system_clock::time_point(
                              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                  std::chrono::duration<double, std::milli>(*request.start_time_ms)))
                        : VirtualClockStart();
  }
  r.scene_json = request.scene_json;
  r.screenshots = request.screenshots;
  r.screenshot_at = request.screenshot_at;
  r.screenshot_at_file = request.screenshot_at_file;
  r.screen.width = config.screen_width();
  r.screen.height = config.screen_height();
  r.screen.application_name = ApplicationName(bundle);
  contactsui::RegisterContactScreenPainter(r.painters);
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

// What the application prints: written to standard output as it comes, the
// most recent part kept for `expect output`. Thread-safe.
class PrintedOutput {
 public:
  void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    kept_ += line;
    kept_ += '\n';
    if (kept_.size() > 2 * kKeptOutputBytes) kept_.erase(0, kept_.size() - kKeptOutputBytes);
  }
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_.find(text) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::string kept_;
};

// The verdict of a virtual-time run that has nothing left to run: the
// message saying what still waits for the person, nothing when nothing
// does, or an empty message when a failed step has ended the run already.
std::optional<std::string> WhatStillWaits(const ScriptedUser& user, UserPrompter& prompter,
                                          const uikit::Scene& scene) {
  // A failed step has said what went wrong and ended the run; what it left
  // waiting is its consequence, not another finding.
  if (user.failed()) return "";
  if (std::optional<UserStep> step = user.first_pending()) {
    return "the run ended with the user's step " + step->Where() + " never carried out";
  }
  if (std::optional<std::string> service = prompter.Waiting()) {
    // Nobody is left to answer: the application would wait forever.
    return "the run ended with the " + *service +
           " permission prompt waiting for an answer; answer it with allow, deny or limit in the "
           "user's actions (--user), or beforehand with \"device prompt-answer grant|deny|limit\"";
  }
  std::vector<uikit::PendingAnswer> answers = scene.PendingAnswers();
  if (!answers.empty()) {
    return "the run ended with " + answers.front().what +
           " waiting for the person; the application's call has no answer yet. Answer it with " +
           answers.front().answered_by + " in the user's actions (--user)";
  }
  return std::nullopt;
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
  // The services client ends a launch whose configuration file is missing or
  // invalid; checked here, the launch does not start at all.
  if (auto options = firebase::LoadDefaultOptions(bundle.value()); !options.ok()) {
    std::cerr << "veskora-host: the application cannot start: " << options.error().description
              << "\n";
    return 2;
  }

  // The user's steps, read to their end before anything else happens (a
  // virtual-time run would otherwise end before a slower writer's steps
  // arrive) and before the device is held: waiting for a FIFO's writer
  // keeps no other command off the device, and a signal ends the wait.
  std::vector<UserStep> steps;
  if (request.user_file) {
    int signal = 0;
    Result<std::vector<SourceLine>> lines = ReadUserScript(*request.user_file, &signal);
    if (!lines.ok()) {
      std::cerr << "veskora-host: " << EscapeControlBytes(lines.error().description) << "\n";
      return lines.error().code == kUserScriptInterrupted ? 128 + signal : 2;
    }
    for (const SourceLine& line : lines.value()) {
      Result<std::optional<UserStep>> step = ParseUserLine(line);
      if (!step.ok()) {
        std::cerr << "veskora-host: " << EscapeControlBytes(step.error().description) << "\n";
        return 2;
      }
      if (step.value()) steps.push_back(std::move(*step.value()));
    }
  }

  // One host per device: held until the process ends.
  Result<DeviceLock> lock = DeviceLock::Acquire(fs, request.device_dir, "veskora-host launch");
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

  Scheduler scheduler(request.virtual_time ? Scheduler::Mode::kVirtualAuto
                                           : Scheduler::Mode::kReal);
  RunLoop main_loop(scheduler, "main", /*own_thread=*/false);

  PrintedOutput printed;
  uikit::Platform platform;
  platform.scheduler = &scheduler;
  platform.main_loop = &main_loop;
  platform.fs = &fs;
  platform.main_bundle = &bundle.value();
  platform.device_dir = request.device_dir;
  platform.container = container;
  platform.screen_width = config.value().screen_width();
  platform.screen_height = config.value().screen_height();
  if (request.seed) platform.identifiers = IdentifierSource::Seeded(*request.seed);
  if (request.virtual_time) platform.start_time_ms = request.start_time_ms;
  std::once_flag terminated;
  // The host time at which the run ended (main thread), for --result-json:
  // timers may still fire while the host winds down.
  std::optional<Duration> ended_at;
  // What ended the run, in words; written once, by the first to end it.
  std::string ended_by;
  auto end_run = [&](int status, std::string cause) {
    std::call_once(terminated, [&] {
      ended_by = std::move(cause);
      main_loop.Post([&, status] {
        ended_at = scheduler.Now();
        platform.exit_status = status;
        main_loop.Quit();
      });
    });
  };
  // The platform ends the run for the script (host.exit, a failure) and
  // when the application is ended.
  platform.terminate = [&](int status) {
    end_run(status, "the application ended it with status " + std::to_string(status));
  };
  // An uncaught exception or unhandled rejection ends the run with status 1
  // (the error is logged already); with --keep-going the run goes on and
  // ends with status 1 where it would have ended with 0.
  std::atomic<bool> script_failed{false};
  platform.script_failed = [&] {
    script_failed = true;
    if (!request.keep_going) platform.terminate(kExitScriptFailed);
  };
  // The script's output: standard output (kept for `expect output`), and
  // the recording's timeline once a recorder listens (set before the
  // application starts).
  SceneRecorder* output_listener = nullptr;
  platform.console = [&output_listener, &printed](const std::string& line) {
    printed.Write(line);
    if (output_listener) output_listener->HeardOutput(line);
  };
  UserPrompter prompter(platform.scene);  // outlives the run, and every module with it
  platform.permission_prompter = &prompter;
  uikit::SetPendingLaunchOptions(options);

  std::unique_ptr<SceneRecorder> recorder;
  const std::string application_name = ApplicationName(bundle.value());
  ScriptedUser::Surface surface;
  surface.terminate = [&](int status) { end_run(status, "the user's quit ended it"); };
  surface.reload = [] {
    auto* app = uikit::UIApplication::Shared();
    auto* delegate = app ? dynamic_cast<app::AppDelegate*>(app->delegate()) : nullptr;
    if (delegate && delegate->scriptFrameworkFactory && delegate->scriptFrameworkFactory->framework()) {
      delegate->scriptFrameworkFactory->framework()->Reload();
    }
  };
  surface.prepare = [&prompter, &platform](const UserStep& step) -> std::function<Status()> {
    if (step.verb == "allow" || step.verb == "deny" || step.verb == "limit") {
      if (!prompter.Waiting()) return nullptr;
      return [&prompter, verb = step.verb] {
        prompter.Answer(verb);
        return Status::Ok();
      };
    }
    return PrepareScreenAction(*platform.scene, step, platform.identifiers.get());
  };
  surface.see = [&platform, &application_name] {
    return SeeScreen(platform.scene->Snapshot(), application_name);
  };
  surface.output_contains = [&printed](const std::string& text) { return printed.Contains(text); };
  surface.on_step = [&recorder](const UserStep& step) {
    const std::string text = step.Where();
    HostLog("user", LogLevel::kInfo, text);
    if (recorder) recorder->RecordUserStep(text);
  };
  ScriptedUser user(scheduler, main_loop, surface);
  for (UserStep& step : steps) user.Add(std::move(step));
  const bool read_terminal = !request.user_file && !request.virtual_time && isatty(STDIN_FILENO);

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
  int terminal_lines = 0;
  input.on_line = [&user, &terminal_lines](const std::string& line) {
    std::string error;
    if (!user.AddLine({"standard input", ++terminal_lines, line}, &error)) {
      std::cerr << "veskora-host: " << error << "\n";
    }
  };
  input.on_end = [&] { end_run(0, "the terminal's input ended"); };
  HostInput host_input(std::move(input), read_terminal);
  if (!host_input.ok()) {
    HostLog("host", LogLevel::kWarning, "cannot watch for signals; SIGINT and SIGTERM wait");
  }

  // Until the main loop starts, the host is not quiet: the launch is pending.
  scheduler.WorkStarted();
  main_loop.Post([&scheduler] { scheduler.WorkEnded(); });
  int hook = scheduler.AddIdleHook([&user] { return user.Poll(); });
  std::function<void()> poll;
  IdleNotice idle_notice(kIdleTicks);
  std::thread idle_thread;
  if (request.virtual_time) {
    idle_thread = std::thread([&] {
      if (scheduler.WaitForIdle()) {
        if (std::optional<std::string> waits = WhatStillWaits(user, prompter, *platform.scene)) {
          if (!waits->empty()) HostLog("user", LogLevel::kError, *waits);
          platform.terminate(1);
        } else {
          platform.terminate(0);
        }
      }
    });
  } else {
    // Real time: the user is polled on the main loop. With no input left to
    // come, a launch that falls idle says once how it ends.
    poll = [&] {
      user.Poll();
      if (!read_terminal && idle_notice.Tick(scheduler.OnlyCallerLeft(), user.has_pending())) {
        HostLog("host", LogLevel::kWarning, IdleNoticeText(::getpid(), prompter.Waiting()));
      }
      scheduler.ScheduleTimer(&main_loop, kRealTimePoll, [&] { poll(); });
    };
    scheduler.ScheduleTimer(&main_loop, kRealTimePoll, [&] { poll(); });
  }

  char arg0[] = "VeskoraApp";
  char* argv[] = {arg0, nullptr};
  int status = app::ApplicationMain(1, argv, platform);
  if (status == 0 && script_failed) status = kExitScriptFailed;
  // A run that would succeed with lines of the user's never carried out
  // (the application ended it, or a quit came before them) checked nothing
  // of what those lines say: it fails, naming the first.
  if (status == 0 && !user.failed()) {
    if (std::optional<UserStep> step = user.first_pending()) {
      HostLog("user", LogLevel::kError,
              "the run ended (" + ended_by + ") with the user's step " + step->Where() +
                  " never carried out");
      status = 1;
    }
  }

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
