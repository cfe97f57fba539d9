// The thumbnail cache: image files holding contacts' thumbnails, which records
// built with thumbnails name in "thumbnailPath".
//
// Files live in <Caches>/ContactThumbnails/ (owner-only, 0700) and are named
// by the SHA-256 digest of the contact identifier ("<64 hex>.jpg"), so no
// identifier reaches a file name. Files are written atomically with mode 0600
// and only when their content differs. Thread-safe: no state beyond the
// directory; concurrent writers of one file each write it whole.
#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/file_system.h"
#include "platform/foundation/status.h"

namespace vk::contacts {

class ThumbnailCache {
 public:
  ThumbnailCache(FileSystem& fs, const std::string& caches_directory);

  // The file of a contact (whether or not it exists).
  std::string PathFor(const std::string& contact_identifier) const;
  // True when `path` names a file of this cache (after lexical normalisation).
  bool IsCachePath(const std::string& path) const;
  // Makes the contact's file hold `data`, writing only when it differs, and
  // answers its path.
  Result<std::string> Store(const std::string& contact_identifier, std::string_view data);
  // Removes the contact's file when there is one.
  void Remove(const std::string& contact_identifier);

  const std::string& directory() const { return dir_; }

 private:
  FileSystem& fs_;
  std::string dir_;
};

}  // namespace vk::contacts
