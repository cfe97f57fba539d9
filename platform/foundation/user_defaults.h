// The application's standard user defaults: a dictionary of preferences kept
// as a plist in the data container, Library/Preferences/BUNDLE_ID.plist.
//
// Changes are made in memory and reach the disk only through Synchronize(),
// which writes the whole file atomically. The file goes away with the
// container (uninstalling the application).
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/container.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"

namespace vk {

// The seam stores reach preferences through. Implementations must be safe to
// call from several threads at once.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  // The string stored under `key`; absent when the key is missing or holds
  // another kind of value.
  virtual std::optional<std::string> StringForKey(const std::string& key) = 0;
  virtual void SetString(const std::string& key, const std::string& value) = 0;
  virtual void RemoveObject(const std::string& key) = 0;
  // Writes unsaved changes to disk. False when the write failed; the changes
  // then stay unsaved in memory and a later Synchronize tries again.
  virtual bool Synchronize() = 0;
};

// User defaults over one plist file. The file is read on first use; a missing
// file is an empty dictionary, and so is one that cannot be read or is not a
// dictionary plist (it is logged and replaced at the next Synchronize).
// Thread-safe.
class PlistUserDefaults final : public UserDefaults {
 public:
  // `fs` must outlive this object; it is used to create the preferences
  // directory before the first write.
  PlistUserDefaults(std::string path, FileSystem& fs);

  // Library/Preferences/BUNDLE_ID.plist of `container`.
  static std::string StandardPath(const Container& container, const std::string& bundle_id);

  const std::string& path() const { return path_; }

  std::optional<std::string> StringForKey(const std::string& key) override;
  void SetString(const std::string& key, const std::string& value) override;
  void RemoveObject(const std::string& key) override;
  bool Synchronize() override;

 private:
  void LoadLocked();

  const std::string path_;
  FileSystem& fs_;
  std::mutex mu_;
  bool loaded_ = false;
  bool unreadable_ = false;  // the file exists but the disk failed to give it
  std::set<std::string> removed_while_unreadable_;
  bool dirty_ = false;
  Dynamic values_ = Dynamic::object();
};

// Forwards every call to another UserDefaults; tests override one method to
// record or fail it.
class ForwardingUserDefaults : public UserDefaults {
 public:
  explicit ForwardingUserDefaults(UserDefaults& base) : base_(base) {}

  std::optional<std::string> StringForKey(const std::string& k) override {
    return base_.StringForKey(k);
  }
  void SetString(const std::string& k, const std::string& v) override { base_.SetString(k, v); }
  void RemoveObject(const std::string& k) override { base_.RemoveObject(k); }
  bool Synchronize() override { return base_.Synchronize(); }

 protected:
  UserDefaults& base_;
};

}  // namespace vk
