#include "platform/script/module_bridge.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "platform/foundation/log.h"
#include "platform/script/engine_helpers.h"
#include "platform/script/js_value.h"

namespace vk::script {
namespace {

constexpr auto kCallLinger = std::chrono::microseconds(200);
constexpr auto kAnswerLinger = std::chrono::microseconds(100);

// Waits up to `limit` for `ready`, yielding the processor in between.
template <class Ready>
bool SpinUntil(std::chrono::microseconds limit, Ready ready) {
  if (ready()) return true;
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    std::this_thread::yield();
    if (ready()) return true;
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace

// The private data of a method's script function. It names its module
// instance only while the context it was made in is attached (`serial`):
// instances are retired after their context ends.
struct ModuleBridge::Binding {
  ModuleBridge* bridge;
  ModuleInstance* module;
  const MethodTable::Method* method;
  std::uint64_t serial;
};

// Items waiting for one module queue, run by one task of that queue at a
// time.
struct ModuleBridge::Batch {
  TaskRunnerHandle queue;
  std::mutex mu;
  std::vector<OnceClosure> items;
  bool linger = false;  // some item's calls are not known to be quick
  bool scheduled = false;
  std::atomic<bool> has_items{false};  // items is not empty; read without mu
};

// A group of calls of one turn for one queue.
struct ModuleBridge::CallGroup {
  TaskRunnerHandle queue;
  std::vector<PendingCall> calls;
  std::vector<Answer> answers;  // an empty buffer for the group's answers
};

// Waits of the script thread for modules being created on the main thread.
struct ModuleBridge::Creations {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
};

ModuleBridge::ModuleBridge(Options options)
    : options_(std::move(options)), creations_(std::make_shared<Creations>()) {
  if (!options_.policy) options_.policy = QueuedDispatchPolicy();
}

ModuleBridge::~ModuleBridge() = default;

void ModuleBridge::Attach(JSGlobalContextRef ctx, std::shared_ptr<ContextAnswers> port) {
  ctx_ = ctx;
  port_ = std::move(port);
  ++context_serial_;
  JSObjectRef function_ctor = GetObjectProperty(ctx, JSContextGetGlobalObject(ctx), "Function");
  function_prototype_ = GetObjectProperty(ctx, function_ctor, "prototype");
  JSValueProtect(ctx, function_prototype_);
}

void ModuleBridge::Detach() {
  if (!turn_calls_.empty()) FlushCalls(/*run_here_allowed=*/false);
  if (ctx_ && function_prototype_) JSValueUnprotect(ctx_, function_prototype_);
  ctx_ = nullptr;
  port_.reset();
  function_prototype_ = nullptr;
  ++context_serial_;
}

// --- modules -----------------------------------------------------------------

ModuleInstance* ModuleBridge::InstanceNamed(const std::string& name) {
  if (auto it = modules_.find(name); it != modules_.end()) return it->second.get();
  const ModuleDefinition* def = nullptr;
  for (const auto& d : options_.modules) {
    if (d.name == name) def = &d;
  }
  if (!def || !def->create) return nullptr;
  ModuleContext context = options_.module_context;
  context.scheduler = options_.scheduler;
  context.main_thread = options_.main_thread;
  context.shared_module_queue = options_.shared_queue->Handle();

  auto instance = std::make_unique<ModuleInstance>();
  instance->name = name;
  try {
    if (def->requires_main_queue_setup && options_.main_thread &&
        !options_.main_thread->RunsTasksOnCurrentThread()) {
      instance->module = CreateOnMainThread(*def, context);
    } else {
      instance->module = def->create(context);
    }
    if (!instance->module) return nullptr;
    instance->module->ExportMethods(instance->table);
  } catch (const std::exception& e) {
    FrameworkLog(LogLevel::kError, "the native module " + name + " could not be created: " + e.what());
    return nullptr;
  }
  const std::size_t n = instance->table.methods().size();
  instance->timings = std::make_unique<MethodTiming[]>(n);
  TaskRunner* named = instance->module->MethodQueue();
  TaskRunnerHandle queue = named ? named->Handle() : nullptr;
  if (queue && options_.main_thread && queue == options_.main_thread->Handle()) {
    FrameworkLog(LogLevel::kError, "the native module " + name +
                                       " names the main run loop as its method queue; its calls "
                                       "run on the shared module queue instead");
    queue = nullptr;
  }
  TaskRunnerHandle shared = options_.shared_queue->Handle();
  instance->on_shared_queue = !queue || queue == shared;
  instance->queue = instance->on_shared_queue ? shared : queue;
  ModuleInstance* raw = instance.get();
  modules_[name] = std::move(instance);
  return raw;
}

std::unique_ptr<NativeModule> ModuleBridge::CreateOnMainThread(const ModuleDefinition& def,
                                                               const ModuleContext& context) {
  struct Creation {
    std::unique_ptr<NativeModule> module;
    bool done = false;
  };
  // Reports the creation done when the task ends, run or dropped.
  struct Done {
    std::shared_ptr<Creations> creations;
    std::shared_ptr<Creation> creation;
    Done(std::shared_ptr<Creations> c, std::shared_ptr<Creation> n)
        : creations(std::move(c)), creation(std::move(n)) {}
    Done(Done&&) noexcept = default;
    ~Done() {
      if (!creations) return;
      std::lock_guard<std::mutex> lock(creations->mu);
      creation->done = true;
      creations->cv.notify_all();
    }
  };
  auto creation = std::make_shared<Creation>();
  options_.main_thread->Post(
      [done = Done(creations_, creation), create = def.create, context, name = def.name]() {
        std::unique_ptr<NativeModule> module;
        try {
          module = create(context);
        } catch (const std::exception& e) {
          FrameworkLog(LogLevel::kError,
                       "the native module " + name + " could not be created: " + e.what());
        }
        std::lock_guard<std::mutex> lock(done.creations->mu);
        if (!done.creations->cancelled) done.creation->module = std::move(module);
        // Otherwise no one waits for it any more: it goes with this task.
      });
  std::unique_lock<std::mutex> lock(creations_->mu);
  creations_->cv.wait(lock, [&] { return creation->done || creations_->cancelled; });
  if (!creation->done || !creation->module) {
    if (creations_->cancelled) {
      FrameworkLog(LogLevel::kWarning, "the native module " + def.name +
                                           " was not created: the framework is stopping");
    }
    return nullptr;
  }
  return std::move(creation->module);
}

void ModuleBridge::CancelMainThreadCreations() {
  std::lock_guard<std::mutex> lock(creations_->mu);
  creations_->cancelled = true;
  creations_->cv.notify_all();
}

JSClassRef ModuleBridge::MethodClass() {
  static JSClassRef cls = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "Function";
    def.callAsFunction = &CallMethod;
    def.finalize = &FinalizeMethod;
    return JSClassCreate(&def);
  }();
  return cls;
}

void ModuleBridge::FinalizeMethod(JSObjectRef object) {
  delete static_cast<Binding*>(JSObjectGetPrivate(object));
}

JSObjectRef ModuleBridge::MakeModuleObject(const std::string& name) {
  if (!ctx_) return nullptr;
  ModuleInstance* instance = InstanceNamed(name);
  if (!instance || !ctx_) return nullptr;
  JSContextRef ctx = ctx_;
  JSObjectRef object = JSObjectMake(ctx, nullptr, nullptr);
  for (const auto& m : instance->table.methods()) {
    // A real function to the script: Function.prototype's call, apply and
    // bind apply, and `name` and `length` are the method's.
    // (`name` and `length` are defined before the prototype is set: the
    // prototype's own, read-only ones would refuse them after.)
    JSObjectRef fn = JSObjectMake(ctx, MethodClass(), new Binding{this, instance, &m, context_serial_});
    const int length = m.argc + (m.kind == MethodTable::Kind::kCallback ? 1 : 0);
    const ScopedJSString method_name(m.name);
    constexpr JSPropertyAttributes kHidden = kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum;
    SetProperty(ctx, fn, "name", JSValueMakeString(ctx, method_name.get()), kHidden);
    SetProperty(ctx, fn, "length", JSValueMakeNumber(ctx, length), kHidden);
    JSObjectSetPrototype(ctx, fn, function_prototype_);
    JSObjectSetProperty(ctx, object, method_name.get(), fn, kJSPropertyAttributeNone, nullptr);
  }
  return object;
}

// --- calls -------------------------------------------------------------------

JSValueRef ModuleBridge::CallMethod(JSContextRef ctx, JSObjectRef function, JSObjectRef,
                                    size_t argc, const JSValueRef argv[], JSValueRef* exception) {
  auto* binding = static_cast<Binding*>(JSObjectGetPrivate(function));
  if (!binding) return JSValueMakeUndefined(ctx);
  ModuleBridge* bridge = binding->bridge;
  if (binding->serial != bridge->context_serial_ || !bridge->port_) {
    *exception = MakeTypeError(ctx, binding->module->name + "." + binding->method->name +
                                        " belongs to a script context that has ended");
    return JSValueMakeUndefined(ctx);
  }
  return bridge->Call(ctx, binding->module, *binding->method, argc, argv, exception);
}

JSValueRef ModuleBridge::Call(JSContextRef ctx, ModuleInstance* module, const MethodTable::Method& m,
                              size_t argc, const JSValueRef argv[], JSValueRef* exception) {
  auto full_name = [&] { return module->name + "." + m.name; };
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
  // A synchronous call converts its arguments into the array (and string
  // buffers) of the one before, unless that one is still converting or
  // running (a getter of an argument may call a method again).
  const bool sync = m.kind == MethodTable::Kind::kSync;
  struct Reuse {
    ModuleBridge* bridge;
    bool on;
    Reuse(ModuleBridge* b, bool reuse) : bridge(b), on(reuse) {
      if (on) bridge->sync_args_busy_ = true;
    }
    ~Reuse() {
      if (!on) return;
      bridge->sync_args_busy_ = false;
      bridge->KeepSyncArgsSmall();
    }
  } reuse(this, sync && !sync_args_busy_);
  Dynamic fresh_args;
  Dynamic& args = reuse.on ? sync_args_ : fresh_args;
  if (!args.is_array()) args = Dynamic::array();
  auto& elems = args.get_ref<Dynamic::array_t&>();
  elems.resize(static_cast<size_t>(m.argc));
  for (int i = 0; i < m.argc; ++i) {
    std::string why;
    JSValueRef thrown = nullptr;
    if (!ToDynamic(ctx, argv[i], elems[static_cast<size_t>(i)], &why, &thrown)) {
      // What the script threw while its argument was read is thrown on as it
      // is; the method is not called, so nothing is written.
      *exception = thrown ? thrown
                          : MakeTypeError(ctx, full_name() + ": argument " + std::to_string(i + 1) +
                                                   ": " + why);
      args = nullptr;  // half converted
      return JSValueMakeUndefined(ctx);
    }
  }
  const CallSite site{&module->name, &m.name};
  switch (m.kind) {
    case MethodTable::Kind::kSync:
      try {
        return FromDynamic(ctx, m.sync(args));
      } catch (const std::exception& e) {
        JSValueRef msg = FromDynamic(ctx, std::string(e.what()));
        *exception = JSObjectMakeError(ctx, 1, &msg, nullptr);
        return JSValueMakeUndefined(ctx);
      } catch (...) {
        JSValueRef msg = FromDynamic(ctx, full_name() + " raised an exception that is not a std::exception");
        *exception = JSObjectMakeError(ctx, 1, &msg, nullptr);
        return JSValueMakeUndefined(ctx);
      }
    case MethodTable::Kind::kVoid:
      QueueCall({module, &m, std::move(args), 0});
      return JSValueMakeUndefined(ctx);
    case MethodTable::Kind::kPromise: {
      JSObjectRef resolve = nullptr, reject = nullptr;
      JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, exception);
      if (!promise) return JSValueMakeUndefined(ctx);
      QueueCall({module, &m, std::move(args), port_->AddSlot(resolve, reject, site)});
      return promise;
    }
    case MethodTable::Kind::kCallback:
      QueueCall({module, &m, std::move(args), port_->AddSlot(cb, nullptr, site)});
      return JSValueMakeUndefined(ctx);
  }
  return JSValueMakeUndefined(ctx);
}

void ModuleBridge::KeepSyncArgsSmall() {
  if (!sync_args_.is_array()) return;
  for (const Dynamic& a : sync_args_) {
    if (!a.is_string() || a.get_ref<const std::string&>().capacity() > 1024) {
      sync_args_ = nullptr;
      return;
    }
  }
}

void ModuleBridge::QueueCall(PendingCall call) {
  turn_calls_.push_back(std::move(call));
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  options_.script_loop->Post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.lock()) FlushCalls(/*run_here_allowed=*/true);
  });
}

