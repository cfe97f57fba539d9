/*
 * Keeps generic password items in a single SQLite table, where access group, account and service
 * together identify a row. Each public operation opens its own connection, prepares one statement,
 * binds its values, steps it once and lets the destructors release everything, so an object holds
 * no connection between calls. The SQL text and the list of bound values are built side by side
 * and must stay in the same order. SQLite failures come back as kSecIO, and damage to the database
 * is also logged.
 */
#include "platform/security/keychain.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/log.h"

namespace vk {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Run on every open, hence IF NOT EXISTS. pdmn is outside the key, so two items that differ only
// in accessibility collide. data may be NULL, which is distinct from an empty blob.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS genp ("
    " agrp TEXT NOT NULL,"
    " acct TEXT NOT NULL,"
    " svce TEXT NOT NULL,"
    " pdmn TEXT NOT NULL,"
    " data BLOB,"
    " PRIMARY KEY (agrp, acct, svce))";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Makes sure the database file exists and is readable by its owner only,
// before SQLite opens it (SQLite gives its journal the same mode). SQLite
// opens without O_NONBLOCK, so the database and its companion files must be
// regular files (or missing): a FIFO would hold the opener until a writer
// came.
bool PrepareFile(const std::string& path) {
  // Taking an error code keeps create_directories from throwing. If the directory is still
  // missing, the open below fails and the caller gets false.
  std::error_code ec;
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (Status s = CheckRegularOrMissing(RealFileSystem(), {path, path + "-journal", path + "-wal",
                                                          path + "-shm"});
      !s.ok()) {
    HostLogOnce("unusable keychain " + path, "system", LogLevel::kError,
                "the keychain database " + path + " cannot be opened: " + s.error().description);
    return false;
  }
  // The path could change after the check above, so O_NONBLOCK keeps this open from waiting on a
  // FIFO, and fstat then examines the file actually opened.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The mode given to open applies only to a file it creates. An existing file with mode 0644 is
  // tightened to 0600 here, and if that is refused the database is not used.
  if (ok && (st.st_mode & 0777) != 0600) ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

// A keychain database that is damaged or is not a database at all is named
// in the system log, with SQLite's message, the first time a call meets it.
// Answers kSecIO, as every failed call does.
KeychainStatus Failed(sqlite3* db) {
  // SQLite keeps only the latest error of a connection, so this must run before another call on db
  // replaces it. A null db logs nothing.
  const int rc = db != nullptr ? sqlite3_errcode(db) : SQLITE_OK;
  if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) {
    const char* file = sqlite3_db_filename(db, "main");
    const std::string path = file != nullptr ? file : "(unknown)";
    HostLogOnce("damaged database " + path, "system", LogLevel::kError,
                "the keychain database " + path + " cannot be read: " + sqlite3_errmsg(db));
  }
  return kSecIO;
}

Db Open(const std::string& path) {
  if (!PrepareFile(path)) return nullptr;
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_CREATE is not needed because PrepareFile has made the file, and SQLite accepts an
  // empty file as an empty database. With NOMUTEX a connection must not be used by two threads at
  // once; here each stays within one call.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // Owned before rc is checked, because SQLite usually returns a handle even when opening fails,
  // and it must still be closed.
  Db db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // SQLite reads the file lazily, so one that is not a database is normally noticed here and not
  // at the open above. Failed is called for its log entry while the connection is still alive.
  if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Failed(db.get());
    return nullptr;
  }
  return db;
}

Stmt Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  return Stmt(raw);
}

// Text and blob parameters, bound in order to ?1, ?2, ...
struct Param {
  std::optional<std::string> value;  // absent binds NULL
  bool blob = false;
};

// SQLite numbers parameters from 1. SQLITE_TRANSIENT makes it copy each value, which Add relies
// on: its temporary vector is gone before the statement is stepped. An empty string binds as an
// empty value, not as NULL.
bool Bind(sqlite3_stmt* stmt, const std::vector<Param>& params) {
  int i = 1;
  for (const Param& p : params) {
    int rc;
    if (!p.value) {
      rc = sqlite3_bind_null(stmt, i);
    } else if (p.blob) {
      rc = sqlite3_bind_blob(stmt, i, p.value->data(), static_cast<int>(p.value->size()),
                             SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_text(stmt, i, p.value->data(), static_cast<int>(p.value->size()),
                             SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return false;
    ++i;
  }
  return true;
}

std::string ColumnText(sqlite3_stmt* stmt, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  // The byte count is asked for after the text, so it measures the UTF-8 form just produced, and
  // it preserves embedded NUL characters.
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)))
           : std::string();
}

// The WHERE clause selecting the items a query names, within `group`.
std::string Where(const KeychainQuery& q, const std::string& group, std::vector<Param>& params) {
  // The group condition is unconditional, so no query reaches another group's items. An absent
  // field matches anything: with only an account set, the result is " WHERE agrp = ? AND acct = ?"
  // and two values are appended.
  std::string sql = " WHERE agrp = ?";
  params.push_back({group});
  if (q.account) {
    sql += " AND acct = ?";
    params.push_back({q.account});
  }
  if (q.service) {
    sql += " AND svce = ?";
    params.push_back({q.service});
  }
  if (q.accessible) {
    sql += " AND pdmn = ?";
    params.push_back({q.accessible});
  }
  return sql;
}

}  // namespace

bool IsKnownAccessibility(std::string_view value) {
  for (const char* known :
       {kAccessibleWhenUnlocked, kAccessibleAfterFirstUnlock, kAccessibleWhenUnlockedThisDeviceOnly,
        kAccessibleAfterFirstUnlockThisDeviceOnly, kAccessibleWhenPasscodeSetThisDeviceOnly}) {
    if (value == known) return true;
  }
  return false;
}

