/*
 * Reads, writes, copies, moves, removes and locks files with POSIX calls, and turns their errno
 * values into errors that carry a domain, a code and a sentence for the user. The free helpers do
 * the system work, several of them answering with an errno (0 for success) that PosixFileSystem's
 * methods then pass to FileError. Whole-file writes go through ReplaceFile, which renames a
 * finished temporary file into place, while streams and locks open the file itself through
 * OpenRegularForWriting. PosixFileSystem's reads of file content meet in its Read template, where
 * the buffer type decides what kind of text comes out. After the class come the default methods of
 * FileSystem, built on its other methods or on the one shared PosixFileSystem, and helpers that
 * test errors and paths.
 */
#include "platform/foundation/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vk {
namespace {

// FileError pairs this domain with the bare errno as the code, and IsLinkNotFollowed and
// IsLockedElsewhere recognise their errors by exactly that pair.
constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
// Linux lets ordinary processes set extended attributes on files in the "user." namespace, so the
// prefix has to stay.
constexpr const char* kExcludedAttribute = "user.veskora.excluded-from-backup";

// What the failed call was doing; it picks between the read and write codes.
enum class Op { kRead, kWrite, kCopy, kOther };

// Trailing slashes go first, so "/a/b/" gives "b" and not an empty name. The loop stops at one
// character, so "/" stays whole there and yields an empty string.
std::string LastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Works on the text alone, without looking at the disk: "/a/b/" gives "/a", "/a" gives "/", and a
// bare "a" gives ".", so the result can be opened as a directory even for a relative name.
std::string ParentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return p.substr(0, pos);
}

// Maps an errno to the platform's error, describing it in the platform's
// words with the file's name.
Error FileError(int err, Op op, const std::string& path) {
  const std::string q = "\u201c" + LastComponent(path) + "\u201d";
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      // Only a read gets 260; the other operations get 4. IsNoSuchFile accepts both, so a change
      // to either code has to be made there too.
      if (op == Op::kRead) {
        return {kCocoaErrorDomain, 260,
                "The file " + q + " couldn\u2019t be opened because there is no such file."};
      }
      return {kCocoaErrorDomain, 4, "The file " + q + " doesn\u2019t exist."};
    case EACCES:
    case EPERM:
      if (op == Op::kRead) {
        return {kCocoaErrorDomain, 257,
                "The file " + q +
                    " couldn\u2019t be opened because you don\u2019t have permission to view it."};
      }
      return {kCocoaErrorDomain, 513,
              "You don\u2019t have permission to save the file " + q + "."};
    case EEXIST:
      // Both branches carry code 516; only the sentence differs.
      if (op == Op::kCopy) {
        return {kCocoaErrorDomain, 516,
                q + " couldn\u2019t be copied because an item with the same name already exists."};
      }
      return {kCocoaErrorDomain, 516,
              "The file " + q +
                  " couldn\u2019t be saved because a file with the same name already exists."};
    case ENOSPC:
    case EDQUOT:
      return {kCocoaErrorDomain, 640,
              "The file " + q + " couldn\u2019t be saved because there isn\u2019t enough space."};
    case EROFS:
      return {kCocoaErrorDomain, 642,
              "The file " + q + " couldn\u2019t be saved because the volume is read only."};
    // Keeps the errno as the code. ELOOP has to end up here, because IsLinkNotFollowed looks for
    // it in the POSIX domain.
    default:
      return {kPosixErrorDomain, err,
              "The operation on " + q + " couldn\u2019t be completed. (" +
                  std::strerror(err) + ")"};
  }
}

// Writes every byte; returns the errno of a failure, or 0.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the view shrinks to the
    // last 6 and the loop goes round again.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Removes the entry `name` of the directory `dirfd` and everything below it,
// never following a link; returns the errno of the first failure, or 0.
// Directories are opened relative to their parent, so a directory replaced
// by a link meanwhile is not entered.
int RemoveTreeAt(int dirfd, const char* name) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  // A link counts as a non-directory here, so the link itself is unlinked and its target stays.
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 ? 0 : errno;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours, hence the
  // explicit close below.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return err;
  }
  // The names are gathered before anything is removed, because POSIX does not say what readdir
  // returns for entries that change during the scan. The directory itself stays open while its
  // children are removed, which costs one descriptor per level of depth.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  int err = 0;
  for (const auto& child : names) {
    err = RemoveTreeAt(::dirfd(dir), child.c_str());
    // A child that vanished since the listing is already in the wanted state. This leniency covers
    // children only: a missing top-level item is still reported as ENOENT.
    if (err == ENOENT) err = 0;
    if (err != 0) break;
  }
  ::closedir(dir);
  if (err != 0) return err;
  // AT_REMOVEDIR makes this an rmdir, which succeeds only on an empty directory; an entry added
  // since the listing makes it fail.
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// AT_FDCWD resolves a relative path against the working directory; an absolute path ignores it.
int RemoveTree(const std::string& path) { return RemoveTreeAt(AT_FDCWD, path.c_str()); }

