#include "platform/script/framework.h"

#include <JavaScriptCore/JavaScript.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/foundation/log.h"
#include "platform/script/js_value.h"

namespace vk::script {
namespace {

std::mutex g_modules_mu;
std::vector<ModuleDefinition>& ModuleDefinitions() {
  static std::vector<ModuleDefinition> defs;
  return defs;
}

constexpr const char* kPrelude = R"JS(
(function () {
  globalThis.queueMicrotask = function (fn) {
    if (typeof fn !== 'function') throw new TypeError('queueMicrotask expects a function');
    Promise.resolve().then(function () { fn(); });
  };
})();
)JS";

}  // namespace

void RegisterModule(ModuleDefinition definition) {
  std::lock_guard<std::mutex> lock(g_modules_mu);
  auto& defs = ModuleDefinitions();
  std::erase_if(defs, [&](const ModuleDefinition& d) { return d.name == definition.name; });
  defs.push_back(std::move(definition));
}

std::vector<ModuleDefinition> RegisteredModules() {
  std::lock_guard<std::mutex> lock(g_modules_mu);
  return ModuleDefinitions();
}

// ---------------------------------------------------------------------------
// Delegate defaults.

std::optional<std::string> DefaultFactoryDelegate::BundleURL() {
  throw FrameworkError("the factory delegate must override the bundle location");
}

std::optional<std::string> DefaultFactoryDelegate::SourceURLForFramework(Framework*) {
  throw FrameworkError("the factory delegate must override the source location");
}

std::shared_ptr<uikit::UIViewController> DefaultFactoryDelegate::CreateRootViewController() {
  return std::make_shared<uikit::UIViewController>();
}

void DefaultFactoryDelegate::CustomizeRootView(uikit::UIView& root_view) {
  root_view.background_color = "systemBackgroundColor";
}

// ---------------------------------------------------------------------------
// The framework instance.

struct ModuleInstance {
  std::string name;
  std::unique_ptr<NativeModule> module;
  MethodTable table;
  TaskRunner* queue = nullptr;
};

// One script context: everything here is touched on the script thread only,
// except `alive`.
struct Context {
  JSGlobalContextRef ctx = nullptr;
  std::atomic<bool> alive{true};
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::pair<JSObjectRef, JSObjectRef>> promises;
  std::unordered_map<std::uint64_t, JSObjectRef> callbacks;
  struct Timer {
    JSObjectRef fn;
    Scheduler::TimerId id;
    Duration interval;
    bool repeat;
  };
  std::unordered_map<int, Timer> timers;
  int next_timer = 1;
  std::map<std::string, JSObjectRef> applications;
  std::map<std::string, JSObjectRef> module_objects;
};

struct MethodBinding {
  std::weak_ptr<Framework::Impl> impl;
  std::shared_ptr<ModuleInstance> module;
  const MethodTable::Method* method;
};

struct Framework::Impl : std::enable_shared_from_this<Framework::Impl> {
  FrameworkOptions options;
  std::shared_ptr<SerialQueue> script_loop;
  std::unique_ptr<SerialQueue> shared_queue;
  std::shared_ptr<Context> context;  // current one; script thread only
  std::map<std::string, std::shared_ptr<ModuleInstance>> modules;  // script thread only
  std::string started_module;
  int root_view_id = 0;
  Dynamic initial_properties;
  Dynamic launch_options;
  bool started = false;
  std::once_flag terminate_once;

  // Hand-offs between threads are batched: a burst of calls to one queue, or
  // of answers to the script thread, wakes the receiving thread once and runs
  // in one task, in the order they were made.
  struct Batch {
    std::mutex mu;
    std::vector<OnceClosure> items;
    bool scheduled = false;
  };
  // Shared with the drain tasks, which may outlive a reload.
  std::shared_ptr<Batch> answers = std::make_shared<Batch>();  // to the script thread
  std::mutex call_batches_mu;
  std::map<TaskRunner*, std::shared_ptr<Batch>> call_batches;  // to module queues

  static void Enqueue(TaskRunner& runner, const std::shared_ptr<Batch>& batch, OnceClosure item) {
    {
      std::lock_guard<std::mutex> lock(batch->mu);
      batch->items.push_back(std::move(item));
      if (batch->scheduled) return;
      batch->scheduled = true;
    }
    runner.Post([batch] { Drain(*batch); });
  }

