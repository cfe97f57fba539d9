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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvstore/manifest.h"
#include "kvstore/text_read.h"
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
    // The application's data container. The manifest and value files are
    // read only where they resolve inside it: one that is a link leading out
    // of it is unreadable. Empty: the storage directory.
    std::string container_root;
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

  // Writes that share one manifest write. Each Apply* does what its
  // operation does to the in-memory manifest and the value files (written
  // and synced), without writing the manifest; CommitWrites then writes it
  // once for every operation applied since the last commit, and Settle gives
  // each operation its answer. MultiSet is Settle(ApplyMultiSet, Commit).
  //
  // A failed commit undoes everything applied since the last commit: the
  // in-memory manifest, the value cache and the value files are put back as
  // the last successful write left them (a file that cannot be put back is
  // logged), and every applied operation that changed anything fails with
  // the manifest error added to its own errors, as it would alone. Nothing
  // of a failed operation reaches the disk later.
  //
  // Replacing a value file that the manifest on disk names makes the new
  // value visible at once; when changes applied before it are not written
  // yet, the manifest is written first (within the group), so that after a
  // power loss no value is there without every change applied before it.
  // Operations that such a write committed whole succeed whatever the
  // group's last write does; when such a write fails, the group is undone as
  // above and every later operation of the group fails with its error.
  struct Applied {
    Dynamic errors;        // the operation's own errors (an array)
    bool changed = false;  // it changed a member or a value file
    std::uint64_t epoch = 0;  // manifest writes within groups before its end
    // A manifest write within the operation committed its first entries;
    // a failed commit fails only the keys it changed after that.
    bool split = false;
    std::vector<std::string> pending_keys = {};
  };
  Applied ApplyMultiSet(const Dynamic& entries);
  Applied ApplyMultiMerge(const Dynamic& entries);
  Applied ApplyMultiRemove(const Dynamic& keys);
  // Writes the manifest when an operation applied since the last commit
  // changed a member; answers the error object of a failed write.
  std::optional<Dynamic> CommitWrites();
  // The answer of an applied operation once its commit is known.
  Dynamic Settle(Applied applied, const std::optional<Dynamic>& commit_error) const;
  // [error or null]. Empties the storage directory, leaving it with an empty
  // manifest so that the clear holds across launches. Kept-aside manifests
  // and the value files they name stay.
  Dynamic Clear();
  // [null, [keys...]] or [setup error, null].
  Dynamic GetAllKeys();

  // Forgets the in-memory manifest and the set-up flag; the next operation
  // loads the manifest from disk again. The data on disk stays (unless the
  // instance was built with clear_on_invalidate); writes applied and not
  // committed are undone.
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
  // Before a change since the last commit: what the member of `key`, or its
  // value file, was at that commit (the first call for a key counts).
  // RememberFile answers whether this call remembered it.
  // The text file at `path` (manifest or value file) through its resolved
  // path, which must lie inside the container; a link out of it is error 257.
  Result<StoreTextFile> ReadContainedTextFile(const std::string& path);
  void RememberMember(const std::string& key);
  bool RememberFile(const std::string& key);
  // Writes the manifest of what was applied since the last commit; on
  // failure undoes it all (RollBackFailedCommit) and answers the error.
  std::optional<Dynamic> WriteManifest();
  // Whether the manifest as last written names a value file for `key`.
  bool FileNamedOnDisk(const std::string& key) const;
  // Before `key`'s value file is replaced: writes the changes applied so
  // far when the manifest on disk names that file; answers a failure.
  std::optional<Dynamic> CommitBeforeReplacing(const std::string& key);
  // The operation's result at its end (start_epoch: early_commits_ at its start).
  Applied Finish(Dynamic errors, std::uint64_t start_epoch);
  // Puts back what was changed since the last commit.
  void RollBack();
  // RollBack after a failed manifest write, which may have left the new
  // manifest in place.
  void RollBackFailedCommit();
  // Puts back the in-memory members changed since the last commit.
  void RestoreMembers();
  void ForgetGroup();
  std::string ValuePath(const std::string& key) const;
  std::string ManifestPath() const;

  KeyValueStoreProcessState& state_;
  const bool clear_on_invalidate_;
  Manifest manifest_;
  bool set_up_ = false;
  bool changed_ = false;  // within one Apply*

  // Since the last commit:
  bool commit_needed_ = false;  // a member changed
  // Set when a manifest write within the group failed (and undid the group).
  std::optional<Dynamic> group_failure_;
  std::uint64_t early_commits_ = 0;  // manifest writes within groups so far
  std::uint64_t settle_epoch_ = 0;   // early_commits_ at the last CommitWrites
  std::vector<std::string> op_keys_since_commit_;  // within the running Apply*
  // The members as of the last commit (nullopt: the key had none).
  std::unordered_map<std::string, std::optional<Manifest::Member>> committed_members_;
  // The value files replaced, as of the last commit.
  struct CommittedFile {
    std::optional<SharedText> content;  // nullopt: there was no file
    bool known = true;                  // false: it could not be read
  };
  std::unordered_map<std::string, CommittedFile> committed_files_;
  // Keys whose value file the in-memory manifest no longer refers to. Their
  // files are deleted after the next successful manifest write, unless the
  // key refers to a value file again by then.
  std::set<std::string> unreferenced_files_;
  std::string manifest_text_;  // the manifest file's text, rebuilt for each write
  // Checked once per setup: the container resolved, and whether the storage
  // directory lies in it.
  bool storage_checked_ = false;
  bool storage_inside_ = false;
  std::string resolved_root_;
};

