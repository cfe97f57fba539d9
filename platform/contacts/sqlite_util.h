// Small RAII helpers over the SQLite C API for the address book. Every value
// reaches SQL as a bound parameter. Not thread-safe: a Statement (and a
// StatementCache) belongs to the thread that holds its connection's lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/contacts/contact.h"
#include "platform/foundation/log.h"
#include "platform/foundation/status.h"

namespace vk::sql {

// A database file that is damaged or is not a database at all is named in
// the system log, with SQLite's message, the first time a call meets it.
inline void ReportDamagedDatabase(sqlite3* db) {
  if (db == nullptr) return;
  const int rc = sqlite3_errcode(db);
  if (rc != SQLITE_CORRUPT && rc != SQLITE_NOTADB) return;
  const char* file = sqlite3_db_filename(db, "main");
  const std::string path = file != nullptr ? file : "(unknown)";
  HostLogOnce("damaged database " + path, "system", LogLevel::kError,
              "the address book database " + path + " cannot be read: " + sqlite3_errmsg(db));
}

inline Error DataAccessError(sqlite3* db, std::string_view what) {
  ReportDamagedDatabase(db);
  std::string text = "Data access error";
  if (!what.empty()) text += std::string(" (") + std::string(what) + ")";
  if (db != nullptr) text += std::string(": ") + sqlite3_errmsg(db);
  return Error{kContactsErrorDomain, kCNErrorDataAccess, text};
}

// The prepared statements of one connection, kept by SQL text so that a
// statement run once per contact is compiled once per connection. A statement
// is lent to one Statement at a time; a second Statement of the same text
// while the first is alive gets a fresh one. Must be destroyed before its
// connection is closed.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  ~StatementCache() {
    for (auto& entry : idle_) sqlite3_finalize(entry.second);
  }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  sqlite3* db() const { return db_; }

  // An idle statement of `sql`, or a newly prepared one; null when it does
  // not compile.
  sqlite3_stmt* Take(const char* sql) {
    auto it = idle_.find(sql);
    if (it != idle_.end()) {
      sqlite3_stmt* st = it->second;
      idle_.erase(it);
      return st;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return nullptr;
    }
    return st;
  }
  // Takes back a statement from Take, reset and with its bindings cleared.
  void Give(const char* sql, sqlite3_stmt* st) {
    if (st == nullptr) return;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (!idle_.emplace(sql, st).second) sqlite3_finalize(st);
  }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> idle_;
};

inline Error DataAccessError(const StatementCache& cache, std::string_view what) {
  return DataAccessError(cache.db(), what);
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  // A statement lent by `cache`, given back when this Statement ends.
  Statement(StatementCache& cache, const char* sql)
      : db_(cache.db()), stmt_(cache.Take(sql)), cache_(&cache), sql_(sql) {}
  ~Statement() {
    if (cache_ != nullptr) {
      cache_->Give(sql_, stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }

  Statement& Bind(int i, std::string_view text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, const char* text) { return Bind(i, std::string_view(text)); }
  Statement& Bind(int i, const std::string& text) { return Bind(i, std::string_view(text)); }
  Statement& Bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& Bind(int i, int v) { return Bind(i, static_cast<std::int64_t>(v)); }
  Statement& Bind(int i, long long v) { return Bind(i, static_cast<std::int64_t>(v)); }
  Statement& Bind(int i, const std::optional<long>& v) {
    if (v) return Bind(i, *v);
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  Statement& Bind(int i, const std::optional<std::string>& v) {
    if (v) return Bind(i, std::string_view(*v));
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // Binds an object of the program for an application-defined SQL function,
  // which reads it back by the same `type` name; it must outlive the
  // statement's steps.
  Statement& BindPointer(int i, void* object, const char* type) {
    sqlite3_bind_pointer(stmt_, i, object, type, nullptr);
    return *this;
  }
  Statement& BindBlob(int i, const std::optional<std::string>& v) {
    if (v) {
      sqlite3_bind_blob(stmt_, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt_, i);
    }
    return *this;
  }

  // Makes the statement ready to run again; its bindings are kept.
  void Reset() {
    if (stmt_ != nullptr) sqlite3_reset(stmt_);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return stmt_ == nullptr ? SQLITE_ERROR : sqlite3_step(stmt_); }
  // Runs a statement that returns no rows.
  Status Run(std::string_view what) {
    int rc = Step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return DataAccessError(db_, what);
    return Status::Ok();
  }

  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::optional<long> OptLong(int col) const {
    if (IsNull(col)) return std::nullopt;
    return static_cast<long>(Int(col));
  }
  std::string Text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    if (p == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  std::optional<std::string> OptText(int col) const {
    if (IsNull(col)) return std::nullopt;
    return Text(col);
  }
  // The column's text, valid until the statement steps or resets.
  std::string_view View(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    if (p == nullptr) return {};
    return std::string_view(reinterpret_cast<const char*>(p),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  std::optional<std::string> OptBlob(int col) const {
    if (IsNull(col)) return std::nullopt;
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    if (p == nullptr || n <= 0) return std::string();
    return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;
  const char* sql_ = nullptr;
};

inline Status Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    ReportDamagedDatabase(db);
    std::string text = err != nullptr ? err : "unknown";
    sqlite3_free(err);
    return Error{kContactsErrorDomain, kCNErrorDataAccess, "Data access error: " + text};
  }
  return Status::Ok();
}

}  // namespace vk::sql
