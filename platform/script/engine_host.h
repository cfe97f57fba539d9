// The engine host: the script context, with the globals a bundle finds
// (`host`, console, the timers and the web platform's globals; every one is
// listed in script_globals.cc), loading and running the bundle, and the stop
// request that ends a script turn that never yields.
//
// Its jobs, one file each: engine_host.cc (context life, loading the bundle),
// engine_globals.cc (the globals and the prelude, prelude/*.js),
// engine_web.cc (the native parts of the web globals), engine_console.cc,
// engine_timers.cc, engine_errors.cc (uncaught errors) and engine_stop.cc
// (the stop request); engine_context.h holds a context's state.
//
// Threads: RequestStop may be called on any thread; everything else runs on
// the script thread, which is the only thread that calls into the engine.
//
// Numbers from the script are checked before use:
//  - host.exit(code): no code (or undefined) is 0; otherwise it must be a
//    number that is an integer from 0 to 255, or the call throws a TypeError
//    and the run goes on.
//  - timer delays are converted as the web platform does: to a number, then
//    to a 32-bit integer (NaN and the infinities are 0, 2^32+5 is 5, 2^31 is
//    -2^31), and a negative delay is 0. A handler that is not a function (a
//    string of code included: no code is compiled from strings) is a
//    TypeError; the arguments after the delay are passed to the handler.
//  - clearTimeout/clearInterval ignore anything but the id of a live timeout
//    or interval, clearImmediate anything but that of a live immediate.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/identifiers.h"
#include "platform/foundation/json.h"
#include "platform/script/answer_port.h"
#include "platform/script/module_bridge.h"

namespace vk::script {

class EngineHost {
 public:
  struct Options {
    Scheduler* scheduler = nullptr;
    TaskRunnerHandle script_loop;
    FileSystem* fs = nullptr;  // null: the real file system
    // Asked whenever the bundle is loaded.
    std::function<std::optional<std::string>()> bundle_location;
    // The package searched, for the message when there is no bundle.
    std::string package_path;
    // Receives each console line (without newline).
    std::function<void(const std::string&)> console;
    // Ends the run with a status; the first call counts.
    std::function<void(int status)> terminate;
    // Called after an uncaught exception or an unhandled promise rejection
    // has been logged (with its message and stack); may be empty.
    std::function<void()> on_script_error;
    // When set, the script's Date reads the time (milliseconds since the
    // epoch) from here instead of the system clock.
    std::function<double()> now_ms;
    // Fills the bytes with random ones for the script's crypto; false when
    // it cannot. Empty: the system's generator (OpenSSL's RAND_bytes).
    // Called on the script thread.
    std::function<bool(std::span<std::uint8_t>)> random_bytes;
  };

  // How often a running script turn checks for a stop request: a turn that
  // never yields ends within about this much time after the request (of
  // wall time; of its CPU time in the sanitizer builds, engine_clock.h).
  static constexpr double kStopCheckSeconds = 0.05;

  EngineHost(Options options, ModuleBridge& bridge);
  ~EngineHost();  // after DestroyContext
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  // Loads the bundle into a new context and runs the application registered
  // as `module_name`. A missing or failing bundle ends the run with status 1.
  void LoadAndRun(const std::string& module_name, int root_view_id,
                  const Dynamic& initial_properties, const Dynamic& launch_options);
  // Evaluates `source` in the context, made first when there is none.
  void Evaluate(const std::string& source, const std::string& url);
  // Ends the context: its timers are cancelled, its answers and its modules'
  // script objects dropped, the bridge detached from it.
  void DestroyContext();

  // Any thread: ends the script turn running now (within about
  // kStopCheckSeconds) and every later one: no script runs after it. For good.
  void RequestStop();
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stopped_; }

  // A context's state and its timers' kinds (engine_context.h), for the
  // engine host's own files.
  struct Context;
  enum class TimerKind;

 private:
  struct Natives;  // engine_web.cc
  friend struct Natives;

  static EngineHost* From(JSContextRef ctx);
  static JSClassRef GlobalClass();
  static JSClassRef ModulesClass();
  // The stop request (engine_stop.cc).
  void ArmStopCheck(JSContextRef ctx);
  static bool ShouldTerminate(JSContextRef ctx, void* stop_flag);

  static void ListModules(JSContextRef ctx, JSObjectRef, JSPropertyNameAccumulatorRef names);
  static JSValueRef GetModule(JSContextRef ctx, JSObjectRef, JSStringRef name, JSValueRef*);
  static JSValueRef RegisterApplication(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                        const JSValueRef argv[], JSValueRef* exception);
  static JSValueRef Exit(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                         const JSValueRef argv[], JSValueRef* exception);
  static JSValueRef ConsoleWrite(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                 const JSValueRef argv[], JSValueRef*);
  static JSValueRef Now(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                        const JSValueRef argv[], JSValueRef*);
  static JSValueRef PreludePart(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                const JSValueRef argv[], JSValueRef* exception);
  static JSValueRef UnhandledRejection(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                       const JSValueRef argv[], JSValueRef*);
  friend void ReportScriptError(JSContextRef ctx, JSValueRef error, const std::string& what);
  static JSValueRef SetTimeout(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                               const JSValueRef argv[], JSValueRef* exception);
  static JSValueRef SetInterval(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                const JSValueRef argv[], JSValueRef* exception);
  static JSValueRef SetImmediate(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                 const JSValueRef argv[], JSValueRef* exception);
  static JSValueRef ClearTimer(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                               const JSValueRef argv[], JSValueRef*);
  static JSValueRef ClearImmediate(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                   const JSValueRef argv[], JSValueRef*);
  JSValueRef AddTimer(JSContextRef ctx, size_t argc, const JSValueRef argv[],
                      JSValueRef* exception, TimerKind kind);
  std::uint32_t AddTimerEntry(JSContextRef ctx, JSObjectRef fn, std::vector<JSValueRef> args,
                              Duration delay, TimerKind kind);
  // A timer of the prelude's own: calls `fn(...args)` after `delay`.
  void AddInternalTimer(JSObjectRef fn, std::vector<JSValueRef> args, Duration delay);
  void ArmTimer(std::uint32_t id);
  void FireTimer(std::uint64_t serial, std::uint32_t id);
  void ClearTimerOf(JSContextRef ctx, size_t argc, const JSValueRef argv[], bool immediate);

  // engine_web.cc
  void InstallWebNatives(JSObjectRef native);
  bool RandomFill(std::span<std::uint8_t> bytes);

  void CreateContext();
  void InstallGlobals();
  bool Eval(const std::string& source, const std::string& url);
  void Console(const std::string& line);
  bool stopped() const { return stopped_->load(std::memory_order_relaxed); }

  Options options_;
  ModuleBridge& bridge_;
  std::unique_ptr<Context> context_;
  std::uint64_t context_serial_ = 0;
  const std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for posted tasks
};

}  // namespace vk::script
