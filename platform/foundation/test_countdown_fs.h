// A file system over the real one that fails the N-th call of one kind
// (open, write, sync, rename, delete, directory creation) with a chosen
// errno, once or from then on, for the I/O-error sweeps of every stand-in.
//
// The atomic write is split into the steps the real one takes (open a
// temporary file, write it, flush it, rename it over the target, flush the
// directory), so each can fail alone. A failure before the rename leaves the
// target as it was and no temporary file; a failed directory flush comes
// after the rename, as on a real disk: the new file is in place, and the
// write is reported failed. Errors are those of the real file system for
// the errno (ENOSPC is 640, EACCES 513, EIO the POSIX error).
// Thread-safe.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/file_system.h"

namespace vk {

class CountdownFileSystem : public ForwardingFileSystem {
 public:
  enum class Kind { kOpen, kWrite, kSync, kRename, kDelete, kCreateDirectory };
  static constexpr Kind kAllKinds[] = {Kind::kOpen,   Kind::kWrite,  Kind::kSync,
                                       Kind::kRename, Kind::kDelete, Kind::kCreateDirectory};

  explicit CountdownFileSystem(FileSystem& base = RealFileSystem()) : ForwardingFileSystem(base) {}

  static const char* Name(Kind kind) {
    switch (kind) {
      case Kind::kOpen: return "open";
      case Kind::kWrite: return "write";
      case Kind::kSync: return "sync";
      case Kind::kRename: return "rename";
      case Kind::kDelete: return "delete";
      case Kind::kCreateDirectory: return "mkdir";
    }
    return "?";
  }

  // The `nth` (1-based) call of `kind` from now fails with `err`; with
  // `forever`, every later one too.
  void Arm(Kind kind, int nth, int err, bool forever) {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = true;
    kind_ = kind;
    countdown_ = nth;
    errno_ = err;
    forever_ = forever;
    fired_ = 0;
  }
  // No more failures.
  void Heal() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
  }
  // How many calls failed since Arm.
  int fired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  // Calls of `kind` so far (armed or not).
  int calls(Kind kind) const {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[static_cast<int>(kind)];
  }