// kLink can come only from a mode obtained without following links (lstat); after stat, a link
// shows up as the kind of its target.
FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kLink;
  if (S_ISFIFO(mode)) return FileKind::kFifo;
  if (S_ISSOCK(mode)) return FileKind::kSocket;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::kDevice;
  return FileKind::kOther;
}

// The error of a read that found something other than a regular file.
Error NotRegularFileError(const std::string& path, FileKind kind) {
  return {kCocoaErrorDomain, 256,
          "The file \u201c" + LastComponent(path) +
              "\u201d couldn\u2019t be opened because it is not a regular file (" +
              DescribeKind(kind) + ")."};
}
Error NotRegularFileError(const std::string& path, mode_t mode) {
  return NotRegularFileError(path, KindOf(mode));
}

// The error of a write refused because `path` is not a regular file.
Error NotRegularOutputError(const std::string& path, FileKind kind) {
  // Gives the path in full, where the errors for reads name just the last component.
  std::string text = path + " is " + DescribeKind(kind) + "; only a regular file is written";
  if (kind == FileKind::kLink) text += ", and a link is not followed";
  return {kCocoaErrorDomain, 512, text};
}

// 2 s and 5 ns become 2000000005. A signed 64-bit count reaches about 292 years either side of the
// epoch.
std::int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The values are matched by position, so their order must follow the fields of FileInfo. Device
// and inode together identify a file whatever path led to it.
FileInfo InfoOf(const struct stat& st) {
  return FileInfo{KindOf(st.st_mode),
                  static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::int64_t>(st.st_size),
                  Nanoseconds(st.st_mtim),
                  Nanoseconds(st.st_ctim)};
}

// A file written through a descriptor; `owned` says whether closing it is
// ours.
class DescriptorFile final : public WritableFile {
 public:
  DescriptorFile(int fd, std::string path, bool owned)
      : fd_(fd), path_(std::move(path)), owned_(owned) {}
  // An error from closing is lost here; a caller that needs to know whether the close succeeded
  // calls Close() itself first.
  ~DescriptorFile() override { (void)Close(); }

  Status Append(std::string_view bytes) override {
    // Once closed, fd_ is -1, and appending or syncing reports EBADF without touching any
    // descriptor.
    if (fd_ < 0) return FileError(EBADF, Op::kWrite, path_);
    if (int err = WriteAll(fd_, bytes); err != 0) return FileError(err, Op::kWrite, path_);
    return Status::Ok();
  }
  Status Sync() override {
    if (fd_ < 0) return FileError(EBADF, Op::kWrite, path_);
    if (::fsync(fd_) != 0 && errno != EINVAL) return FileError(errno, Op::kWrite, path_);
    return Status::Ok();  // a pipe or a terminal has nothing to flush (EINVAL)
  }
  Status Close() override {
    // Cleared before the close, so a second Close, the destructor's included, does nothing and
    // cannot close a number the system has since given to another file.
    const int fd = std::exchange(fd_, -1);
    // A borrowed descriptor stays open, but this object lets go of it and refuses further writes.
    if (fd < 0 || !owned_) return Status::Ok();
    // On Linux the descriptor is released even when close reports EINTR, so that is not a failure
    // and must not be retried.
    if (::close(fd) != 0 && errno != EINTR) return FileError(errno, Op::kWrite, path_);
    return Status::Ok();
  }

 private:
  int fd_;
  std::string path_;
  bool owned_;
};

