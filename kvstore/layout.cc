/*
 * Maps keys, bundle ids and times to the names used in the storage directory, and classifies names
 * found there. The functions that build names and those that recognise them must change together,
 * or the store's own files stop being recognised. The test for interrupted writes relies on the
 * other two name tests. No state is shared, so calls may come in any order.
 */
#include "kvstore/layout.h"

#include <openssl/evp.h>

#include <ctime>

#include "platform/foundation/file_system.h"

namespace vk::kvstore {

std::string StorageDirectoryPath(const Container& container, const std::string& bundle_id) {
  return JoinPath(JoinPath(container.ApplicationSupportDirectory(), bundle_id),
                  kStorageDirectoryName);
}

std::string ValueFileName(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest with MD5 cannot fail short of memory exhaustion; an empty
  // digest would give an empty name, which no write accepts.
  if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // High nibble first, so byte 0x4f becomes "4f"; MD5's 16 bytes give the 32 characters
  // IsValueFileName requires.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

bool IsValueFileName(std::string_view name) {
  if (name.size() != 32) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Parses from the end, because a kept-aside name may itself contain dots and dashes. For
// ".manifest.json.tmp-a1B2c3" it checks "a1B2c3", then ".tmp-", leaving "manifest.json". The
// length test comes first so that the unsigned subtractions cannot wrap.
bool IsInterruptedWriteFileName(std::string_view name) {
  constexpr std::string_view kTemporary = ".tmp-";
  constexpr std::size_t kUniqueLength = 6;  // the X's of mkostemp's template
  if (name.size() < 1 + kTemporary.size() + kUniqueLength || name.front() != '.') return false;
  const std::string_view unique = name.substr(name.size() - kUniqueLength);
  for (char c : unique) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  std::string_view rest = name.substr(1, name.size() - 1 - kUniqueLength);
  if (rest.size() < kTemporary.size() || rest.substr(rest.size() - kTemporary.size()) != kTemporary) {
    return false;
  }
  rest.remove_suffix(kTemporary.size());
  return rest == kManifestFile || IsValueFileName(rest) || IsKeptAsideManifestName(rest);
}

bool IsKeptAsideManifestName(std::string_view name) {
  const std::string_view prefix = kKeptAsideManifestPrefix;
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
         name.find('/') == std::string_view::npos;
}

std::string KeptAsideManifestName(long long utc) {
  const std::time_t t = static_cast<std::time_t>(utc);
  std::tm parts{};
  // Stays in place when gmtime_r cannot represent the time, so the name still passes
  // IsKeptAsideManifestName. Resolution is one second: two calls within the same second return the
  // same name.
  char stamp[32] = "unknown-time";
  if (::gmtime_r(&t, &parts) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  return std::string(kKeptAsideManifestPrefix) + stamp;
}

bool ExcludedFromBackupSetting(const Dynamic& info_dictionary) {
  if (!info_dictionary.is_object()) return true;
  auto it = info_dictionary.find(kBackupSettingKey);
  // The string "false" or the number 0 is not a Boolean, so either still means excluded.
  if (it == info_dictionary.end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

}  // namespace vk::kvstore
