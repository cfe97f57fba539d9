#include "platform/foundation/user_defaults.h"

#include <utility>

#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"

namespace vk {

PlistUserDefaults::PlistUserDefaults(std::string path, FileSystem& fs)
    : path_(std::move(path)), fs_(fs) {}

std::string PlistUserDefaults::StandardPath(const Container& container,
                                            const std::string& bundle_id) {
  return JoinPath(container.PreferencesDirectory(), bundle_id + ".plist");
}

void PlistUserDefaults::LoadLocked() {
  if (loaded_) return;
  loaded_ = true;
  const bool was_unreadable = std::exchange(unreadable_, false);
  if (!fs_.Exists(path_)) return;
  Result<Dynamic> read = ReadPlist(path_, fs_);
  if (!read.ok()) {
    HostLog("defaults", LogLevel::kWarning,
            "cannot read preferences " + path_ + ": " + read.error().description);
    // A file the disk failed to give is not replaced by what little is in
    // memory: the next use reads it again, and nothing is written until then.
    // A file that was read but is no property list is replaced.
    if (read.error().code != 3840) {
      loaded_ = false;
      unreadable_ = true;
    }
    return;
  }
  if (!read.value().is_object()) {
    HostLog("defaults", LogLevel::kWarning, "preferences are not a dictionary: " + path_);
    return;
  }
  Dynamic loaded = std::move(read).value();
  if (was_unreadable) {
    // What was set or removed meanwhile goes on top of the file's values.
    for (auto it = values_.begin(); it != values_.end(); ++it) loaded[it.key()] = it.value();
    for (const std::string& key : removed_while_unreadable_) loaded.erase(key);
  }
  removed_while_unreadable_.clear();
  values_ = std::move(loaded);
}

std::optional<std::string> PlistUserDefaults::StringForKey(const std::string& key) {
  std::lock_guard lock(mu_);
  LoadLocked();
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void PlistUserDefaults::SetString(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  LoadLocked();
  values_[key] = value;
  removed_while_unreadable_.erase(key);
  dirty_ = true;
}

void PlistUserDefaults::RemoveObject(const std::string& key) {
  std::lock_guard lock(mu_);
  LoadLocked();
  if (values_.erase(key) > 0) dirty_ = true;
  if (unreadable_) {
    removed_while_unreadable_.insert(key);
    dirty_ = true;
  }
}

bool PlistUserDefaults::Synchronize() {
  std::lock_guard lock(mu_);
  if (!dirty_) return true;
  if (unreadable_) {
    // Changes made while the file could not be read go on top of it once it
    // can be; until then they stay unsaved.
    LoadLocked();
    if (unreadable_) return false;
  }
  const auto slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Status made = fs_.CreateDirectories(path_.substr(0, slash));
    if (!made.ok()) return false;
  }
  Status written = WritePlist(path_, values_, fs_);
  if (!written.ok()) {
    HostLog("defaults", LogLevel::kWarning,
            "cannot write preferences " + path_ + ": " + written.error().description);
    return false;
  }
  dirty_ = false;
  return true;
}

}  // namespace vk
