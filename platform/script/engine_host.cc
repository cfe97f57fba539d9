#include "platform/script/engine_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/foundation/log.h"
#include "platform/script/js_value.h"

// Exported by the engine library without an installed header.
extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double seconds,
                                         JSShouldTerminateCallback callback, void* context);
void JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef ctx, JSObjectRef function,
                                                  JSValueRef* exception);
}

namespace vk::script {
namespace {

// The prelude, run in every new context. `__host` holds the native parts it
// wraps (console output by level, the host clock); it is taken off the
// global object here, so the bundle never sees it.
//
// console: strings print as they are; other values as JSON, except what
// JSON cannot show: errors (their name, message and stack), functions,
// undefined, NaN and the infinities, symbols, big integers, maps and sets,
// objects met again inside themselves ([Circular]) and values nested deeper
// than 20 levels ([Object], [Array]). Formatting never throws.
constexpr const char* kPrelude = R"JS(
(function (native) {
  'use strict';
  const kMaxDepth = 20;
  function isError(v) {
    return v instanceof Error ||
        (v !== null && typeof v === 'object' && typeof v.message === 'string' &&
         typeof v.stack === 'string');
  }
  function stackLines(e) {
    const stack = typeof e.stack === 'string' ? e.stack : '';
    const out = [];
    for (const line of stack.split('\n')) {
      if (!line) continue;
      const at = line.lastIndexOf('@');
      out.push('    at ' + (at > 0 ? line.slice(0, at) + ' (' + line.slice(at + 1) + ')'
                                   : line.slice(at + 1)));
    }
    return out;
  }
  function formatError(e) {
    let head;
    try { head = String(e); } catch (_) { head = 'Error'; }
    const lines = stackLines(e);
    // A syntax error has no stack: the place is its file and line.
    if (lines.length === 0 && typeof e.sourceURL === 'string' && e.line !== undefined) {
      return e.sourceURL + ':' + e.line + ': ' + head;
    }
    return [head].concat(lines).join('\n');
  }
  function format(v, depth, seen) {
    switch (typeof v) {
      case 'string': return depth === 0 ? v : JSON.stringify(v);
      case 'number': return Number.isFinite(v) ? JSON.stringify(v) : String(v);
      case 'boolean': return String(v);
      case 'undefined': return 'undefined';
      case 'bigint': return String(v) + 'n';
      case 'symbol': return v.toString();
      case 'function': return '[Function: ' + (v.name || '(anonymous)') + ']';
    }
    if (v === null) return 'null';
    if (seen.includes(v)) return '[Circular]';
    if (isError(v)) return depth === 0 ? formatError(v) : '[' + String(v) + ']';
    if (typeof v.toJSON === 'function') {
      const j = v.toJSON();
      return j === v ? '{}' : format(j, depth === 0 ? 1 : depth, seen);
    }
    const isArray = Array.isArray(v);
    if (depth >= kMaxDepth) return isArray ? '[Array]' : '[Object]';
    seen.push(v);
    try {
      if (v instanceof Map) {
        const items = [];
        for (const [k, x] of v) items.push(format(k, depth + 1, seen) + ' => ' + format(x, depth + 1, seen));
        return 'Map(' + v.size + ') {' + items.join(', ') + '}';
      }
      if (v instanceof Set) {
        const items = [];
        for (const x of v) items.push(format(x, depth + 1, seen));
        return 'Set(' + v.size + ') {' + items.join(', ') + '}';
      }
      if (isArray) {
        const items = [];
        for (let i = 0; i < v.length; ++i) {
          const x = v[i];
          items.push(x === undefined || typeof x === 'function' || typeof x === 'symbol'
                         ? 'null' : format(x, depth + 1, seen));
        }
        return '[' + items.join(',') + ']';
      }
      const items = [];
      for (const k of Object.keys(v)) {
        const x = v[k];
        if (x === undefined || typeof x === 'function' || typeof x === 'symbol') continue;
        items.push(JSON.stringify(k) + ':' + format(x, depth + 1, seen));
      }
      return '{' + items.join(',') + '}';
    } finally {
      seen.pop();
    }
  }
  function formatSafely(v) {
    try { return format(v, 0, []); } catch (_) {
      try { return String(v); } catch (_) { return '[unprintable value]'; }
    }
  }
  function line(args) {
    const parts = [];
    for (let i = 0; i < args.length; ++i) parts.push(formatSafely(args[i]));
    return parts.join(' ');
  }
  const console = {};
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    Object.defineProperty(console, level, {
      value: function () { native.write(level, line(arguments)); },
      writable: true, configurable: true, enumerable: true,
    });
  }
  Object.defineProperty(globalThis, 'console',
                        { value: console, writable: true, configurable: true });
  native.formatError = formatSafely;

  globalThis.queueMicrotask = function (fn) {
    if (typeof fn !== 'function') throw new TypeError('queueMicrotask expects a function');
    Promise.resolve().then(function () { fn(); });
  };

  // Date on the host clock: new Date() and Date.now() read it; every other
  // use is the engine's own Date.
  if (typeof native.now === 'function') {
    const EngineDate = Date;
    const now = native.now;
    const HostDate = function Date(...args) {
      if (new.target === undefined) return new EngineDate(now()).toString();
      return Reflect.construct(EngineDate, args.length === 0 ? [now()] : args, new.target);
    };
    HostDate.prototype = EngineDate.prototype;
    Object.setPrototypeOf(HostDate, EngineDate);
    Object.defineProperty(HostDate, 'now', { value: function now_() { return now(); },
                                             writable: true, configurable: true });
    Object.defineProperty(EngineDate.prototype, 'constructor',
                          { value: HostDate, writable: true, configurable: true });
    Object.defineProperty(globalThis, 'Date',
                          { value: HostDate, writable: true, configurable: true });
  }
})
)JS";

