/*
 * Carries the answers of native methods back to the script functions waiting for them. AddSlot
 * stores a call's functions and gives out an id; Deliver and Drop bring an outcome for that id. An
 * answer given while RunningCalls runs a method on the same thread for the same port is collected
 * there without a lock; others go into a queue guarded by a mutex. One task on the script loop
 * drains the queue, settles each answer at most once and then frees the slots. Slots, roots and
 * spare buffers have no lock, so they belong to the script thread.
 */
#include "platform/script/answer_port.h"

#include <exception>
#include <utility>

#include "platform/foundation/log.h"
#include "platform/script/engine_helpers.h"
#include "platform/script/js_value.h"

namespace vk::script {
namespace {

// The innermost RunningCalls on this thread, or null. Through it Deliver and Drop find out whether
// a native method is being run right here.
thread_local RunningCalls* t_running = nullptr;

// An empty target just swaps buffers, which moves no element and hands its own capacity to `from`.
// Otherwise `from` is left with moved-from elements, so callers must not read it afterwards.
template <class T>
void MoveAppend(std::vector<T>& to, std::vector<T>& from) {
  if (to.empty()) {
    to.swap(from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
}

// Builds a script Error with the message and `code`, and adds `nativeError` only when the
// rejection carries an underlying error.
JSValueRef MakeRejectionError(JSContextRef ctx, const Rejection& r) {
  JSValueRef msg = FromDynamic(ctx, r.message);
  JSObjectRef err = JSObjectMakeError(ctx, 1, &msg, nullptr);
  SetProperty(ctx, err, "code", FromDynamic(ctx, r.code));
  if (r.underlying) {
    Dynamic native = {{"domain", r.underlying->domain},
                      {"code", r.underlying->code},
                      {"message", r.underlying->description}};
    SetProperty(ctx, err, "nativeError", FromDynamic(ctx, native));
  }
  return err;
}

std::string DroppedMessage(const CallSite& site) {
  return "the native method " + site.Describe() + " dropped its answer without giving it";
}

}  // namespace

void LogUncaughtException(JSContextRef ctx, JSValueRef exception, const std::string& where) {
  ReportScriptError(ctx, exception, "Uncaught exception in " + where);
}

// ---------------------------------------------------------------------------

ContextAnswers::ContextAnswers(JSGlobalContextRef ctx, TaskRunnerHandle script_loop,
                               std::shared_ptr<const std::atomic<bool>> stopped)
    : ctx_(ctx), script_loop_(std::move(script_loop)), stopped_(std::move(stopped)) {
  MakeRoots();
}

ContextAnswers::~ContextAnswers() = default;

// The array keeping waiting answer functions alive, and the script function
// that clears places of it listed in a buffer shared with native code.
void ContextAnswers::MakeRoots() {
  roots_ = JSObjectMakeArray(ctx_, 0, nullptr, nullptr);
  JSValueProtect(ctx_, roots_);
  // Element 0 is the number of places to clear and the places follow: 2, 6, 7 sets roots[6] and
  // roots[7] to undefined. The script array uses this memory without a copy and frees it when it
  // is collected.
  auto* list = new std::uint32_t[kClearListSize]();
  JSObjectRef list_object = JSObjectMakeTypedArrayWithBytesNoCopy(
      ctx_, kJSTypedArrayTypeUint32Array, list, kClearListSize * sizeof(std::uint32_t),
      [](void* bytes, void*) { delete[] static_cast<std::uint32_t*>(bytes); }, nullptr, nullptr);
  JSStringRef source = JSStringCreateWithUTF8CString(
      "(function (roots, list) {\n"
      "  return function () {\n"
      "    for (var i = 1, end = list[0] + 1; i < end; i++) roots[list[i]] = undefined;\n"
      "  };\n"
      "})");
  JSValueRef factory = JSEvaluateScript(ctx_, source, nullptr, nullptr, 1, nullptr);
  JSStringRelease(source);
  JSValueRef args[] = {roots_, list_object};
  JSValueRef clear = JSObjectCallAsFunction(ctx_, JSValueToObject(ctx_, factory, nullptr), nullptr,
                                            2, args, nullptr);
  clear_roots_ = JSValueToObject(ctx_, clear, nullptr);
  // Protecting this function is enough to keep the list too, since its closure holds the array.
  // `clear_list_` is therefore valid until Close lets the function go.
  JSValueProtect(ctx_, clear_roots_);
  clear_list_ = list;
}

// Must run on the script thread, as it touches the context and the slots without a lock. `alive_`
// goes first, so that later calls of Deliver and Drop turn back at once.
void ContextAnswers::Close() {
  alive_.store(false, std::memory_order_relaxed);
  if (roots_) JSValueUnprotect(ctx_, roots_);
  if (clear_roots_) JSValueUnprotect(ctx_, clear_roots_);
  roots_ = clear_roots_ = nullptr;
  clear_list_ = nullptr;
  slots_.clear();
  free_slots_.clear();
  settled_slots_.clear();
  // Declared outside the locked block, so the queued answers and calls are destroyed after `mu_`
  // is released.
  std::vector<Answer> answers;
  std::vector<PendingCall> spent;
  {
    std::lock_guard<std::mutex> lock(mu_);
    answers.swap(answers_);
    spent.swap(spent_);
  }
  ctx_ = nullptr;
}

// The id holds the slot's generation in its upper 32 bits and the index in the lower: index 5 in
// generation 2 gives 0x0000000200000005. Slot 5 owns places 10 and 11 of `roots_`, for the
// function and for the reject function.
std::uint64_t ContextAnswers::AddSlot(JSObjectRef fn, JSObjectRef reject, CallSite site) {
  std::uint32_t index;
  // A reused slot already holds undefined at its second place: either it was cleared after a
  // promise or it never held a function.
  const bool fresh = free_slots_.empty();
  if (fresh) {
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    index = free_slots_.back();
    free_slots_.pop_back();
  }
  Slot& slot = slots_[index];
  // The collector does not see these plain pointers; the entries in `roots_` keep the functions
  // alive.
  slot.fn = fn;
  slot.reject = reject;
  slot.site = site;
  JSObjectSetPropertyAtIndex(ctx_, roots_, 2 * index, fn, nullptr);
  // A fresh slot fills both places so that `roots_` stays without holes.
  if (reject || fresh) {
    JSObjectSetPropertyAtIndex(ctx_, roots_, 2 * index + 1,
                               reject ? reject : JSValueMakeUndefined(ctx_), nullptr);
  }
  return (static_cast<std::uint64_t>(slot.generation) << 32) | index;
}

// Gives a slot out once. An index out of range, an empty slot or an older generation answers
// nullopt.
std::optional<ContextAnswers::Slot> ContextAnswers::TakeSlot(std::uint64_t id) {
  const auto index = static_cast<std::uint32_t>(id);
  const auto generation = static_cast<std::uint32_t>(id >> 32);
  if (index >= slots_.size()) return std::nullopt;
  Slot& slot = slots_[index];
  if (!slot.fn || slot.generation != generation) return std::nullopt;
  Slot taken = slot;
  slot.fn = slot.reject = nullptr;
  // Makes the old id invalid for good, even after the slot has been given to another call.
  ++slot.generation;
  // The slot is not free yet: its functions stay in `roots_` until ClearSettledSlots, so they
  // survive the call that Settle is about to make.
  settled_slots_.push_back({index, taken.reject != nullptr});
  return taken;
}

void ContextAnswers::Deliver(std::uint64_t id, std::variant<Dynamic, Rejection> outcome,
                             std::vector<SharedText> texts) {
  if (!alive()) return;
  // Collect moves `outcome` and `texts` away only when it answers true, so both are still whole
  // for Enqueue.
  if (RunningCalls::Collect(this, id, outcome, texts)) return;
  Enqueue(Answer{id, std::move(outcome), std::move(texts)});
}

// Queues only a mark that the call was dropped. The error text needs the call site, which is kept
// in the slot and read in Settle.
void ContextAnswers::Drop(std::uint64_t id) {
  if (!alive()) return;
  if (RunningCalls::CollectDrop(this, id)) return;
  Enqueue(Answer{id, Dynamic(), {}, true});
}

void ContextAnswers::Enqueue(Answer answer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(std::move(answer));
    has_answers_.store(true, std::memory_order_release);
    // One posted task serves all answers that arrive before it finishes: three quick ones lead to
    // a single Post, made after the lock is released.
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
  }
  ScheduleDrain();
}

// Queues a whole batch under one lock. `calls` are only carried along to be destroyed by a drain
// or by Close. Without `schedule_drain` the batch waits, with `has_answers_` set, until some drain
// runs.
void ContextAnswers::DeliverAll(std::vector<Answer> batch, std::vector<PendingCall> calls,
                                bool schedule_drain) {
  if (!alive()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    MoveAppend(answers_, batch);
    MoveAppend(spent_, calls);
    has_answers_.store(true, std::memory_order_release);
    if (drain_scheduled_ || !schedule_drain) return;
    drain_scheduled_ = true;
  }
  ScheduleDrain();
}

// The task holds a shared pointer, so the port must be owned by one, and it lives at least until
// the task has run or been dropped.
void ContextAnswers::ScheduleDrain() {
  // When the script loop is gone the task is dropped, and with it the
  // answers' last chance: they are addressed to a context that is gone too.
  script_loop_->Post([self = shared_from_this()] { self->DrainAnswers(); });
}

void ContextAnswers::DrainAnswers() {
  for (;;) {
    std::vector<Answer> batch;
    std::vector<PendingCall> spent;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (answers_.empty() && spent_.empty()) {
        // Cleared under the same lock that found both queues empty. An answer arriving a moment
        // later sees false and posts a new task, so none is left stranded.
        drain_scheduled_ = false;
        return;
      }
      batch.swap(answers_);
      spent.swap(spent_);
      has_answers_.store(false, std::memory_order_relaxed);
    }
    // Runs without the lock, because the script called here may start native work that delivers to
    // this port again. The loop then picks up what was added.
    SettleBatch(batch);
    batch.clear();
    spent.clear();
    // A cleared vector keeps its capacity, so up to four buffers are saved for TakeSpareAnswers,
    // and of the call buffers the largest.
    if (spare_answers_.size() < 4) spare_answers_.push_back(std::move(batch));
    if (spent.capacity() > spare_calls_.capacity()) spare_calls_ = std::move(spent);
  }
}

std::vector<Answer> ContextAnswers::TakeSpareAnswers() {
  if (spare_answers_.empty()) return {};
  std::vector<Answer> spare = std::move(spare_answers_.back());
  spare_answers_.pop_back();
  return spare;
}

// Settles a batch in order. Answers whose slot is gone (settled already) are
// skipped; once the port is dead (an answer's code called exit) or the
// framework stops, the rest are dropped.
void ContextAnswers::SettleBatch(std::vector<Answer>& batch) {
  for (Answer& a : batch) {
    // Checked before each answer, since the script run by the previous one may have closed the
    // port.
    if (!alive() || stopped_->load(std::memory_order_relaxed)) break;
    Settle(a);
  }
  // Close sets `ctx_` to null and has emptied the slots already, so there is nothing left to clear
  // then.
  if (ctx_) ClearSettledSlots();
}

// A slot with a reject function belongs to a promise: a value goes to `fn`, a Rejection becomes an
// Error for `reject`. Without one it is a callback, whose array items become its arguments; any
// other outcome calls it with none.
void ContextAnswers::Settle(Answer& a) {
  std::optional<Slot> slot = TakeSlot(a.id);
  if (!slot) {
    FrameworkLog(LogLevel::kWarning,
                 "an answer came for a native call that was answered already; it is ignored");
    return;
  }
  // The slot decides the form: a promise is rejected, while a callback gets the error as its
  // arguments.
  if (a.dropped) {
    if (slot->reject) {
      a.outcome = Rejection{kAnswerDroppedCode, DroppedMessage(slot->site), std::nullopt};
    } else {
      a.outcome = CallbackError(kAnswerDroppedCode, DroppedMessage(slot->site));
    }
  }
  JSContextRef ctx = ctx_;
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
    return;
  }
  // A callback. The arguments stay reachable until the call: gathered on the
  // stack (which the collector sees) or, when many, held by a script array.
  JSValueRef exception = nullptr;
  const Dynamic* args = std::get_if<0>(&a.outcome);
  if (!args || !args->is_array()) {
    JSObjectCallAsFunction(ctx, slot->fn, nullptr, 0, nullptr, &exception);
  } else if (constexpr std::size_t kOnStack = 8; args->size() <= kOnStack) {
    JSValueRef argv[kOnStack];
    std::size_t n = 0;
    for (const auto& v : *args) argv[n++] = FromDynamic(ctx, v, a.texts);
    JSObjectCallAsFunction(ctx, slot->fn, nullptr, n, argv, &exception);
  } else {
    // The vector's memory is on the heap, where the collector does not look, so `held` on the
    // stack keeps nine or more arguments alive.
    JSObjectRef held = JSValueToObject(ctx, FromDynamic(ctx, *args, a.texts), nullptr);
    std::vector<JSValueRef> argv(args->size());
    for (unsigned i = 0; i < argv.size(); ++i) {
      argv[i] = JSObjectGetPropertyAtIndex(ctx, held, i, nullptr);
    }
    JSObjectCallAsFunction(ctx, slot->fn, nullptr, argv.size(), argv.data(), &exception);
  }
  if (exception) LogUncaughtException(ctx, exception, "callback");
}

