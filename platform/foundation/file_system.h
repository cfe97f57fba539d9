// The file-system seam. Stores and stand-ins reach the disk only through a
// FileSystem, so a test can substitute one call (ForwardingFileSystem) to make
// it fail. Errors carry the platform's domain and codes:
// NSCocoaErrorDomain 4 (no such file), 256 (read, not a regular file), 257
// (read, no permission), 260 (read, no such file), 263 (read, too large), 513
// (write, no permission), 516 (file exists), 640 (out of space), 642
// (read-only volume); other failures use the errno in NSPOSIXErrorDomain.
// Thread-safe: the real file system has no state.
//
// Reads open without blocking and read only regular files: a FIFO, a device,
// a socket or a directory named where a file is expected is refused at once
// (256), so a path that an application or a device file names can never
// leave a reader waiting.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/shared_text.h"
#include "platform/foundation/status.h"

namespace vk {

using FileTime = std::chrono::system_clock::time_point;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual bool Exists(const std::string& path) const = 0;
  virtual bool IsDirectory(const std::string& path) const = 0;
  // Creates the directory and every missing parent; an existing directory is
  // not an error. Each directory it makes is flushed to disk in its parent
  // (SyncDirectory), so a power loss cannot take it away once this returns.
  virtual Status CreateDirectories(const std::string& path) = 0;
  // Flushes the entries of the directory `path` to disk: the names created,
  // renamed or removed in it since survive a power loss once this returns.
  // A file's own bytes are flushed by the atomic write, not by this.
  virtual Status SyncDirectory(const std::string& path);
  // Deletes a file or a whole directory tree. Links are removed, never
  // followed (a link to a directory removes the link alone). A missing path
  // is error 4.
  virtual Status RemoveItem(const std::string& path) = 0;
  // Copies a file or a directory tree to `to`, which must not exist (516).
  // A missing source, or a missing parent of `to`, is error 4.
  virtual Status CopyItem(const std::string& from, const std::string& to) = 0;
  // Renames `from` to `to` (same file system), replacing a file at `to`.
  virtual Status MoveItem(const std::string& from, const std::string& to) = 0;
  virtual std::optional<FileTime> ModificationDate(const std::string& path) const = 0;
  virtual Status SetModificationDate(const std::string& path, FileTime time) = 0;
  // The excluded-from-backup resource value, kept as an extended attribute.
  virtual Status SetExcludedFromBackup(const std::string& path, bool excluded) = 0;
  virtual std::optional<bool> ExcludedFromBackup(const std::string& path) const = 0;
  // The whole content of a regular file, as bytes.
  virtual Result<std::string> ReadFile(const std::string& path) const = 0;
  // ReadFile(path), refusing a file of more than `max_bytes` (error 263)
  // without reading past that. This default reads through ReadFile, so a
  // wrapper that overrides ReadFile sees these reads too.
  virtual Result<std::string> ReadFileAtMost(const std::string& path,
                                             std::size_t max_bytes) const;
  // The absolute path `path` names with every symbolic link, "." and ".."
  // resolved; error 260 when it (or a directory on the way) does not exist.
  virtual Result<std::string> ResolvePath(const std::string& path) const;
  // ReadFile(path) as a shared text, calling `on_part` with each consecutive
  // part of the result as soon as it is read (together the parts are the
  // whole content; a failure may come after some parts), so that a caller can
  // look at the bytes while they are still in the processor's cache. The
  // real file system reads a regular file up to the size it has when opened.
  // This default reads the whole file through ReadFile and passes it as one
  // part, so a wrapper that overrides ReadFile sees these reads too.
  virtual Result<SharedText> ReadFileInParts(
      const std::string& path, const std::function<void(std::string_view part)>& on_part) const;
  // ReadFileInParts(path, on_part), except that when the last component of
  // `path` is a symbolic link it is not followed: the read fails with an
  // error for which IsLinkNotFollowed holds. A reader that trusts the
  // directory checks where a link leads only when it meets one, instead of
  // resolving every path it reads. This default looks at the path itself,
  // then reads through ReadFileInParts.
  virtual Result<SharedText> ReadFileInPartsNotFollowingLink(
      const std::string& path, const std::function<void(std::string_view part)>& on_part) const;
  // Writes the whole file atomically and durably: a temporary file beside
  // the target is written, flushed to disk and renamed over the target, and
  // then the directory is flushed (SyncDirectory), so that once this
  // succeeds a power loss leaves the new file. The old file's permissions
  // are kept (`mode` applies to a new file). On failure no temporary file is
  // left and the target is unchanged, except when only the final directory
  // flush failed: the new file is then in place but may not survive a power
  // loss, and the write is reported failed all the same.
  virtual Status WriteFileAtomically(const std::string& path, std::string_view bytes,
                                     int mode = 0644) = 0;
  // As WriteFileAtomically, but nothing is flushed to disk: a reader sees the
  // old file or the whole new one, yet after a power loss or a crash of the
  // system the file may be missing, empty or hold part of the bytes. Only for
  // caches that check what they read and write it again. This default writes
  // durably through WriteFileAtomically (so a ForwardingFileSystem that
  // overrides that sees these writes too).
  virtual Status WriteFileWithoutSync(const std::string& path, std::string_view bytes,
                                      int mode = 0644) {
    return WriteFileAtomically(path, bytes, mode);
  }
  // Names (not paths) of the entries of a directory, sorted; empty on error.
  virtual std::vector<std::string> ListDirectory(const std::string& path) const = 0;
};

// The real file system. One process-wide instance, no state.
FileSystem& RealFileSystem();

// Forwards every call to another FileSystem; tests override one method.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& base) : base_(base) {}

  bool Exists(const std::string& p) const override { return base_.Exists(p); }
  bool IsDirectory(const std::string& p) const override { return base_.IsDirectory(p); }
  Status CreateDirectories(const std::string& p) override { return base_.CreateDirectories(p); }
  Status SyncDirectory(const std::string& p) override { return base_.SyncDirectory(p); }
  Status RemoveItem(const std::string& p) override { return base_.RemoveItem(p); }
  Status CopyItem(const std::string& f, const std::string& t) override { return base_.CopyItem(f, t); }
  Status MoveItem(const std::string& f, const std::string& t) override { return base_.MoveItem(f, t); }
  std::optional<FileTime> ModificationDate(const std::string& p) const override {
    return base_.ModificationDate(p);
  }
  Status SetModificationDate(const std::string& p, FileTime t) override {
    return base_.SetModificationDate(p, t);
  }
  Status SetExcludedFromBackup(const std::string& p, bool e) override {
    return base_.SetExcludedFromBackup(p, e);
  }
  std::optional<bool> ExcludedFromBackup(const std::string& p) const override {
    return base_.ExcludedFromBackup(p);
  }
  Result<std::string> ReadFile(const std::string& p) const override { return base_.ReadFile(p); }
  Result<std::string> ResolvePath(const std::string& p) const override {
    return base_.ResolvePath(p);
  }
  Status WriteFileAtomically(const std::string& p, std::string_view b, int mode) override {
    return base_.WriteFileAtomically(p, b, mode);
  }
  std::vector<std::string> ListDirectory(const std::string& p) const override {
    return base_.ListDirectory(p);
  }

 protected:
  FileSystem& base_;
};

// Whether `error` is that of a read that met a link it was told not to follow.
bool IsLinkNotFollowed(const Error& error);

// True when `path` resolves (links followed) to a path strictly inside the
// directory `root` (resolved as well); false when either does not resolve.
bool ResolvesInside(const FileSystem& fs, const std::string& path, const std::string& root);

// Joins path components with '/'.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace vk
