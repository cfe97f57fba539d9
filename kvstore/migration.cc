#include "kvstore/migration.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "platform/foundation/log.h"
#include "platform/foundation/status.h"

namespace vk::kvstore {
namespace {

// "No such file": the code the file system gives when a path (here: the
// parent of a copy's destination) does not exist.
constexpr long kNoSuchFileCode = 4;

// The current time in UTC as YYYYMMDDTHHMMSSZ.
std::string UtcStamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  char stamp[32] = "unknown-time";
  if (::gmtime_r(&now, &parts) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
  return stamp;
}

void Warn(const char* text, const Error& error) {
  FrameworkLog(LogLevel::kWarning, std::string(text) + ": " + error.description);
}

class Migration {
 public:
  Migration(FileSystem& fs, const MigrationPaths& paths)
      : fs_(fs),
        documents_l1_(JoinPath(paths.documents_dir, kOldestStorageDirName)),
        documents_l2_(JoinPath(paths.documents_dir, kOldStorageDirName)),
        documents_l3_(JoinPath(paths.documents_dir, kStorageDirName)),
        bundle_dir_(JoinPath(paths.application_support_dir, paths.bundle_identifier)),
        current_(JoinPath(bundle_dir_, kStorageDirName)) {}

  void Run() {
    const std::string chosen = ChooseOldLocation();
    if (!chosen.empty()) Move(chosen, documents_l3_, /*remove_source=*/true, /*into_current=*/false);
    Move(documents_l3_, current_, /*remove_source=*/false, /*into_current=*/true);
  }

 private:
  std::optional<FileTime> ManifestDate(const std::string& dir) const {
    return fs_.ModificationDate(JoinPath(dir, kManifestFileName));
  }

  void RemoveOld(const std::string& dir) {
    if (Status s = fs_.RemoveItem(dir); !s) Warn(kRemoveOldStorageWarning, s.error());
  }

  // Picks which of L1 and L2 moves on to L3 (empty: neither exists), and
  // deletes the other when its manifest is not the later one.
  //
  // When only one of the two has a manifest file, their dates cannot be
  // compared, and neither may be deleted: the one without a manifest was not
  // copied anywhere and is superseded by no later manifest, and the one with a
  // manifest is not superseded by anything either. Both stay; the one with a
  // manifest (the one the store can read) is chosen, and the other is left in
  // place for a later run. With no manifest on either side, L2 is chosen as on
  // equal dates, and L1 is kept.
  std::string ChooseOldLocation() {
    const bool has_l1 = fs_.IsDirectory(documents_l1_);
    const bool has_l2 = fs_.IsDirectory(documents_l2_);
    if (has_l1 && has_l2) {
      const std::optional<FileTime> l1_date = ManifestDate(documents_l1_);
      const std::optional<FileTime> l2_date = ManifestDate(documents_l2_);
      if (!l1_date || !l2_date) return l1_date ? documents_l1_ : documents_l2_;
      if (*l1_date > *l2_date) {
        RemoveOld(documents_l2_);
        return documents_l1_;
      }
      RemoveOld(documents_l1_);
      return documents_l2_;
    }
    if (has_l1) return documents_l1_;
    if (has_l2) return documents_l2_;
    return {};
  }

  // Brings `source` to `destination`. A location without a manifest never
  // wins over one with a manifest:
  //  - a source without a manifest file is not copied over an existing
  //    destination, and stays;
  //  - an existing destination without a manifest file is set aside (an
  //    empty one deleted) and the source copied in its place, also into C,
  //    which is otherwise never replaced.
  // With manifests on both sides, an existing destination is replaced only
  // when the source is removed afterwards and the destination's manifest is
  // not the later one; the replaced destination is deleted before the copy
  // is made and a failed delete stops the move.
  void Move(const std::string& source, const std::string& destination, bool remove_source,
            bool into_current) {
    if (!fs_.IsDirectory(source)) return;
    if (!fs_.Exists(destination)) {
      Copy(source, destination, remove_source, into_current);
      return;
    }
    const std::optional<FileTime> source_date = ManifestDate(source);
    if (!source_date) return;
    const std::optional<FileTime> destination_date = ManifestDate(destination);
    if (!destination_date) {
      if (SetAside(destination)) Copy(source, destination, remove_source, into_current);
      return;
    }
    if (!remove_source) return;
    if (*destination_date > *source_date) {
      RemoveOld(source);
      return;
    }
    if (Status s = fs_.RemoveItem(destination); !s) {
      Warn(kRemoveNewStorageWarning, s.error());
      return;
    }
    Copy(source, destination, remove_source, into_current);
  }

  // Copies the tree at `source` to `destination` (which does not exist) by
  // way of a temporary sibling renamed into place, so the destination appears
  // only once complete. The source is removed only after that rename.
  void Copy(const std::string& source, const std::string& destination, bool remove_source,
            bool into_current) {
    const std::string temporary = destination + kMigrationTempSuffix;
    // A temporary left by an interrupted run is a partial copy of a source
    // that still exists (sources go only after the rename). Should this
    // delete fail, the copy below fails on the existing path and is reported.
    if (fs_.Exists(temporary)) (void)fs_.RemoveItem(temporary);

    Status copied = fs_.CopyItem(source, temporary);
    if (!copied && into_current && copied.error().domain == kCocoaErrorDomain &&
        copied.error().code == kNoSuchFileCode) {
      // The bundle-identifier directory (the temporary's parent) is missing.
      if (Status created = fs_.CreateDirectories(bundle_dir_); !created) {
        Discard(temporary);
        Warn(kCreateStorageWarning, created.error());
        return;
      }
      copied = fs_.CopyItem(source, temporary);
    }
    if (copied) copied = fs_.MoveItem(temporary, destination);
    if (!copied) {
      Discard(temporary);
      Warn(kCopyStorageWarning, copied.error());
      return;
    }
    if (remove_source) RemoveOld(source);
  }

  // Clears the place of `dir`, a location without a manifest file: an empty
  // directory is deleted (nothing in it to lose), anything else is renamed
  // to a sibling "<name>.without-manifest-<UTC time>", so that whatever it
  // holds stays on disk. Returns false, with a warning, when neither works.
  bool SetAside(const std::string& dir) {
    if (fs_.IsDirectory(dir) && fs_.ListDirectory(dir).empty()) {
      if (Status s = fs_.RemoveItem(dir); !s) {
        Warn(kRemoveNewStorageWarning, s.error());
        return false;
      }
      return true;
    }
    const std::string stamped = dir + kSetAsideInfix + UtcStamp();
    std::string aside = stamped;
    for (int i = 2; fs_.Exists(aside); ++i) aside = stamped + "-" + std::to_string(i);
    if (Status s = fs_.MoveItem(dir, aside); !s) {
      Warn(kRemoveNewStorageWarning, s.error());
      return false;
    }
    FrameworkLog(LogLevel::kWarning,
                 std::string(kSetAsideWarning) + ": " + dir + " is now " + aside);
    return true;
  }

  // Best-effort removal of a partial copy; a leftover is cleared next run.
  void Discard(const std::string& temporary) {
    if (fs_.Exists(temporary)) (void)fs_.RemoveItem(temporary);
  }

  FileSystem& fs_;
  const std::string documents_l1_;
  const std::string documents_l2_;
  const std::string documents_l3_;
  const std::string bundle_dir_;
  const std::string current_;
};

}  // namespace

void MigrateOldStorage(FileSystem& fs, const MigrationPaths& paths) { Migration(fs, paths).Run(); }

}  // namespace vk::kvstore