  static void Drain(Batch& batch) {
    for (;;) {
      std::vector<OnceClosure> items;
      {
        std::lock_guard<std::mutex> lock(batch.mu);
        if (batch.items.empty()) {
          batch.scheduled = false;
          return;
        }
        items.swap(batch.items);
      }
      for (auto& item : items) item();
    }
  }

  // Runs `call` on `queue` after every call made to it before.
  void PostCall(TaskRunner* queue, OnceClosure call) {
    std::shared_ptr<Batch> batch;
    {
      std::lock_guard<std::mutex> lock(call_batches_mu);
      auto& b = call_batches[queue];
      if (!b) b = std::make_shared<Batch>();
      batch = b;
    }
    Enqueue(*queue, batch, std::move(call));
  }

  // Answers made while a module queue runs a group of calls are collected
  // and handed to the script thread together when the group is done.
  struct AnswerCollector {
    Impl* impl;
    std::vector<OnceClosure> answers;
  };
  static thread_local AnswerCollector* t_collector;

  // Runs `answer` on the script thread.
  static void PostAnswer(const std::weak_ptr<Impl>& weak, OnceClosure answer) {
    auto impl = weak.lock();
    if (!impl || !impl->script_loop) return;
    if (t_collector && t_collector->impl == impl.get()) {
      t_collector->answers.push_back(std::move(answer));
      return;
    }
    Enqueue(*impl->script_loop, impl->answers, std::move(answer));
  }

  // Calls made during one script-thread task are handed to their queues when
  // that task is over: one hand-off per queue per task.
  struct PendingCall {
    TaskRunner* queue;
    OnceClosure call;
  };
  std::vector<PendingCall> turn_calls;  // script thread only
  bool flush_scheduled = false;         // script thread only

  void QueueCall(TaskRunner* queue, OnceClosure call) {
    turn_calls.push_back({queue, std::move(call)});
    if (flush_scheduled) return;
    flush_scheduled = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    script_loop->Post([weak] {
      if (auto impl = weak.lock()) impl->FlushCalls();
    });
  }

