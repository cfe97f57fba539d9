#include "kvstore/store.h"

#include <execinfo.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "kvstore/check.h"
#include "kvstore/layout.h"
#include "kvstore/text_read.h"
#include "platform/foundation/log.h"
#include "platform/foundation/text.h"

namespace vk::kvstore {
namespace {

constexpr const char* kEntryFormMessage =
    "Entries must be arrays of the form [key: string, value: string], got: ";

Dynamic ErrorObject(std::string message) {
  return Dynamic{{"message", std::move(message)}};
}

Dynamic ErrorObject(std::string message, const Dynamic& key) {
  return Dynamic{{"message", std::move(message)}, {"key", key}};
}

// An error of a single entry, also written to the framework's log.
Dynamic LoggedEntryError(Dynamic error) {
  FrameworkLog(LogLevel::kError, "\nError: " + DescribeDynamic(error));
  return error;
}

// The native call stack, one frame a line, for script error objects.
Dynamic NativeStack() {
  void* frames[32];
  const int n = ::backtrace(frames, 32);
  Dynamic stack = Dynamic::array();
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return stack;
  for (int i = 0; i < n; ++i) stack.push_back(std::string(symbols[i]));
  std::free(symbols);
  return stack;
}

// A failure the platform reported, in the form the script framework gives
// script errors: code "E" + upper-cased domain + number.
Dynamic ScriptErrorObject(const Error& e) {
  std::string code = "E";
  for (char c : e.domain) code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  code += std::to_string(e.code);
  return Dynamic{{"code", code},
                 {"message", e.description},
                 {"domain", e.domain},
                 {"userInfo", Dynamic{{"NSDebugDescription", e.description}}},
                 {"nativeStackIOS", NativeStack()}};
}

// The key check of multi-set, multi-merge and multi-remove.
std::optional<Dynamic> CheckKey(const Dynamic& key) {
  if (!key.is_string()) {
    return LoggedEntryError(
        ErrorObject("Invalid key - must be a string.  Key: " + DescribeDynamic(key), key));
  }
  if (key.get_ref<const std::string&>().empty()) {
    return LoggedEntryError(
        ErrorObject("Invalid key - must be at least one character.  Key: ", key));
  }
  return std::nullopt;
}

// Why a text file that was read is not usable as UTF-8 text, or empty when it
// is. A file marked as UTF-8 whose bytes are not is unreadable, not mistaken.
std::string Utf8Failure(const StoreTextFile& file, const std::string& name) {
  if (file.encoding != kUTF8StringEncoding) {
    return "Incorrect encoding of storage file: " + std::to_string(file.encoding);
  }
  if (!file.valid_utf8) {
    return "Failed to read storage file.The file \u201c" + name +
           "\u201d couldn\u2019t be opened using text encoding Unicode (UTF-8).";
  }
  return {};
}

// Whether the resolved `path` lies strictly inside the resolved directory
// `root`.
bool PathIsInside(const std::string& path, const std::string& root) {
  const bool ends_with_slash = !root.empty() && root.back() == '/';
  const std::size_t n = root.size() + (ends_with_slash ? 0 : 1);
  return path.size() > n && path.compare(0, root.size(), root) == 0 &&
         (ends_with_slash || path[root.size()] == '/');
}

Dynamic Answer(Dynamic errors) {
  return Dynamic::array({errors.empty() ? Dynamic(nullptr) : std::move(errors)});
}

// Whether JSON `text` nests arrays and objects more than `limit` deep. A scan
// of the bytes: no value is built.
bool NestedDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

// Merges `given` into `stored` in place, member by member of `given`:
// objects into objects recursively, anything else replaces the stored member
// when the two differ. Members of `given` are moved, never copied, so the
// work is linear in the size of the two values; the recursion is as deep as
// `given` (kMaxMergeDepth at most). Returns whether `stored` changed.
bool MergeObjects(Dynamic& stored, Dynamic& given) {
  bool changed = false;
  for (auto& [name, member] : given.get_ref<Dynamic::object_t&>()) {
    auto found = stored.find(name);
    if (member.is_object() && found != stored.end() && found->is_object()) {
      if (MergeObjects(*found, member)) changed = true;
    } else if (member.is_object() || found == stored.end() || *found != member) {
      stored[name] = std::move(member);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// ---------------------------------------------------------------------------
// KeyValueStoreProcessState

KeyValueStoreProcessState::KeyValueStoreProcessState(Config config)
    : config_(std::move(config)),
      excluded_from_backup_(ExcludedFromBackupSetting(config_.info_dictionary)),
      cache_(std::make_shared<CostLimitedCache>(kValueCacheCostLimit)),
      notifications_(config_.notifications != nullptr ? config_.notifications
                                                      : &NotificationCenter::Default()),
      queue_(std::make_unique<SerialQueue>(*config_.scheduler, "KeyValueStoreQueue")) {
  memory_warning_observer_ = notifications_->AddObserver(
      kMemoryWarningNotification, [cache = cache_] { cache->RemoveAll(); });
}

KeyValueStoreProcessState::~KeyValueStoreProcessState() {
  // A queue cannot join its own thread: the owner releases the state
  // elsewhere (module.h).
  assert(!queue_->RunsTasksOnCurrentThread());
  notifications_->RemoveObserver(memory_warning_observer_);
}

// ---------------------------------------------------------------------------
// KeyValueStoreCore

KeyValueStoreCore::KeyValueStoreCore(KeyValueStoreProcessState& state, bool clear_on_invalidate)
    : state_(state), clear_on_invalidate_(clear_on_invalidate) {}

std::string KeyValueStoreCore::ValuePath(const std::string& key) const {
  return JoinPath(state_.storage_directory(), ValueFileName(key));
}

std::string KeyValueStoreCore::ManifestPath() const {
  return JoinPath(state_.storage_directory(), kManifestFile);
}

void KeyValueStoreCore::ApplyBackupSetting() {
  FileSystem& fs = state_.fs();
  const std::string& dir = state_.storage_directory();
  if (!fs.IsDirectory(dir)) return;
  Status s = fs.SetExcludedFromBackup(dir, state_.excluded_from_backup());
  if (!s) {
    SystemLog("Failed to set the excluded-from-backup attribute of the key-value storage "
              "directory: " + s.error().description);
  }
}

std::optional<Dynamic> KeyValueStoreCore::SetUp() {
  FileSystem& fs = state_.fs();
  const std::string& dir = state_.storage_directory();
  bool backup_applied = false;
  if (!state_.directory_created()) {
    const bool existed = fs.IsDirectory(dir);
    Status s = fs.CreateDirectories(dir);
    if (!s) return ErrorObject("Failed to create storage directory." + s.error().description);
    state_.directory_created() = true;
    // A directory made anew has no backup attribute yet, even when this
    // instance was set up before (as after a clear in another instance).
    if (!existed) {
      ApplyBackupSetting();
      backup_applied = true;
    }
  }
  if (set_up_) return std::nullopt;
  storage_checked_ = false;
  if (!backup_applied) ApplyBackupSetting();
  RemoveInterruptedWrites();
  if (auto error = LoadManifest()) return error;
  set_up_ = true;
  return std::nullopt;
}

std::optional<Dynamic> KeyValueStoreCore::LoadManifest() {
  static constexpr const char* kCouldNotOpen =
      "Could not open the existing manifest, perhaps data protection is enabled?\n\n";
  auto file = ReadContainedTextFile(ManifestPath());
  if (!file.ok()) {
    if (IsNoSuchFile(file.error())) {
      FrameworkLog(LogLevel::kTrace, "Manifest does not exist - creating a new one.\n\n(null)");
      manifest_.Clear();
      return std::nullopt;
    }
    Dynamic error =
        ErrorObject("Failed to read storage file." + file.error().description, kManifestFile);
    FrameworkLog(LogLevel::kError, kCouldNotOpen + DescribeDynamic(error));
    return error;
  }
  if (std::string failure = Utf8Failure(file.value(), kManifestFile); !failure.empty()) {
    Dynamic error = ErrorObject(std::move(failure), kManifestFile);
    FrameworkLog(LogLevel::kError, kCouldNotOpen + DescribeDynamic(error));
    return error;
  }
  ParsedManifest parsed = ParseManifestText(file.value().text.view());
  switch (parsed.outcome) {
    case ParsedManifest::Outcome::kUnparsable:
      FrameworkLog(LogLevel::kError,
                   "Failed to parse manifest - creating a new one.\n\n" + parsed.problem);
      break;
    case ParsedManifest::Outcome::kNotObject:
      // Valid JSON but no map of keys: nothing in it can be read as a value.
      FrameworkLog(LogLevel::kError, "Manifest is not a JSON object but " + parsed.problem +
                                         " - creating a new one.");
      break;
    case ParsedManifest::Outcome::kObject:
      manifest_ = std::move(parsed.manifest);
      return std::nullopt;
  }
  // The next manifest write replaces the file: its bytes, the only copy of
  // what it held, are kept aside first. Without that copy nothing may
  // replace it, so setup fails and the next operation tries again.
  auto kept = KeepManifestAside(file.value().text.view());
  if (!kept.ok()) {
    Dynamic error = ErrorObject(
        "Failed to keep the unreadable manifest aside." + kept.error().description, kManifestFile);
    FrameworkLog(LogLevel::kError, kCouldNotOpen + DescribeDynamic(error));
    return error;
  }
  FrameworkLog(LogLevel::kError, "The manifest that could not be read is kept as " +
                                     kept.value() + " in " + state_.storage_directory());
  manifest_.Clear();
  return std::nullopt;
}

Result<std::string> KeyValueStoreCore::KeepManifestAside(std::string_view bytes) {
  FileSystem& fs = state_.fs();
  const std::string& dir = state_.storage_directory();
  // The same broken manifest found again (no write replaced it since, as
  // when every write failed) is kept once.
  for (const std::string& name : fs.ListDirectory(dir)) {
    if (!IsKeptAsideManifestName(name)) continue;
    auto kept = fs.ReadFile(JoinPath(dir, name));
    if (kept.ok() && kept.value() == bytes) return name;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::string stamped = KeptAsideManifestName(now.count());
  std::string name = stamped;
  for (int i = 2; fs.Exists(JoinPath(dir, name)); ++i) name = stamped + "-" + std::to_string(i);
  if (Status s = fs.WriteFileAtomically(JoinPath(dir, name), bytes); !s) return s.error();
  return name;
}

void KeyValueStoreCore::RemoveInterruptedWrites() {
  if (state_.interrupted_writes_removed()) return;
  state_.interrupted_writes_removed() = true;
  FileSystem& fs = state_.fs();
  const std::string& dir = state_.storage_directory();
  int removed = 0;
  for (const std::string& name : fs.ListDirectory(dir)) {
    if (!IsInterruptedWriteFileName(name)) continue;
    const std::string path = JoinPath(dir, name);
    if (fs.IsDirectory(path)) continue;  // not made by the atomic writer
    if (fs.RemoveItem(path).ok()) ++removed;
  }
  if (removed > 0) {
    FrameworkLog(LogLevel::kInfo, "Removed " + std::to_string(removed) +
                                      (removed == 1 ? " temporary file" : " temporary files") +
                                      " of interrupted writes from " + dir);
  }
}

KeyValueStoreCore::ReadResult KeyValueStoreCore::ReadValue(const Dynamic& key) {
  if (!key.is_string()) return {};
  const std::string& k = key.get_ref<const std::string&>();
  const Manifest::Member* member = manifest_.Find(k);
  if (member == nullptr) return {};
  if (member->kind == Manifest::Kind::kInline) return {member->value, std::nullopt, std::nullopt};
  if (member->kind == Manifest::Kind::kOther) {
    // Not written by this store; kept as it is, reported, read as no value.
    return {nullptr, std::nullopt,
            ErrorObject("Invalid manifest entry - the stored value is " +
                            std::string(member->other->type_name()) + ", not a string.",
                        key)};
  }
  if (auto cached = state_.value_cache().Get(k)) return {nullptr, std::move(cached), std::nullopt};

  auto file = ReadContainedTextFile(ValuePath(k));
  if (!file.ok()) {
    if (IsNoSuchFile(file.error())) {
      // The value is gone for good; the key goes with the next manifest write.
      manifest_.Erase(k);
      return {};
    }
    // A failure that may pass (I/O, permission): the key keeps its file.
    return {nullptr, std::nullopt,
            ErrorObject("Failed to read storage file." + file.error().description, key)};
  }
  if (std::string failure = Utf8Failure(file.value(), ValueFileName(k)); !failure.empty()) {
    return {nullptr, std::nullopt, ErrorObject(std::move(failure), key)};  // the key keeps its file
  }
  // A leading U+FEFF stays: value files are written without a byte-order
  // mark, so EF BB BF at the start is part of the value.
  SharedText& text = file.value().text;
  state_.value_cache().Set(k, text, file.value().utf16_length);
  return {nullptr, std::move(text), std::nullopt};
}

// The checks every written entry passes before anything is read or written.
std::optional<Dynamic> KeyValueStoreCore::CheckEntry(const Dynamic& entry) {
  if (!entry.is_array() || entry.size() != 2) {
    return LoggedEntryError(ErrorObject(kEntryFormMessage + DescribeDynamic(entry)));
  }
  const Dynamic& key = entry[0];
  const Dynamic& value = entry[1];
  if (auto error = CheckKey(key)) return error;
  const std::string& k = key.get_ref<const std::string&>();
  if (!IsValidUtf8(k)) {
    return LoggedEntryError(ErrorObject(
        "Invalid key - must be valid Unicode text (an unpaired surrogate has no UTF-8 form).  "
        "Key: " + k,
        key));
  }
  if (!value.is_string()) {
    return LoggedEntryError(ErrorObject(
        "Invalid value - must be a string.  Key: " + k, key));
  }
  if (!IsValidUtf8Fast(value.get_ref<const std::string&>())) {
    return LoggedEntryError(ErrorObject(
        "Invalid value - must be valid Unicode text (an unpaired surrogate has no UTF-8 form).  "
        "Key: " + k,
        key));
  }
  return std::nullopt;
}

void KeyValueStoreCore::RememberMember(const std::string& key) {
  if (committed_members_.count(key) != 0) return;
  const Manifest::Member* member = manifest_.Find(key);
  committed_members_.emplace(key, member != nullptr ? std::optional<Manifest::Member>(*member)
                                                    : std::nullopt);
}

Result<StoreTextFile> KeyValueStoreCore::ReadContainedTextFile(const std::string& path) {
  FileSystem& fs = state_.fs();
  const auto leads_out = [&path] {
    return Error{kCocoaErrorDomain, 257,
                 "The file \u201c" + path.substr(path.rfind('/') + 1) +
                     "\u201d couldn\u2019t be opened because it is a link that leads out of the "
                     "application\u2019s container."};
  };
  if (!storage_checked_) {
    // Once per setup: whether the storage directory itself (its path may
    // pass through links) lies in the container.
    const std::string& root = state_.config().container_root.empty()
                                  ? state_.storage_directory()
                                  : state_.config().container_root;
    auto resolved_root = fs.ResolvePath(root);
    auto resolved_dir = fs.ResolvePath(state_.storage_directory());
    if (!resolved_root.ok() || !resolved_dir.ok()) return leads_out();
    resolved_root_ = resolved_root.value();
    storage_inside_ = resolved_dir.value() == resolved_root_ ||
                      PathIsInside(resolved_dir.value(), resolved_root_);
    storage_checked_ = true;
  }
  if (!storage_inside_) return leads_out();
  // The common case costs nothing more: only a file that is a link itself
  // is resolved, and read only where it leads inside the container.
  auto file = ReadStoreTextFile(fs, path, /*follow_last_link=*/false);
  if (file.ok() || !IsLinkNotFollowed(file.error())) return file;
  auto real = fs.ResolvePath(path);
  if (!real.ok()) return real.error();
  if (!PathIsInside(real.value(), resolved_root_)) return leads_out();
  return ReadStoreTextFile(fs, real.value());
}

bool KeyValueStoreCore::RememberFile(const std::string& key) {
  if (committed_files_.count(key) != 0) return false;
  CommittedFile file;
  // Not replaced since the last commit: a cached value is the file's content.
  if (auto cached = state_.value_cache().Get(key)) {
    file.content = std::move(*cached);
  } else if (auto bytes = ReadContainedTextFile(ValuePath(key)); bytes.ok()) {
    file.content = std::move(bytes.value().text);
  } else if (!IsNoSuchFile(bytes.error())) {
    file.known = false;  // cannot be put back; it is replaced all the same
  }
  committed_files_.emplace(key, std::move(file));
  return true;
}

std::optional<Dynamic> KeyValueStoreCore::WriteValue(const std::string& key,
                                                     const std::string& value) {
  if (group_failure_) return group_failure_;
  const std::size_t length = Utf16LengthOfValidUtf8(value);  // checked by CheckEntry
  const Manifest::Member* member = manifest_.Find(key);
  const bool in_file = member != nullptr && member->kind == Manifest::Kind::kFile;
  if (StoredInFile(length)) {
    if (auto failure = CommitBeforeReplacing(key)) return failure;
    const bool first_write = RememberFile(key);
    Status s = state_.fs().WriteFileAtomically(ValuePath(key), value);
    if (!s) {
      // The file is unchanged, so is the member; the cache must not claim
      // a value that is on no disk.
      if (first_write) committed_files_.erase(key);
      return ErrorObject("Failed to write value." + s.error().description, key);
    }
    changed_ = true;
    op_keys_since_commit_.push_back(key);
    state_.value_cache().Set(key, value, length);
    unreferenced_files_.erase(key);
    if (!in_file) {
      RememberMember(key);
      manifest_.SetFile(key);
      commit_needed_ = true;
    }
    return std::nullopt;
  }
  if (in_file) {
    // The file still holds the last value the manifest on disk refers to; it
    // goes once a manifest without that reference is written.
    state_.value_cache().Remove(key);
    unreferenced_files_.insert(key);
  }
  RememberMember(key);
  manifest_.SetInline(key, value);
  changed_ = true;
  op_keys_since_commit_.push_back(key);
  commit_needed_ = true;
  return std::nullopt;
}

std::optional<Dynamic> KeyValueStoreCore::CommitWrites() {
  std::optional<Dynamic> failure = std::exchange(group_failure_, std::nullopt);
  if (!failure && commit_needed_) failure = WriteManifest();
  // Without a manifest write, what was applied is durable already: value
  // files replaced in place, and keys whose file vanished (the manifest file
  // drops them with its next write).
  ForgetGroup();
  settle_epoch_ = early_commits_;
  return failure;
}

std::optional<Dynamic> KeyValueStoreCore::WriteManifest() {
  // The buffer keeps its memory between writes: a large manifest written
  // into fresh memory every time costs more in page faults than in writing.
  manifest_text_.clear();
  manifest_.AppendJson(manifest_text_);
  Status s = state_.fs().WriteFileAtomically(ManifestPath(), manifest_text_);
  if (!s) {
    Dynamic failure = ErrorObject("Failed to write manifest file." + s.error().description);
    RollBackFailedCommit();
    return failure;
  }
  for (const std::string& key : unreferenced_files_) {
    const Manifest::Member* member = manifest_.Find(key);
    if (member != nullptr && member->kind == Manifest::Kind::kFile) continue;  // in use again
    (void)state_.fs().RemoveItem(ValuePath(key));  // an orphan file harms nothing
  }
  ForgetGroup();
  return std::nullopt;
}

bool KeyValueStoreCore::FileNamedOnDisk(const std::string& key) const {
  auto it = committed_members_.find(key);
  const Manifest::Member* member =
      it != committed_members_.end() ? (it->second ? &*it->second : nullptr) : manifest_.Find(key);
  return member != nullptr && member->kind == Manifest::Kind::kFile;
}

std::optional<Dynamic> KeyValueStoreCore::CommitBeforeReplacing(const std::string& key) {
  if (group_failure_) return group_failure_;
  if (!commit_needed_ || !FileNamedOnDisk(key)) return std::nullopt;
  // The manifest on disk names this value file, so replacing it makes the
  // new value visible at once: the changes applied before it are written
  // first, or a power loss could keep this value without them.
  if (auto failure = WriteManifest()) {
    group_failure_ = failure;
    return failure;
  }
  ++early_commits_;
  op_keys_since_commit_.clear();
  return std::nullopt;
}

KeyValueStoreCore::Applied KeyValueStoreCore::Finish(Dynamic errors, std::uint64_t start_epoch) {
  Applied applied;
  applied.errors = std::move(errors);
  applied.changed = changed_;
  applied.epoch = early_commits_;
  if (early_commits_ != start_epoch) {
    // Written in part by a manifest write within it: only what it changed
    // after that write can still fail.
    applied.split = true;
    applied.pending_keys = std::move(op_keys_since_commit_);
  }
  op_keys_since_commit_.clear();
  return applied;
}

void KeyValueStoreCore::RollBackFailedCommit() {
  // A write that failed only in its last step (the directory's flush) left
  // the new manifest in place, naming the new value files. The value files
  // are put back only under the old manifest: put back under the new one, a
  // key it lists in a file could be left without its file.
  // When the manifest cannot be read back, the write is taken to have failed
  // before its rename, as every failure but the last flush does.
  auto on_disk = state_.fs().ReadFile(ManifestPath());
  const bool old_in_place = !on_disk.ok() || on_disk.value() != manifest_text_;
  if (old_in_place) {
    RollBack();
    return;
  }
  const bool had_members = !committed_members_.empty();
  RestoreMembers();
  if (had_members) {
    manifest_text_.clear();
    manifest_.AppendJson(manifest_text_);
    if (Status s = state_.fs().WriteFileAtomically(ManifestPath(), manifest_text_); !s) {
      // Which manifest the disk keeps is not known: the value files stay as
      // the failed write left them (each matches one of the two manifests'
      // keys), and the next operation reads the manifest from disk again.
      FrameworkLog(LogLevel::kError,
                   "Failed to put back the manifest after a failed manifest write: " +
                       s.error().description);
      state_.value_cache().RemoveAll();
      ForgetGroup();
      set_up_ = false;
      return;
    }
  }
  RollBack();
}

void KeyValueStoreCore::RestoreMembers() {
  CostLimitedCache& cache = state_.value_cache();
  for (const auto& [key, member] : committed_members_) {
    manifest_.Restore(key, member ? &*member : nullptr);
    cache.Remove(key);
  }
  committed_members_.clear();
}

void KeyValueStoreCore::RollBack() {
  CostLimitedCache& cache = state_.value_cache();
  RestoreMembers();
  for (const auto& [key, file] : committed_files_) {
    cache.Remove(key);
    if (!file.known) continue;
    const std::string path = ValuePath(key);
    Status s = file.content ? state_.fs().WriteFileAtomically(path, file.content->view())
                            : state_.fs().RemoveItem(path);
    if (!s && !(file.content == std::nullopt && IsNoSuchFile(s.error()))) {
      FrameworkLog(LogLevel::kError, "Failed to put back the value file of key \"" + key +
                                         "\" after a failed manifest write: " +
                                         s.error().description);
    }
  }
  ForgetGroup();
}

void KeyValueStoreCore::ForgetGroup() {
  committed_members_.clear();
  committed_files_.clear();
  unreferenced_files_.clear();
  commit_needed_ = false;
}

Dynamic KeyValueStoreCore::Settle(Applied applied, const std::optional<Dynamic>& commit_error) const {
  // An operation that a manifest write within the group committed whole is
  // not touched by a failure of the group's last write.
  const bool committed_early = applied.epoch < settle_epoch_;
  if (commit_error && applied.changed && !committed_early) {
    if (!applied.split) {
      applied.errors.push_back(*commit_error);
    } else {
      std::set<std::string> failed(applied.pending_keys.begin(), applied.pending_keys.end());
      for (const std::string& key : failed) {
        Dynamic error = *commit_error;
        error["key"] = key;
        applied.errors.push_back(std::move(error));
      }
    }
  }
  return Answer(std::move(applied.errors));
}

Dynamic KeyValueStoreCore::MultiGet(const Dynamic& keys) {
  return script::WithTextsCopied(MultiGetSharingTexts(keys));
}

script::AnswerWithTexts KeyValueStoreCore::MultiGetSharingTexts(const Dynamic& keys) {
  if (!keys.is_array()) {
    return {Dynamic::array(
                {Dynamic::array({ErrorObject("Invalid argument - keys must be an array, got: " +
                                             DescribeDynamic(keys))}),
                 nullptr}),
            {}};
  }
  if (auto error = SetUp()) return {Dynamic::array({Dynamic::array({*error}), nullptr}), {}};
  Dynamic errors = Dynamic::array();
  Dynamic result = Dynamic::array();
  std::vector<SharedText> texts;
  auto& pairs = result.get_ref<Dynamic::array_t&>();
  pairs.reserve(keys.size());
  for (const Dynamic& key : keys) {
    ReadResult read = ReadValue(key);
    Dynamic pair = Dynamic::array();
    auto& two = pair.get_ref<Dynamic::array_t&>();
    two.reserve(2);
    two.push_back(key);
    if (read.text) {
      two.push_back(script::TextPlaceholder(texts.size()));
      texts.push_back(std::move(*read.text));
    } else {
      two.push_back(std::move(read.value));
    }
    pairs.push_back(std::move(pair));
    if (read.error) errors.push_back(std::move(*read.error));
  }
  return {Dynamic::array({errors.empty() ? Dynamic(nullptr) : std::move(errors), std::move(result)}),
          std::move(texts)};
}

// The operation is applied before the commit that writes it (the order of
// two function arguments is not fixed).
Dynamic KeyValueStoreCore::MultiSet(const Dynamic& entries) {
  Applied applied = ApplyMultiSet(entries);
  return Settle(std::move(applied), CommitWrites());
}

Dynamic KeyValueStoreCore::MultiMerge(const Dynamic& entries) {
  Applied applied = ApplyMultiMerge(entries);
  return Settle(std::move(applied), CommitWrites());
}

Dynamic KeyValueStoreCore::MultiRemove(const Dynamic& keys) {
  Applied applied = ApplyMultiRemove(keys);
  return Settle(std::move(applied), CommitWrites());
}

KeyValueStoreCore::Applied KeyValueStoreCore::ApplyMultiSet(const Dynamic& entries) {
  if (!entries.is_array()) {
    return {Dynamic::array({ErrorObject("Invalid argument - entries must be an array, got: " +
                                        DescribeDynamic(entries))}),
            false};
  }
  if (auto error = SetUp()) return {Dynamic::array({*error}), false};
  changed_ = false;
  op_keys_since_commit_.clear();
  const std::uint64_t start_epoch = early_commits_;
  Dynamic errors = Dynamic::array();
  for (const Dynamic& entry : entries) {
    if (auto error = CheckEntry(entry)) {
      errors.push_back(std::move(*error));
      continue;
    }
    if (auto error = WriteValue(entry[0].get_ref<const std::string&>(),
                                entry[1].get_ref<const std::string&>())) {
      errors.push_back(std::move(*error));
    }
  }
  return Finish(std::move(errors), start_epoch);
}

std::optional<Dynamic> KeyValueStoreCore::MergeEntry(const Dynamic& entry) {
  if (auto error = CheckEntry(entry)) return error;
  const Dynamic& key = entry[0];
  const std::string& k = key.get_ref<const std::string&>();
  const std::string& given_text = entry[1].get_ref<const std::string&>();
  ReadResult read = ReadValue(key);
  if (read.error) return read.error;
  if (!read.text && read.value.is_null()) return WriteValue(k, given_text);

  const std::string_view stored_text =
      read.text ? read.text->view() : std::string_view(read.value.get_ref<const std::string&>());
  for (const auto& [which, text] : {std::pair{"stored", stored_text},
                                     std::pair{"given", std::string_view(given_text)}}) {
    if (NestedDeeperThan(text, kMaxMergeDepth)) {
      return LoggedEntryError(ErrorObject(std::string("Cannot merge - the ") + which +
                                              " value is nested more than " +
                                              std::to_string(kMaxMergeDepth) +
                                              " levels deep.  Key: " + k,
                                          key));
    }
  }
  auto stored = ParseJson(stored_text);
  if (!stored.ok()) return ScriptErrorObject(stored.error());
  auto given = ParseJson(given_text);
  if (!given.ok()) return ScriptErrorObject(given.error());
  if (!stored.value().is_object()) {
    return LoggedEntryError(ErrorObject(
        std::string("Cannot merge - the stored value is ") + stored.value().type_name() +
            ", not a JSON object.  Key: " + k,
        key));
  }
  if (!given.value().is_object()) {
    return LoggedEntryError(ErrorObject(
        std::string("Cannot merge - the given value is ") + given.value().type_name() +
            ", not a JSON object.  Key: " + k,
        key));
  }
  const bool given_empty = given.value().empty();
  const bool changed = MergeObjects(stored.value(), given.value());
  if (!changed && !given_empty) return std::nullopt;
  return WriteValue(k, WriteJson(stored.value()));
}

KeyValueStoreCore::Applied KeyValueStoreCore::ApplyMultiMerge(const Dynamic& entries) {
  if (!entries.is_array()) {
    return {Dynamic::array({ErrorObject("Invalid argument - entries must be an array, got: " +
                                        DescribeDynamic(entries))}),
            false};
  }
  if (auto error = SetUp()) return {Dynamic::array({*error}), false};
  changed_ = false;
  op_keys_since_commit_.clear();
  const std::uint64_t start_epoch = early_commits_;
  Dynamic errors = Dynamic::array();
  for (const Dynamic& entry : entries) {
    if (auto error = MergeEntry(entry)) errors.push_back(std::move(*error));
  }
  return Finish(std::move(errors), start_epoch);
}

KeyValueStoreCore::Applied KeyValueStoreCore::ApplyMultiRemove(const Dynamic& keys) {
  if (!keys.is_array()) {
    return {Dynamic::array({ErrorObject("Invalid argument - keys must be an array, got: " +
                                        DescribeDynamic(keys))}),
            false};
  }
  if (auto error = SetUp()) return {Dynamic::array({*error}), false};
  changed_ = false;
  op_keys_since_commit_.clear();
  const std::uint64_t start_epoch = early_commits_;
  Dynamic errors = Dynamic::array();
  for (const Dynamic& key : keys) {
    if (auto error = CheckKey(key)) {
      errors.push_back(std::move(*error));
      continue;
    }
    if (group_failure_) {
      errors.push_back(*group_failure_);
      continue;
    }
    const std::string& k = key.get_ref<const std::string&>();
    const Manifest::Member* member = manifest_.Find(k);
    if (member == nullptr) continue;
    if (member->kind == Manifest::Kind::kFile) {
      state_.value_cache().Remove(k);
      unreferenced_files_.insert(k);
    }
    RememberMember(k);
    manifest_.Erase(k);
    changed_ = true;
    op_keys_since_commit_.push_back(k);
    commit_needed_ = true;
  }
  return Finish(std::move(errors), start_epoch);
}

Dynamic KeyValueStoreCore::Clear() {
  FileSystem& fs = state_.fs();
  const std::string& dir = state_.storage_directory();
  manifest_.Clear();
  ForgetGroup();  // the clear writes the manifest or reloads it
  group_failure_.reset();
  state_.value_cache().RemoveAll();

  // Whatever fails below, the next operation reads what is on disk again
  // instead of trusting an in-memory manifest that may no longer match it.
  auto fail = [this](Dynamic error) {
    set_up_ = false;
    return Dynamic::array({std::move(error)});
  };

  if (!fs.IsDirectory(dir)) {
    Status s = fs.CreateDirectories(dir);
    if (!s) {
      state_.directory_created() = false;
      return fail(ErrorObject("Failed to create storage directory." + s.error().description));
    }
    ApplyBackupSetting();
  }
  state_.directory_created() = true;

  // The empty manifest is the clear's commit point: from here on no key is
  // listed, whatever of the old files is still left.
  Status written = fs.WriteFileAtomically(ManifestPath(), "{}");
  if (!written) {
    return fail(ErrorObject("Failed to write manifest file." + written.error().description));
  }
  // Kept-aside manifests hold what the application never saw (the store
  // started empty without them): they stay, with the value files they name.
  const KeptAsideManifests kept = ReadKeptAsideManifests(fs, dir);
  std::optional<Error> first_failure;
  for (const std::string& name : fs.ListDirectory(dir)) {
    if (name == kManifestFile || IsKeptAsideManifestName(name)) continue;
    if (IsValueFileName(name) && (kept.value_files.count(name) != 0 || !kept.all_read)) continue;
    Status s = fs.RemoveItem(JoinPath(dir, name));
    if (!s && !IsNoSuchFile(s.error()) && !first_failure) first_failure = s.error();
  }
  if (first_failure) {
    return fail(ErrorObject("Failed to delete storage directory." + first_failure->description));
  }
  return Dynamic::array({nullptr});
}

Dynamic KeyValueStoreCore::GetAllKeys() {
  if (auto error = SetUp()) return Dynamic::array({*error, nullptr});
  Dynamic keys = Dynamic::array();
  auto& list = keys.get_ref<Dynamic::array_t&>();
  list.reserve(manifest_.size());
  manifest_.ForEachKey([&list](const std::string& key) { list.emplace_back(key); });
  return Dynamic::array({nullptr, std::move(keys)});
}

void KeyValueStoreCore::Invalidate() {
  // Writes applied but never committed are undone: the disk is left as the
  // last successful write left it, which is what the next setup reads.
  RollBack();
  group_failure_.reset();
  if (clear_on_invalidate_) (void)Clear();
  manifest_ = Manifest();
  std::string().swap(manifest_text_);
  set_up_ = false;
}

}  // namespace vk::kvstore
