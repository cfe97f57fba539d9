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
  if (!fs_.Exists(path_)) return;
  Result<Dynamic> read = ReadPlist(path_);
  if (!read.ok()) {
    HostLog("defaults", LogLevel::kWarning,
            "cannot read preferences " + path_ + ": " + read.error().description);
    return;
  }
  if (!read.value().is_object()) {
    HostLog("defaults", LogLevel::kWarning, "preferences are not a dictionary: " + path_);
    return;
  }
  values_ = std::move(read).value();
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
  dirty_ = true;
}

void PlistUserDefaults::RemoveObject(const std::string& key) {
  std::lock_guard lock(mu_);
  LoadLocked();
  if (values_.erase(key) > 0) dirty_ = true;
}

bool PlistUserDefaults::Synchronize() {
  std::lock_guard lock(mu_);
  if (!dirty_) return true;
  const auto slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    Status made = fs_.CreateDirectories(path_.substr(0, slash));
    if (!made.ok()) return false;
  }
  Status written = WritePlist(path_, values_);
  if (!written.ok()) {
    HostLog("defaults", LogLevel::kWarning,
            "cannot write preferences " + path_ + ": " + written.error().description);
    return false;
  }
  dirty_ = false;
  return true;
}

}  // namespace vk
