// The script framework: runs the application's bundle in JavaScriptCore on a
// script thread of its own, with the native modules it is handed. It knows
// nothing of windows or views (the factory in factory.h puts it on screen).
//
// Its parts, one job each:
//  - engine_host.h: the script context, its globals, console, timers,
//    loading the bundle, the stop request;
//  - module_bridge.h: the modules, their methods as script functions, the
//    conversion of arguments and the dispatch of calls to module queues;
//  - answer_port.h: the answers on their way back, each settled once;
//  - dispatch_policy.h: which quick calls the script thread runs itself.
//
// Threads: a Framework is made, used and destroyed on one thread (the main
// thread in the program; its owner thread here). Start, Reload and Evaluate
// post their work to the script thread and return; RequestStop may be called
// on any thread. The framework owns the script thread and the shared module
// queue.
//
// Shutdown, in this order (~Framework, on the owner thread):
//  1. Waits for modules being created on the main thread end, and a stop is
//     requested: a script turn still running ends within about
//     EngineHost::kStopCheckSeconds, and no script runs after.
//  2. On the script thread: the script context is destroyed (its timers
//     cancelled, its answers dropped; calls of its last turn still go to
//     their queues), then every module is retired: Invalidate runs on its
//     method queue after the calls queued before, and the module comes back
//     to the script thread to be destroyed.
//  3. Once no module is left, the script loop ends, and the owner joins the
//     script thread. Module queues never wait for the script thread or the
//     owner, so the join ends once they have run what was queued (the store
//     finishes its writes); the owner's thread, the main run loop, is not
//     needed by any of it.
//  4. The shared module queue is destroyed: its thread finishes its current
//     task; tasks posted there later (platform completions of modules that
//     are gone) are dropped, and the answers they hold with them.
// No thread posts work to another and blocks waiting for it, then or ever,
// except the script thread waiting for a module being created on the main
// thread, which step 1 ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/json.h"
#include "platform/script/dispatch_policy.h"
#include "platform/script/module.h"

namespace vk::script {

struct FrameworkOptions {
  Scheduler* scheduler = nullptr;
  // The main run loop: modules that ask for it are created there. Must
  // outlive the framework.
  TaskRunner* main_thread = nullptr;
  ModuleContext module_context;  // queues are filled in by the framework
  // The modules the script can ask for, by name (the first of a name wins).
  std::vector<ModuleDefinition> modules;
  // Asked when the script host starts and at every reload.
  std::function<std::optional<std::string>()> bundle_location;
  // The package searched, for the message when there is no bundle.
  std::string package_path;
  // Ends the run with a status (host.exit, a bundle that cannot run); called
  // at most once, on the script thread.
  std::function<void(int status)> terminate;
  // Receives each console.log line (without newline); default: standard
  // output. The other console levels go to the host log.
  std::function<void(const std::string&)> console;
  // Under virtual time, the instant (milliseconds since the epoch) the
  // script's Date starts from; absent: the real time at the start.
  std::optional<double> start_time_ms;
  // Called on the script thread after an uncaught exception or an unhandled
  // promise rejection has been logged with its message and stack; may be
  // empty (the run goes on).
  std::function<void()> on_script_error;
  // Random bytes for the script's crypto (see EngineHost::Options); empty:
  // the system's generator.
  std::function<bool(std::span<std::uint8_t>)> random_bytes;
  // Which quick calls the script thread runs itself. Default: measured on
  // the real clock with a real-time scheduler, none under virtual time.
  std::shared_ptr<const DispatchPolicy> dispatch_policy;
};

class Framework {
 public:
  explicit Framework(FrameworkOptions options);
  // See "Shutdown" above.
  ~Framework();
  Framework(const Framework&) = delete;
  Framework& operator=(const Framework&) = delete;

  // Loads the bundle and runs the application registered as `module_name`.
  void Start(std::string module_name, int root_view_id, Dynamic initial_properties,
             Dynamic launch_options);
  // Ends the script context (its answers are dropped), retires every
  // module, loads the bundle again and starts the application anew; modules
  // are created again when the script first asks for them.
  void Reload();
  // Evaluates `source` on the script thread (tests and tools).
  void Evaluate(std::string source, std::string url = "eval.js");

  // Stops running script, for good: the turn running now ends (a script that
  // never yields included) and no later one runs; answers still to come are
  // dropped. Thread-safe; the run itself is ended by whoever owns it.
  void RequestStop();

  TaskRunner* script_thread();
  TaskRunner* shared_module_queue();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vk::script