constexpr double kLongestDelayMs = 2147483647.0;  // 2^31 - 1

void SetFunction(JSContextRef ctx, JSObjectRef obj, const char* name,
                 JSObjectCallAsFunctionCallback fn) {
  JSStringRef n = JSStringCreateWithUTF8CString(name);
  JSObjectRef f = JSObjectMakeFunctionWithCallback(ctx, n, fn);
  JSObjectSetProperty(ctx, obj, n, f, kJSPropertyAttributeDontEnum, nullptr);
  JSStringRelease(n);
}

void SetProperty(JSContextRef ctx, JSObjectRef obj, const char* name, JSValueRef v) {
  JSStringRef n = JSStringCreateWithUTF8CString(name);
  JSObjectSetProperty(ctx, obj, n, v, kJSPropertyAttributeNone, nullptr);
  JSStringRelease(n);
}

// A short description of a script value for an error message.
std::string Describe(JSContextRef ctx, JSValueRef v) {
  if (JSValueIsString(ctx, v)) return "the string \"" + ToStdString(ctx, v) + "\"";
  if (JSValueIsObject(ctx, v)) return "an object";
  if (JSValueIsSymbol(ctx, v)) return "a symbol";
  return ToStdString(ctx, v);
}

}  // namespace

struct EngineHost::Context {
  JSGlobalContextRef ctx = nullptr;
  std::shared_ptr<ContextAnswers> port;
  struct Timer {
    JSObjectRef fn;
    Scheduler::TimerId id;
    Duration interval;
    bool repeat;
  };
  std::unordered_map<std::uint32_t, Timer> timers;
  std::uint32_t next_timer = 1;
  std::map<std::string, JSObjectRef> applications;
  std::map<std::string, JSObjectRef> module_objects;
  // The prelude's formatter of uncaught errors (protected); may be null.
  JSObjectRef format_error = nullptr;
};

EngineHost::EngineHost(Options options, ModuleBridge& bridge)
    : options_(std::move(options)), bridge_(bridge) {}

EngineHost::~EngineHost() { DestroyContext(); }

EngineHost* EngineHost::From(JSContextRef ctx) {
  return static_cast<EngineHost*>(JSObjectGetPrivate(JSContextGetGlobalObject(ctx)));
}

JSClassRef EngineHost::GlobalClass() {
  static JSClassRef cls = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "Global";
    return JSClassCreate(&def);
  }();
  return cls;
}

JSClassRef EngineHost::ModulesClass() {
  static JSClassRef cls = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "HostModules";
    def.getProperty = &GetModule;
    def.getPropertyNames = &ListModules;
    return JSClassCreate(&def);
  }();
  return cls;
}

// --- the stop request ------------------------------------------------------------