class KeyValueStore : public script::NativeModule {
 public:
  struct Options {
    // Run once by the constructor, on the creating thread, before any
    // operation is queued (the migration of older storage locations).
    std::function<void()> migrate;
    // Clear the store when invalidated. Off in this application.
    bool clear_on_invalidate = false;
    // Writes that arrive together share one manifest write (below). Off:
    // every write operation writes the manifest for itself.
    bool group_writes = true;
  };

  KeyValueStore(std::shared_ptr<KeyValueStoreProcessState> state, Options options);
  explicit KeyValueStore(std::shared_ptr<KeyValueStoreProcessState> state)
      : KeyValueStore(std::move(state), Options{}) {}
  // Operations already submitted still run and answer. The process state
  // stays with its other owners.
  // REQUIRES: this is not the last owner of the process state, or it is not
  // destroyed on the store queue.
  ~KeyValueStore() override;

  // Submit each operation; `answer` receives the array documented on
  // KeyValueStoreCore. Thread-safe.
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
  // On the store queue it runs the operations submitted before it, then
  // takes effect; elsewhere it is submitted as the next operation.
  void Invalidate() override;

  KeyValueStoreProcessState& state() { return *state_; }

  // How operations run. Every operation runs on the store queue, one at a
  // time, in the order submitted, and is answered in that order.
  //
  // Writes (multi-set, multi-merge, multi-remove) are not run when they
  // arrive: they wait for a drain task posted behind them, so that every
  // write submitted meanwhile (the rest of the script's calls of that turn,
  // the calls that arrived while the previous manifest write was in flight)
  // is applied with them, in order, and all share the next manifest write.
  // Each is answered after that write, with its outcome. A read, a clear or
  // an invalidation ends the group: the writes before it are committed and
  // answered first. An operation submitted on the store queue while nothing
  // waits runs at once unless it is a write that may be grouped.

 private:
  enum class Op : std::uint8_t;
  struct Call;
  struct Shared;

  // Runs the operation now when it may (see above): answers whether it ran.
  bool RunAtOnce(Op op, const Dynamic& argument, script::Callback& answer);
  // Adds the operation to the waiting ones and makes sure a drain follows.
  void Queue(Call call);
  void Submit(Op op, Dynamic argument, script::Callback answer);

  std::shared_ptr<KeyValueStoreProcessState> state_;
  std::shared_ptr<Shared> shared_;  // shared with queued tasks
};

}  // namespace vk::kvstore