// An exclusive lock that lasts as long as this object, which owns the descriptor the lock hangs
// on. The file itself stays on disk after the lock is released. Its content is rewritten in place,
// since a rename over it would leave the lock on the old file and the new one unlocked.
class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFileLock() override { ::close(fd_); }  // releases the lock

  Status SetContent(std::string_view bytes) override {
    // Emptied first so that shorter content leaves no tail: writing "99" over "12345" must give
    // "99", not "99345".
    if (::ftruncate(fd_, 0) != 0) return FileError(errno, Op::kWrite, path_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      // Each write names its own offset, counted from the start of the file, so a second
      // SetContent begins at 0 again; a plain write would continue where the last one ended.
      ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                           static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return FileError(errno, Op::kWrite, path_);
      }
      done += static_cast<std::size_t>(n);
    }
    return Status::Ok();
  }

 private:
  int fd_;
  std::string path_;
};

// Opens `path` with `flags` (which include O_CREAT) without following a link
// and without blocking, and makes sure a regular file was opened; the
// descriptor is left blocking. On failure nothing was changed.
Result<int> OpenRegularForWriting(const std::string& path, int flags, int mode) {
  // Looked at first, so that a device node is never opened.
  struct stat st;
  // A path that does not exist makes lstat fail and passes on to open, which creates the file.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return NotRegularOutputError(path, KindOf(st.st_mode));
  }
  // O_NOFOLLOW refuses a link as the last component, O_NONBLOCK keeps the open of a FIFO without a
  // reader from waiting, and O_NOCTTY keeps a terminal from becoming the process's controlling
  // one.
  const int fd = ::open(path.c_str(),
                        flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                        static_cast<mode_t>(mode));
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return NotRegularOutputError(path, FileKind::kLink);
    if (err == ENXIO) return NotRegularOutputError(path, FileKind::kFifo);  // no reader
    // The flags include O_CREAT, so a missing file would simply have been created; these errors
    // point at the directories leading to it. Code 4 makes IsNoSuchFile answer true.
    if (err == ENOENT || err == ENOTDIR) {
      return Error{kCocoaErrorDomain, 4,
                   "there is no directory " + ParentOf(path) + " to write " + path + " in"};
    }
    return FileError(err, Op::kWrite, path);
  }
  // What was opened may have replaced what was looked at.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const FileKind kind = KindOf(st.st_mode);
    ::close(fd);
    return NotRegularOutputError(path, kind);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The descriptor now belongs to the caller, who has to close it.
  return fd;
}

Error TooLargeError(const std::string& path, std::size_t max_bytes) {
  return {kCocoaErrorDomain, 263,
          "The file \u201c" + LastComponent(path) +
              "\u201d couldn\u2019t be opened because it is larger than " +
              std::to_string(max_bytes) + " bytes."};
}

// Gives `path` the access and modification times in `st`, in the order utimensat expects, and acts
// on a link itself rather than its target. The outcome is not reported, so a copy counts as done
// even when its times could not be kept.
void SetTimes(const std::string& path, const struct stat& st) {
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Copies one regular file to `to`, which must not exist.
int CopyRegularFile(const std::string& from, const std::string& to, const struct stat& st) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // O_EXCL makes this fail with EEXIST instead of overwriting something. Mode 0600 keeps the
  // half-written copy private until the source's mode is applied below.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    err = WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n)));
    if (err != 0) break;
  }
  // Applied after the content because on Linux writing to a file can clear its set-user-ID and
  // set-group-ID bits, which 07777 includes. Unlike the mode given to open, this one is not
  // reduced by the umask.
  if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
  if (err == 0 && ::fsync(out) != 0) err = errno;
  // Closes in every case, but an earlier error takes precedence over one from the close.
  if (::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  // Comes last, because each write moves the modification time forward.
  if (err == 0) SetTimes(to, st);
  return err;
}