// Runs on the script thread each time a script turn has used another
// kStopCheckSeconds of CPU time: ends the turn once a stop is requested, and
// otherwise sets itself up for the next check.
bool EngineHost::ShouldTerminate(JSContextRef ctx, void* stop_flag) {
  if (static_cast<std::atomic<bool>*>(stop_flag)->load()) return true;
  JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(ctx), kStopCheckSeconds, &ShouldTerminate,
                                      stop_flag);
  return false;
}

void EngineHost::RequestStop() {
  if (stopped_->exchange(true)) return;
  // The turn running now is ended by ShouldTerminate; tasks already queued
  // find the flag set. Answers still waiting are dropped with the context.
  options_.script_loop->Post([alive = std::weak_ptr<bool>(alive_), this] {
    if (alive.lock() && context_) context_->port->MarkDead();
  });
}

// --- context life ----------------------------------------------------------------

void EngineHost::CreateContext() {
  auto c = std::make_unique<Context>();
  c->ctx = JSGlobalContextCreate(GlobalClass());
  JSObjectSetPrivate(JSContextGetGlobalObject(c->ctx), this);
  JSStringRef name = JSStringCreateWithUTF8CString("VeskoraApp");
  JSGlobalContextSetName(c->ctx, name);
  JSStringRelease(name);
  JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(c->ctx), kStopCheckSeconds,
                                      &ShouldTerminate, stopped_.get());
  c->port = std::make_shared<ContextAnswers>(c->ctx, options_.script_loop, stopped_);
  context_ = std::move(c);
  ++context_serial_;
  bridge_.Attach(context_->ctx, context_->port);
  InstallGlobals();
}

void EngineHost::DestroyContext() {
  if (!context_) return;
  std::unique_ptr<Context> c = std::move(context_);
  ++context_serial_;
  c->port->MarkDead();
  bridge_.Detach();
  JSContextRef ctx = c->ctx;
  for (auto& [id, t] : c->timers) {
    options_.scheduler->CancelTimer(t.id);
    JSValueUnprotect(ctx, t.fn);
  }
  for (auto& [n, f] : c->applications) JSValueUnprotect(ctx, f);
  for (auto& [n, o] : c->module_objects) JSValueUnprotect(ctx, o);
  if (c->format_error) JSValueUnprotect(ctx, c->format_error);
  c->port->Close();
  JSObjectSetPrivate(JSContextGetGlobalObject(ctx), nullptr);
  JSGlobalContextRelease(c->ctx);
}

void EngineHost::InstallGlobals() {
  JSContextRef ctx = context_->ctx;
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  JSObjectRef host = JSObjectMake(ctx, nullptr, nullptr);
  SetFunction(ctx, host, "registerApplication", &RegisterApplication);
  SetFunction(ctx, host, "exit", &Exit);
  SetProperty(ctx, host, "modules", JSObjectMake(ctx, ModulesClass(), nullptr));
  SetProperty(ctx, global, "host", host);
  SetFunction(ctx, global, "setTimeout", &SetTimeout);
  SetFunction(ctx, global, "setInterval", &SetInterval);
  SetFunction(ctx, global, "clearTimeout", &ClearTimer);
  SetFunction(ctx, global, "clearInterval", &ClearTimer);
  SetProperty(ctx, global, "globalThis", global);

  // Promises rejected with no handler by the end of a turn.
  JSObjectRef on_rejection = JSObjectMakeFunctionWithCallback(ctx, nullptr, &UnhandledRejection);
  JSGlobalContextSetUnhandledRejectionCallback(context_->ctx, on_rejection, nullptr);

  // The prelude is a function of the native parts it wraps.
  JSObjectRef native = JSObjectMake(ctx, nullptr, nullptr);
  SetFunction(ctx, native, "write", &ConsoleWrite);
  if (options_.now_ms) SetFunction(ctx, native, "now", &Now);
  JSStringRef src = MakeJSString(kPrelude);
  JSStringRef url = MakeJSString("prelude.js");
  JSValueRef exc = nullptr;
  JSValueRef prelude = JSEvaluateScript(ctx, src, nullptr, url, 1, &exc);
  JSStringRelease(src);
  JSStringRelease(url);
  JSObjectRef fn = prelude && JSValueIsObject(ctx, prelude) ? JSValueToObject(ctx, prelude, nullptr)
                                                             : nullptr;
  if (fn) {
    JSValueRef arg = native;
    JSObjectCallAsFunction(ctx, fn, nullptr, 1, &arg, &exc);
  }
  if (exc || !fn) {
    FrameworkLog(LogLevel::kFatal, "the script prelude failed: " +
                                       (exc ? ToStdString(ctx, exc) : std::string("no function")));
    return;
  }
  JSStringRef name = JSStringCreateWithUTF8CString("formatError");
  JSValueRef format = JSObjectGetProperty(ctx, native, name, nullptr);
  JSStringRelease(name);
  if (JSValueIsObject(ctx, format)) {
    context_->format_error = JSValueToObject(ctx, format, nullptr);
    JSValueProtect(ctx, context_->format_error);
  }
}

