// The key-value store: the script layer's persistent string-to-string store,
// exposed as the native module `KeyValueStore` (see layout.h for the files).
//
// Three pieces:
//  - KeyValueStoreProcessState: what all store instances of the process share
//    for one storage directory: the serial store queue, the value cache of
//    long values and the directory-created flag. The module takes it from a
//    process-wide default (module.h); tests and benchmarks build their own.
//  - KeyValueStoreCore: one store instance's operations as plain synchronous
//    calls returning the callback's answer array. It owns the in-memory
//    manifest and the set-up flag. A benchmark may drive it directly.
//  - KeyValueStore: the native module. It runs every operation on the store
//    queue, in submission order, and answers through a script::Callback.
//
// Failures are never raised: each is an error object {"message", optional
// "key"} in the answer, and single entries' failures never stop the others.
//
// Durability: value files are written before the manifest that refers to
// them; a value file that an operation stops referring to is deleted only
// after a manifest write without that reference has succeeded; a value file
// that exists but cannot be read keeps its key. So a failed or interrupted
// write never loses a value that an earlier operation acknowledged.
//
// A manifest that fails to parse is kept aside (layout.h) before anything
// replaces it, and the store starts empty; if it cannot be kept aside, setup
// fails and the next operation tries again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kvstore/manifest.h"
#include "platform/foundation/cache.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/notification.h"
#include "platform/script/module.h"

namespace vk::kvstore {

// multi-merge merges values nested at most this many levels deep (arrays and
// objects); a deeper stored or given value is that entry's error.
inline constexpr std::size_t kMaxMergeDepth = 1000;

class KeyValueStoreProcessState {
 public:
  struct Config {
    Scheduler* scheduler = nullptr;  // required; must outlive the state
    FileSystem* fs = nullptr;        // required; must outlive the state
    std::string storage_directory;   // absolute path of KeyValueStorage_V1
    Dynamic info_dictionary = Dynamic::object();  // the package's Info.plist
    // Where the memory warning is observed; null means the default center.
    NotificationCenter* notifications = nullptr;
  };

  // Starts the store queue's thread and subscribes the value cache to the
  // memory-warning notification.
  explicit KeyValueStoreProcessState(Config config);
  // Unsubscribes, finishes the queue's running task, drops queued ones and
  // joins the queue's thread.
  // REQUIRES: not called on the store queue (the owner of the last
  // reference, see module.h, releases it elsewhere).
  ~KeyValueStoreProcessState();
  KeyValueStoreProcessState(const KeyValueStoreProcessState&) = delete;
  KeyValueStoreProcessState& operator=(const KeyValueStoreProcessState&) = delete;

  const Config& config() const { return config_; }
  FileSystem& fs() const { return *config_.fs; }
  const std::string& storage_directory() const { return config_.storage_directory; }
  bool excluded_from_backup() const { return excluded_from_backup_; }

  // Thread-safe.
  CostLimitedCache& value_cache() { return *cache_; }
  SerialQueue& queue() { return *queue_; }

  // Touched only on the store queue (atomic so that a second store instance
  // on another sequence, as in a test, does not race).
  std::atomic<bool>& directory_created() { return directory_created_; }
  // Set once the temporary files of interrupted writes have been removed.
  // Only one process writes into the storage directory (the host holds the
  // device lock for its whole run), and this process writes only on the
  // store queue, so at the first setup no write is in progress.
  std::atomic<bool>& interrupted_writes_removed() { return interrupted_writes_removed_; }

 private:
  const Config config_;
  const bool excluded_from_backup_;
  std::shared_ptr<CostLimitedCache> cache_;  // shared with the memory-warning observer
  std::atomic<bool> directory_created_{false};
  std::atomic<bool> interrupted_writes_removed_{false};
  NotificationCenter* notifications_;
  int memory_warning_observer_ = 0;
  // Last member: destroyed first, so the running task still finds the rest.
  std::unique_ptr<SerialQueue> queue_;
};

// One store instance's state and operations. Not thread-safe: every call must
// come from one sequence (the store queue for KeyValueStore). Each operation
// returns the array the script's callback receives.
class KeyValueStoreCore {
 public:
  // `state` must outlive the core.
  explicit KeyValueStoreCore(KeyValueStoreProcessState& state, bool clear_on_invalidate = false);

