// An SQLite VFS over the system's default one that fails the N-th open,
// write, sync or delete with a chosen errno, once or from then on, for the
// I/O-error sweeps of the stand-ins that keep SQLite databases (keychain,
// address book). While a ScopedSqliteCountdownVfs lives it is SQLite's
// default VFS, so every database opened without naming a VFS goes through
// it; the fault is a real one for SQLite (its journal and its recovery see
// it as they would see the disk's).
//
// ENOSPC is answered as SQLite's own VFS answers it (SQLITE_FULL), EIO and
// EACCES as the I/O error of the call (SQLITE_IOERR_WRITE, _FSYNC, _DELETE;
// SQLITE_CANTOPEN for an open). Thread-safe.
#pragma once

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace vk::testing {

class SqliteCountdownVfs {
 public:
  enum class Kind { kOpen, kWrite, kSync, kDelete };
  static constexpr Kind kAllKinds[] = {Kind::kOpen, Kind::kWrite, Kind::kSync, Kind::kDelete};

  static const char* Name(Kind kind) {
    switch (kind) {
      case Kind::kOpen: return "open";
      case Kind::kWrite: return "write";
      case Kind::kSync: return "sync";
      case Kind::kDelete: return "delete";
    }
    return "?";
  }

  static SqliteCountdownVfs& Get() {
    static SqliteCountdownVfs* vfs = new SqliteCountdownVfs();
    return *vfs;
  }

  void Arm(Kind kind, int nth, int err, bool forever) {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = true;
    kind_ = kind;
    countdown_ = nth;
    errno_ = err;
    forever_ = forever;
    fired_ = 0;
  }
  void Heal() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
  }
  int fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  int calls(Kind kind) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[static_cast<int>(kind)];
  }

  sqlite3_vfs* vfs() { return &vfs_; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;  // follows this struct in the same allocation
  };

  SqliteCountdownVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "vk-countdown";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    vfs_.xDelete = &Delete;
    vfs_.pNext = nullptr;
  }

  // 0 to go on, or the SQLite code of the injected failure.
  int Hit(Kind kind, int io_code) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[static_cast<int>(kind)];
    if (!armed_ || kind != kind_) return 0;
    if (countdown_ > 1) {
      --countdown_;
      return 0;
    }
    if (countdown_ == 1 || forever_) {
      countdown_ = 0;
      ++fired_;
      if (kind == Kind::kOpen) return SQLITE_CANTOPEN;
      if (errno_ == ENOSPC && kind == Kind::kWrite) return SQLITE_FULL;
      return io_code;
    }
    return 0;
  }

  static SqliteCountdownVfs& Self(sqlite3_vfs* vfs) {
    return *static_cast<SqliteCountdownVfs*>(vfs->pAppData);
  }
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out) {
    SqliteCountdownVfs& self = Self(vfs);
    File* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    if (int rc = self.Hit(Kind::kOpen, SQLITE_CANTOPEN)) return rc;
    int rc = self.real_->xOpen(self.real_, name, file->real, flags, out);
    if (rc != SQLITE_OK) return rc;
    if (file->real->pMethods == nullptr) return rc;
    std::call_once(self.methods_once_, [&self, file] { self.FillMethods(*file->real->pMethods); });
    file->base.pMethods = &self.methods_;
    return SQLITE_OK;
  }
  void FillMethods(const sqlite3_io_methods& real) {
    SqliteCountdownVfs& self = *this;
    self.methods_ = real;
    self.methods_.xClose = &Close;
    self.methods_.xWrite = &Write;
    self.methods_.xTruncate = &Truncate;
    self.methods_.xSync = &Sync;
    // Every other method is the real one, called on the real file.
    self.methods_.xRead = [](sqlite3_file* x, void* b, int n, sqlite3_int64 o) {
      return Real(x)->pMethods->xRead(Real(x), b, n, o);
    };
    self.methods_.xFileSize = [](sqlite3_file* x, sqlite3_int64* s) {
      return Real(x)->pMethods->xFileSize(Real(x), s);
    };
    self.methods_.xLock = [](sqlite3_file* x, int l) { return Real(x)->pMethods->xLock(Real(x), l); };
    self.methods_.xUnlock = [](sqlite3_file* x, int l) {
      return Real(x)->pMethods->xUnlock(Real(x), l);
    };
    self.methods_.xCheckReservedLock = [](sqlite3_file* x, int* r) {
      return Real(x)->pMethods->xCheckReservedLock(Real(x), r);
    };
    self.methods_.xFileControl = [](sqlite3_file* x, int op, void* a) {
      return Real(x)->pMethods->xFileControl(Real(x), op, a);
    };
    self.methods_.xSectorSize = [](sqlite3_file* x) {
      return Real(x)->pMethods->xSectorSize(Real(x));
    };
    self.methods_.xDeviceCharacteristics = [](sqlite3_file* x) {
      return Real(x)->pMethods->xDeviceCharacteristics(Real(x));
    };
    if (self.methods_.iVersion >= 2) {
      self.methods_.xShmMap = [](sqlite3_file* x, int i, int s, int e, void volatile** p) {
        return Real(x)->pMethods->xShmMap(Real(x), i, s, e, p);
      };
      self.methods_.xShmLock = [](sqlite3_file* x, int o, int n, int fl) {
        return Real(x)->pMethods->xShmLock(Real(x), o, n, fl);
      };
      self.methods_.xShmBarrier = [](sqlite3_file* x) {
        Real(x)->pMethods->xShmBarrier(Real(x));
      };
      self.methods_.xShmUnmap = [](sqlite3_file* x, int d) {
        return Real(x)->pMethods->xShmUnmap(Real(x), d);
      };
    }
    if (self.methods_.iVersion >= 3) {
      self.methods_.xFetch = [](sqlite3_file* x, sqlite3_int64 o, int n, void** p) {
        return Real(x)->pMethods->xFetch(Real(x), o, n, p);
      };
      self.methods_.xUnfetch = [](sqlite3_file* x, sqlite3_int64 o, void* p) {
        return Real(x)->pMethods->xUnfetch(Real(x), o, p);
      };
    }
    if (self.methods_.iVersion > 3) self.methods_.iVersion = 3;
  }
  static int Delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    SqliteCountdownVfs& self = Self(vfs);
    if (int rc = self.Hit(Kind::kDelete, SQLITE_IOERR_DELETE)) return rc;
    return self.real_->xDelete(self.real_, name, sync_dir);
  }
  static int Close(sqlite3_file* f) {
    sqlite3_file* real = Real(f);
    return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  }
  static int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    if (int rc = Get().Hit(Kind::kWrite, SQLITE_IOERR_WRITE)) return rc;
    return Real(f)->pMethods->xWrite(Real(f), b, n, o);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (int rc = Get().Hit(Kind::kWrite, SQLITE_IOERR_TRUNCATE)) return rc;
    return Real(f)->pMethods->xTruncate(Real(f), size);
  }
  static int Sync(sqlite3_file* f, int flags) {
    if (int rc = Get().Hit(Kind::kSync, SQLITE_IOERR_FSYNC)) return rc;
    return Real(f)->pMethods->xSync(Real(f), flags);
  }

  std::mutex mu_;
  bool armed_ = false;
  Kind kind_ = Kind::kWrite;
  int countdown_ = 0;
  int errno_ = EIO;
  bool forever_ = false;
  int fired_ = 0;
  int counts_[4] = {};
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::once_flag methods_once_;
  sqlite3_io_methods methods_{};  // one real VFS: the same methods for every file
};

// Makes the countdown VFS SQLite's default while it lives.
class ScopedSqliteCountdownVfs {
 public:
  ScopedSqliteCountdownVfs() {
    previous_ = sqlite3_vfs_find(nullptr);
    sqlite3_vfs_register(SqliteCountdownVfs::Get().vfs(), 1);
  }
  ~ScopedSqliteCountdownVfs() {
    SqliteCountdownVfs::Get().Heal();
    sqlite3_vfs_unregister(SqliteCountdownVfs::Get().vfs());
    sqlite3_vfs_register(previous_, 1);
  }
  SqliteCountdownVfs& vfs() { return SqliteCountdownVfs::Get(); }

 private:
  sqlite3_vfs* previous_;
};

}  // namespace vk::testing