  void FlushCalls() {
    flush_scheduled = false;
    std::vector<PendingCall> calls;
    calls.swap(turn_calls);
    std::vector<std::pair<TaskRunner*, std::vector<OnceClosure>>> groups;
    for (auto& c : calls) {
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == c.queue; });
      if (it == groups.end()) {
        groups.emplace_back(c.queue, std::vector<OnceClosure>{});
        it = groups.end() - 1;
      }
      it->second.push_back(std::move(c.call));
    }
    for (auto& [queue, group] : groups) {
      Impl* self = this;
      std::weak_ptr<Impl> weak = weak_from_this();
      PostCall(queue, [self, weak, group = std::move(group)]() mutable {
        AnswerCollector collector{self, {}};
        AnswerCollector* outer = t_collector;
        t_collector = &collector;
        for (auto& call : group) call();
        t_collector = outer;
        if (collector.answers.empty()) return;
        auto impl = weak.lock();
        if (!impl || !impl->script_loop) return;
        Enqueue(*impl->script_loop, impl->answers,
                [answers = std::move(collector.answers)]() mutable {
                  for (auto& a : answers) a();
                });
      });
    }
  }

  static JSClassRef GlobalClass();
  static JSClassRef MethodClass();
  static JSClassRef ModulesClass();

  void Terminate(int status) {
    std::call_once(terminate_once, [&] {
      if (options.terminate) options.terminate(status);
    });
  }

  void Console(const std::string& line) {
    if (options.console) {
      options.console(line);
      return;
    }
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  // Writes an uncaught exception to the framework log.
  void ReportException(JSContextRef ctx, JSValueRef exc, const std::string& where) {
    std::string text = ToStdString(ctx, exc);
    if (JSValueIsObject(ctx, exc)) {
      JSObjectRef o = JSValueToObject(ctx, exc, nullptr);
      JSStringRef stack_name = JSStringCreateWithUTF8CString("stack");
      JSValueRef stack = JSObjectGetProperty(ctx, o, stack_name, nullptr);
      JSStringRelease(stack_name);
      if (JSValueIsString(ctx, stack)) text += "\n" + ToStdString(ctx, stack);
    }
    FrameworkLog(LogLevel::kError, "Uncaught exception in " + where + ": " + text);
  }

  // --- context life -------------------------------------------------------

  void CreateContext() {
    auto c = std::make_shared<Context>();
    c->ctx = JSGlobalContextCreate(GlobalClass());
    JSObjectSetPrivate(JSContextGetGlobalObject(c->ctx), this);
    JSStringRef name = JSStringCreateWithUTF8CString("VeskoraApp");
    JSGlobalContextSetName(c->ctx, name);
    JSStringRelease(name);
    context = c;
    InstallGlobals();
  }

  void DestroyContext() {
    if (!context) return;
    std::shared_ptr<Context> c = std::move(context);
    c->alive = false;
    JSContextRef ctx = c->ctx;
    for (auto& [id, p] : c->promises) {
      JSValueUnprotect(ctx, p.first);
      JSValueUnprotect(ctx, p.second);
    }
    for (auto& [id, f] : c->callbacks) JSValueUnprotect(ctx, f);
    for (auto& [id, t] : c->timers) {
      options.scheduler->CancelTimer(t.id);
      JSValueUnprotect(ctx, t.fn);
    }
    for (auto& [n, f] : c->applications) JSValueUnprotect(ctx, f);
    for (auto& [n, o] : c->module_objects) JSValueUnprotect(ctx, o);
    turn_calls.clear();  // calls of the old context are dropped with it
    c->promises.clear();
    c->callbacks.clear();
    c->timers.clear();
    c->applications.clear();
    c->module_objects.clear();
    JSObjectSetPrivate(JSContextGetGlobalObject(ctx), nullptr);
    JSGlobalContextRelease(c->ctx);
    c->ctx = nullptr;
  }

  // Invalidates every module on its queue, after the calls queued before, and
  // drops them.
  void DropModules() {
    for (auto& [name, m] : modules) {
      NativeModule* module = m->module.get();
      if (m->queue == script_loop.get()) {
        module->Invalidate();
      } else {
        PostAndWait(*m->queue, [module] { module->Invalidate(); });
      }
    }
    modules.clear();
  }

  static Impl* From(JSContextRef ctx) {
    return static_cast<Impl*>(JSObjectGetPrivate(JSContextGetGlobalObject(ctx)));
  }

  void SetFunction(JSObjectRef obj, const char* name, JSObjectCallAsFunctionCallback fn) {
    JSContextRef ctx = context->ctx;
    JSStringRef n = JSStringCreateWithUTF8CString(name);
    JSObjectRef f = JSObjectMakeFunctionWithCallback(ctx, n, fn);
    JSObjectSetProperty(ctx, obj, n, f, kJSPropertyAttributeDontEnum, nullptr);
    JSStringRelease(n);
  }

  void SetProperty(JSObjectRef obj, const char* name, JSValueRef v) {
    JSStringRef n = JSStringCreateWithUTF8CString(name);
    JSObjectSetProperty(context->ctx, obj, n, v, kJSPropertyAttributeNone, nullptr);
    JSStringRelease(n);
  }

  void InstallGlobals() {
    JSContextRef ctx = context->ctx;
    JSObjectRef global = JSContextGetGlobalObject(ctx);
    JSObjectRef host = JSObjectMake(ctx, nullptr, nullptr);
    SetFunction(host, "registerApplication", &RegisterApplication);
    SetFunction(host, "exit", &Exit);
    SetProperty(host, "modules", JSObjectMake(ctx, ModulesClass(), nullptr));
    SetProperty(global, "host", host);
    JSObjectRef console = JSObjectMake(ctx, nullptr, nullptr);
    for (const char* n : {"log", "info", "warn", "error", "debug"}) SetFunction(console, n, &ConsoleLog);
    SetProperty(global, "console", console);
    SetFunction(global, "setTimeout", &SetTimeout);
    SetFunction(global, "setInterval", &SetInterval);
    SetFunction(global, "clearTimeout", &ClearTimer);
    SetFunction(global, "clearInterval", &ClearTimer);
    SetProperty(global, "globalThis", global);
    Eval(kPrelude, "prelude.js");
  }

  bool Eval(const std::string& source, const std::string& url) {
    JSContextRef ctx = context->ctx;
    JSStringRef src = MakeJSString(source);
    JSStringRef u = MakeJSString(url);
    JSValueRef exc = nullptr;
    JSEvaluateScript(ctx, src, nullptr, u, 1, &exc);
    JSStringRelease(src);
    JSStringRelease(u);
    if (exc) {
      ReportException(ctx, exc, url);
      return false;
    }
    return true;
  }

  // --- starting -------------------------------------------------------------

  void LoadAndRun() {
    std::optional<std::string> location =
        options.bundle_location ? options.bundle_location() : std::nullopt;
    if (!location) {
      FrameworkLog(LogLevel::kFatal, "No script bundle: the application package " +
                                         options.package_path + " has no main.jsbundle");
      Terminate(1);
      return;
    }
    FileSystem& fs = options.module_context.fs ? *options.module_context.fs : RealFileSystem();
    Result<std::string> source = fs.ReadFile(*location);
    if (!source.ok()) {
      FrameworkLog(LogLevel::kFatal,
                   "Could not load the script bundle " + *location + ": " + source.error().description);
      Terminate(1);
      return;
    }
    CreateContext();
    if (!Eval(source.value(), *location)) {
      FrameworkLog(LogLevel::kFatal, "The script bundle " + *location + " failed to run");
      Terminate(1);
      return;
    }
    JSContextRef ctx = context->ctx;
    auto app = context->applications.find(started_module);
    if (app == context->applications.end()) {
      FrameworkLog(LogLevel::kFatal,
                   "Module " + started_module + " has not been registered by the script bundle");
      Terminate(1);
      return;
    }
    JSObjectRef props = JSObjectMake(ctx, nullptr, nullptr);
    SetProperty(props, "rootViewId", JSValueMakeNumber(ctx, root_view_id));
    SetProperty(props, "initialProperties", FromDynamic(ctx, initial_properties));
    SetProperty(props, "launchOptions", FromDynamic(ctx, launch_options));
    JSValueRef arg = props;
    JSValueRef exc = nullptr;
    JSObjectCallAsFunction(ctx, app->second, nullptr, 1, &arg, &exc);
    if (exc) ReportException(ctx, exc, "application " + started_module);
  }

  // --- modules ------------------------------------------------------------

  std::shared_ptr<ModuleInstance> ModuleNamed(const std::string& name) {
    auto it = modules.find(name);
    if (it != modules.end()) return it->second;
    const ModuleDefinition* def = nullptr;
    for (const auto& d : options.modules) {
      if (d.name == name) def = &d;
    }
    if (!def) return nullptr;
    auto inst = std::make_shared<ModuleInstance>();
    inst->name = name;
    ModuleContext mc = options.module_context;
    mc.scheduler = options.scheduler;
    mc.main_thread = options.main_thread;
    mc.shared_module_queue = shared_queue.get();
    if (def->requires_main_queue_setup && options.main_thread) {
      options.main_thread->PostAndWait([&] { inst->module = def->create(mc); });
    } else {
      inst->module = def->create(mc);
    }
    if (!inst->module) return nullptr;
    inst->module->ExportMethods(inst->table);
    inst->queue = inst->module->MethodQueue();
    if (!inst->queue) inst->queue = shared_queue.get();
    modules[name] = inst;
    return inst;
  }

  JSObjectRef ModuleObject(const std::string& name) {
    auto it = context->module_objects.find(name);
    if (it != context->module_objects.end()) return it->second;
    std::shared_ptr<ModuleInstance> inst = ModuleNamed(name);
    if (!inst) return nullptr;
    JSContextRef ctx = context->ctx;
    JSObjectRef obj = JSObjectMake(ctx, nullptr, nullptr);
    for (const auto& m : inst->table.methods()) {
      auto* binding = new MethodBinding{weak_from_this(), inst, &m};
      JSObjectRef fn = JSObjectMake(ctx, MethodClass(), binding);
      SetProperty(obj, m.name.c_str(), fn);
    }
    JSValueProtect(ctx, obj);
    context->module_objects[name] = obj;
    return obj;
  }

  // Settling answers: posted to the script thread, dropped when the context
  // they belong to is gone.
  Promise MakePromise(JSObjectRef resolve, JSObjectRef reject) {
    std::uint64_t id = context->next_id++;
    JSValueProtect(context->ctx, resolve);
    JSValueProtect(context->ctx, reject);
    context->promises.emplace(id, std::make_pair(resolve, reject));
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<Context> weak_ctx = context;
    return Promise([weak, weak_ctx, id](std::variant<Dynamic, Rejection> outcome) {
      PostAnswer(weak, [weak_ctx, id, outcome = std::move(outcome)] {
        auto c = weak_ctx.lock();
        if (!c || !c->alive) return;
        auto it = c->promises.find(id);
        if (it == c->promises.end()) return;
        auto [res, rej] = it->second;
        c->promises.erase(it);
        JSContextRef ctx = c->ctx;
        JSValueRef arg;
        JSObjectRef fn;
        if (outcome.index() == 0) {
          arg = FromDynamic(ctx, std::get<0>(outcome));
          fn = res;
        } else {
          arg = MakeRejectionError(ctx, std::get<1>(outcome));
          fn = rej;
        }
        JSObjectCallAsFunction(ctx, fn, nullptr, 1, &arg, nullptr);
        JSValueUnprotect(ctx, res);
        JSValueUnprotect(ctx, rej);
      });
    });
  }

  Callback MakeCallback(JSObjectRef fn) {
    std::uint64_t id = context->next_id++;
    JSValueProtect(context->ctx, fn);
    context->callbacks.emplace(id, fn);
    std::weak_ptr<Context> weak_ctx = context;
    std::weak_ptr<Impl> weak_impl = weak_from_this();
    return Callback([weak_ctx, weak_impl, id](Dynamic args) {
      PostAnswer(weak_impl, [weak_ctx, weak_impl, id, args = std::move(args)] {
        auto c = weak_ctx.lock();
        if (!c || !c->alive) return;
        auto it = c->callbacks.find(id);
        if (it == c->callbacks.end()) return;
        JSObjectRef f = it->second;
        c->callbacks.erase(it);
        JSContextRef ctx = c->ctx;
        std::vector<JSValueRef> argv;
        if (args.is_array()) {
          for (const auto& a : args) argv.push_back(FromDynamic(ctx, a));
        }
        JSValueRef exc = nullptr;
        JSObjectCallAsFunction(ctx, f, nullptr, argv.size(), argv.data(), &exc);
        JSValueUnprotect(ctx, f);
        if (exc) {
          if (auto impl = weak_impl.lock()) impl->ReportException(ctx, exc, "callback");
        }
      });
    });
  }

  static JSValueRef MakeRejectionError(JSContextRef ctx, const Rejection& r) {
    JSValueRef msg = FromDynamic(ctx, r.message);
    JSObjectRef err = JSObjectMakeError(ctx, 1, &msg, nullptr);
    JSStringRef code = JSStringCreateWithUTF8CString("code");
    JSObjectSetProperty(ctx, err, code, FromDynamic(ctx, r.code), kJSPropertyAttributeNone, nullptr);
    JSStringRelease(code);
    if (r.underlying) {
      Dynamic native = {{"domain", r.underlying->domain},
                        {"code", r.underlying->code},
                        {"message", r.underlying->description}};
      JSStringRef ne = JSStringCreateWithUTF8CString("nativeError");
      JSObjectSetProperty(ctx, err, ne, FromDynamic(ctx, native), kJSPropertyAttributeNone, nullptr);
      JSStringRelease(ne);
    }
    return err;
  }

  // --- engine callbacks ------------------------------------------------------

  static JSValueRef CallMethod(JSContextRef ctx, JSObjectRef function, JSObjectRef,
                               size_t argc, const JSValueRef argv[], JSValueRef* exception) {
    auto* binding = static_cast<MethodBinding*>(JSObjectGetPrivate(function));
    auto impl = binding ? binding->impl.lock() : nullptr;
    if (!impl || !impl->context) return JSValueMakeUndefined(ctx);
    const MethodTable::Method& m = *binding->method;
    auto full_name = [&] { return binding->module->name + "." + m.name; };
    const bool has_cb = m.kind == MethodTable::Kind::kCallback;
    const size_t expected = static_cast<size_t>(m.argc) + (has_cb ? 1 : 0);
    if (argc != expected) {
      *exception = MakeTypeError(ctx, full_name() + " expects " + std::to_string(expected) +
                                          " argument(s), got " + std::to_string(argc));
      return JSValueMakeUndefined(ctx);
    }
    JSObjectRef cb = nullptr;
    if (has_cb) {
      cb = JSValueIsObject(ctx, argv[argc - 1]) ? JSValueToObject(ctx, argv[argc - 1], nullptr)
                                                 : nullptr;
      if (!cb || !JSObjectIsFunction(ctx, cb)) {
        *exception = MakeTypeError(ctx, full_name() + " expects a function as its last argument");
        return JSValueMakeUndefined(ctx);
      }
    }
    Dynamic args = Dynamic::array();
    args.get_ref<Dynamic::array_t&>().reserve(static_cast<size_t>(m.argc));
    for (int i = 0; i < m.argc; ++i) {
      std::string why;
      std::optional<Dynamic> v = ToDynamic(ctx, argv[i], &why);
      if (!v) {
        *exception = MakeTypeError(ctx, full_name() + ": argument " + std::to_string(i + 1) + ": " + why);
        return JSValueMakeUndefined(ctx);
      }
      args.push_back(std::move(*v));
    }
    std::shared_ptr<ModuleInstance> module = binding->module;
    TaskRunner* queue = module->queue;
    switch (m.kind) {
      case MethodTable::Kind::kSync: {
        try {
          return FromDynamic(ctx, m.sync(args));
        } catch (const std::exception& e) {
          JSValueRef msg = FromDynamic(ctx, std::string(e.what()));
          *exception = JSObjectMakeError(ctx, 1, &msg, nullptr);
          return JSValueMakeUndefined(ctx);
        }
      }
      case MethodTable::Kind::kVoid:
        impl->QueueCall(queue, [module, &m, args = std::move(args)] {
          Guard(module->name, m.name, [&] { m.void_fn(args); });
        });
        return JSValueMakeUndefined(ctx);
      case MethodTable::Kind::kPromise: {
        JSObjectRef resolve = nullptr, reject = nullptr;
        JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, exception);
        if (!promise) return JSValueMakeUndefined(ctx);
        Promise answer = impl->MakePromise(resolve, reject);
        impl->QueueCall(queue, [module, &m, args = std::move(args), answer = std::move(answer)]() mutable {
          Guard(module->name, m.name, [&] { m.promise(args, std::move(answer)); });
        });
        return promise;
      }
      case MethodTable::Kind::kCallback: {
        Callback answer = impl->MakeCallback(cb);
        impl->QueueCall(queue, [module, &m, args = std::move(args), answer = std::move(answer)]() mutable {
          Guard(module->name, m.name, [&] { m.callback(args, std::move(answer)); });
        });
        return JSValueMakeUndefined(ctx);
      }
    }
    return JSValueMakeUndefined(ctx);
  }

  // A native method that raises is a fault of that module: it is logged and
  // the host goes on.
  template <class F>
  static void Guard(const std::string& module, const std::string& method, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      FrameworkLog(LogLevel::kError,
                   "native method " + module + "." + method + " raised: " + e.what());
    }
  }

  static void FinalizeMethod(JSObjectRef object) {
    delete static_cast<MethodBinding*>(JSObjectGetPrivate(object));
  }

  static JSValueRef GetModule(JSContextRef ctx, JSObjectRef, JSStringRef name, JSValueRef*) {
    Impl* impl = From(ctx);
    if (!impl || !impl->context) return nullptr;
    JSObjectRef obj = impl->ModuleObject(ToStdString(ctx, name));
    return obj;  // null: not handled, the property reads as undefined
  }

  static JSValueRef RegisterApplication(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                        const JSValueRef argv[], JSValueRef* exception) {
    Impl* impl = From(ctx);
    if (argc < 2 || !JSValueIsString(ctx, argv[0]) || !JSValueIsObject(ctx, argv[1]) ||
        !JSObjectIsFunction(ctx, JSValueToObject(ctx, argv[1], nullptr))) {
      *exception = MakeTypeError(ctx, "host.registerApplication(name, run) expects a name and a function");
      return JSValueMakeUndefined(ctx);
    }
    std::string name = ToStdString(ctx, argv[0]);
    JSObjectRef fn = JSValueToObject(ctx, argv[1], nullptr);
    auto& apps = impl->context->applications;
    if (auto it = apps.find(name); it != apps.end()) JSValueUnprotect(ctx, it->second);
    JSValueProtect(ctx, fn);
    apps[name] = fn;
    return JSValueMakeUndefined(ctx);
  }

  static JSValueRef Exit(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                         const JSValueRef argv[], JSValueRef*) {
    Impl* impl = From(ctx);
    int code = argc > 0 && JSValueIsNumber(ctx, argv[0])
                   ? static_cast<int>(JSValueToNumber(ctx, argv[0], nullptr))
                   : 0;
    impl->context->alive = false;  // answers from now on are dropped
    std::weak_ptr<Impl> weak = impl->weak_from_this();
    impl->script_loop->Post([weak, code] {
      if (auto i = weak.lock()) i->Terminate(code);
    });
    return JSValueMakeUndefined(ctx);
  }

  static JSValueRef ConsoleLog(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                               const JSValueRef argv[], JSValueRef*) {
    std::string line;
    for (size_t i = 0; i < argc; ++i) {
      if (i) line += ' ';
      if (JSValueIsString(ctx, argv[i])) {
        line += ToStdString(ctx, argv[i]);
      } else if (JSValueIsUndefined(ctx, argv[i])) {
        line += "undefined";
      } else {
        JSStringRef json = JSValueCreateJSONString(ctx, argv[i], 0, nullptr);
        if (json) {
          line += ToStdString(ctx, json);
          JSStringRelease(json);
        } else {
          line += ToStdString(ctx, argv[i]);
        }
      }
    }
    From(ctx)->Console(line);
    return JSValueMakeUndefined(ctx);
  }

  static JSValueRef AddTimer(JSContextRef ctx, size_t argc, const JSValueRef argv[],
                             JSValueRef* exception, bool repeat) {
    Impl* impl = From(ctx);
    if (argc < 1 || !JSValueIsObject(ctx, argv[0]) ||
        !JSObjectIsFunction(ctx, JSValueToObject(ctx, argv[0], nullptr))) {
      *exception = MakeTypeError(ctx, "timer callback must be a function");
      return JSValueMakeUndefined(ctx);
    }
    double ms = argc > 1 ? JSValueToNumber(ctx, argv[1], nullptr) : 0;
    if (!(ms > 0)) ms = 0;
    JSObjectRef fn = JSValueToObject(ctx, argv[0], nullptr);
    JSValueProtect(ctx, fn);
    auto& c = *impl->context;
    int tid = c.next_timer++;
    Duration interval = std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000));
    c.timers[tid] = Context::Timer{fn, 0, interval, repeat};
    impl->ArmTimer(tid);
    return JSValueMakeNumber(ctx, tid);
  }

  void ArmTimer(int tid) {
    std::weak_ptr<Context> weak_ctx = context;
    std::weak_ptr<Impl> weak = weak_from_this();
    auto& t = context->timers[tid];
    t.id = options.scheduler->ScheduleTimer(script_loop.get(), t.interval, [weak, weak_ctx, tid] {
      auto impl = weak.lock();
      auto c = weak_ctx.lock();
      if (!impl || !c || !c->alive || impl->context != c) return;
      auto it = c->timers.find(tid);
      if (it == c->timers.end()) return;
      JSObjectRef fn = it->second.fn;
      bool repeat = it->second.repeat;
      if (!repeat) c->timers.erase(it);
      JSValueRef exc = nullptr;
      JSObjectCallAsFunction(c->ctx, fn, nullptr, 0, nullptr, &exc);
      if (exc) impl->ReportException(c->ctx, exc, "timer");
      if (!repeat) {
        JSValueUnprotect(c->ctx, fn);
      } else if (impl->context == c && c->timers.count(tid)) {
        impl->ArmTimer(tid);
      }
    });
  }

  static JSValueRef SetTimeout(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                               const JSValueRef argv[], JSValueRef* exception) {
    return AddTimer(ctx, argc, argv, exception, false);
  }
  static JSValueRef SetInterval(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                const JSValueRef argv[], JSValueRef* exception) {
    return AddTimer(ctx, argc, argv, exception, true);
  }
  static JSValueRef ClearTimer(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                               const JSValueRef argv[], JSValueRef*) {
    Impl* impl = From(ctx);
    if (argc < 1 || !JSValueIsNumber(ctx, argv[0])) return JSValueMakeUndefined(ctx);
    int tid = static_cast<int>(JSValueToNumber(ctx, argv[0], nullptr));
    auto& timers = impl->context->timers;
    auto it = timers.find(tid);
    if (it != timers.end()) {
      impl->options.scheduler->CancelTimer(it->second.id);
      JSValueUnprotect(ctx, it->second.fn);
      timers.erase(it);
    }
    return JSValueMakeUndefined(ctx);
  }
};

