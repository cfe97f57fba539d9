// The on-disk layout of the key-value store.
//
// Everything lives in one storage directory,
//   <application support>/<bundle id>/KeyValueStorage_V1
// holding
//   manifest.json  one compact JSON object: member name = key, member value =
//                  the value itself (a string, "inline") or null (the value
//                  lives in a value file). Written whole and atomically, every
//                  '/' in a string as "\/", non-ASCII as raw UTF-8; readers
//                  accept '/' with or without the escape.
//   <md5 of key>   one value file per null member, named by the lower-case
//                  hex MD5 digest of the key's UTF-8 bytes, holding the value's
//                  UTF-8 bytes (no byte-order mark, no terminator), written
//                  atomically.
//   manifest.json.corrupt-<UTC time>
//                  a manifest that failed to parse, kept aside (a copy of its
//                  bytes) before the store replaced it; the value files it
//                  names are kept with it (kvstore/check.h).
// A value longer than kInlineThreshold UTF-16 code units goes to a value file;
// one of kInlineThreshold code units or fewer is stored inline.
//
// Backup setting: the Boolean `VKKeyValueStorageExcludedFromBackup` of the
// application package's Info.plist says whether the storage directory is
// excluded from device backups. Absent (or not a Boolean): excluded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/foundation/container.h"
#include "platform/foundation/json.h"

namespace vk::kvstore {

inline constexpr const char* kStorageDirectoryName = "KeyValueStorage_V1";
inline constexpr const char* kManifestFile = "manifest.json";
inline constexpr const char* kKeptAsideManifestPrefix = "manifest.json.corrupt-";
inline constexpr std::size_t kInlineThreshold = 1024;          // UTF-16 code units
inline constexpr std::size_t kValueCacheCostLimit = 2097152;   // UTF-16 code units
inline constexpr const char* kBackupSettingKey = "VKKeyValueStorageExcludedFromBackup";

// <application support>/<bundle id>/KeyValueStorage_V1 of `container`.
std::string StorageDirectoryPath(const Container& container, const std::string& bundle_id);

// The value file name of `key`: 32 lower-case hex digits of the MD5 digest of
// its bytes.
std::string ValueFileName(std::string_view key);

// True when `name` has the form of a value file name.
bool IsValueFileName(std::string_view name);

// True when `name` is that of a kept-aside manifest: the prefix followed by
// at least one character and no '/'.
bool IsKeptAsideManifestName(std::string_view name);

// The name of a manifest kept aside at `utc` (seconds since the epoch):
// manifest.json.corrupt-YYYYMMDDTHHMMSSZ, which sorts by time.
std::string KeptAsideManifestName(long long utc);

// True when `name` has the form of the temporary file an atomic write of the
// manifest, of a kept-aside manifest or of a value file makes beside it
// (".<name>.tmp-XXXXXX"): one that is still there was left by a write that
// was interrupted.
bool IsInterruptedWriteFileName(std::string_view name);

// Whether the storage directory is excluded from backups, from the
// application package's information dictionary.
bool ExcludedFromBackupSetting(const Dynamic& info_dictionary);

// True when a value of this length (UTF-16 code units) goes to a value file.
inline bool StoredInFile(std::size_t utf16_length) { return utf16_length > kInlineThreshold; }

}  // namespace vk::kvstore
