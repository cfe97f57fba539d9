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

// The prelude's parts by name, each with its source as an engine string made
// once for every context (the text is the program's and never changes).
struct PreludePartSource {
  const char* name;
  const std::u16string_view* source;
};
constexpr PreludePartSource kPreludeParts[] = {
    {"loader", &kPreludeLoader},      {"timing", &kPreludeTiming},   {"console", &kPreludeConsole},
    {"source_maps", &kPreludeSourceMaps}, {"events", &kPreludeEvents}, {"encoding", &kPreludeEncoding},
    {"clone", &kPreludeClone},      {"url", &kPreludeUrl},
};

// Evaluates the prelude part `name`; its value (a function), or null with
// `*exception` set or when there is no such part.
JSObjectRef EvaluatePart(JSContextRef ctx, const std::string& name, JSValueRef* exception) {
  static const auto* strings = [] {
    auto* made = new std::vector<std::pair<ScopedJSString, ScopedJSString>>();
    for (const PreludePartSource& part : kPreludeParts) {
      made->emplace_back(MakeEmbeddedString(*part.source),
                         ScopedJSString(std::string("prelude:") + part.name + ".js"));
    }
    return made;
  }();
  for (std::size_t i = 0; i < std::size(kPreludeParts); ++i) {
    if (name != kPreludeParts[i].name) continue;
    const auto& [source, url] = (*strings)[i];
    JSValueRef v = JSEvaluateScript(ctx, source.get(), nullptr, url.get(), 1, exception);
    return v && !*exception && JSValueIsObject(ctx, v) ? JSValueToObject(ctx, v, nullptr) : nullptr;
  }
  return nullptr;
}

}  // namespace

// native.part(name): the function of a prelude part, for the parts loaded
// on first use.
JSValueRef EngineHost::PreludePart(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                   const JSValueRef argv[], JSValueRef* exception) {
  const std::string name = argc > 0 ? ToStdString(ctx, argv[0]) : std::string();
  JSObjectRef fn = EvaluatePart(ctx, name, exception);
  if (!fn && !*exception) *exception = MakeTypeError(ctx, "the prelude has no part " + name);
  return fn ? static_cast<JSValueRef>(fn) : JSValueMakeUndefined(ctx);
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
  SetFunction(ctx, global, "setImmediate", &SetImmediate);
  SetFunction(ctx, global, "clearImmediate", &ClearImmediate);
  SetProperty(ctx, global, "globalThis", global);

  // Promises rejected with no handler by the end of a turn.
  JSObjectRef on_rejection = JSObjectMakeFunctionWithCallback(ctx, nullptr, &UnhandledRejection);
  JSGlobalContextSetUnhandledRejectionCallback(context_->ctx, on_rejection, nullptr);

  // The prelude: each part is a function of the native parts it wraps and of
  // an object the parts share; neither is visible to the bundle. The first
  // parts run now, in order (later ones use what earlier ones made); the
  // others when a script first needs them (prelude/loader.js).
  JSObjectRef native = JSObjectMake(ctx, nullptr, nullptr);
  SetFunction(ctx, native, "write", &ConsoleWrite);
  if (options_.now_ms) SetFunction(ctx, native, "now", &Now);
  SetFunction(ctx, native, "part", &PreludePart);
  InstallWebNatives(native);
  JSObjectRef shared = JSObjectMake(ctx, nullptr, nullptr);
  for (const char* name : {"loader", "timing", "console", "source_maps"}) {
    JSValueRef exc = nullptr;
    JSObjectRef fn = EvaluatePart(ctx, name, &exc);
    if (fn) {
      JSValueRef args[] = {native, shared};
      JSObjectCallAsFunction(ctx, fn, nullptr, 2, args, &exc);
    }
    if (exc || !fn) {
      FrameworkLog(LogLevel::kFatal, std::string("the script prelude failed in ") + name + ".js: " +
                                         (exc ? ToStdString(ctx, exc) : std::string("no function")));
      return;
    }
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
