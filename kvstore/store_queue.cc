// KeyValueStore: the native module's side of the store queue. Operations
// wait in arrival order; a drain task runs them, applying the writes that
// arrived together as one group with one manifest write (store.h).
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kvstore/store.h"

namespace vk::kvstore {

enum class KeyValueStore::Op : std::uint8_t {
  kGet,
  kSet,
  kMerge,
  kRemove,
  kClear,
  kAllKeys,
  kInvalidate,
};

struct KeyValueStore::Call {
  Op op;
  Dynamic argument;                       // keys or entries
  std::optional<script::Callback> answer;  // none for an invalidation
};

// What the module shares with the tasks it posts: they may outlive it.
struct KeyValueStore::Shared {
  Shared(KeyValueStoreProcessState& state, const Options& options)
      : core(state, options.clear_on_invalidate),
        group_writes(options.group_writes),
        queue(state.queue()) {}

  static bool IsWrite(Op op) { return op == Op::kSet || op == Op::kMerge || op == Op::kRemove; }

  // Runs `calls` in order on the store queue, grouping writes.
  void Run(std::vector<Call>& calls);
  // Runs every call waiting; on the store queue.
  void RunWaiting();

  KeyValueStoreCore core;  // store queue only
  const bool group_writes;
  SerialQueue& queue;      // outlives every task posted to it
  bool running = false;    // store queue only: Run is on the stack

  std::mutex mu;
  std::vector<Call> waiting;  // guarded by mu
  bool drain_posted = false;  // guarded by mu
};

void KeyValueStore::Shared::Run(std::vector<Call>& calls) {
  running = true;
  std::vector<std::pair<Call*, KeyValueStoreCore::Applied>> group;
  auto commit = [&] {
    if (group.empty()) return;
    const std::optional<Dynamic> error = core.CommitWrites();
    for (auto& [call, applied] : group) {
      (*call->answer)(core.Settle(std::move(applied), error));
    }
    group.clear();
  };
  for (Call& call : calls) {
    switch (call.op) {
      case Op::kSet:
        group.emplace_back(&call, core.ApplyMultiSet(call.argument));
        break;
      case Op::kMerge:
        group.emplace_back(&call, core.ApplyMultiMerge(call.argument));
        break;
      case Op::kRemove:
        group.emplace_back(&call, core.ApplyMultiRemove(call.argument));
        break;
      case Op::kGet:
        commit();
        (*call.answer)(core.MultiGetSharingTexts(call.argument));
        break;
      case Op::kAllKeys:
        commit();
        (*call.answer)(core.GetAllKeys());
        break;
      case Op::kClear:
        commit();
        (*call.answer)(core.Clear());
        break;
      case Op::kInvalidate:
        commit();
        core.Invalidate();
        break;
    }
    if (!group_writes) commit();
  }
  commit();
  running = false;
}

void KeyValueStore::Shared::RunWaiting() {
  std::vector<Call> calls;
  {
    std::lock_guard<std::mutex> lock(mu);
    calls.swap(waiting);
    drain_posted = false;
  }
  Run(calls);
}

KeyValueStore::KeyValueStore(std::shared_ptr<KeyValueStoreProcessState> state, Options options)
    : state_(std::move(state)), shared_(std::make_shared<Shared>(*state_, options)) {
  if (options.migrate) options.migrate();
}

KeyValueStore::~KeyValueStore() = default;

bool KeyValueStore::RunAtOnce(Op op, const Dynamic& argument, script::Callback& answer) {
  Shared& s = *shared_;
  if (!s.queue.RunsTasksOnCurrentThread() || s.running) return false;
  if (s.group_writes && Shared::IsWrite(op)) return false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.waiting.empty()) return false;
  }
  // Nothing waits, and everything submitted later on another thread waits
  // behind this: running it here keeps the order.
  s.running = true;
  switch (op) {
    case Op::kGet: answer(s.core.MultiGetSharingTexts(argument)); break;
    case Op::kAllKeys: answer(s.core.GetAllKeys()); break;
    case Op::kClear: answer(s.core.Clear()); break;
    case Op::kSet: answer(s.core.MultiSet(argument)); break;
    case Op::kMerge: answer(s.core.MultiMerge(argument)); break;
    case Op::kRemove: answer(s.core.MultiRemove(argument)); break;
    case Op::kInvalidate: break;  // not submitted this way
  }
  s.running = false;
  return true;
}

void KeyValueStore::Queue(Call call) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->waiting.push_back(std::move(call));
    if (!shared_->drain_posted) post = shared_->drain_posted = true;
  }
  if (post) {
    shared_->queue.Post([shared = shared_] { shared->RunWaiting(); });
  }
}

void KeyValueStore::Submit(Op op, Dynamic argument, script::Callback answer) {
  if (RunAtOnce(op, argument, answer)) return;
  Queue(Call{op, std::move(argument), std::move(answer)});
}

void KeyValueStore::MultiGet(Dynamic keys, script::Callback answer) {
  Submit(Op::kGet, std::move(keys), std::move(answer));
}

void KeyValueStore::MultiSet(Dynamic entries, script::Callback answer) {
  Submit(Op::kSet, std::move(entries), std::move(answer));
}

void KeyValueStore::MultiMerge(Dynamic entries, script::Callback answer) {
  Submit(Op::kMerge, std::move(entries), std::move(answer));
}

void KeyValueStore::MultiRemove(Dynamic keys, script::Callback answer) {
  Submit(Op::kRemove, std::move(keys), std::move(answer));
}

void KeyValueStore::Clear(script::Callback answer) {
  Submit(Op::kClear, nullptr, std::move(answer));
}

void KeyValueStore::GetAllKeys(script::Callback answer) {
  Submit(Op::kAllKeys, nullptr, std::move(answer));
}

TaskRunner* KeyValueStore::MethodQueue() { return &state_->queue(); }

void KeyValueStore::ExportMethods(script::MethodTable& table) {
  auto method = [this](Op op) {
    return [this, op](const Dynamic& args, script::Callback answer) {
      static const Dynamic kNone;
      const Dynamic& argument = args.is_array() && !args.empty() ? args[0] : kNone;
      // The framework calls on the store queue: an operation that runs at
      // once reads the framework's arguments without copying them.
      if (RunAtOnce(op, argument, answer)) return;
      Queue(Call{op, Dynamic(argument), std::move(answer)});
    };
  };
  table.AddCallback("multiGet", 1, method(Op::kGet));
  table.AddCallback("multiSet", 1, method(Op::kSet));
  table.AddCallback("multiMerge", 1, method(Op::kMerge));
  table.AddCallback("multiRemove", 1, method(Op::kRemove));
  table.AddCallback("clear", 0, method(Op::kClear));
  table.AddCallback("getAllKeys", 0, method(Op::kAllKeys));
}

void KeyValueStore::Invalidate() {
  Shared& s = *shared_;
  if (s.queue.RunsTasksOnCurrentThread() && !s.running) {
    // The framework invalidates on the store queue after its calls and
    // drops the module next: what waits runs now, in order, then this.
    s.RunWaiting();
    s.running = true;
    s.core.Invalidate();
    s.running = false;
    return;
  }
  Queue(Call{Op::kInvalidate, nullptr, std::nullopt});
}

}  // namespace vk::kvstore
