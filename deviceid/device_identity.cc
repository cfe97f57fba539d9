#include "deviceid/device_identity.h"

#include <cctype>
#include <memory>
#include <utility>

#include "platform/foundation/device_config.h"
#include "platform/foundation/text.h"

namespace vk {
namespace {

// The keychain item of the identifier. Only the read and the add carry the
// accessibility; update and delete name the item by class, account and
// service alone.
KeychainQuery ItemQuery(bool with_accessibility) {
  KeychainQuery q;
  q.item_class = KeychainItemClass::kGenericPassword;
  q.account = kDeviceIdentifierKey;
  q.service = kDeviceIdentifierKey;
  if (with_accessibility) q.accessible = kAccessibleAfterFirstUnlockThisDeviceOnly;
  return q;
}

// Canonical upper-case form of a UUID text, or absent when `s` is not one.
std::optional<std::string> CanonicalUuid(const std::string& s) {
  if (s.size() != 36) return std::nullopt;
  std::string out = s;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (hyphen_slot ? c != '-' : !std::isxdigit(c)) return std::nullopt;
    out[i] = static_cast<char>(std::toupper(c));
  }
  return out;
}

}  // namespace

DeviceIdentity::DeviceIdentity(Keychain& keychain, UserDefaults& defaults,
                               VendorIdentifierSource vendor_id,
                               std::shared_ptr<IdentifierSource> identifiers)
    : keychain_(keychain), defaults_(defaults), vendor_id_(std::move(vendor_id)),
      identifiers_(std::move(identifiers)) {}

DeviceIdentity::KeychainCopy DeviceIdentity::ReadKeychainCopy() {
  KeychainQuery query = ItemQuery(/*with_accessibility=*/true);
  query.return_data = true;
  query.return_attributes = true;
  KeychainMatch match;
  KeychainStatus status = keychain_.CopyMatching(query, &match);
  if (status == kSecItemNotFound) {
    // An item stored earlier with another accessibility is still this
    // device's identifier: without this second look the add below would
    // find it as a duplicate, and the delete-and-add would replace it.
    query.accessible.reset();
    match = KeychainMatch{};
    status = keychain_.CopyMatching(query, &match);
  }
  KeychainCopy copy{status, std::nullopt};
  // An item with no data, or empty data, holds no identifier: it counts as
  // no copy, so the preferences copy answers and the item is written again.
  if (status == kSecSuccess && match.data && !match.data->empty() && IsValidUtf8(*match.data)) {
    copy.identifier = match.data;
  }
  return copy;
}

// Adds the keychain copy. When an item exists already although the read saw
// none (written meanwhile by a concurrent call, or the read failed), the
// identifier in it is kept and returned; only an item that reads back
// without a usable identifier is deleted and added once more. An item that
// cannot be read now is left alone rather than replaced blindly.
std::optional<std::string> DeviceIdentity::AddKeychainCopy(const std::string& identifier) {
  const KeychainQuery add = ItemQuery(/*with_accessibility=*/true);
  if (keychain_.Add(add, identifier) != kSecDuplicateItem) return std::nullopt;
  const KeychainCopy existing = ReadKeychainCopy();
  if (existing.identifier) return existing.identifier;
  if (existing.status != kSecSuccess && existing.status != kSecItemNotFound) return std::nullopt;
  keychain_.Delete(ItemQuery(/*with_accessibility=*/false));
  keychain_.Add(add, identifier);
  return std::nullopt;
}

std::string DeviceIdentity::VendorOrRandomIdentifier() {
  if (vendor_id_) {
    if (auto vendor = vendor_id_()) return *vendor;
  }
  return NewIdentifier(identifiers_.get(), IdentifierKind::kDevice);
}