bool EngineHost::Eval(const std::string& source, const std::string& url) {
  JSContextRef ctx = context_->ctx;
  JSStringRef src = MakeJSString(source);
  JSStringRef u = MakeJSString(url);
  JSValueRef exc = nullptr;
  JSEvaluateScript(ctx, src, nullptr, u, 1, &exc);
  JSStringRelease(src);
  JSStringRelease(u);
  if (exc) {
    LogUncaughtException(ctx, exc, url);
    return false;
  }
  return true;
}

void EngineHost::Evaluate(const std::string& source, const std::string& url) {
  if (stopped()) return;
  if (!context_) CreateContext();
  Eval(source, url);
}

void EngineHost::LoadAndRun(const std::string& module_name, int root_view_id,
                            const Dynamic& initial_properties, const Dynamic& launch_options) {
  if (stopped()) return;
  std::optional<std::string> location =
      options_.bundle_location ? options_.bundle_location() : std::nullopt;
  if (!location) {
    FrameworkLog(LogLevel::kFatal, "No script bundle: the application package " +
                                       options_.package_path + " has no main.jsbundle");
    options_.terminate(1);
    return;
  }
  FileSystem& fs = options_.fs ? *options_.fs : RealFileSystem();
  Result<std::string> source = fs.ReadFile(*location);
  if (!source.ok()) {
    FrameworkLog(LogLevel::kFatal,
                 "Could not load the script bundle " + *location + ": " + source.error().description);
    options_.terminate(1);
    return;
  }
  CreateContext();
  if (!Eval(source.value(), *location)) {
    FrameworkLog(LogLevel::kFatal, "The script bundle " + *location + " failed to run");
    options_.terminate(1);
    return;
  }
  if (!context_) return;  // the bundle's code ended its context
  JSContextRef ctx = context_->ctx;
  auto app = context_->applications.find(module_name);
  if (app == context_->applications.end()) {
    std::string registered;
    for (const auto& [name, fn] : context_->applications) {
      registered += (registered.empty() ? "\"" : ", \"") + name + "\"";
    }
    FrameworkLog(LogLevel::kFatal,
                 "Module " + module_name + " has not been registered by the script bundle: " +
                     (registered.empty()
                          ? std::string("it registered none (host.registerApplication(\"") +
                                module_name + "\", run) registers it)"
                          : "it registered " + registered + " (the host starts \"" +
                                module_name + "\")"));
    options_.terminate(1);
    return;
  }
  JSObjectRef props = JSObjectMake(ctx, nullptr, nullptr);
  SetProperty(ctx, props, "rootViewId", JSValueMakeNumber(ctx, root_view_id));
  SetProperty(ctx, props, "initialProperties", FromDynamic(ctx, initial_properties));
  SetProperty(ctx, props, "launchOptions", FromDynamic(ctx, launch_options));
  JSValueRef arg = props;
  JSValueRef exc = nullptr;
  JSObjectCallAsFunction(ctx, app->second, nullptr, 1, &arg, &exc);
  if (exc) LogUncaughtException(ctx, exc, "application " + module_name);
}

void EngineHost::Console(const std::string& line) {
  if (options_.console) {
    options_.console(line);
    return;
  }
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// --- globals -----------------------------------------------------------------------

JSValueRef EngineHost::GetModule(JSContextRef ctx, JSObjectRef, JSStringRef name, JSValueRef*) {
  EngineHost* host = From(ctx);
  if (!host || !host->context_) return nullptr;
  std::string module = ToStdString(ctx, name);
  auto& objects = host->context_->module_objects;
  if (auto it = objects.find(module); it != objects.end()) return it->second;
  JSObjectRef object = host->bridge_.MakeModuleObject(module);
  if (!object || !host->context_) return nullptr;  // not handled: reads as undefined
  JSValueProtect(ctx, object);
  objects[module] = object;
  return object;
}

void EngineHost::ListModules(JSContextRef ctx, JSObjectRef, JSPropertyNameAccumulatorRef names) {
  EngineHost* host = From(ctx);
  if (!host) return;
  std::vector<std::string> seen;
  for (const std::string& name : host->bridge_.ModuleNames()) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;  // the first one wins
    seen.push_back(name);
    JSStringRef n = MakeJSString(name);
    JSPropertyNameAccumulatorAddName(names, n);
    JSStringRelease(n);
  }
}