void ModuleBridge::FlushCalls(bool run_here_allowed) {
  flush_scheduled_ = false;
  if (turn_calls_.empty() || !port_) return;
  std::vector<CallGroup> groups;
  ModuleInstance* first = turn_calls_.front().module;
  if (std::all_of(turn_calls_.begin(), turn_calls_.end(),
                  [&](const PendingCall& c) { return c.module->queue == first->queue; })) {
    groups.push_back(CallGroup{first->queue, std::move(turn_calls_), {}});
    turn_calls_ = port_->TakeSpareCalls();
  } else {
    for (auto& c : turn_calls_) {
      const TaskRunnerHandle& queue = c.module->queue;
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const CallGroup& g) { return g.queue == queue; });
      if (it == groups.end()) {
        groups.push_back(CallGroup{queue, {}, {}});
        it = groups.end() - 1;
      }
      it->calls.push_back(std::move(c));
    }
    turn_calls_.clear();
  }
  const DispatchPolicy& policy = *options_.policy;
  bool quick_posted = false;  // calls of quick methods went to a busy queue
  for (auto& group : groups) {
    group.answers = port_->TakeSpareAnswers();
    // Calls of quick methods on the shared module queue run here, on the
    // queue's turn, when the queue is idle: the script thread would only
    // wait for their answers, and a hand-off to another thread and back
    // costs more than the calls. Any other call goes to its queue.
    const bool quick =
        group.calls.front().module->on_shared_queue &&
        std::all_of(group.calls.begin(), group.calls.end(), [&](const PendingCall& c) {
          return policy.Quick(c.module->TimingOf(c.method));
        });
    if (quick && run_here_allowed &&
        options_.shared_queue->RunHereIfIdle([&] { RunCalls(port_, group, policy, false); })) {
      continue;
    }
    quick_posted = quick_posted || quick;
    TaskRunnerHandle queue = group.queue;
    PostToQueue(
        queue,
        [port = port_, group = std::move(group), policy = options_.policy]() mutable {
          RunCalls(port, group, *policy, true);
        },
        !quick);
  }
  if (!run_here_allowed) return;
  // Answers of calls run here are waiting already. Answers to quick methods
  // handed to a busy queue come back within microseconds: waiting for them
  // briefly here spares the script thread a sleep and a wake-up. Other
  // calls take longer than any such wait, and the spinning would only take
  // a processor from the queue running them. Answers are settled in order
  // as a posted drain would (which then finds none).
  std::shared_ptr<ContextAnswers> port = port_;
  if (port->has_answers() ||
      (quick_posted && SpinUntil(kAnswerLinger, [&] { return port->has_answers(); }))) {
    port->DrainAnswers();
  }
}

