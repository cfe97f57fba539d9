// The globals a bundle finds: `host` (registerApplication, exit, modules),
// the timers, and what the prelude (prelude.js) adds on top of the native
// parts handed to it.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/foundation/log.h"
#include "platform/script/embedded_scripts.h"
#include "platform/script/engine_context.h"
#include "platform/script/engine_helpers.h"
#include "platform/script/engine_host.h"
#include "platform/script/js_value.h"

namespace vk::script {
namespace {

// A short description of a script value for an error message.
std::string Describe(JSContextRef ctx, JSValueRef v) {
  if (JSValueIsString(ctx, v)) return "the string \"" + ToStdString(ctx, v) + "\"";
  if (JSValueIsObject(ctx, v)) return "an object";
  if (JSValueIsSymbol(ctx, v)) return "a symbol";
  return ToStdString(ctx, v);
}

}  // namespace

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
  JSValueRef exc = nullptr;
  JSValueRef prelude = JSEvaluateScript(ctx, ScopedJSString(kPreludeSource).get(), nullptr,
                                        ScopedJSString("prelude.js").get(), 1, &exc);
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
  if (JSObjectRef format = GetObjectProperty(ctx, native, "formatError")) {
    context_->format_error = format;
    JSValueProtect(ctx, context_->format_error);
  }
}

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
    JSPropertyNameAccumulatorAddName(names, ScopedJSString(std::string_view(name)).get());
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

JSValueRef EngineHost::Now(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                           JSValueRef*) {
  EngineHost* host = From(ctx);
  return JSValueMakeNumber(ctx, host && host->options_.now_ms ? host->options_.now_ms() : 0);
}

}  // namespace vk::script
