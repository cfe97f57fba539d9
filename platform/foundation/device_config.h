// device.json of the simulated device: OS version, screen size, vendor
// identifiers, privacy settings and how the next permission prompt will be
// answered. Loaded and saved whole; saving is atomic. Not thread-safe: each
// user holds its own instance and re-reads when it needs current values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/foundation/status.h"

namespace vk {

class DeviceConfig {
 public:
  // Creates the device directory layout with defaults where missing
  // (device.json, Keychain/, AddressBook/, Media/, Containers/Data/) and loads
  // device.json.
  static Result<DeviceConfig> Open(const std::string& device_dir);

  const std::string& device_dir() const { return dir_; }
  Status Save() const;

  // "18.0" by default.
  std::string os_version() const;
  void set_os_version(const std::string& v);
  // Major version as a number (18 for "18.0").
  int os_major_version() const;

  double screen_width() const;   // points, 390 by default
  double screen_height() const;  // points, 844 by default

  // The vendor identifier of the vendor of `bundle_id` (the bundle identifier
  // without its last component): created (upper-case UUID) on first request
  // and kept; absent after SetVendorIdentifierNone.
  std::optional<std::string> VendorIdentifier(const std::string& bundle_id);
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
  std::string dir_;
  Dynamic json_;
};

// A new random UUID in canonical upper-case text form.
std::string NewUuidString();

}  // namespace vk