// Copies the tree at `from` to `to`, which must not exist. On failure the
// errno and the path it concerns are returned; the caller removes `to`.
int CopyTree(const std::string& from, const std::string& to, std::string* failed_path) {
  struct stat st;
  // lstat shows a link as a link, so links are recreated below and a tree with links that form a
  // cycle is still copied in finite time.
  if (::lstat(from.c_str(), &st) != 0) {
    *failed_path = from;
    return errno;
  }
  if (S_ISREG(st.st_mode)) {
    int err = CopyRegularFile(from, to, st);
    if (err != 0) *failed_path = from;
    return err;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) {
      *failed_path = from;
      return errno;
    }
    // readlink adds no terminating null; the count it returns is the length. For the target "a/b"
    // the buffer has 4 bytes, n is 3, and the string is cut to 3.
    target.resize(static_cast<std::size_t>(n));
    // The target is copied as text, so a relative link is resolved from its new place.
    if (::symlink(target.c_str(), to.c_str()) != 0) {
      *failed_path = to;
      return errno;
    }
    SetTimes(to, st);
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    *failed_path = from;
    return ENOTSUP;  // devices, sockets and pipes are not copied
  }
  // Owner access while filling the directory; its own mode is set after.
  if (::mkdir(to.c_str(), 0700) != 0) {
    *failed_path = to;
    return errno;
  }
  DIR* dir = ::opendir(from.c_str());
  if (dir == nullptr) {
    *failed_path = from;
    return errno;
  }
  // The listing is finished and the directory closed before descending, so a deep tree does not
  // hold one open directory per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    // The call that failed has already set `failed_path`, so the first error passes up unchanged.
    int err = CopyTree(from + "/" + name, to + "/" + name, failed_path);
    if (err != 0) return err;
  }
  // chmod applies the bits exactly, where mkdir would have reduced them by the umask.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) {
    *failed_path = to;
    return errno;
  }
  // Has to follow the children, since creating an entry updates the directory's modification time.
  SetTimes(to, st);
  return 0;
}

// True when `path` (which need not exist) would lie inside the directory
// `dir`, comparing resolved paths; copying a directory into itself never ends.
bool IsInside(const std::string& path, const std::string& dir) {
  char* resolved_dir = ::realpath(dir.c_str(), nullptr);
  // The parent is resolved instead of `path`, as realpath fails on something that does not exist
  // yet.
  char* resolved_parent = ::realpath(ParentOf(path).c_str(), nullptr);
  bool inside = false;
  if (resolved_dir != nullptr && resolved_parent != nullptr) {
    std::string d = resolved_dir;
    std::string p = std::string(resolved_parent) + "/";
    // Both sides end in a slash so that whole components are compared: "/a/bc/" does not start
    // with "/a/b/", while a copy to "/a/b/c" has the parent "/a/b/" and counts as inside "/a/b".
    // The root already ends in one.
    if (d.back() != '/') d += '/';
    inside = p.compare(0, d.size(), d) == 0;
  }
  std::free(resolved_dir);
  std::free(resolved_parent);
  return inside;
}

// Flushes the entries of the directory `dir`; returns the errno or 0.
int SyncDirectoryAt(const std::string& dir) {
  // Creating or renaming a file changes its directory, and flushing the file alone does not
  // promise that this change reaches the disk. O_DIRECTORY makes any other kind of item fail with
  // ENOTDIR.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Writes a temporary file beside `path` and renames it over `path`; with
// `durable`, the file and then the rename are flushed to disk.
Status ReplaceFile(const std::string& path, std::string_view bytes, int mode, bool durable) {
  const std::string dir = ParentOf(path);
  const std::string name = LastComponent(path);
  struct stat st;
  // An existing file's permissions win over `mode`: a 0600 file rewritten with mode 0644 stays
  // 0600. stat follows a link at `path`, so the mode is then its target's, while the rename below
  // replaces the link itself.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return FileError(EISDIR, Op::kWrite, path);
    mode = static_cast<int>(st.st_mode & 07777);
  }
  // Placed in the same directory because rename works only within one file system. For "/d/x.json"
  // the name is "/d/.x.json.tmp-" and six characters chosen by the system.
  std::string temp = dir + "/." + name + ".tmp-XXXXXX";
  // Fills in the X's inside `temp`, which from here on holds the real name for the rename and the
  // unlink.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return FileError(errno, Op::kWrite, path);

  int err = 0;
  // mkostemp creates the file with mode 0600, so the wanted permissions are set here, before the
  // file becomes visible under its final name.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = errno;
  if (err == 0) err = WriteAll(fd, bytes);
  // Must come before the rename; otherwise a power loss could leave the final name on a file whose
  // bytes never reached the disk.
  if (err == 0 && durable && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // The rename swaps the files in one step, so a reader opening `path` finds the old content or
  // the new, never a part. When any step up to here fails, the old file is left as it was.
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return FileError(err, Op::kWrite, path);
  }
  if (!durable) return Status::Ok();
  // Make the rename itself durable. A failed flush is reported: the new file
  // is in place, but nothing says it survives a power loss.
  if (int derr = SyncDirectoryAt(dir); derr != 0) return FileError(derr, Op::kWrite, path);
  return Status::Ok();
}

// The file system of the host. It adds no fields of its own, so each call depends only on its
// arguments and the state of the disk.
class PosixFileSystem final : public FileSystem {
 public:
  bool Exists(const std::string& path) const override {
    struct stat st;
    // Follows links, so a link whose target is missing does not count as existing.
    return ::stat(path.c_str(), &st) == 0;
  }