std::string KeychainDatabasePath(const std::string& device_dir) {
  return device_dir + "/Keychain/keychain.db";
}

SqliteKeychain::SqliteKeychain(std::string db_path, std::string access_group)
    : db_path_(std::move(db_path)), access_group_(std::move(access_group)) {}

KeychainStatus SqliteKeychain::Add(const KeychainQuery& attributes,
                                   const std::optional<std::string>& data) {
  // Checked before the database is opened, so an unknown accessibility leaves the store untouched.
  const std::string accessible = attributes.accessible.value_or(kAccessibleWhenUnlocked);
  if (!IsKnownAccessibility(accessible)) return kSecParam;
  Db db = Open(db_path_);
  if (!db) return kSecIO;
  Stmt stmt = Prepare(db.get(), "INSERT INTO genp (agrp, acct, svce, pdmn, data) "
                                "VALUES (?, ?, ?, ?, ?)");
  // A missing account or service is stored as an empty string, since the columns are NOT NULL. Two
  // items added without either therefore collide in the same group.
  if (!stmt || !Bind(stmt.get(), {{access_group_},
                                  {attributes.account.value_or("")},
                                  {attributes.service.value_or("")},
                                  {accessible},
                                  {data, true}})) {
    return Failed(db.get());
  }
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return kSecSuccess;
  // The low byte of an extended code is the primary code: a primary key conflict is 1555, and 1555
  // & 0xff is 19, SQLITE_CONSTRAINT. The NOT NULL columns are always given strings, so a
  // constraint failure here means a duplicate key.
  if ((sqlite3_extended_errcode(db.get()) & 0xff) == SQLITE_CONSTRAINT) return kSecDuplicateItem;
  return Failed(db.get());
}

KeychainStatus SqliteKeychain::CopyMatching(const KeychainQuery& query, KeychainMatch* result) {
  Db db = Open(db_path_);
  if (!db) return kSecIO;
  std::vector<Param> params;
  // Several items may match; the lowest rowid is chosen so that the answer does not depend on the
  // query plan. The column order here fixes the indexes 0 to 3 read below.
  const std::string sql = "SELECT acct, svce, pdmn, data FROM genp" +
                          Where(query, access_group_, params) + " ORDER BY rowid LIMIT 1";
  Stmt stmt = Prepare(db.get(), sql);
  if (!stmt || !Bind(stmt.get(), params)) return Failed(db.get());
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return kSecItemNotFound;
  if (rc != SQLITE_ROW) return Failed(db.get());
  // A null result turns the call into an existence test. When nothing matches or the read fails,
  // the caller's object is left unchanged.
  if (result) {
    *result = KeychainMatch{};
    if (query.return_data && sqlite3_column_type(stmt.get(), 3) != SQLITE_NULL) {
      // SQLite returns a null pointer for a zero-length blob, so an item with empty data yields an
      // empty string, while NULL data was already excluded above.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt.get(), 3));
      const int n = sqlite3_column_bytes(stmt.get(), 3);
      result->data = p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
    }
    if (query.return_attributes) {
      result->attributes = KeychainAttributes{KeychainItemClass::kGenericPassword,
                                              ColumnText(stmt.get(), 0), ColumnText(stmt.get(), 1),
                                              ColumnText(stmt.get(), 2), access_group_};
    }
  }
  return kSecSuccess;
}

KeychainStatus SqliteKeychain::Update(const KeychainQuery& query, const KeychainChanges& changes) {
  if (changes.accessible && !IsKnownAccessibility(*changes.accessible)) return kSecParam;
  Db db = Open(db_path_);
  if (!db) return kSecIO;
  std::vector<Param> params;
  std::string set;
  if (changes.data) {
    set += "data = ?";
    params.push_back({changes.data, true});
  }
  if (changes.accessible) {
    set += set.empty() ? "pdmn = ?" : ", pdmn = ?";
    params.push_back({changes.accessible});
  }
  // Nothing to change still reports whether an item matches.
  if (set.empty()) set = "acct = acct";
  // The SET values were pushed first and Where appends its own after them, matching the order of
  // the question marks. Changing both fields for one account gives data, pdmn, agrp, acct.
  const std::string sql = "UPDATE genp SET " + set + Where(query, access_group_, params);
  Stmt stmt = Prepare(db.get(), sql);
  if (!stmt || !Bind(stmt.get(), params)) return Failed(db.get());
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) {
    // Changing the accessibility cannot collide (it is not part of the key);
    // any failure here is the store's.
    return Failed(db.get());
  }
  // SQLite counts the rows matched, even if their values stay the same, which is what makes the
  // acct = acct form report a match.
  return sqlite3_changes(db.get()) > 0 ? kSecSuccess : kSecItemNotFound;
}

// Removes every matching item, unlike CopyMatching, which picks one. A query with no fields set
// empties the whole access group.
KeychainStatus SqliteKeychain::Delete(const KeychainQuery& query) {
  Db db = Open(db_path_);
  if (!db) return kSecIO;
  std::vector<Param> params;
  const std::string sql = "DELETE FROM genp" + Where(query, access_group_, params);
  Stmt stmt = Prepare(db.get(), sql);
  if (!stmt || !Bind(stmt.get(), params)) return Failed(db.get());
  // Deleting nothing also ends in SQLITE_DONE, so only the change count tells a missing item from
  // a removed one.
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return Failed(db.get());
  return sqlite3_changes(db.get()) > 0 ? kSecSuccess : kSecItemNotFound;
}

}  // namespace vk