// Runs a group of calls on their module queue. Answers made meanwhile for
// this context are collected and handed over together at the end, with the
// group's call records; on another thread than the script's, a drain of them
// is posted to the script thread.
void ModuleBridge::RunCalls(const std::shared_ptr<ContextAnswers>& port, CallGroup& group,
                            const DispatchPolicy& policy, bool schedule_drain) {
  std::vector<Answer> answers;
  {
    RunningCalls running(port.get(), std::move(group.answers));
    const bool measures = policy.measures();
    auto start = measures ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    for (PendingCall& call : group.calls) {
      running.Run(call, call.module->name, port);
      if (measures) {
        const auto end = std::chrono::steady_clock::now();
        policy.Ran(call.module->TimingOf(call.method), end - start);
        start = end;
      }
    }
    answers = running.TakeAnswers();
  }
  if (!answers.empty()) port->DeliverAll(std::move(answers), std::move(group.calls), schedule_drain);
}

// Runs the batch's items until none is left. The script's next calls usually
// follow within a fraction of a millisecond, so the queue lingers briefly for
// them before letting its thread sleep, unless they are calls of quick
// methods, which the script thread runs itself when it can.
void ModuleBridge::DrainBatch(Batch& batch) {
  for (;;) {
    std::vector<OnceClosure> items;
    bool linger;
    {
      std::lock_guard<std::mutex> lock(batch.mu);
      if (batch.items.empty()) {
        batch.scheduled = false;
        return;
      }
      items.swap(batch.items);
      linger = batch.linger;
      batch.linger = false;
      batch.has_items.store(false, std::memory_order_relaxed);
    }
    for (auto& item : items) item();
    items.clear();
    // Not while other tasks wait for the queue: the calls just run may have
    // handed work to a task of their own (the store groups its writes so),
    // and their answers come from there.
    if (linger) {
      SpinUntil(kCallLinger, [&] {
        return batch.has_items.load(std::memory_order_acquire) || batch.queue->HasWaitingTasks();
      });
    }
  }
}