thread_local Framework::Impl::AnswerCollector* Framework::Impl::t_collector = nullptr;

JSClassRef Framework::Impl::GlobalClass() {
  static JSClassRef cls = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "Global";
    return JSClassCreate(&def);
  }();
  return cls;
}

JSClassRef Framework::Impl::MethodClass() {
  static JSClassRef cls = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "NativeMethod";
    def.callAsFunction = &CallMethod;
    def.finalize = &FinalizeMethod;
    return JSClassCreate(&def);
  }();
  return cls;
}

JSClassRef Framework::Impl::ModulesClass() {
  static JSClassRef cls = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "HostModules";
    def.getProperty = &GetModule;
    return JSClassCreate(&def);
  }();
  return cls;
}

Framework::Framework(FrameworkOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  Scheduler& scheduler = *impl_->options.scheduler;
  impl_->script_loop = std::make_shared<SerialQueue>(scheduler, "script");
  impl_->shared_queue = std::make_unique<SerialQueue>(scheduler, "modules");
}

Framework::~Framework() {
  std::shared_ptr<Impl> impl = impl_;
  impl->script_loop->PostAndWait([impl] {
    impl->DestroyContext();
    impl->DropModules();
  });
  impl->script_loop->Quit();
  impl->shared_queue.reset();
  impl->script_loop.reset();
}