JSValueRef EngineHost::RegisterApplication(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                           const JSValueRef argv[], JSValueRef* exception) {
  EngineHost* host = From(ctx);
  if (argc < 2 || !JSValueIsString(ctx, argv[0]) || !JSValueIsObject(ctx, argv[1]) ||
      !JSObjectIsFunction(ctx, JSValueToObject(ctx, argv[1], nullptr))) {
    *exception = MakeTypeError(ctx, "host.registerApplication(name, run) expects a name and a function");
    return JSValueMakeUndefined(ctx);
  }
  std::string name = ToStdString(ctx, argv[0]);
  JSObjectRef fn = JSValueToObject(ctx, argv[1], nullptr);
  auto& apps = host->context_->applications;
  if (auto it = apps.find(name); it != apps.end()) JSValueUnprotect(ctx, it->second);
  JSValueProtect(ctx, fn);
  apps[name] = fn;
  return JSValueMakeUndefined(ctx);
}

JSValueRef EngineHost::Exit(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                            const JSValueRef argv[], JSValueRef* exception) {
  EngineHost* host = From(ctx);
  int code = 0;
  if (argc > 0 && !JSValueIsUndefined(ctx, argv[0])) {
    const double d = JSValueIsNumber(ctx, argv[0]) ? JSValueToNumber(ctx, argv[0], nullptr) : NAN;
    if (!(d >= 0 && d <= 255 && d == std::floor(d))) {
      *exception = MakeTypeError(ctx, "host.exit expects an integer exit status from 0 to 255, got " +
                                          Describe(ctx, argv[0]));
      return JSValueMakeUndefined(ctx);
    }
    code = static_cast<int>(d);
  }
  host->context_->port->MarkDead();  // answers from now on are dropped
  host->options_.script_loop->Post([alive = std::weak_ptr<bool>(host->alive_), host, code] {
    if (alive.lock()) host->options_.terminate(code);
  });
  return JSValueMakeUndefined(ctx);
}

JSValueRef EngineHost::ConsoleWrite(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                    const JSValueRef argv[], JSValueRef*) {
  EngineHost* host = From(ctx);
  if (!host || argc < 2) return JSValueMakeUndefined(ctx);
  const std::string level = ToStdString(ctx, argv[0]);
  const std::string line = ToStdString(ctx, argv[1]);
  if (level == "log") {
    host->Console(line);
  } else {
    // The other levels are the application's log: standard error, with
    // their level, hidden like the host's own lines by --log-level.
    const LogLevel l = level == "error" ? LogLevel::kError
                       : level == "warn" ? LogLevel::kWarning
                       : level == "info" ? LogLevel::kInfo
                                         : LogLevel::kTrace;
    HostLog("console", l, line);
  }
  return JSValueMakeUndefined(ctx);
}

JSValueRef EngineHost::Now(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                           JSValueRef*) {
  EngineHost* host = From(ctx);
  return JSValueMakeNumber(ctx, host && host->options_.now_ms ? host->options_.now_ms() : 0);
}

JSValueRef EngineHost::UnhandledRejection(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                          const JSValueRef argv[], JSValueRef*) {
  ReportScriptError(ctx, argc > 1 ? argv[1] : JSValueMakeUndefined(ctx),
                    "Unhandled promise rejection");
  return JSValueMakeUndefined(ctx);
}

// --- timers ------------------------------------------------------------------------