// Runs `item` on `queue` after every item given for it before.
void ModuleBridge::PostToQueue(const TaskRunnerHandle& queue, OnceClosure item, bool linger) {
  std::shared_ptr<Batch> batch;
  {
    std::lock_guard<std::mutex> lock(batches_mu_);
    auto& b = batches_[queue.get()];
    if (!b) {
      b = std::make_shared<Batch>();
      b->queue = queue;
    }
    batch = b;
  }
  {
    std::lock_guard<std::mutex> lock(batch->mu);
    batch->items.push_back(std::move(item));
    batch->linger = batch->linger || linger;
    batch->has_items.store(true, std::memory_order_release);
    if (batch->scheduled) return;
    batch->scheduled = true;
  }
  // The task drains the batch; dropped unrun (its queue gone), it drops the
  // batch's items with it, so that what they hold is let go.
  struct DrainTask {
    std::shared_ptr<Batch> batch;
    explicit DrainTask(std::shared_ptr<Batch> b) : batch(std::move(b)) {}
    DrainTask(DrainTask&& other) noexcept : batch(std::move(other.batch)) {}
    void operator()() {
      std::shared_ptr<Batch> b = std::move(batch);
      DrainBatch(*b);
    }
    ~DrainTask() {
      if (!batch) return;
      std::vector<OnceClosure> dropped;
      std::lock_guard<std::mutex> lock(batch->mu);
      dropped.swap(batch->items);
      batch->scheduled = false;
      batch->has_items.store(false, std::memory_order_relaxed);
    }
  };
  batch->queue->Post(DrainTask(batch));
}

