#include "platform/script/framework.h"

#include <JavaScriptCore/JavaScript.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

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

struct ModuleInstance : std::enable_shared_from_this<ModuleInstance> {
  std::string name;
  std::unique_ptr<NativeModule> module;
  MethodTable table;
  TaskRunner* queue = nullptr;

  // How long each method's calls take, by index in the table: a moving
  // average in nanoseconds (each call weighs an eighth), kUnknown until one
  // ran. Quick methods average less than kQuickCall; a call held up once (a
  // page fault, the thread preempted) does not make a method slow for long.
  static constexpr std::uint32_t kUnknown = UINT32_MAX;
  static constexpr std::uint32_t kQuickCall = 50'000;  // ns
  std::unique_ptr<std::atomic<std::uint32_t>[]> speeds;

  void MadeTable() {
    const std::size_t n = table.methods().size();
    speeds = std::make_unique<std::atomic<std::uint32_t>[]>(n);
    for (std::size_t i = 0; i < n; ++i) speeds[i].store(kUnknown, std::memory_order_relaxed);
  }
  std::atomic<std::uint32_t>& SpeedOf(const MethodTable::Method* m) {
    return speeds[static_cast<std::size_t>(m - table.methods().data())];
  }
  bool Quick(const MethodTable::Method* m) {
    return SpeedOf(m).load(std::memory_order_relaxed) < kQuickCall;
  }
  // The calls of one method run one at a time (on its queue, or on a thread
  // that borrowed the queue's turn), so there is one writer at a time.
  void Ran(const MethodTable::Method* m, std::chrono::steady_clock::duration took) {
    const auto ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    std::atomic<std::uint32_t>& speed = SpeedOf(m);
    const std::uint64_t old = speed.load(std::memory_order_relaxed);
    const std::uint64_t average = old == kUnknown ? ns : old - old / 8 + ns / 8;
    speed.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(average, kUnknown - 1)),
                std::memory_order_relaxed);
  }
};

// An answer on its way to the script thread: a promise outcome, or the
// argument array of a callback, addressed by answer id.
struct Answer {
  std::uint64_t id;
  std::variant<Dynamic, Rejection> outcome;
  std::vector<SharedText> texts;  // of the placeholders in `outcome`
};

// A call made by the script, waiting for its module queue.
struct PendingCall {
  // Modules are dropped only after their queued calls ran; a group on its
  // way to a queue holds its modules as well.
  ModuleInstance* module;
  const MethodTable::Method* method;
  Dynamic args;
  std::uint64_t answer_id;  // promise and callback methods
};

// One script context. Everything of the engine side (the context, answer
// slots, timers, tables) is touched on the script thread only. As the answer
// port of the promises and callbacks made in it, it takes answers from any
// thread and hands them to the script thread in batches; once `alive` is
// false (exit, reload, end of run) answers are dropped.
struct Context final : AnswerPort, std::enable_shared_from_this<Context> {
  JSGlobalContextRef ctx = nullptr;
  std::atomic<bool> alive{true};
  // Set when the context is made, read from any thread after.
  std::weak_ptr<Framework::Impl> impl;
  std::weak_ptr<SerialQueue> script_loop;

  // Answers waiting for a script function. An answer id is the slot's
  // generation (high 32 bits) and the slot index; a slot's generation moves
  // on when it is settled, so each id settles at most once. The functions of
  // a waiting slot are kept from the collector by `roots`, a protected array,
  // at 2 * slot (resolve or callback) and 2 * slot + 1 (reject). Slots settled
  // during a batch stay there until the batch is done, then are cleared in
  // one script call (`clear_roots`, reading the places from `clear_list`)
  // and only then reused.
  struct Slot {
    JSObjectRef fn = nullptr;      // resolve, or the callback; null: free
    JSObjectRef reject = nullptr;  // null for a callback
    std::uint32_t generation = 0;
  };
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free_slots;
  struct Settled {
    std::uint32_t index;
    bool promise;  // holds two places in `roots`, a callback one
  };
  std::vector<Settled> settled_slots;  // still held in `roots`
  JSObjectRef roots = nullptr;
  JSObjectRef clear_roots = nullptr;
  // Shared with `clear_roots` as a Uint32Array: [count, place, place, ...].
  // The engine owns the memory; null once the context is destroyed.
  static constexpr std::uint32_t kClearListSize = 1024;
  std::uint32_t* clear_list = nullptr;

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