void Framework::Start(std::string module_name, int root_view_id, Dynamic initial_properties,
                      Dynamic launch_options) {
  std::shared_ptr<Impl> impl = impl_;
  impl->script_loop->Post([impl, module_name = std::move(module_name), root_view_id,
                           initial_properties = std::move(initial_properties),
                           launch_options = std::move(launch_options)]() mutable {
    impl->started_module = std::move(module_name);
    impl->root_view_id = root_view_id;
    impl->initial_properties = std::move(initial_properties);
    impl->launch_options = std::move(launch_options);
    impl->started = true;
    impl->LoadAndRun();
  });
}

void Framework::Reload() {
  std::shared_ptr<Impl> impl = impl_;
  impl->script_loop->Post([impl] {
    FrameworkLog(LogLevel::kInfo, "Reloading the script application");
    impl->DestroyContext();
    impl->DropModules();
    if (impl->started) impl->LoadAndRun();
  });
}

void Framework::Evaluate(std::string source, std::string url) {
  std::shared_ptr<Impl> impl = impl_;
  impl->script_loop->Post([impl, source = std::move(source), url = std::move(url)] {
    if (!impl->context) impl->CreateContext();
    impl->Eval(source, url);
  });
}

TaskRunner* Framework::script_thread() { return impl_->script_loop.get(); }
TaskRunner* Framework::shared_module_queue() { return impl_->shared_queue.get(); }