  // [errors or null, [[key, value or null]...]]; keys are not validated.
  Dynamic MultiGet(const Dynamic& keys);
  // The same answer with values read from value files (or the value cache)
  // shared with the cache as texts, not copied.
  script::AnswerWithTexts MultiGetSharingTexts(const Dynamic& keys);
  // [errors or null]; entries are [key, value] with string values.
  Dynamic MultiSet(const Dynamic& entries);
  // [errors or null]; values are JSON object texts merged into stored ones.
  Dynamic MultiMerge(const Dynamic& entries);
  // [errors or null].
  Dynamic MultiRemove(const Dynamic& keys);
  // [error or null]. Empties the storage directory, leaving it with an empty
  // manifest so that the clear holds across launches. Kept-aside manifests
  // and the value files they name stay.
  Dynamic Clear();
  // [null, [keys...]] or [setup error, null].
  Dynamic GetAllKeys();

  // Forgets the in-memory manifest and the set-up flag; the next operation
  // loads the manifest from disk again. The data on disk stays (unless the
  // instance was built with clear_on_invalidate).
  void Invalidate();

 private:
  struct ReadResult {
    Dynamic value;                    // string or null, unless the value is `text`
    std::optional<SharedText> text;  // a value read from its file or the cache
    std::optional<Dynamic> error;
  };

  std::optional<Dynamic> SetUp();
  std::optional<Dynamic> LoadManifest();
  // Writes `bytes` (a manifest that failed to parse) beside the manifest as
  // a kept-aside manifest; answers its name.
  Result<std::string> KeepManifestAside(std::string_view bytes);
  // Once per process state: deletes the temporary files that atomic writes
  // interrupted by a kill or a power loss left in the storage directory.
  void RemoveInterruptedWrites();
  void ApplyBackupSetting();
  ReadResult ReadValue(const Dynamic& key);
  std::optional<Dynamic> CheckEntry(const Dynamic& entry);
  std::optional<Dynamic> WriteValue(const std::string& key, const std::string& value);
  std::optional<Dynamic> MergeEntry(const Dynamic& entry);
  void Finish(Dynamic& errors);
  std::string ValuePath(const std::string& key) const;
  std::string ManifestPath() const;

  KeyValueStoreProcessState& state_;
  const bool clear_on_invalidate_;
  Manifest manifest_;
  bool set_up_ = false;
  bool manifest_changed_ = false;  // within one operation
  // A manifest write failed and none has succeeded since: the file lags the
  // in-memory manifest, so the next changing operation must write it even
  // when that operation alone changed nothing in it (a value file rewritten
  // for a key the file does not list yet).
  bool manifest_file_behind_ = false;
  // Keys whose value file the in-memory manifest no longer refers to. Their
  // files are deleted after the next successful manifest write, unless the
  // key refers to a value file again by then.
  std::set<std::string> unreferenced_files_;
  std::string manifest_text_;  // the manifest file's text, rebuilt for each write
};

class KeyValueStore : public script::NativeModule {
 public:
  struct Options {
    // Run once by the constructor, on the creating thread, before any
    // operation is queued (the migration of older storage locations).
    std::function<void()> migrate;
    // Clear the store when invalidated. Off in this application.
    bool clear_on_invalidate = false;
  };

  KeyValueStore(std::shared_ptr<KeyValueStoreProcessState> state, Options options);
  explicit KeyValueStore(std::shared_ptr<KeyValueStoreProcessState> state)
      : KeyValueStore(std::move(state), Options{}) {}
  // Queued operations still run and answer. The process state stays with
  // its other owners.
  // REQUIRES: this is not the last owner of the process state, or it is not
  // destroyed on the store queue.
  ~KeyValueStore() override;

  // Queue each operation on the store queue; `answer` receives the array
  // documented on KeyValueStoreCore. Thread-safe.
  void MultiGet(Dynamic keys, script::Callback answer);
  void MultiSet(Dynamic entries, script::Callback answer);
  void MultiMerge(Dynamic entries, script::Callback answer);
  void MultiRemove(Dynamic keys, script::Callback answer);
  void Clear(script::Callback answer);
  void GetAllKeys(script::Callback answer);

  // script::NativeModule. Methods: multiGet(keys, cb), multiSet(entries, cb),
  // multiMerge(entries, cb), multiRemove(keys, cb), clear(cb), getAllKeys(cb).
  TaskRunner* MethodQueue() override;
  void ExportMethods(script::MethodTable& table) override;
  // On the store queue it takes effect at once; elsewhere it is queued.
  void Invalidate() override;

  KeyValueStoreProcessState& state() { return *state_; }

 private:
  // Posts `task`, or runs it at once when already on the store queue (the
  // framework invokes methods on MethodQueue()).
  void RunOnQueue(OnceClosure task);
  void Post(OnceClosure task);

  std::shared_ptr<KeyValueStoreProcessState> state_;
  std::shared_ptr<KeyValueStoreCore> core_;  // shared with queued tasks
};

}  // namespace vk::kvstore