  Status CreateDirectories(const std::string& p) override {
    // Only a directory that is missing is made (and can fail).
    if (!base_.IsDirectory(p)) {
      if (auto e = Hit(Kind::kCreateDirectory, p)) return *e;
    }
    return base_.CreateDirectories(p);
  }
  Status SyncDirectory(const std::string& p) override {
    if (auto e = Hit(Kind::kSync, p)) return *e;
    return base_.SyncDirectory(p);
  }
  Status RemoveItem(const std::string& p) override {
    if (auto e = Hit(Kind::kDelete, p)) return *e;
    return base_.RemoveItem(p);
  }
  Status MoveItem(const std::string& f, const std::string& t) override {
    if (auto e = Hit(Kind::kRename, t)) return *e;
    return base_.MoveItem(f, t);
  }
  Status CopyItem(const std::string& f, const std::string& t) override {
    if (auto e = Hit(Kind::kOpen, f)) return *e;
    if (auto e = Hit(Kind::kWrite, t)) return *e;
    if (auto e = Hit(Kind::kSync, t)) return *e;
    return base_.CopyItem(f, t);
  }
  Result<std::string> ReadFile(const std::string& p) const override {
    if (auto e = Hit(Kind::kOpen, p)) return ReadError(*e);
    return base_.ReadFile(p);
  }
  Result<std::string> ReadFileAtMost(const std::string& p, std::size_t max) const override {
    if (auto e = Hit(Kind::kOpen, p)) return ReadError(*e);
    return base_.ReadFileAtMost(p, max);
  }
  Result<SharedText> ReadFileInParts(
      const std::string& p, const std::function<void(std::string_view)>& on_part) const override {
    if (auto e = Hit(Kind::kOpen, p)) return ReadError(*e);
    return base_.ReadFileInParts(p, on_part);
  }
  Status WriteFileAtomically(const std::string& p, std::string_view bytes, int mode) override {
    return Replace(p, bytes, mode, true);
  }
  Status WriteFileWithoutSync(const std::string& p, std::string_view bytes, int mode) override {
    return Replace(p, bytes, mode, false);
  }
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& p, int mode) override {
    if (auto e = Hit(Kind::kOpen, p)) return e->error();
    auto file = base_.NewWritableFile(p, mode);
    if (!file.ok()) return file.error();
    return std::unique_ptr<WritableFile>(
        std::make_unique<CountedFile>(*this, p, std::move(file.value())));
  }
  Result<std::unique_ptr<FileLock>> LockFile(const std::string& p) override {
    if (auto e = Hit(Kind::kOpen, p)) return e->error();
    return base_.LockFile(p);
  }

 private:
  // A streaming file whose appends and flushes count (and can fail).
  class CountedFile final : public WritableFile {
   public:
    CountedFile(const CountdownFileSystem& fs, std::string path, std::unique_ptr<WritableFile> file)
        : fs_(fs), path_(std::move(path)), file_(std::move(file)) {}
    Status Append(std::string_view bytes) override {
      if (auto e = fs_.Hit(Kind::kWrite, path_)) return *e;
      return file_->Append(bytes);
    }
    Status Sync() override {
      if (auto e = fs_.Hit(Kind::kSync, path_)) return *e;
      return file_->Sync();
    }
    Status Close() override { return file_->Close(); }

   private:
    const CountdownFileSystem& fs_;
    std::string path_;
    std::unique_ptr<WritableFile> file_;
  };

  Status Replace(const std::string& p, std::string_view bytes, int mode, bool durable) {
    if (auto e = Hit(Kind::kOpen, p)) return *e;
    if (auto e = Hit(Kind::kWrite, p)) return *e;
    if (durable) {
      if (auto e = Hit(Kind::kSync, p)) return *e;
    }
    if (auto e = Hit(Kind::kRename, p)) return *e;
    Status written = durable ? base_.WriteFileAtomically(p, bytes, mode)
                             : base_.WriteFileWithoutSync(p, bytes, mode);
    if (!written || !durable) return written;
    if (auto e = Hit(Kind::kSync, p)) return *e;  // the directory's flush
    return written;
  }

  // The error the real file system gives for the errno, on `path`.
  static Status ErrorFor(int err, const std::string& path) {
    const std::string q = "\u201c" + path.substr(path.rfind('/') + 1) + "\u201d";
    switch (err) {
      case ENOSPC:
        return Error{kCocoaErrorDomain, 640,
                     "The file " + q + " couldn\u2019t be saved because there isn\u2019t enough space."};
      case EACCES:
        return Error{kCocoaErrorDomain, 513,
                     "You don\u2019t have permission to save the file " + q + "."};
      default:
        return Error{"NSPOSIXErrorDomain", err,
                     "The operation on " + q + " couldn\u2019t be completed. (" +
                         std::strerror(err) + ")"};
    }
  }
  static Error ReadError(const Status& s) {
    Error e = s.error();
    if (e.code == 513) e.code = 257;
    return e;
  }

  std::optional<Status> Hit(Kind kind, const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[static_cast<int>(kind)];
    if (!armed_ || kind != kind_) return std::nullopt;
    if (countdown_ > 1) {
      --countdown_;
      return std::nullopt;
    }
    if (countdown_ == 1 || forever_) {
      countdown_ = 0;
      ++fired_;
      return ErrorFor(errno_, path);
    }
    return std::nullopt;
  }

  mutable std::mutex mu_;
  bool armed_ = false;
  Kind kind_ = Kind::kWrite;
  mutable int countdown_ = 0;
  int errno_ = EIO;
  bool forever_ = false;
  mutable int fired_ = 0;
  mutable int counts_[6] = {};
};

}  // namespace vk