  // Answers handed over from other threads, drained by one script-thread task
  // at a time. Call records of groups that answered come back with their
  // answers, so that their arguments are freed on the thread that made them
  // and their buffers are used again.
  std::mutex answers_mu;
  std::vector<Answer> answers;     // guarded by answers_mu
  std::vector<PendingCall> spent;  // guarded by answers_mu
  bool drain_scheduled = false;    // guarded by answers_mu
  std::atomic<bool> has_answers{false};  // answers is not empty; read without answers_mu

  // Script thread: takes a slot for `fn` (and `reject` for a promise) and
  // returns the answer id.
  std::uint64_t AddSlot(JSContextRef js, JSObjectRef fn, JSObjectRef reject) {
    std::uint32_t index;
    bool fresh = free_slots.empty();
    if (fresh) {
      index = static_cast<std::uint32_t>(slots.size());
      slots.emplace_back();
    } else {
      index = free_slots.back();
      free_slots.pop_back();
    }
    Slot& slot = slots[index];
    slot.fn = fn;
    slot.reject = reject;
    JSObjectSetPropertyAtIndex(js, roots, 2 * index, fn, nullptr);
    // A fresh slot fills both places so that `roots` stays without holes.
    if (reject || fresh) {
      JSObjectSetPropertyAtIndex(js, roots, 2 * index + 1,
                                 reject ? reject : JSValueMakeUndefined(js), nullptr);
    }
    return (static_cast<std::uint64_t>(slot.generation) << 32) | index;
  }

  // Script thread: the waiting slot `id` names, emptied and marked settled;
  // null when there is none (already settled).
  std::optional<Slot> TakeSlot(std::uint64_t id) {
    auto index = static_cast<std::uint32_t>(id);
    auto generation = static_cast<std::uint32_t>(id >> 32);
    if (index >= slots.size()) return std::nullopt;
    Slot& slot = slots[index];
    if (!slot.fn || slot.generation != generation) return std::nullopt;
    Slot taken = slot;
    slot.fn = slot.reject = nullptr;
    ++slot.generation;
    settled_slots.push_back({index, taken.reject != nullptr});
    return taken;
  }

  void Deliver(std::uint64_t id, std::variant<Dynamic, Rejection> outcome,
               std::vector<SharedText> texts) override;
  // Hands a group's answers over at once, in order, with the group's calls.
  // Without `schedule_drain` the caller (on the script thread) drains them.
  void DeliverAll(std::vector<Answer> batch, std::vector<PendingCall> calls,
                  bool schedule_drain = true);
  void ScheduleDrain();
};

// The private data of a method's script function. The function lives in a
// context of `impl`, which outlives its contexts.
struct MethodBinding {
  Framework::Impl* impl;
  std::shared_ptr<ModuleInstance> module;
  const MethodTable::Method* method;
};

// Answers made while a module queue runs a group of calls are collected and
// handed to the script thread together when the group is done.
struct AnswerCollector {
  Context* port;
  std::vector<Answer> answers;
};
thread_local AnswerCollector* t_collector = nullptr;

void Context::Deliver(std::uint64_t id, std::variant<Dynamic, Rejection> outcome,
                      std::vector<SharedText> texts) {
  if (!alive.load(std::memory_order_relaxed)) return;
  if (t_collector && t_collector->port == this) {
    t_collector->answers.push_back(Answer{id, std::move(outcome), std::move(texts)});
    return;
  }
  {
    std::lock_guard<std::mutex> lock(answers_mu);
    answers.push_back(Answer{id, std::move(outcome), std::move(texts)});
    has_answers.store(true, std::memory_order_release);
    if (drain_scheduled) return;
    drain_scheduled = true;
  }
  ScheduleDrain();
}