// --- retirement ----------------------------------------------------------------

void ModuleBridge::RetireModules() {
  // Sent when the module's last item is done with, run or dropped: the
  // instance comes back to the script thread to be destroyed.
  struct RetireNotice {
    TaskRunnerHandle script_loop;
    std::weak_ptr<bool> alive;
    ModuleBridge* bridge;
    ModuleInstance* instance;
    RetireNotice(TaskRunnerHandle s, std::weak_ptr<bool> a, ModuleBridge* b, ModuleInstance* i)
        : script_loop(std::move(s)), alive(std::move(a)), bridge(b), instance(i) {}
    RetireNotice(RetireNotice&& other) noexcept
        : script_loop(std::move(other.script_loop)),
          alive(std::move(other.alive)),
          bridge(other.bridge),
          instance(other.instance) {}
    ~RetireNotice() {
      if (!script_loop) return;
      script_loop->Post([alive = std::move(alive), bridge = bridge, instance = instance] {
        if (alive.lock()) bridge->Retired(instance);
      });
    }
  };
  std::vector<std::unique_ptr<ModuleInstance>> retired;
  for (auto& [name, instance] : modules_) retired.push_back(std::move(instance));
  modules_.clear();
  for (auto& instance : retired) {
    ModuleInstance* raw = instance.get();
    TaskRunnerHandle queue = raw->queue;
    retiring_[raw] = std::move(instance);
    PostToQueue(
        queue,
        [notice = RetireNotice(options_.script_loop, alive_, this, raw),
         module = raw->module.get(), name = raw->name]() {
          try {
            module->Invalidate();
          } catch (const std::exception& e) {
            FrameworkLog(LogLevel::kError,
                         "the native module " + name + " raised when invalidated: " + e.what());
          }
        },
        /*linger=*/false);
  }
}

void ModuleBridge::Retired(ModuleInstance* instance) {
  retiring_.erase(instance);  // destroyed here, on the script thread
  if (!retiring_.empty()) return;
  std::vector<OnceClosure> done = std::move(when_retired_);
  when_retired_.clear();
  for (auto& d : done) d();
}

void ModuleBridge::WhenRetired(OnceClosure done) {
  if (retiring_.empty()) {
    done();
  } else {
    when_retired_.push_back(std::move(done));
  }
}

}  // namespace vk::script
