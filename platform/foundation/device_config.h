// device.json of the simulated device: OS version, screen size, vendor
// identifiers, privacy settings and how the next permission prompt will be
// answered.
//
// Every reader and writer goes through this class:
//  - Read checks the type of every member it knows (a wrong one is an error
//    naming the member and the type it must have) and creates nothing;
//  - Open creates the device layout and device.json where missing;
//  - Update is the only way to change device.json: a read-modify-write under
//    the device lock (device_lock.h; taken for the moment unless this process
//    holds it already) and one process-wide mutex, written atomically, so no
//    update of another writer in this process or another one is lost.
// A DeviceConfig value is a snapshot; it is not shared between threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/identifiers.h"
#include "platform/foundation/json.h"
#include "platform/foundation/status.h"

namespace vk {

// The code of a device.json that cannot be used (in kDeviceErrorDomain).
inline constexpr long kDeviceConfigInvalid = 3;

class DeviceConfig {
 public:
  // device.json of `device_dir`, checked. A device (or a device.json) that
  // does not exist yet reads as the defaults. Creates and locks nothing.
  static Result<DeviceConfig> Read(const std::string& device_dir);

  // device.json is read and written through the real file system, or, while
  // one of these lives, through `fs` (a test's, which must outlive it).
  class ScopedFileSystem {
   public:
    explicit ScopedFileSystem(FileSystem& fs);
    ~ScopedFileSystem();
    ScopedFileSystem(const ScopedFileSystem&) = delete;
    ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

   private:
    FileSystem* previous_;
  };

  // Creates what is missing of the device layout (device.json with the
  // defaults, Keychain/, AddressBook/, Media/, Containers/Data/) and reads
  // device.json.
  static Result<DeviceConfig> Open(const std::string& device_dir);

  // Reads device.json afresh (creating the layout as Open does), lets
  // `change` modify the snapshot and, when it changed anything, writes it
  // back atomically; all under the device lock and the process's device.json
  // mutex. Answers the snapshot as written. `change` must not call Update.
  static Result<DeviceConfig> Update(const std::string& device_dir,
                                     const std::function<void(DeviceConfig&)>& change);

  // The vendor identifier of `bundle_id`'s vendor (the bundle identifier
  // without its last component): created (upper-case UUID, through Update)
  // on first request (from `identifiers`; null: at random) and kept; absent
  // after SetVendorIdentifierNone.
  static Result<std::optional<std::string>> VendorIdentifierFor(
      const std::string& device_dir, const std::string& bundle_id,
      IdentifierSource* identifiers = nullptr);

  const std::string& device_dir() const { return dir_; }

  // "18.0" by default.
  std::string os_version() const;
  void set_os_version(const std::string& v);
  // Major version as a number (18 for "18.0").
  int os_major_version() const;

  double screen_width() const;   // points, 390 by default
  double screen_height() const;  // points, 844 by default

  // The stored vendor identifier entry: absent when none was made yet; an
  // absent inner value when it was made absent.
  std::optional<std::optional<std::string>> StoredVendorIdentifier(
      const std::string& bundle_id) const;
  void SetVendorIdentifierNone(const std::string& bundle_id);
  void ResetVendorIdentifier(const std::string& bundle_id);

  // Privacy of a service ("contacts"): "notDetermined", "restricted",
  // "denied", "authorized" or "limited".
  std::string privacy(const std::string& service) const;
  void set_privacy(const std::string& service, const std::string& status);
  std::vector<std::string> limited_ids(const std::string& service) const;
  void set_limited_ids(const std::string& service, const std::vector<std::string>& ids);

  // How the next permission prompt of `service` is answered ("grant", "deny",
  // "limit"), or absent (the user answers it).
  std::optional<std::string> prompt_answer(const std::string& service) const;
  void set_prompt_answer(const std::string& service, const std::optional<std::string>& answer);

  std::string ContainerPath(const std::string& bundle_id) const;
  const Dynamic& json() const { return json_; }

 private:
  static Result<DeviceConfig> Load(const std::string& device_dir, bool create);
  Status Save() const;

  std::string dir_;
  Dynamic json_;
};

// The members of device.json a device holds; every other entry of a device
// directory is not the device's own.
std::vector<std::string> DeviceLayoutEntries();

// True when `bundle_id` can name a data container: letters, digits, '-' and
// '.', not starting with '.'.
bool IsValidBundleIdentifier(const std::string& bundle_id);

}  // namespace vk
