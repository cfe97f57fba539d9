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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/shared_text.h"
#include "platform/foundation/status.h"

namespace vk {

using FileTime = std::chrono::system_clock::time_point;

// What a path names.
enum class FileKind { kRegular, kDirectory, kLink, kFifo, kSocket, kDevice, kOther };

// "a directory", "a FIFO", ... for messages.
const char* DescribeKind(FileKind kind);

// What the file system says of one file: its kind, its identity (device and
// inode) and what changes when it is written (size, modification and change
// times, in nanoseconds since the epoch). Two infos that compare equal are
// the same file, unchanged as far as the file system shows.
struct FileInfo {
  FileKind kind = FileKind::kOther;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  // The same file (whatever was written to it since).
  bool SameFile(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
  bool operator==(const FileInfo&) const = default;
};

// Whether Info follows a symbolic link in the last component of the path.
enum class Links { kFollow, kNoFollow };

// A file open for writing in place, from its start: each Append is in the
// file (visible to readers) once it returns. Not flushed to disk unless Sync
// is called. Closed when destroyed; Close reports what closing found. One
// thread at a time.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status Append(std::string_view bytes) = 0;
  virtual Status Sync() = 0;
  // No call may follow.
  virtual Status Close() = 0;
};

// An exclusive advisory lock on a file, held until this is destroyed; the
// kernel releases it when the process ends, however it ends.
class FileLock {
 public:
  virtual ~FileLock() = default;
  // Replaces what the lock file holds (for instance who holds it).
  virtual Status SetContent(std::string_view bytes) = 0;
};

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

  // The kind and identity of what `path` names; with Links::kNoFollow a
  // symbolic link is described itself (kind kLink). A missing path is error
  // 260. The defaults of this and of the calls below act on the real file
  // system.
  virtual Result<FileInfo> Info(const std::string& path, Links links = Links::kFollow) const;
  // Sets the permission bits of `path` (links followed).
  virtual Status SetPermissions(const std::string& path, int mode);
  // Opens `path` to write it from its start, creating it with `mode` or
  // emptying it. Only a regular file is written: a symbolic link is not
  // followed and, like a directory, a FIFO, a device or a socket, refused
  // (error 512, naming what it is) without being opened for writing or
  // changed. Never blocks.
  virtual Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                                int mode = 0644);
  // Takes an exclusive lock on the regular file `path`, creating it (0644)
  // when missing. Never waits: a lock held elsewhere (another process, or
  // another FileLock of this process on the same file) fails at once with an
  // error for which IsLockedElsewhere holds. A symbolic link is not followed
  // and anything but a regular file is refused, as NewWritableFile does.
  virtual Result<std::unique_ptr<FileLock>> LockFile(const std::string& path);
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
  Result<FileInfo> Info(const std::string& p, Links links) const override {
    return base_.Info(p, links);
  }
  Status SetPermissions(const std::string& p, int mode) override {
    return base_.SetPermissions(p, mode);
  }
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& p, int mode) override {
    return base_.NewWritableFile(p, mode);
  }
  Result<std::unique_ptr<FileLock>> LockFile(const std::string& p) override {
    return base_.LockFile(p);
  }

 protected:
  FileSystem& base_;
};

// Whether `error` is that of a read that met a link it was told not to follow.
bool IsLinkNotFollowed(const Error& error);

// Whether `error` says that the path named nothing (errors 4 and 260, or
// ENOENT from a file system that gives POSIX errors).
bool IsNoSuchFile(const Error& error);

// Whether `error` is LockFile's for a lock held elsewhere.
bool IsLockedElsewhere(const Error& error);

// The rule for a file the person names for the host to write (a picture, a
// scene log): it is missing (and will be made) or a regular file. A symbolic
// link, a directory, a FIFO, a device or a socket is refused (error 512,
// saying what it is), so that no output replaces a device node or writes
// through a link into a file elsewhere. NewWritableFile applies the same
// rule when it opens; a caller that replaces a file whole (through a
// temporary file renamed over it) checks with this first.
Status CheckOutputFile(const FileSystem& fs, const std::string& path);

// The rule of the files a store opens with a library that cannot be told
// not to block (a database): each of `paths` is missing or a regular file.
// A FIFO there would leave the opener waiting for a writer, whatever signal
// comes; it is refused at once (error 256, saying what it is).
Status CheckRegularOrMissing(const FileSystem& fs, const std::vector<std::string>& paths);

// The process's standard output as a WritableFile, for an output the person
// names "-"; Close and the destructor leave the descriptor open.
std::unique_ptr<WritableFile> StandardOutputFile();

// True when `path` resolves (links followed) to a path strictly inside the
// directory `root` (resolved as well); false when either does not resolve.
bool ResolvesInside(const FileSystem& fs, const std::string& path, const std::string& root);

// Joins path components with '/'.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace vk