// Lets go of the functions of the slots settled in the last batch and frees
// those slots: one script call per list-full of places.
void ContextAnswers::ClearSettledSlots() {
  if (settled_slots_.empty()) return;
  std::uint32_t n = 0;
  auto flush = [&] {
    clear_list_[0] = n;
    JSObjectCallAsFunction(ctx_, clear_roots_, nullptr, 0, nullptr, nullptr);
    n = 0;
  };
  for (const Settled& settled : settled_slots_) {
    // With n places listed, elements 0 to n are in use. A promise adds two more and reaches
    // element n + 2, so the list needs room for n + 3.
    if (n + 3 > kClearListSize) flush();
    clear_list_[1 + n++] = 2 * settled.index;
    if (settled.promise) clear_list_[1 + n++] = 2 * settled.index + 1;
  }
  flush();
  // Freed only after their places are cleared, so that no clear can wipe a function AddSlot has
  // just stored there.
  for (const Settled& settled : settled_slots_) free_slots_.push_back(settled.index);
  settled_slots_.clear();
}

// ---------------------------------------------------------------------------

RunningCalls::RunningCalls(ContextAnswers* port, std::vector<Answer> buffer)
    : port_(port), outer_(t_running), answers_(std::move(buffer)) {
  // Runs can nest on one thread. The destructor puts the outer one back, so these objects must end
  // on the same thread in reverse order of their creation.
  t_running = this;
}