  bool IsDirectory(const std::string& path) const override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  Status CreateDirectories(const std::string& path) override {
    if (path.empty()) return FileError(ENOENT, Op::kWrite, path);
    std::size_t pos = 0;
    while (pos != std::string::npos) {
      // The search starts one past the last slash, which also skips a leading one: "/a/b" gives
      // "/a", then, when no slash is left, the whole path "/a/b". The loop ends after that last
      // pass.
      pos = path.find('/', pos + 1);
      std::string prefix = path.substr(0, pos);
      if (prefix.empty() || prefix.back() == '/') continue;  // "//" in the path
      if (::mkdir(prefix.c_str(), 0755) == 0) {
        // The new entry survives a power loss only once its parent is flushed.
        if (int err = SyncDirectoryAt(ParentOf(prefix)); err != 0) {
          return FileError(err, Op::kWrite, prefix);
        }
        continue;
      }
      int err = errno;
      if (err == EEXIST) {
        struct stat st;
        // An existing directory is fine, also when reached through a link or just created by
        // someone else; anything else in the way is an error.
        if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return FileError(EEXIST, Op::kWrite, prefix);
      }
      return FileError(err, Op::kWrite, prefix);
    }
    return Status::Ok();
  }

  // Removes an item with everything below it. A missing item is an error that IsNoSuchFile
  // recognises, so a caller that does not mind its absence can test for that.
  Status RemoveItem(const std::string& path) override {
    int err = RemoveTree(path);
    if (err != 0) return FileError(err, Op::kOther, path);
    return Status::Ok();
  }