template <class T>
static void MoveAppend(std::vector<T>& to, std::vector<T>& from) {
  if (to.empty()) {
    to.swap(from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
}

void Context::DeliverAll(std::vector<Answer> batch, std::vector<PendingCall> calls,
                         bool schedule_drain) {
  if (!alive.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard<std::mutex> lock(answers_mu);
    MoveAppend(answers, batch);
    MoveAppend(spent, calls);
    has_answers.store(true, std::memory_order_release);
    if (drain_scheduled || !schedule_drain) return;
    drain_scheduled = true;
  }
  ScheduleDrain();
}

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

  // Calls are handed to module queues in batches: a burst of calls to one
  // queue wakes it once and runs in one task, in the order they were made.
  struct Batch {
    std::mutex mu;
    std::vector<OnceClosure> items;
    bool linger = false;  // some item's calls are not known to be quick
    bool scheduled = false;
    std::atomic<bool> has_items{false};  // items is not empty; read without mu
  };
  std::mutex call_batches_mu;
  std::map<TaskRunner*, std::shared_ptr<Batch>> call_batches;  // to module queues

  static void Enqueue(TaskRunner& runner, const std::shared_ptr<Batch>& batch, OnceClosure item,
                      bool linger) {
    {
      std::lock_guard<std::mutex> lock(batch->mu);
      batch->items.push_back(std::move(item));
      batch->linger = batch->linger || linger;
      batch->has_items.store(true, std::memory_order_release);
      if (batch->scheduled) return;
      batch->scheduled = true;
    }
    runner.Post([batch] { Drain(*batch); });
  }

  // Runs the batch's items until none is left. The script's next calls
  // usually follow within a fraction of a millisecond, so the queue lingers
  // briefly for them before letting its thread sleep, unless they are calls
  // of quick methods, which the script thread runs itself when it can.
  static void Drain(Batch& batch) {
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
      if (linger) {
        SpinUntil(kCallLinger, [&] { return batch.has_items.load(std::memory_order_acquire); });
      }
    }
  }

  static constexpr auto kCallLinger = std::chrono::microseconds(200);
  static constexpr auto kAnswerLinger = std::chrono::microseconds(100);
  // Waits up to `limit` for `ready`, yielding the processor in between.
  template <class Ready>
  static bool SpinUntil(std::chrono::microseconds limit, Ready ready) {
    if (ready()) return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      std::this_thread::yield();
      if (ready()) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  // Runs `call` on `queue` after every call made to it before.
  void PostCall(TaskRunner* queue, OnceClosure call, bool linger) {
    std::shared_ptr<Batch> batch;
    {
      std::lock_guard<std::mutex> lock(call_batches_mu);
      auto& b = call_batches[queue];
      if (!b) b = std::make_shared<Batch>();
      batch = b;
    }
    Enqueue(*queue, batch, std::move(call), linger);
  }

  // Calls made during one script-thread task are handed to their queues when
  // that task is over: one hand-off per queue per task.
  struct CallGroup {
    TaskRunner* queue;
    std::vector<PendingCall> calls;
    std::vector<std::shared_ptr<ModuleInstance>> modules;  // keeps the calls' modules
    std::vector<Answer> answers;  // an empty buffer for the group's answers
  };
  std::vector<PendingCall> turn_calls;  // script thread only
  bool flush_scheduled = false;         // script thread only

  // Script thread: the argument array synchronous calls convert into, kept
  // from call to call while it holds only short strings.
  Dynamic sync_args;
  bool sync_args_busy = false;

  void KeepSyncArgsSmall() {
    if (!sync_args.is_array()) return;
    for (const Dynamic& a : sync_args) {
      if (!a.is_string() || a.get_ref<const std::string&>().capacity() > 1024) {
        sync_args = nullptr;
        return;
      }
    }
  }
  // Script thread: emptied buffers, to be used again.
  std::vector<PendingCall> spare_calls;
  std::vector<std::vector<Answer>> spare_answers;

  void QueueCall(PendingCall call) {
    turn_calls.push_back(std::move(call));
    if (flush_scheduled) return;
    flush_scheduled = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    script_loop->Post([weak] {
      if (auto impl = weak.lock()) impl->FlushCalls();
    });
  }

  void FlushCalls() {
    flush_scheduled = false;
    if (turn_calls.empty() || !context) return;
    std::vector<CallGroup> groups;
    TaskRunner* first = turn_calls.front().module->queue;
    if (std::all_of(turn_calls.begin(), turn_calls.end(),
                    [&](const PendingCall& c) { return c.module->queue == first; })) {
      groups.push_back(CallGroup{first, std::move(turn_calls), {}, {}});
      turn_calls = std::move(spare_calls);
      spare_calls = {};
    } else {
      for (auto& c : turn_calls) {
        TaskRunner* queue = c.module->queue;
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const CallGroup& g) { return g.queue == queue; });
        if (it == groups.end()) {
          groups.push_back(CallGroup{queue, {}, {}, {}});
          it = groups.end() - 1;
        }
        it->calls.push_back(std::move(c));
      }
      turn_calls.clear();
    }
    for (auto& group : groups) {
      for (const PendingCall& c : group.calls) {
        if (group.modules.empty() || group.modules.back().get() != c.module) {
          group.modules.push_back(c.module->shared_from_this());
        }
      }
      if (!spare_answers.empty()) {
        group.answers = std::move(spare_answers.back());
        spare_answers.pop_back();
      }
      // Calls of quick methods on the shared module queue run here, on the
      // queue's turn, when the queue is idle: the script thread would only
      // wait for their answers, and a hand-off to another thread and back
      // costs more than the calls. Any other call goes to its queue.
      const bool quick =
          group.queue == shared_queue.get() &&
          std::all_of(group.calls.begin(), group.calls.end(),
                      [](const PendingCall& c) { return c.module->Quick(c.method); });
      if (quick && shared_queue->RunHereIfIdle([&] { RunCalls(context, group, false); })) continue;
      TaskRunner* queue = group.queue;
      PostCall(
          queue,
          [port = context, group = std::move(group)]() mutable { RunCalls(port, group, true); },
          !quick);
    }
    // Answers of calls run here are waiting already. Answers to quick methods
    // come back within microseconds: waiting for them briefly here spares the
    // script thread a sleep and a wake-up. They are settled in order as a
    // posted drain would (which then finds none).
    std::shared_ptr<Context> c = context;
    if (SpinUntil(kAnswerLinger, [&] { return c->has_answers.load(std::memory_order_acquire); })) {
      DrainAnswers(*c);
    }
  }

  // Runs a group of calls on their module queue. Answers made meanwhile for
  // this context are collected and handed over together at the end, with the
  // group's call records; on another thread than the script's, a drain of
  // them is posted to the script thread.
  static void RunCalls(const std::shared_ptr<Context>& port, CallGroup& group,
                       bool schedule_drain) {
    AnswerCollector collector{port.get(), std::move(group.answers)};
    struct Scope {
      AnswerCollector* outer;
      explicit Scope(AnswerCollector* c) : outer(t_collector) { t_collector = c; }
      ~Scope() { t_collector = outer; }
    };
    {
      Scope scope(&collector);
      auto start = std::chrono::steady_clock::now();
      for (PendingCall& call : group.calls) {
        const MethodTable::Method& m = *call.method;
        Guard(call.module->name, m.name, [&] {
          switch (m.kind) {
            case MethodTable::Kind::kPromise:
              m.promise(call.args, Promise(port, call.answer_id));
              break;
            case MethodTable::Kind::kCallback:
              m.callback(call.args, Callback(port, call.answer_id));
              break;
            case MethodTable::Kind::kVoid:
              m.void_fn(call.args);
              break;
            case MethodTable::Kind::kSync:
              break;  // runs on the script thread, never queued
          }
        });
        const auto end = std::chrono::steady_clock::now();
        call.module->Ran(call.method, end - start);
        start = end;
      }
    }
    if (!collector.answers.empty()) {
      port->DeliverAll(std::move(collector.answers), std::move(group.calls), schedule_drain);
    }
  }

  // Script thread: settles the answers handed over to `c`, batch by batch,
  // until none is left.
  void DrainAnswers(Context& c) {
    for (;;) {
      std::vector<Answer> batch;
      std::vector<PendingCall> spent;
      {
        std::lock_guard<std::mutex> lock(c.answers_mu);
        if (c.answers.empty() && c.spent.empty()) {
          c.drain_scheduled = false;
          return;
        }
        batch.swap(c.answers);
        spent.swap(c.spent);
        c.has_answers.store(false, std::memory_order_relaxed);
      }
      SettleAnswers(c, batch);
      batch.clear();
      spent.clear();
      if (spare_answers.size() < 4) spare_answers.push_back(std::move(batch));
      if (spent.capacity() > spare_calls.capacity()) spare_calls = std::move(spent);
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
    c->impl = weak_from_this();
    c->script_loop = script_loop;
    c->ctx = JSGlobalContextCreate(GlobalClass());
    JSObjectSetPrivate(JSContextGetGlobalObject(c->ctx), this);
    JSStringRef name = JSStringCreateWithUTF8CString("VeskoraApp");
    JSGlobalContextSetName(c->ctx, name);
    JSStringRelease(name);
    context = c;
    MakeAnswerRoots(*c);
    InstallGlobals();
  }

  void DestroyContext() {
    if (!context) return;
    std::shared_ptr<Context> c = std::move(context);
    c->alive = false;
    JSContextRef ctx = c->ctx;
    JSValueUnprotect(ctx, c->roots);
    JSValueUnprotect(ctx, c->clear_roots);
    for (auto& [id, t] : c->timers) {
      options.scheduler->CancelTimer(t.id);
      JSValueUnprotect(ctx, t.fn);
    }
    for (auto& [n, f] : c->applications) JSValueUnprotect(ctx, f);
    for (auto& [n, o] : c->module_objects) JSValueUnprotect(ctx, o);
    turn_calls.clear();  // calls of the old context are dropped with it
    c->slots.clear();
    c->free_slots.clear();
    c->settled_slots.clear();
    c->roots = c->clear_roots = nullptr;
    c->clear_list = nullptr;
    c->timers.clear();
    c->applications.clear();
    c->module_objects.clear();
    {
      std::lock_guard<std::mutex> lock(c->answers_mu);
      c->answers.clear();
    }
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
    inst->MadeTable();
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
      auto* binding = new MethodBinding{this, inst, &m};
      JSObjectRef fn = JSObjectMake(ctx, MethodClass(), binding);
      SetProperty(obj, m.name.c_str(), fn);
    }
    JSValueProtect(ctx, obj);
    context->module_objects[name] = obj;
    return obj;
  }

  // Settles a batch of answers in order: each calls its script function at
  // the top level, so the script's microtasks run between answers. Answers
  // whose slot is gone (settled already) are skipped; once the context is no
  // longer alive (an answer's code called exit) the rest are dropped.
  void SettleAnswers(Context& c, std::vector<Answer>& batch) {
    JSContextRef ctx = c.ctx;
    for (Answer& a : batch) {
      if (!c.alive.load(std::memory_order_relaxed) || context.get() != &c) break;
      std::optional<Context::Slot> slot = c.TakeSlot(a.id);
      if (!slot) continue;
      if (slot->reject) {
        JSValueRef arg;
        JSObjectRef fn;
        if (a.outcome.index() == 0) {
          arg = FromDynamic(ctx, std::get<0>(a.outcome), a.texts);
          fn = slot->fn;
        } else {
          arg = MakeRejectionError(ctx, std::get<1>(a.outcome));
          fn = slot->reject;
        }
        JSObjectCallAsFunction(ctx, fn, nullptr, 1, &arg, nullptr);
      } else {
        // The arguments stay reachable until the call: gathered on the stack
        // (which the collector sees) or, when many, held by a script array.
        JSValueRef exc = nullptr;
        const Dynamic* args = std::get_if<0>(&a.outcome);
        if (!args || !args->is_array()) {
          JSObjectCallAsFunction(ctx, slot->fn, nullptr, 0, nullptr, &exc);
        } else if (constexpr std::size_t kOnStack = 8; args->size() <= kOnStack) {
          JSValueRef argv[kOnStack];
          std::size_t n = 0;
          for (const auto& v : *args) argv[n++] = FromDynamic(ctx, v, a.texts);
          JSObjectCallAsFunction(ctx, slot->fn, nullptr, n, argv, &exc);
        } else {
          JSObjectRef held = JSValueToObject(ctx, FromDynamic(ctx, *args, a.texts), nullptr);
          std::vector<JSValueRef> argv(args->size());
          for (unsigned i = 0; i < argv.size(); ++i) {
            argv[i] = JSObjectGetPropertyAtIndex(ctx, held, i, nullptr);
          }
          JSObjectCallAsFunction(ctx, slot->fn, nullptr, argv.size(), argv.data(), &exc);
        }
        if (exc) ReportException(ctx, exc, "callback");
      }
    }
    if (context.get() == &c) ClearSettledSlots(c);
  }

  // The array keeping waiting answer functions alive, and the script function
  // that clears places of it listed in a buffer shared with native code.
  static void MakeAnswerRoots(Context& c) {
    JSContextRef ctx = c.ctx;
    c.roots = JSObjectMakeArray(ctx, 0, nullptr, nullptr);
    JSValueProtect(ctx, c.roots);
    auto* list = new std::uint32_t[Context::kClearListSize]();
    JSObjectRef list_object = JSObjectMakeTypedArrayWithBytesNoCopy(
        ctx, kJSTypedArrayTypeUint32Array, list, Context::kClearListSize * sizeof(std::uint32_t),
        [](void* bytes, void*) { delete[] static_cast<std::uint32_t*>(bytes); }, nullptr, nullptr);
    JSStringRef source = JSStringCreateWithUTF8CString(
        "(function (roots, list) {\n"
        "  return function () {\n"
        "    for (var i = 1, end = list[0] + 1; i < end; i++) roots[list[i]] = undefined;\n"
        "  };\n"
        "})");
    JSValueRef factory = JSEvaluateScript(ctx, source, nullptr, nullptr, 1, nullptr);
    JSStringRelease(source);
    JSValueRef args[] = {c.roots, list_object};
    JSValueRef clear = JSObjectCallAsFunction(ctx, JSValueToObject(ctx, factory, nullptr), nullptr,
                                              2, args, nullptr);
    c.clear_roots = JSValueToObject(ctx, clear, nullptr);
    JSValueProtect(ctx, c.clear_roots);
    c.clear_list = list;
  }

  // Lets go of the functions of the slots settled in the last batch and
  // frees those slots: one script call per list-full of places.
  static void ClearSettledSlots(Context& c) {
    if (c.settled_slots.empty()) return;
    std::uint32_t n = 0;
    auto flush = [&] {
      c.clear_list[0] = n;
      JSObjectCallAsFunction(c.ctx, c.clear_roots, nullptr, 0, nullptr, nullptr);
      n = 0;
    };
    for (const Context::Settled& settled : c.settled_slots) {
      if (n + 3 > Context::kClearListSize) flush();
      c.clear_list[1 + n++] = 2 * settled.index;
      if (settled.promise) c.clear_list[1 + n++] = 2 * settled.index + 1;
    }
    flush();
    for (const Context::Settled& settled : c.settled_slots) c.free_slots.push_back(settled.index);
    c.settled_slots.clear();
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
    Impl* impl = binding ? binding->impl : nullptr;
    if (!impl || !impl->context) return JSValueMakeUndefined(ctx);
    ModuleInstance* module = binding->module.get();
    const MethodTable::Method& m = *binding->method;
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
    // buffers) of the one before, unless that one is still running.
    const bool sync = m.kind == MethodTable::Kind::kSync;
    Dynamic fresh_args;
    Dynamic& args = sync && !impl->sync_args_busy ? impl->sync_args : fresh_args;
    if (!args.is_array()) args = Dynamic::array();
    auto& elems = args.get_ref<Dynamic::array_t&>();
    elems.resize(static_cast<size_t>(m.argc));
    for (int i = 0; i < m.argc; ++i) {
      std::string why;
      if (!ToDynamic(ctx, argv[i], elems[static_cast<size_t>(i)], &why)) {
        *exception = MakeTypeError(ctx, full_name() + ": argument " + std::to_string(i + 1) + ": " + why);
        return JSValueMakeUndefined(ctx);
      }
    }
    Context& c = *impl->context;
    switch (m.kind) {
      case MethodTable::Kind::kSync: {
        struct Busy {
          Impl* impl;
          bool was;
          explicit Busy(Impl* i) : impl(i), was(i->sync_args_busy) { i->sync_args_busy = true; }
          ~Busy() {
            impl->sync_args_busy = was;
            if (!was) impl->KeepSyncArgsSmall();
          }
        } busy(impl);
        try {
          return FromDynamic(ctx, m.sync(args));
        } catch (const std::exception& e) {
          JSValueRef msg = FromDynamic(ctx, std::string(e.what()));
          *exception = JSObjectMakeError(ctx, 1, &msg, nullptr);
          return JSValueMakeUndefined(ctx);
        }
      }
      case MethodTable::Kind::kVoid:
        impl->QueueCall({module, &m, std::move(args), 0});
        return JSValueMakeUndefined(ctx);
      case MethodTable::Kind::kPromise: {
        JSObjectRef resolve = nullptr, reject = nullptr;
        JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, exception);
        if (!promise) return JSValueMakeUndefined(ctx);
        impl->QueueCall({module, &m, std::move(args), c.AddSlot(ctx, resolve, reject)});
        return promise;
      }
      case MethodTable::Kind::kCallback:
        impl->QueueCall({module, &m, std::move(args), c.AddSlot(ctx, cb, nullptr)});
        return JSValueMakeUndefined(ctx);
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

void Context::ScheduleDrain() {
  std::shared_ptr<SerialQueue> loop = script_loop.lock();
  if (!loop) {
    std::lock_guard<std::mutex> lock(answers_mu);
    answers.clear();
    spent.clear();
    drain_scheduled = false;
    return;
  }
  loop->Post([weak = impl, self = shared_from_this()] {
    if (auto owner = weak.lock()) {
      owner->DrainAnswers(*self);
    } else {
      std::lock_guard<std::mutex> lock(self->answers_mu);
      self->answers.clear();
      self->spent.clear();
      self->drain_scheduled = false;
    }
  });
}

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
