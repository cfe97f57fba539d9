// The thumbnail cache: image files holding contacts' thumbnails, which records
// built with thumbnails name in "thumbnailPath".
//
// Files live in <Caches>/ContactThumbnails/ (owner-only, 0700) and are named
// by the SHA-256 digest of the contact identifier ("<64 hex>.jpg"), so no
// identifier reaches a file name. Files are written atomically with mode 0600
// and only when their content differs.
//
// A cache can always be rebuilt from the address book, so its files are not
// flushed to disk one by one (a first listing writes thousands): after a
// power loss a file may be empty or cut short. Such a file is found and
// written again on the next read, because this cache trusts no file it did
// not write or check itself in this process: Store compares the content of
// any other file with the contact's thumbnail, and VerifiedPath answers only
// files this cache wrote or checked.
//
// A listing stores every contact's thumbnail, nearly always unchanged. The
// cache remembers, for each file it wrote or found holding given data, the
// file's identity as stat reports it (device, inode, size, modification and
// change times) and a hash of the data: when stat shows the same file and
// the data has the same hash, the content is not read again. A write to the
// file changes its identity, except that file times advance in clock ticks:
// a file changed less than kSettle ago is not remembered, as a write in the
// same tick would leave its times as they are.
//
// Every file access goes through the FileSystem it is given.
//
// Thread-safe; concurrent writers of one file each write it whole.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/foundation/file_system.h"
#include "platform/foundation/status.h"

namespace vk::contacts {

class ThumbnailCache {
 public:
  // `now` gives the wall-clock time in nanoseconds since the epoch (the
  // real clock by default; tests substitute it).
  ThumbnailCache(FileSystem& fs, const std::string& caches_directory,
                 std::function<long long()> now = nullptr);

  // The file of a contact (whether or not it exists).
  std::string PathFor(const std::string& contact_identifier) const;
  // True when `path` names a file of this cache (after lexical normalisation).
  bool IsCachePath(const std::string& path) const;
  // Makes the contact's file hold `data`, writing only when it differs, and
  // answers its path.
  Result<std::string> Store(const std::string& contact_identifier, std::string_view data);
  // The contact's file, when it is still the file this cache last wrote or
  // checked there, as stat shows it (device, inode, size and times);
  // otherwise nothing, and the caller stores the thumbnail to have it
  // checked.
  std::optional<std::string> VerifiedPath(const std::string& contact_identifier);
  // Removes the contact's file when there is one.
  void Remove(const std::string& contact_identifier);

  const std::string& directory() const { return dir_; }

 private:
  // A file as the file system showed it, and the hash of the data it held.
  struct Seen {
    FileInfo file;
    std::size_t data_hash = 0;
    bool operator==(const Seen&) const = default;
  };
  std::optional<Seen> Identity(const std::string& path, std::size_t data_hash) const;
  // Whether `path` is the file last seen holding data of this size and hash.
  bool Known(const std::string& path, std::size_t size, std::size_t data_hash);
  void Remember(const std::string& path, std::size_t data_hash);
  // Writes the file (without a flush to disk), making the directory first
  // when this cache has not made it yet or it has gone since.
  Status Write(const std::string& path, std::string_view data);
  Status MakeDirectory();

  static constexpr long long kSettleNs = 100'000'000;  // 100 ms

  FileSystem& fs_;
  std::string dir_;
  std::function<long long()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;  // path -> what was last seen there
  // Files this cache wrote or checked: path -> identity when it did. Unlike
  // seen_, kept however recent the file.
  std::unordered_map<std::string, Seen> verified_;
  bool directory_made_ = false;  // guarded by mu_
};

}  // namespace vk::contacts