  Status CopyItem(const std::string& from, const std::string& to) override {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return FileError(errno, Op::kCopy, from);
    // lstat also finds a link with a missing target, so that blocks the copy as well.
    if (::lstat(to.c_str(), &st) == 0) return FileError(EEXIST, Op::kCopy, to);
    const std::string parent = ParentOf(to);
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return FileError(ENOENT, Op::kCopy, parent);
    }
    if (IsInside(to, from)) return FileError(EINVAL, Op::kCopy, to);
    std::string failed_path;
    int err = CopyTree(from, to, &failed_path);
    if (err != 0) {
      // A partial copy is not left behind; `to` did not exist before.
      if (err != EEXIST) RemoveTree(to);
      return FileError(err, Op::kCopy, failed_path);
    }
    return Status::Ok();
  }

  // One rename: an existing file at `to` is replaced, and a move between file systems fails, as no
  // copy is attempted.
  Status MoveItem(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      int err = errno;
      struct stat st;
      // rename does not say which path was at fault. If `from` is still there, the error names
      // `to`, as when the destination's directory is missing.
      return FileError(err, Op::kOther, ::lstat(from.c_str(), &st) == 0 ? to : from);
    }
    return Status::Ok();
  }

  std::optional<FileTime> ModificationDate(const std::string& path) const override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return FileTime(std::chrono::duration_cast<FileTime::duration>(since_epoch));
  }

  Status SetModificationDate(const std::string& path, FileTime time) override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; the seconds beside it are ignored.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    // Division truncates towards zero, but the nanosecond field must lie between 0 and 999999999.
    // Half a second before the epoch gives 0 s and -500000000 ns, corrected to -1 s and 500000000
    // ns.
    if (times[1].tv_nsec < 0) {
      times[1].tv_nsec += 1000000000;
      times[1].tv_sec -= 1;
    }
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
      return FileError(errno, Op::kWrite, path);
    }
    return Status::Ok();
  }

  Status SetExcludedFromBackup(const std::string& path, bool excluded) override {
    const char value = excluded ? '1' : '0';
    if (::setxattr(path.c_str(), kExcludedAttribute, &value, 1, 0) != 0) {
      return FileError(errno, Op::kWrite, path);
    }
    return Status::Ok();
  }

  std::optional<bool> ExcludedFromBackup(const std::string& path) const override {
    char value = 0;
    ssize_t n = ::getxattr(path.c_str(), kExcludedAttribute, &value, 1);
    // Only the single byte '1' means excluded; an empty value or another byte reads as false.
    if (n >= 0) return n == 1 && value == '1';
    // Never set (or set to something not ours): the path is backed up.
    if (errno == ENODATA || errno == ERANGE) return false;
    // The question could not be answered, for instance because the path is missing or its file
    // system has no extended attributes.
    return std::nullopt;
  }

  Result<std::string> ReadFile(const std::string& path) const override {
    std::size_t size = 0;
    auto buffer = Read<StringBuffer>(path, size, [](std::string_view) {});
    if (!buffer.ok()) return buffer.error();
    // Cuts off the unused zero bytes: a kernel file of 300 bytes is read into a 65536-byte buffer,
    // and just 300 remain.
    buffer.value().bytes.resize(size);
    return std::move(buffer.value().bytes);
  }

  Result<std::string> ReadFileAtMost(const std::string& path,
                                     std::size_t max_bytes) const override {
    std::size_t size = 0;
    // With the limit handed down, a file that reports a larger size is refused before any of it is
    // read.
    auto buffer = Read<StringBuffer>(path, size, [](std::string_view) {}, max_bytes);
    if (!buffer.ok()) return buffer.error();
    buffer.value().bytes.resize(size);
    return std::move(buffer.value().bytes);
  }

  Result<SharedText> ReadFileInParts(
      const std::string& path,
      const std::function<void(std::string_view part)>& on_part) const override {
    std::size_t size = 0;
    auto buffer = Read<SharedTextBuffer>(path, size, on_part);
    if (!buffer.ok()) return buffer.error();
    return std::move(buffer.value()).Finish(size);
  }

  Result<SharedText> ReadFileInPartsNotFollowingLink(
      const std::string& path,
      const std::function<void(std::string_view part)>& on_part) const override {
    std::size_t size = 0;
    // SIZE_MAX means no limit. O_NOFOLLOW makes a link at the end of the path fail with ELOOP, the
    // error IsLinkNotFollowed tests for.
    auto buffer = Read<SharedTextBuffer>(path, size, on_part, SIZE_MAX, O_NOFOLLOW);
    if (!buffer.ok()) return buffer.error();
    return std::move(buffer.value()).Finish(size);
  }

  Status WriteFileAtomically(const std::string& path, std::string_view bytes,
                             int mode) override {
    return ReplaceFile(path, bytes, mode, true);
  }

  Status WriteFileWithoutSync(const std::string& path, std::string_view bytes,
                              int mode) override {
    return ReplaceFile(path, bytes, mode, false);
  }

  std::vector<std::string> ListDirectory(const std::string& path) const override {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    // A directory that cannot be opened gives the same empty list as an empty one; callers that
    // must tell them apart have to check separately.
    if (dir == nullptr) return names;
    while (dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting by bytes makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<FileInfo> Info(const std::string& path, Links links) const override {
    struct stat st;
    const int rc = links == Links::kFollow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return FileError(errno, Op::kRead, path);
    return InfoOf(st);
  }

  Status SetPermissions(const std::string& path, int mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      return FileError(errno, Op::kWrite, path);
    }
    return Status::Ok();
  }

  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                        int mode) override {
    auto fd = OpenRegularForWriting(path, O_WRONLY | O_CREAT, mode);
    if (!fd.ok()) return fd.error();
    // Emptied only once it is known to be a regular file.
    if (::ftruncate(fd.value(), 0) != 0) {
      const int err = errno;
      ::close(fd.value());
      return FileError(err, Op::kWrite, path);
    }
    return std::unique_ptr<WritableFile>(
        std::make_unique<DescriptorFile>(fd.value(), path, /*owned=*/true));
  }

  Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) override {
    // The file is created if needed but not emptied, so a failed attempt leaves the current
    // holder's content alone.
    auto fd = OpenRegularForWriting(path, O_RDWR | O_CREAT, 0644);
    if (!fd.ok()) return fd.error();
    // LOCK_NB answers at once instead of waiting. The lock belongs to this particular open of the
    // file, so a second LockFile on the same path fails even within one process.
    if (::flock(fd.value(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd.value());
      if (err == EWOULDBLOCK) {
        return Error{kPosixErrorDomain, EWOULDBLOCK,
                     "The file \u201c" + LastComponent(path) + "\u201d is locked elsewhere."};
      }
      return FileError(err, Op::kOther, path);
    }
    return std::unique_ptr<FileLock>(std::make_unique<PosixFileLock>(fd.value(), path));
  }

 private:
  // A buffer of a std::string, for Read.
  struct StringBuffer {
    // Filled with zeros to its full size, because Read writes through data() and may touch only
    // bytes inside the string's size; capacity() therefore reports the size.
    explicit StringBuffer(std::size_t capacity) : bytes(capacity, '\0') {}
    char* data() { return bytes.data(); }
    std::size_t capacity() const { return bytes.size(); }
    // The second argument is the number of bytes already read; a string's resize keeps them
    // without being told.
    void Grow(std::size_t capacity, std::size_t) { bytes.resize(capacity); }
    std::string bytes;
  };

  // Reads the whole file straight into a Buffer (StringBuffer or
  // SharedTextBuffer), passing each part read to `on_part` at once, and sets
  // `size` to the number of bytes read. The file is opened without blocking
  // and must be a regular file. It is read up to the size it has when opened
  // (as one read when it fits in one part); one that reports no size (a
  // kernel file) is read to its end. More than `max_bytes` is error 263.
  template <class Buffer, class OnPart>
  static Result<Buffer> Read(const std::string& path, std::size_t& size, const OnPart& on_part,
                             std::size_t max_bytes = SIZE_MAX, int open_flags = 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | open_flags);
    if (fd < 0) return FileError(errno, Op::kRead, path);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return FileError(err, Op::kRead, path);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return NotRegularFileError(path, st.st_mode);
    }
    // Zero stands for both an empty file and one that reports no size. Each is read until read
    // returns 0, which an empty file does at once.
    std::size_t expected = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    if (expected > max_bytes) {
      ::close(fd);
      return TooLargeError(path, max_bytes);
    }
    // Parts bound the memory a caller's look at the bytes covers at once;
    // on this hardware one large read costs less than several smaller ones
    // that each stay in the processor's cache.
    constexpr std::size_t kPart = 1024 * 1024;
    Buffer buffer(expected > 0 ? expected : 64 * 1024);
    size = 0;
    // With a known size, bytes appended after the open are left out, and a file that shrank
    // meanwhile ends early at the zero-length read with a smaller `size`.
    while (expected == 0 || size < expected) {
      if (size == buffer.capacity()) {
        if (size > max_bytes) {
          ::close(fd);
          return TooLargeError(path, max_bytes);
        }
        // Grows by half, but by at least one part: 65536 becomes 65536 + 1048576 = 1114112, and
        // half steps take over above 2 MiB.
        buffer.Grow(size + std::max(size / 2, kPart), size);
      }
      const std::size_t want = std::min(buffer.capacity() - size, kPart);
      ssize_t n = ::read(fd, buffer.data() + size, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return FileError(err, Op::kRead, path);
      }
      if (n == 0) break;
      // The view points into the buffer, whose bytes may move when it grows, so `on_part` must not
      // keep it.
      on_part(std::string_view(buffer.data() + size, static_cast<std::size_t>(n)));
      size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Catches what the earlier checks let through: with a limit of 100, a file without a reported
    // size that holds 300 bytes never fills the first buffer. Its parts have already been passed
    // to `on_part` by then, so a caller must not treat them as final until the result is ok.
    if (size > max_bytes) return TooLargeError(path, max_bytes);
    return buffer;
  }
};

}  // namespace