std::string DeviceIdentity::GetIdentifier() {
  const std::optional<std::string> keychain_copy = ReadKeychainCopy().identifier;
  std::optional<std::string> preferences_copy = defaults_.StringForKey(kDeviceIdentifierKey);
  if (preferences_copy && preferences_copy->empty()) preferences_copy.reset();  // no copy either

  std::string identifier;
  if (keychain_copy) {
    identifier = *keychain_copy;
  } else if (preferences_copy) {
    identifier = *preferences_copy;
  } else {
    identifier = VendorOrRandomIdentifier();
  }

  if (!preferences_copy) {
    defaults_.SetString(kDeviceIdentifierKey, identifier);
    defaults_.Synchronize();
  }
  if (!keychain_copy) {
    // The keychain copy wins: an identifier found in it while adding is the
    // one every later call returns, so it is the answer now too.
    if (auto existing = AddKeychainCopy(identifier)) identifier = *existing;
  }
  return identifier;
}

std::string DeviceIdentity::RederiveIdentifier() {
  const std::string identifier = VendorOrRandomIdentifier();
  defaults_.SetString(kDeviceIdentifierKey, identifier);
  defaults_.Synchronize();
  keychain_.Update(ItemQuery(/*with_accessibility=*/false), KeychainChanges{identifier, {}});
  return identifier;
}

VendorIdentifierSource DeviceVendorIdentifier(std::string device_dir, std::string bundle_id,
                                              std::shared_ptr<IdentifierSource> identifiers) {
  return [device_dir = std::move(device_dir), bundle_id = std::move(bundle_id),
          identifiers = std::move(identifiers)]() -> std::optional<std::string> {
    // Made on first request, through device.json's one writer.
    auto vendor = DeviceConfig::VendorIdentifierFor(device_dir, bundle_id, identifiers.get());
    if (!vendor.ok() || !vendor.value()) return std::nullopt;
    return CanonicalUuid(*vendor.value());
  };
}

namespace {

class DeviceIdentityNativeModule final : public script::NativeModule {
 public:
  explicit DeviceIdentityNativeModule(const script::ModuleContext& ctx)
      : keychain_(KeychainDatabasePath(ctx.device_dir), BundleId(ctx)),
        defaults_(PlistUserDefaults::StandardPath(ctx.container, BundleId(ctx)),
                  ctx.fs ? *ctx.fs : RealFileSystem()),
        identity_(keychain_, defaults_,
                  DeviceVendorIdentifier(ctx.device_dir, BundleId(ctx), ctx.identifiers),
                  ctx.identifiers) {}

  void ExportMethods(script::MethodTable& table) override {
    table.AddSync("getIdentifierSync", 0,
                  [this](const Dynamic&) { return Dynamic(identity_.GetIdentifier()); });
    table.AddPromise("getIdentifier", 0, [this](const Dynamic&, script::Promise answer) {
      answer.Resolve(identity_.GetIdentifier());
    });
    table.AddPromise("rederiveIdentifier", 0, [this](const Dynamic&, script::Promise answer) {
      answer.Resolve(identity_.RederiveIdentifier());
    });
  }

 private:
  // The bundle identifier names the access group, the preferences file and
  // the vendor. Without a bundle, the container's name (which is the bundle
  // identifier on a device) stands in.
  static std::string BundleId(const script::ModuleContext& ctx) {
    std::string id = ctx.main_bundle ? ctx.main_bundle->BundleIdentifier() : std::string();
    if (id.empty()) {
      const auto slash = ctx.container.root.find_last_of('/');
      id = slash == std::string::npos ? ctx.container.root : ctx.container.root.substr(slash + 1);
    }
    return id;
  }

  SqliteKeychain keychain_;
  PlistUserDefaults defaults_;
  DeviceIdentity identity_;
};

}  // namespace

script::ModuleDefinition DeviceIdentityModule() {
  script::ModuleDefinition def;
  def.name = "DeviceIdentity";
  def.create = [](const script::ModuleContext& ctx) -> std::unique_ptr<script::NativeModule> {
    return std::make_unique<DeviceIdentityNativeModule>(ctx);
  };
  return def;
}

}  // namespace vk
