// The engine host's context life: making and ending script contexts,
// evaluating source in them, and loading and starting the bundle. The other
// jobs live beside it: engine_globals.cc, engine_console.cc, engine_timers.cc,
// engine_errors.cc and engine_stop.cc.
#include "platform/script/engine_host.h"

#include <utility>

#include "platform/foundation/log.h"
#include "platform/script/engine_context.h"
#include "platform/script/engine_helpers.h"
#include "platform/script/js_value.h"
#include "platform/script/source_map_file.h"

namespace vk::script {

EngineHost::EngineHost(Options options, ModuleBridge& bridge)
    : options_(std::move(options)), bridge_(bridge) {}

EngineHost::~EngineHost() { DestroyContext(); }

// Null once DestroyContext has cleared the pointer, so native callbacks have to check the result
// before using the host.
EngineHost* EngineHost::From(JSContextRef ctx) {
  return static_cast<EngineHost*>(JSObjectGetPrivate(JSContextGetGlobalObject(ctx)));
}

// InstallGlobals comes last: it reads context_ and already runs script (the prelude), so the host
// pointer, stop check, answer port and bridge must be in place by then.
void EngineHost::CreateContext() {
  auto c = std::make_unique<Context>();
  c->ctx = JSGlobalContextCreate(GlobalClass());
  // The global object can hold this pointer because it is made from GlobalClass; a plain global
  // has no room for private data.
  JSObjectSetPrivate(JSContextGetGlobalObject(c->ctx), this);
  JSGlobalContextSetName(c->ctx, ScopedJSString("VeskoraApp").get());
  ArmStopCheck(c->ctx);
  c->port = std::make_shared<ContextAnswers>(c->ctx, options_.script_loop, stopped_);
  c->origin = options_.scheduler->Now();
  context_ = std::move(c);
  // Raised here and again in DestroyContext, so a serial noted in one context's life never matches
  // a later one.
  ++context_serial_;
  bridge_.Attach(context_->ctx, context_->port);
  InstallGlobals();
}

// Does nothing without a context, so the destructor may call it after an earlier teardown.
void EngineHost::DestroyContext() {
  if (!context_) return;
  // Moved out first, so code that checks context_ during the teardown already finds none.
  std::unique_ptr<Context> c = std::move(context_);
  ++context_serial_;
  // Answers are turned away before the bridge is detached and the values are let go.
  c->port->MarkDead();
  bridge_.Detach();
  JSContextRef ctx = c->ctx;
  for (auto& [id, t] : c->timers) {
    // An immediate is a task of the script loop and has no scheduler timer to cancel, but its
    // function and arguments still need releasing.
    if (t.kind != TimerKind::kImmediate) options_.scheduler->CancelTimer(t.id);
    ReleaseTimer(ctx, t);
  }
  // These undo the JSValueProtect calls of RegisterApplication, GetModule and InstallGlobals; a
  // skipped one would keep its object from being collected while the context lives.
  for (auto& [n, f] : c->applications) JSValueUnprotect(ctx, f);
  for (auto& [n, o] : c->module_objects) JSValueUnprotect(ctx, o);
  if (c->format_error) JSValueUnprotect(ctx, c->format_error);
  // The port is closed while the context still exists, before the release below.
  c->port->Close();
  // The release drops only this host's reference. If another holder keeps the context alive, From
  // must answer null there, not a host that has moved on.
  JSObjectSetPrivate(JSContextGetGlobalObject(ctx), nullptr);
  JSGlobalContextRelease(c->ctx);
}

// Needs a live context. False means the source threw, and the exception is already logged.
bool EngineHost::Eval(const std::string& source, const std::string& url) {
  JSContextRef ctx = context_->ctx;
  // Where its source map is, for the stacks printed later.
  if (std::optional<std::string> map = FindSourceMappingUrl(source)) {
    // Stored before the source runs, so the entry is there for an error thrown during evaluation
    // too.
    context_->source_map_urls[url] = std::move(*map);
  }
  JSValueRef exc = nullptr;
  JSEvaluateScript(ctx, ScopedJSString(source).get(), nullptr, ScopedJSString(url).get(), 1, &exc);
  if (exc) {
    LogUncaughtException(ctx, exc, url);
    return false;
  }
  return true;
}

// Makes a context on first use and keeps it for later sources. The result of Eval is dropped
// because Eval has logged any failure itself.
void EngineHost::Evaluate(const std::string& source, const std::string& url) {
  if (stopped()) return;
  if (!context_) CreateContext();
  Eval(source, url);
}

// Each failure up to finding the application logs a fatal line, asks for exit status 1 and
// returns, since terminate may come back.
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
  // Made only after the bundle has been read, so a missing or unreadable file leaves no new
  // context behind.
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
    // Lists the names in sorted order for the message: applications "b" and "a" give "a", "b".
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
  // An exception from the application's function is logged without terminating: by now the bundle
  // has loaded, and its timers and callbacks can go on.
  if (exc) LogUncaughtException(ctx, exc, "application " + module_name);
}

}  // namespace vk::script