JSValueRef EngineHost::AddTimer(JSContextRef ctx, size_t argc, const JSValueRef argv[],
                                JSValueRef* exception, bool repeat) {
  if (argc < 1 || !JSValueIsObject(ctx, argv[0]) ||
      !JSObjectIsFunction(ctx, JSValueToObject(ctx, argv[0], nullptr))) {
    *exception = MakeTypeError(ctx, "timer callback must be a function");
    return JSValueMakeUndefined(ctx);
  }
  double ms = 0;
  if (argc > 1) {
    ms = JSValueToNumber(ctx, argv[1], exception);
    if (*exception) return JSValueMakeUndefined(ctx);
  }
  if (std::isnan(ms) || ms < 0) {
    ms = 0;
  } else if (ms > kLongestDelayMs) {
    FrameworkLog(LogLevel::kWarning, "a timer delay above 2147483647 ms was set to 1 ms");
    ms = 1;
  } else {
    ms = std::trunc(ms);
  }
  Context& c = *context_;
  std::uint32_t id = c.next_timer;
  while (id == 0 || c.timers.count(id)) ++id;  // ids wrap after 2^32 timers
  c.next_timer = id + 1;
  JSObjectRef fn = JSValueToObject(ctx, argv[0], nullptr);
  JSValueProtect(ctx, fn);
  const Duration interval = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  c.timers[id] = Context::Timer{fn, 0, interval, repeat};
  ArmTimer(id);
  return JSValueMakeNumber(ctx, id);
}

void EngineHost::ArmTimer(std::uint32_t id) {
  Context::Timer& t = context_->timers[id];
  t.id = options_.scheduler->ScheduleTimer(
      options_.script_loop.get(), t.interval,
      [alive = std::weak_ptr<bool>(alive_), this, serial = context_serial_, id] {
        if (alive.lock()) FireTimer(serial, id);
      });
}

void EngineHost::FireTimer(std::uint64_t serial, std::uint32_t id) {
  if (!context_ || serial != context_serial_ || stopped() || !context_->port->alive()) return;
  auto it = context_->timers.find(id);
  if (it == context_->timers.end()) return;
  JSGlobalContextRef ctx = context_->ctx;
  JSObjectRef fn = it->second.fn;
  const bool repeat = it->second.repeat;
  if (!repeat) context_->timers.erase(it);
  JSValueRef exc = nullptr;
  JSObjectCallAsFunction(ctx, fn, nullptr, 0, nullptr, &exc);
  if (exc) LogUncaughtException(ctx, exc, "timer");
  if (!repeat) {
    JSValueUnprotect(ctx, fn);
  } else if (context_ && serial == context_serial_ && context_->timers.count(id)) {
    ArmTimer(id);
  }
}

JSValueRef EngineHost::SetTimeout(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                  const JSValueRef argv[], JSValueRef* exception) {
  return From(ctx)->AddTimer(ctx, argc, argv, exception, false);
}

JSValueRef EngineHost::SetInterval(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                   const JSValueRef argv[], JSValueRef* exception) {
  return From(ctx)->AddTimer(ctx, argc, argv, exception, true);
}

JSValueRef EngineHost::ClearTimer(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                  const JSValueRef argv[], JSValueRef*) {
  EngineHost* host = From(ctx);
  if (argc < 1 || !JSValueIsNumber(ctx, argv[0])) return JSValueMakeUndefined(ctx);
  const double d = JSValueToNumber(ctx, argv[0], nullptr);
  if (!(d >= 1 && d <= 4294967295.0 && d == std::floor(d))) return JSValueMakeUndefined(ctx);
  auto& timers = host->context_->timers;
  auto it = timers.find(static_cast<std::uint32_t>(d));
  if (it != timers.end()) {
    host->options_.scheduler->CancelTimer(it->second.id);
    JSValueUnprotect(ctx, it->second.fn);
    timers.erase(it);
  }
  return JSValueMakeUndefined(ctx);
}

// --- script errors -----------------------------------------------------------------

void ReportScriptError(JSContextRef ctx, JSValueRef error, const std::string& what) {
  EngineHost* host = EngineHost::From(ctx);
  std::string text;
  if (host && host->context_ && host->context_->format_error) {
    JSValueRef exc = nullptr;
    JSValueRef formatted =
        JSObjectCallAsFunction(ctx, host->context_->format_error, nullptr, 1, &error, &exc);
    if (!exc && formatted) text = ToStdString(ctx, formatted);
  }
  if (text.empty()) text = ToStdString(ctx, error);
  FrameworkLog(LogLevel::kError, what + ": " + text);
  if (host && host->options_.on_script_error) host->options_.on_script_error();
}

}  // namespace vk::script