RunningCalls::~RunningCalls() { t_running = outer_; }

// Looks only at the innermost run, and takes the answer if it is for the same port. An answer for
// another call is collected as well but does not mark the current one as answered.
bool RunningCalls::Collect(ContextAnswers* port, std::uint64_t id,
                           std::variant<Dynamic, Rejection>& outcome,
                           std::vector<SharedText>& texts) {
  RunningCalls* running = t_running;
  if (!running || running->port_ != port) return false;
  if (running->running_ && id == running->current_id_) running->current_answered_ = true;
  running->answers_.push_back(Answer{id, std::move(outcome), std::move(texts)});
  return true;
}

bool RunningCalls::CollectDrop(ContextAnswers* port, std::uint64_t id) {
  RunningCalls* running = t_running;
  if (!running || running->port_ != port) return false;
  if (running->running_ && id == running->current_id_) {
    // Decided when the method returns: it may be raising.
    running->current_dropped_ = true;
  } else {
    running->answers_.push_back(Answer{id, Dynamic(), {}, true});
  }
  return true;
}

void RunningCalls::Run(PendingCall& call, const std::string& module,
                       const std::shared_ptr<ContextAnswers>& port) {
  const MethodTable::Method& m = *call.method;
  // Only these two kinds have an answer to wait for; for the others no answer or drop counts as
  // the current call's.
  running_ = m.kind == MethodTable::Kind::kPromise || m.kind == MethodTable::Kind::kCallback;
  current_id_ = call.answer_id;
  current_answered_ = current_dropped_ = false;
  std::optional<std::string> raised;
  try {
    switch (m.kind) {
      case MethodTable::Kind::kPromise:
        // The handle is a temporary and is gone before a catch block runs. A drop reported by then
        // is only noted, so the text of the exception can win over it.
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
  } catch (const std::exception& e) {
    raised = e.what();
  } catch (...) {
    raised = "an exception that is not a std::exception";
  }
  // If neither flag is set and nothing was raised, the method has kept its handle to answer later,
  // and nothing is added here.
  const bool answered = current_answered_;
  const bool dropped = current_dropped_;
  running_ = false;
  // An exception after an answer is only logged, because the answer already collected stands.
  // Without an answer, the exception's text becomes the answer, even if the handle was dropped
  // too.
  if (raised) {
    if (m.kind == MethodTable::Kind::kVoid) {
      FrameworkLog(LogLevel::kError,
                   "the native method " + module + "." + m.name + " raised: " + *raised);
    } else if (answered) {
      FrameworkLog(LogLevel::kError, "the native method " + module + "." + m.name +
                                         " raised after answering: " + *raised);
    } else if (!port->alive()) {
      // Addressed to a context that is gone: nothing to answer.
    } else if (m.kind == MethodTable::Kind::kPromise) {
      answers_.push_back(Answer{call.answer_id, Rejection{kMethodRaisedCode, *raised, std::nullopt}, {}});
    } else {
      answers_.push_back(Answer{call.answer_id, CallbackError(kMethodRaisedCode, *raised), {}});
    }
  } else if (dropped && !answered && port->alive()) {
    // Reached when the method returned normally but let its handle go unanswered; Settle turns
    // this into the error the script sees.
    answers_.push_back(Answer{call.answer_id, Dynamic(), {}, true});
  }
}

}  // namespace vk::script
