// Moves key-value data that older versions of the application left in the
// documents directory into the current storage directory.
//
// Locations (each, when present, a storage directory with `manifest.json` and
// value files; its "manifest date" is the modification date of that file):
//   L1  <documents>/LocalKeyValueStorage_V1   oldest, first variant
//   L2  <documents>/KeyValueStorage           oldest, second variant
//   L3  <documents>/KeyValueStorage_V1        intermediate
//   C   <application support>/<bundle id>/KeyValueStorage_V1   current
//
// MigrateOldStorage picks the later of L1 and L2, moves it to L3 (removing
// the source), then copies L3 into C when C does not exist yet (L3 is kept).
// A location without a manifest file never wins over one with a manifest: a
// destination without one (L3, or C) is set aside and the source with a
// manifest copied in its place; a source without one replaces nothing.
// Otherwise an existing C is never changed.
//
// Failure behaviour: migration never fails; every problem is logged through
// FrameworkLog at warning level as "<fixed text>: <error description>" and
// migration goes on with what it can still do safely. No directory is deleted
// unless its contents were copied first or another location holds a later
// manifest. Copies go into a temporary sibling of the destination that is
// renamed into place once complete, so an interrupted run never leaves a
// half-copied destination that a later run would take as finished.
//
// Thread: runs synchronously on the calling thread (the thread that creates
// the store instance, before any store operation is queued). It touches only
// the four locations above, the temporary siblings of L3 and C, and the
// siblings that locations without a manifest are set aside to.
#pragma once

#include <string>

#include "platform/foundation/file_system.h"

namespace vk::kvstore {

struct MigrationPaths {
  std::string documents_dir;            // first user-domain documents directory
  std::string application_support_dir;  // first user-domain application-support directory
  std::string bundle_identifier;        // main bundle's identifier
};

// Names of the locations, relative to the directories above.
inline constexpr const char* kOldestStorageDirName = "LocalKeyValueStorage_V1";  // L1
inline constexpr const char* kOldStorageDirName = "KeyValueStorage";             // L2
inline constexpr const char* kStorageDirName = "KeyValueStorage_V1";             // L3 and C
inline constexpr const char* kManifestFileName = "manifest.json";
// Suffix of the temporary sibling a copy is built in before it is renamed.
inline constexpr const char* kMigrationTempSuffix = ".migrating";
// What a location without a manifest file that is not empty is renamed to
// when a location with a manifest takes its place: <path> + infix + UTC time.
inline constexpr const char* kSetAsideInfix = ".without-manifest-";

// The warnings, each followed by ": " and the underlying error's description.
inline constexpr const char* kRemoveOldStorageWarning =
    "Failed to remove old storage directory during migration";
inline constexpr const char* kRemoveNewStorageWarning =
    "Failed to remove new storage directory during migration";
inline constexpr const char* kCreateStorageWarning =
    "Failed to create storage directory during migration.";
inline constexpr const char* kSetAsideWarning =
    "Set aside a storage directory without a manifest during migration";
inline constexpr const char* kCopyStorageWarning =
    "Failed to copy old storage directory to new storage directory location during migration";

// Runs the migration once. `fs` must stay valid for the call only.
void MigrateOldStorage(FileSystem& fs, const MigrationPaths& paths);

}  // namespace vk::kvstore