// The default for file systems without a partial read: the whole content is delivered as one part,
// and an empty file delivers none.
Result<SharedText> FileSystem::ReadFileInParts(
    const std::string& path, const std::function<void(std::string_view part)>& on_part) const {
  auto bytes = ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  SharedText text(std::move(bytes.value()));
  if (!text.empty()) on_part(text.view());
  return text;
}

Result<SharedText> FileSystem::ReadFileInPartsNotFollowingLink(
    const std::string& path, const std::function<void(std::string_view part)>& on_part) const {
  struct stat st;
  // If lstat itself fails, the read below goes ahead and reports the error.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return FileError(ELOOP, Op::kRead, path);
  }
  return ReadFileInParts(path, on_part);
}

bool IsLinkNotFollowed(const Error& error) {
  return error.domain == kPosixErrorDomain && error.code == ELOOP;
}

Status FileSystem::SyncDirectory(const std::string& path) {
  if (int err = SyncDirectoryAt(path); err != 0) return FileError(err, Op::kWrite, path);
  return Status::Ok();
}

Result<std::string> FileSystem::ReadFileAtMost(const std::string& path,
                                               std::size_t max_bytes) const {
  auto bytes = ReadFile(path);
  // The default can judge the size only after reading everything; exactly `max_bytes` is still
  // accepted.
  if (bytes.ok() && bytes.value().size() > max_bytes) return TooLargeError(path, max_bytes);
  return bytes;
}