// ---------------------------------------------------------------------------
// The factory.

Factory::Factory(std::shared_ptr<DefaultFactoryDelegate> delegate) : delegate_(delegate) {
  if (delegate && (delegate->NewArchitectureEnabled() || delegate->NewRendererEnabled())) {
    component_source_ = true;
  }
}

Factory::~Factory() = default;

const runtime::Class* Factory::ViewClassForComponent(const std::string& component_name) const {
  auto delegate = delegate_.lock();
  if (!component_source_ || !delegate || !delegate->dependency_provider) return nullptr;
  return delegate->dependency_provider->ViewClassForComponent(component_name);
}

void Factory::StartApplication(const std::string& module_name,
                               std::shared_ptr<uikit::UIWindow> window,
                               std::optional<Dynamic> initial_properties,
                               std::optional<Dynamic> launch_options) {
  auto delegate = delegate_.lock();
  uikit::Platform& platform = uikit::CurrentPlatform();
  auto root_view = std::make_shared<uikit::UIView>();
  root_view->kind = "root view of " + module_name;
  root_view->tag = 1;
  if (delegate) delegate->CustomizeRootView(*root_view);
  auto vc = delegate ? delegate->CreateRootViewController()
                     : std::make_shared<uikit::UIViewController>();
  vc->view = root_view;
  window->set_root_view_controller(vc);
  window->MakeKeyAndVisible();

  FrameworkOptions options;
  options.scheduler = platform.scheduler;
  options.main_thread = platform.main_loop;
  options.module_context.fs = platform.fs;
  options.module_context.main_bundle = platform.main_bundle;
  options.module_context.container = platform.container;
  options.module_context.device_dir = platform.device_dir;
  options.modules = RegisteredModules();
  options.package_path = platform.main_bundle ? platform.main_bundle->path() : "";
  options.terminate = platform.terminate;
  std::weak_ptr<DefaultFactoryDelegate> weak = delegate_;
  options.bundle_location = [weak]() -> std::optional<std::string> {
    auto d = weak.lock();
    return d ? d->BundleURL() : std::nullopt;
  };
  framework_ = std::make_unique<Framework>(std::move(options));
  framework_->Start(module_name, root_view->tag, initial_properties.value_or(nullptr),
                    launch_options.value_or(nullptr));
}

std::shared_ptr<uikit::UIViewController> PresentedViewController() {
  auto window = uikit::UIWindow::KeyWindow();
  if (!window) return nullptr;
  auto vc = window->root_view_controller();
  while (vc && vc->presented() && !vc->presented()->being_dismissed()) vc = vc->presented();
  return vc;
}

}  // namespace vk::script
