// The device identifier offered to the script: a text that stays the same
// across launches, updates and (through the keychain copy) reinstalls.
//
// Two copies are kept: the preferences copy (user defaults, key "deviceUID")
// and the keychain copy (generic-password item, account and service
// "deviceUID", accessible after first unlock on this device only, data the
// identifier's UTF-8 bytes). The keychain copy wins when both exist.
// Keychain and preferences failures are never reported: a failed read counts
// as an absent copy and a failed write is ignored.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/identifiers.h"
#include "platform/foundation/user_defaults.h"
#include "platform/script/module.h"
#include "platform/security/keychain.h"

namespace vk {

inline constexpr const char* kDeviceIdentifierKey = "deviceUID";

// The platform's vendor identifier of the application, in canonical UUID
// text form, or absent when the platform offers none right now. Called on
// whichever thread the operation runs on.
using VendorIdentifierSource = std::function<std::optional<std::string>()>;

// The identifier operations. Holds no identifier between calls: every call
// reads the copies itself. Safe to call from several threads at once when the
// keychain, the defaults and the vendor source are.
class DeviceIdentity {
 public:
  // `keychain` and `defaults` must outlive this object.
  // A new identifier that is not the vendor's comes from `identifiers`
  // (null: random).
  DeviceIdentity(Keychain& keychain, UserDefaults& defaults, VendorIdentifierSource vendor_id,
                 std::shared_ptr<IdentifierSource> identifiers = nullptr);

  // The stored identifier (keychain copy first, then preferences copy), or
  // else the vendor identifier, or else a new random UUID; missing copies
  // are filled, existing ones are never overwritten.
  std::string GetIdentifier();

  // A new identifier (the vendor identifier, or else a random UUID) written
  // to the preferences copy and over an existing keychain copy; no keychain
  // item is created when there is none.
  std::string RederiveIdentifier();

 private:
  struct KeychainCopy {
    KeychainStatus status;                  // of the last read
    std::optional<std::string> identifier;  // the item's data, when valid UTF-8
  };
  KeychainCopy ReadKeychainCopy();
  std::optional<std::string> AddKeychainCopy(const std::string& identifier);
  std::string VendorOrRandomIdentifier();

  Keychain& keychain_;
  UserDefaults& defaults_;
  VendorIdentifierSource vendor_id_;
  std::shared_ptr<IdentifierSource> identifiers_;
};

// The vendor identifier of `bundle_id` on the simulated device in
// `device_dir`, read from device.json at each call (so that changes made by
// the device command line show). A stored value that is not a UUID counts as
// none; the result is upper-case. One made by the first request comes from
// `identifiers` (null: random).
VendorIdentifierSource DeviceVendorIdentifier(std::string device_dir, std::string bundle_id,
                                              std::shared_ptr<IdentifierSource> identifiers = nullptr);

// The native module "DeviceIdentity": getIdentifierSync() (synchronous, on
// the script thread), getIdentifier() and rederiveIdentifier() (promise, on
// the framework's shared module queue; they never reject). Built from the
// context: the device's keychain with the bundle identifier as access group,
// the container's standard user defaults and the device's vendor identifier.
script::ModuleDefinition DeviceIdentityModule();

}  // namespace vk
