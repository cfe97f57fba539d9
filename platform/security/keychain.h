// The keychain of the simulated device: generic-password items with the
// semantics of the platform's item calls (add, copy matching, update, delete)
// and their status codes.
//
// An item belongs to an access group (the application's) and is keyed by
// class + account + service within it; its accessibility and data are stored
// with it. A query names items by class and, when set, account, service and
// accessibility: every attribute that is set must match, an unset one matches
// anything. A query never reaches another access group's items.
//
// Calls return an OSStatus-like int and never throw. Keychain
// implementations must be safe to call from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vk {

using KeychainStatus = int;

inline constexpr KeychainStatus kSecSuccess = 0;
inline constexpr KeychainStatus kSecIO = -36;                // the store could not be read or written
inline constexpr KeychainStatus kSecParam = -50;             // a bad query or attribute
inline constexpr KeychainStatus kSecDuplicateItem = -25299;  // add: an item with that key exists
inline constexpr KeychainStatus kSecItemNotFound = -25300;   // no item matches

enum class KeychainItemClass { kGenericPassword };

// Accessibility values, as the platform stores them.
inline constexpr const char* kAccessibleWhenUnlocked = "ak";
inline constexpr const char* kAccessibleAfterFirstUnlock = "ck";
inline constexpr const char* kAccessibleWhenUnlockedThisDeviceOnly = "aku";
inline constexpr const char* kAccessibleAfterFirstUnlockThisDeviceOnly = "cku";
inline constexpr const char* kAccessibleWhenPasscodeSetThisDeviceOnly = "akpu";

// True for one of the accessibility values above.
bool IsKnownAccessibility(std::string_view value);

// A query, or for Add the new item's attributes.
struct KeychainQuery {
  KeychainItemClass item_class = KeychainItemClass::kGenericPassword;
  std::optional<std::string> account;
  std::optional<std::string> service;
  // Add: the item's accessibility (kAccessibleWhenUnlocked when unset).
  // Other calls: when set, only items with this accessibility match.
  std::optional<std::string> accessible;
  // CopyMatching: what to hand back in the result.
  bool return_data = false;
  bool return_attributes = false;
};

// The stored attributes of an item.
struct KeychainAttributes {
  KeychainItemClass item_class = KeychainItemClass::kGenericPassword;
  std::string account;
  std::string service;
  std::string accessible;
  std::string access_group;

  bool operator==(const KeychainAttributes&) const = default;
};

// What CopyMatching hands back for the first matching item.
struct KeychainMatch {
  std::optional<std::string> data;                // when return_data (absent: item has no data)
  std::optional<KeychainAttributes> attributes;   // when return_attributes
};

// What Update changes in every matching item; unset members stay.
struct KeychainChanges {
  std::optional<std::string> data;
  std::optional<std::string> accessible;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // Adds an item with `data` (absent: no data). kSecDuplicateItem when an
  // item with the same class, account and service exists (whatever its
  // accessibility); kSecParam for an unknown accessibility.
  virtual KeychainStatus Add(const KeychainQuery& attributes,
                             const std::optional<std::string>& data) = 0;
  // Finds the first matching item and, when `result` is given, fills what
  // the query asks for. kSecItemNotFound when nothing matches.
  virtual KeychainStatus CopyMatching(const KeychainQuery& query, KeychainMatch* result) = 0;
  // Changes every matching item. kSecItemNotFound when nothing matches
  // (no item is created); kSecParam for an unknown accessibility.
  virtual KeychainStatus Update(const KeychainQuery& query, const KeychainChanges& changes) = 0;
  // Deletes every matching item. kSecItemNotFound when nothing matches.
  virtual KeychainStatus Delete(const KeychainQuery& query) = 0;
};

// The device's keychain: an SQLite database at `db_path` (normally
// DEVICE/Keychain/keychain.db), created on first use with mode 0600, holding
// the items of every application. This instance sees the items of
// `access_group` only. Each call opens its own connection, so the object has
// no shared state; several processes may use the same database (a busy
// database is waited for a few seconds, then the call fails with kSecIO).
class SqliteKeychain final : public Keychain {
 public:
  SqliteKeychain(std::string db_path, std::string access_group);

  const std::string& db_path() const { return db_path_; }

  KeychainStatus Add(const KeychainQuery& attributes,
                     const std::optional<std::string>& data) override;
  KeychainStatus CopyMatching(const KeychainQuery& query, KeychainMatch* result) override;
  KeychainStatus Update(const KeychainQuery& query, const KeychainChanges& changes) override;
  KeychainStatus Delete(const KeychainQuery& query) override;

 private:
  std::string db_path_;
  std::string access_group_;
};

// The path of the keychain database of a device directory.
std::string KeychainDatabasePath(const std::string& device_dir);

// Forwards every call to another Keychain; tests override one method to
// record or fail it.
class ForwardingKeychain : public Keychain {
 public:
  explicit ForwardingKeychain(Keychain& base) : base_(base) {}

  KeychainStatus Add(const KeychainQuery& a, const std::optional<std::string>& d) override {
    return base_.Add(a, d);
  }
  KeychainStatus CopyMatching(const KeychainQuery& q, KeychainMatch* r) override {
    return base_.CopyMatching(q, r);
  }
  KeychainStatus Update(const KeychainQuery& q, const KeychainChanges& c) override {
    return base_.Update(q, c);
  }
  KeychainStatus Delete(const KeychainQuery& q) override { return base_.Delete(q); }

 protected:
  Keychain& base_;
};

}  // namespace vk
