// Test helpers for the key-value store: a store on a temporary directory with
// virtual time, answers collected synchronously, a file system that fails
// chosen calls, and a log recorder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvstore/store.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_temp_dir.h"

namespace vk::kvstore::testing {

// A file system that fails chosen calls: the Nth call of one kind, once or
// from then on. The atomic write is split into "write a temporary file" and
// "rename it over the target" so that either step can fail alone; on any
// failure the target is unchanged and no temporary file is left, as with the
// real file system. Thread-safe.
class FaultFileSystem : public ForwardingFileSystem {
 public:
  enum class Kind { kWrite, kRead, kRemove, kRename };

  FaultFileSystem() : ForwardingFileSystem(RealFileSystem()) {}

  // Fails the `nth` (1-based) call of `kind` counted from now; with
  // `forever`, every later one too.
  void Arm(Kind kind, int nth, bool forever) {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = kind;
    countdown_ = nth;
    forever_ = forever;
    fired_ = false;
  }
  void Heal() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_.reset();
  }
  bool fired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  int calls(Kind kind) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(kind);
    return it == calls_.end() ? 0 : it->second;
  }
  // Only paths containing this text are counted and failed (all when empty).
  void set_path_filter(std::string filter) {
    std::lock_guard<std::mutex> lock(mu_);
    filter_ = std::move(filter);
  }

  Result<std::string> ReadFile(const std::string& p) const override {
    if (Hit(Kind::kRead, p)) {
      return Error{kCocoaErrorDomain, 257, "injected read fault"};
    }
    return base_.ReadFile(p);
  }
  Status RemoveItem(const std::string& p) override {
    if (Hit(Kind::kRemove, p)) return Error{kCocoaErrorDomain, 513, "injected remove fault"};
    return base_.RemoveItem(p);
  }
  Status WriteFileAtomically(const std::string& p, std::string_view bytes, int mode) override {
    if (Hit(Kind::kWrite, p)) return Error{kCocoaErrorDomain, 640, "injected write fault"};
    const std::string temp = p + ".fault-tmp";
    Status written = base_.WriteFileAtomically(temp, bytes, mode);
    if (!written) return written;
    if (Hit(Kind::kRename, p)) {
      (void)base_.RemoveItem(temp);
      return Error{kCocoaErrorDomain, 642, "injected rename fault"};
    }
    return base_.MoveItem(temp, p);
  }

 private:
  bool Hit(Kind kind, const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!filter_.empty() && path.find(filter_) == std::string::npos) return false;
    ++calls_[kind];
    if (!armed_ || *armed_ != kind) return false;
    if (countdown_ > 1) {
      --countdown_;
      return false;
    }
    if (countdown_ == 1 || forever_) {
      countdown_ = 0;
      fired_ = true;
      return true;
    }
    return false;
  }

  mutable std::mutex mu_;
  std::optional<Kind> armed_;
  mutable int countdown_ = 0;
  bool forever_ = false;
  mutable bool fired_ = false;
  mutable std::map<Kind, int> calls_;
  std::string filter_;
};

struct LogEntry {
  std::string source;
  LogLevel level;
  std::string text;
};

// Records every log entry while alive. Thread-safe.
class LogRecorder {
 public:
  LogRecorder()
      : sink_([this](std::string_view source, LogLevel level, std::string_view text) {
          std::lock_guard<std::mutex> lock(mu_);
          entries_.push_back({std::string(source), level, std::string(text)});
        }) {}

  std::vector<LogEntry> entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  bool Contains(LogLevel level, const std::string& text) const {
    for (const auto& e : entries()) {
      if (e.level == level && e.text == text) return true;
    }
    return false;
  }
  bool ContainsPrefix(LogLevel level, const std::string& prefix) const {
    for (const auto& e : entries()) {
      if (e.level == level && e.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
  ScopedLogSink sink_;
};

// A store instance with its own process state, run under virtual time.
class StoreHarness {
 public:
  StoreHarness(Scheduler& scheduler, FileSystem& fs, std::string storage_directory,
               Dynamic info = Dynamic::object(), KeyValueStore::Options options = {},
               std::string container_root = {})
      : scheduler_(scheduler) {
    KeyValueStoreProcessState::Config config;
    config.scheduler = &scheduler;
    config.fs = &fs;
    config.storage_directory = std::move(storage_directory);
    config.info_dictionary = std::move(info);
    config.container_root = std::move(container_root);
    state_ = std::make_shared<KeyValueStoreProcessState>(std::move(config));
    store_ = std::make_unique<KeyValueStore>(state_, std::move(options));
  }
  ~StoreHarness() {
    store_.reset();
    state_.reset();
  }

  KeyValueStore& store() { return *store_; }
  KeyValueStoreProcessState& state() { return *state_; }

  // Runs one operation and returns its answer once the store is quiet.
  Dynamic Run(const std::function<void(KeyValueStore&, script::Callback)>& op) {
    auto answer = std::make_shared<std::optional<Dynamic>>();
    op(*store_, script::Callback([answer](Dynamic args) { *answer = std::move(args); }));
    scheduler_.WaitUntilQuiet();
    EXPECT_TRUE(answer->has_value()) << "the operation never answered";
    return answer->value_or(Dynamic());
  }
  Dynamic Get(Dynamic keys) {
    return Run([&](KeyValueStore& s, script::Callback cb) { s.MultiGet(keys, std::move(cb)); });
  }
  Dynamic Set(Dynamic entries) {
    return Run([&](KeyValueStore& s, script::Callback cb) { s.MultiSet(entries, std::move(cb)); });
  }
  Dynamic Merge(Dynamic entries) {
    return Run(
        [&](KeyValueStore& s, script::Callback cb) { s.MultiMerge(entries, std::move(cb)); });
  }
  Dynamic Remove(Dynamic keys) {
    return Run([&](KeyValueStore& s, script::Callback cb) { s.MultiRemove(keys, std::move(cb)); });
  }
  Dynamic Clear() {
    return Run([](KeyValueStore& s, script::Callback cb) { s.Clear(std::move(cb)); });
  }
  Dynamic AllKeys() {
    return Run([](KeyValueStore& s, script::Callback cb) { s.GetAllKeys(std::move(cb)); });
  }
  void Invalidate() {
    store_->Invalidate();
    scheduler_.WaitUntilQuiet();
  }
  // The value of one key as multi-get answers it (null when absent).
  Dynamic Value(const std::string& key) {
    Dynamic answer = Get(Dynamic::array({key}));
    return answer[1].is_array() ? answer[1][0][1] : Dynamic();
  }

 private:
  Scheduler& scheduler_;
  std::shared_ptr<KeyValueStoreProcessState> state_;
  std::unique_ptr<KeyValueStore> store_;
};

}  // namespace vk::kvstore::testing
