// The answer port of one script context: the slots that keep the script's
// functions waiting for native answers (a promise's resolve and reject, or a
// callback), and the hand-off of answers from any thread to the script
// thread, where each slot is settled at most once.
//
// Threads: Deliver, Drop and DeliverAll may be called on any thread. Every
// other method runs on the script thread. Once the port is closed (its
// context destroyed at a reload or an exit, or the framework stopping),
// answers addressed to it are dropped on arrival.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/json.h"
#include "platform/foundation/shared_text.h"
#include "platform/script/module.h"

namespace vk::script {

struct ModuleInstance;

// Names of a call, for the messages of answers the framework gives itself.
// Points into the module's instance, which outlives the call's context.
struct CallSite {
  const std::string* module = nullptr;
  const std::string* method = nullptr;
  std::string Describe() const { return *module + "." + *method; }
};

// A call made by the script, on its way to its module queue. The module
// instance outlives it: modules are retired only after the calls queued
// before them ran.
struct PendingCall {
  ModuleInstance* module;
  const MethodTable::Method* method;
  Dynamic args;
  std::uint64_t answer_id;  // promise and callback methods
};

// An answer on its way to the script thread: a promise outcome or the
// argument array of a callback, or (`dropped`) the news that the answer
// object was destroyed without being given.
struct Answer {
  std::uint64_t id;
  std::variant<Dynamic, Rejection> outcome;
  std::vector<SharedText> texts;  // of the placeholders in `outcome`
  bool dropped = false;
};

class ContextAnswers final : public AnswerPort,
                             public std::enable_shared_from_this<ContextAnswers> {
 public:
  // Script thread. `script_loop` takes the drains of answers handed over
  // from other threads; `stopped` is the framework's stop flag (no script
  // runs once it is set).
  ContextAnswers(JSGlobalContextRef ctx, TaskRunnerHandle script_loop,
                 std::shared_ptr<const std::atomic<bool>> stopped);
  ~ContextAnswers() override;

  // Script thread: takes a slot for `fn` (and `reject` for a promise) and
  // returns the answer id.
  std::uint64_t AddSlot(JSObjectRef fn, JSObjectRef reject, CallSite site);

  // Any thread.
  void Deliver(std::uint64_t id, std::variant<Dynamic, Rejection> outcome,
               std::vector<SharedText> texts) override;
  void Drop(std::uint64_t id) override;
  // Hands a group's answers over at once, in order, with the group's call
  // records (freed on the script thread, their buffers used again). Without
  // `schedule_drain` the caller (on the script thread) drains them.
  void DeliverAll(std::vector<Answer> batch, std::vector<PendingCall> calls,
                  bool schedule_drain = true);
  // Whether answers were handed over and not yet drained; read without lock.
  bool has_answers() const { return has_answers_.load(std::memory_order_acquire); }
  bool alive() const { return alive_.load(std::memory_order_relaxed); }

  // Script thread: settles the answers handed over, batch by batch, until
  // none is left. Each calls its script function at the top level, so the
  // script's microtasks run between answers.
  void DrainAnswers();

  // Script thread: answers from now on are dropped (an exit ends the run
  // after the current turn). Close also lets go of the script functions;
  // it runs before the context is released.
  void MarkDead() { alive_.store(false, std::memory_order_relaxed); }
  void Close();

  // Script thread: emptied buffers, to be used again by the next calls.
  std::vector<PendingCall> TakeSpareCalls() { return std::move(spare_calls_); }
  std::vector<Answer> TakeSpareAnswers();

 private:
  struct Slot {
    JSObjectRef fn = nullptr;      // resolve, or the callback; null: free
    JSObjectRef reject = nullptr;  // null for a callback
    std::uint32_t generation = 0;
    CallSite site;
  };
  struct Settled {
    std::uint32_t index;
    bool promise;  // holds two places in `roots_`, a callback one
  };

  void Enqueue(Answer answer);
  void ScheduleDrain();
  std::optional<Slot> TakeSlot(std::uint64_t id);
  void Settle(Answer& answer);
  void SettleBatch(std::vector<Answer>& batch);
  void ClearSettledSlots();
  void MakeRoots();

  JSGlobalContextRef ctx_;
  const TaskRunnerHandle script_loop_;
  const std::shared_ptr<const std::atomic<bool>> stopped_;
  std::atomic<bool> alive_{true};

  // An answer id is the slot's generation (high 32 bits) and the slot index;
  // a slot's generation moves on when it is settled, so each id settles at
  // most once. The functions of a waiting slot are kept from the collector by
  // `roots_`, a protected array, at 2 * slot (resolve or callback) and
  // 2 * slot + 1 (reject). Slots settled during a batch stay there until the
  // batch is done, then are cleared in one script call (`clear_roots_`,
  // reading the places from `clear_list_`) and only then reused.
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::vector<Settled> settled_slots_;
  JSObjectRef roots_ = nullptr;
  JSObjectRef clear_roots_ = nullptr;
  // Shared with `clear_roots_` as a Uint32Array: [count, place, place, ...].
  // The engine owns the memory; null once the port is closed.
  static constexpr std::uint32_t kClearListSize = 1024;
  std::uint32_t* clear_list_ = nullptr;

  // Answers handed over from other threads, drained by one script-thread
  // task at a time.
  std::mutex mu_;
  std::vector<Answer> answers_;     // guarded by mu_
  std::vector<PendingCall> spent_;  // guarded by mu_
  bool drain_scheduled_ = false;    // guarded by mu_
  std::atomic<bool> has_answers_{false};

  // Script thread.
  std::vector<std::vector<Answer>> spare_answers_;
  std::vector<PendingCall> spare_calls_;
};

// While a module queue (or the script thread, on the queue's turn) runs
// calls, the answers given for this port are collected and handed over
// together when the group is done; and the answer of the call being run is
// watched, so that a method that raises, or lets its answer go unanswered,
// is answered for it, once.
class RunningCalls {
 public:
  RunningCalls(ContextAnswers* port, std::vector<Answer> buffer);
  ~RunningCalls();
  RunningCalls(const RunningCalls&) = delete;
  RunningCalls& operator=(const RunningCalls&) = delete;

  // Runs `call` (a promise or callback method, or a void one) and makes sure
  // the script gets one answer for it.
  void Run(PendingCall& call, const std::string& module,
           const std::shared_ptr<ContextAnswers>& port);
  std::vector<Answer> TakeAnswers() { return std::move(answers_); }

  // Called by the port for answers made on this thread while collecting:
  // true when the answer was taken here.
  static bool Collect(ContextAnswers* port, std::uint64_t id,
                      std::variant<Dynamic, Rejection>& outcome, std::vector<SharedText>& texts);
  static bool CollectDrop(ContextAnswers* port, std::uint64_t id);

 private:
  ContextAnswers* port_;
  RunningCalls* outer_;
  std::vector<Answer> answers_;
  // The call being run: its answer id, and what became of its answer.
  bool running_ = false;
  std::uint64_t current_id_ = 0;
  bool current_answered_ = false;
  bool current_dropped_ = false;
};

// Writes an uncaught script exception, with its stack when it has one, to
// the framework log, and tells the engine host the script failed.
void LogUncaughtException(JSContextRef ctx, JSValueRef exception, const std::string& where);

// Logs `error` (formatted as the console does: message and stack) after
// `what`, and reports the failure to the engine host of `ctx`. Script thread.
void ReportScriptError(JSContextRef ctx, JSValueRef error, const std::string& what);

}  // namespace vk::script