Result<std::string> FileSystem::ResolvePath(const std::string& path) const {
  // realpath resolves links and dots and needs the path to exist. It allocates the result with
  // malloc, hence the free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return FileError(errno, Op::kRead, path);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Both paths are resolved first, so a link under `root` that leads elsewhere is judged by where it
// ends. For the root "/r", "/r/x" is inside, while "/rx" and "/r" itself are not. A path that
// cannot be resolved counts as outside.
bool ResolvesInside(const FileSystem& fs, const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  auto p = fs.ResolvePath(path);
  auto r = fs.ResolvePath(root);
  if (!p.ok() || !r.ok()) return false;
  const std::string& a = p.value();
  std::string dir = r.value();
  if (dir.back() != '/') dir += '/';
  return a.size() > dir.size() && a.compare(0, dir.size(), dir) == 0;
}

FileSystem& RealFileSystem() {
  // Created on first use, which C++ makes thread-safe, and never destroyed, so it can still be
  // used while other static objects are torn down at exit.
  static PosixFileSystem* fs = new PosixFileSystem();
  return *fs;
}

// An implementation that does not override this, or the three methods after it, acts on the host's
// disk. PosixFileSystem must keep overriding them, or the forwarding would call itself without
// end.
Result<FileInfo> FileSystem::Info(const std::string& path, Links links) const {
  return RealFileSystem().Info(path, links);
}

Status FileSystem::SetPermissions(const std::string& path, int mode) {
  return RealFileSystem().SetPermissions(path, mode);
}

Result<std::unique_ptr<WritableFile>> FileSystem::NewWritableFile(const std::string& path,
                                                                  int mode) {
  return RealFileSystem().NewWritableFile(path, mode);
}

Result<std::unique_ptr<FileLock>> FileSystem::LockFile(const std::string& path) {
  return RealFileSystem().LockFile(path);
}

// The phrases are placed inside error sentences after "is", so each needs its article.
const char* DescribeKind(FileKind kind) {
  switch (kind) {
    case FileKind::kRegular: return "a regular file";
    case FileKind::kDirectory: return "a directory";
    case FileKind::kLink: return "a symbolic link";
    case FileKind::kFifo: return "a FIFO";
    case FileKind::kSocket: return "a socket";
    case FileKind::kDevice: return "a device";
    case FileKind::kOther: return "not a file";
  }
  return "not a file";
}

bool IsNoSuchFile(const Error& error) {
  // The two codes FileError gives for a missing item, 4 for writes and other operations and 260
  // for reads.
  if (error.domain == kCocoaErrorDomain) return error.code == 4 || error.code == 260;
  return error.domain == kPosixErrorDomain && error.code == ENOENT;
}

bool IsLockedElsewhere(const Error& error) {
  return error.domain == kPosixErrorDomain && error.code == EWOULDBLOCK;
}

// Passes a regular file or a missing one, which can still be created. A link is refused even when
// it leads to a regular file, in line with OpenRegularForWriting.
Status CheckOutputFile(const FileSystem& fs, const std::string& path) {
  auto info = fs.Info(path, Links::kNoFollow);
  if (info.ok()) {
    if (info.value().kind != FileKind::kRegular) {
      return NotRegularOutputError(path, info.value().kind);
    }
    return Status::Ok();
  }
  if (IsNoSuchFile(info.error())) return Status::Ok();
  return info.error();
}

Status CheckRegularOrMissing(const FileSystem& fs, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // Follows links, so a link to a regular file passes. A path whose Info fails, for whatever
    // reason, passes too, and the later read reports the problem.
    auto info = fs.Info(path, Links::kFollow);
    if (info.ok() && info.value().kind != FileKind::kRegular) {
      return NotRegularFileError(path, info.value().kind);
    }
  }
  return Status::Ok();
}

std::unique_ptr<WritableFile> StandardOutputFile() {
  // Not owned, so closing or destroying the object leaves the process's standard output open.
  return std::make_unique<DescriptorFile>(STDOUT_FILENO, "standard output", /*owned=*/false);
}

// Puts exactly one slash at the seam: "/a/" and "/b" give "/a/b". A leading slash in `b` does not
// make it absolute, unless `a` is empty and `b` is returned unchanged.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out(a);
  // After the trimming, only the root "/" still ends in a slash, so "/" and "b" give "/b" and not
  // "//b".
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

}  // namespace vk
