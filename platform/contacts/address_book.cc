// The address book's database: its schema, the SQL functions its searches
// call, and opening it.
#include <filesystem>
#include <string_view>

#include "platform/contacts/caseless.h"
#include "platform/contacts/contact_store_parts.h"

namespace vk {
namespace {

// Each writable open runs this script again, so every statement has to be harmless on a database
// that already has the tables. For the same reason a column added here would not reach an existing
// table, because IF NOT EXISTS skips the whole statement. With foreign keys enforced, deleting a
// contact takes its lists and group memberships with it, while a container that still has contacts
// or groups cannot be deleted. The primary key of group_members leads with grp, so finding a
// contact's groups needs the separate index on contact.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS containers(
  identifier TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  is_default INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS contacts(
  id INTEGER PRIMARY KEY,
  identifier TEXT NOT NULL UNIQUE,
  container TEXT NOT NULL REFERENCES containers(identifier),
  given_name TEXT NOT NULL DEFAULT '',
  family_name TEXT NOT NULL DEFAULT '',
  middle_name TEXT NOT NULL DEFAULT '',
  organization_name TEXT NOT NULL DEFAULT '',
  job_title TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  has_birthday INTEGER NOT NULL DEFAULT 0,
  birthday_year INTEGER,
  birthday_month INTEGER,
  birthday_day INTEGER,
  image BLOB,
  thumbnail BLOB);
CREATE TABLE IF NOT EXISTS multi_values(
  id INTEGER PRIMARY KEY,
  contact INTEGER NOT NULL REFERENCES contacts(id) ON DELETE CASCADE,
  property TEXT NOT NULL,
  position INTEGER NOT NULL,
  identifier TEXT NOT NULL,
  label TEXT,
  value TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS multi_values_contact ON multi_values(contact, property, position);
CREATE TABLE IF NOT EXISTS postal_addresses(
  id INTEGER PRIMARY KEY,
  contact INTEGER NOT NULL REFERENCES contacts(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  identifier TEXT NOT NULL,
  label TEXT,
  street TEXT NOT NULL,
  city TEXT NOT NULL,
  state TEXT NOT NULL,
  postal_code TEXT NOT NULL,
  country TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS im_addresses(
  id INTEGER PRIMARY KEY,
  contact INTEGER NOT NULL REFERENCES contacts(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  identifier TEXT NOT NULL,
  label TEXT,
  service TEXT NOT NULL,
  username TEXT NOT NULL);
-- Reads load a contact's lists by contact; without these, every contact read
-- (and every cascading delete) scans the whole table.
CREATE INDEX IF NOT EXISTS postal_addresses_contact ON postal_addresses(contact, position);
CREATE INDEX IF NOT EXISTS im_addresses_contact ON im_addresses(contact, position);
CREATE TABLE IF NOT EXISTS contact_groups(
  id INTEGER PRIMARY KEY,
  identifier TEXT NOT NULL UNIQUE,
  container TEXT NOT NULL REFERENCES containers(identifier),
  name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS group_members(
  grp INTEGER NOT NULL REFERENCES contact_groups(id) ON DELETE CASCADE,
  contact INTEGER NOT NULL REFERENCES contacts(id) ON DELETE CASCADE,
  PRIMARY KEY(grp, contact));
CREATE INDEX IF NOT EXISTS group_members_contact ON group_members(contact);
)sql";

// Creates whatever tables are missing and makes sure a default container exists, all in one
// transaction, so a failure part way leaves no half-built schema. `identifiers` is used only when
// that container has to be inserted.
Status InitSchema(sqlite3* db, IdentifierSource* identifiers) {
  if (Status s = sql::Exec(db, "PRAGMA foreign_keys = ON"); !s.ok()) return s;
  // IMMEDIATE takes the write lock before the count below. Two processes opening a new database
  // therefore cannot both count zero default containers and both insert one.
  if (Status s = sql::Exec(db, "BEGIN IMMEDIATE"); !s.ok()) return s;
  Status s = sql::Exec(db, kSchema);
  if (s.ok()) {
    sql::Statement count(db, "SELECT COUNT(*) FROM containers WHERE is_default = 1");
    // COUNT(*) yields one row even for an empty table, so anything but a row is an error.
    if (count.Step() != SQLITE_ROW) {
      s = sql::DataAccessError(db, "containers");
    } else if (count.Int(0) == 0) {
      sql::Statement ins(db, "INSERT INTO containers(identifier, name, is_default) VALUES(?1, ?2, 1)");
      s = ins.Bind(1, NewIdentifier(identifiers, IdentifierKind::kContainer))
              .Bind(2, "Card")
              .Run("default container");
    }
  }
  if (!s.ok()) {
    (void)sql::Exec(db, "ROLLBACK");
    return s;
  }
  return sql::Exec(db, "COMMIT");
}

std::string_view ValueText(sqlite3_value* v) {
  // The text call comes first because it may convert the value to UTF-8, and the byte count must
  // be that of the converted text. SQL NULL becomes an empty view. The view borrows SQLite's
  // memory and must not outlive the function call.
  const auto* p = sqlite3_value_text(v);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

// vk_name_matches(query, given, middle, family): whether the NameQuery bound
// as `query` matches the name.
void NameMatchesFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // SQLite returns the pointer only if it was bound under the same type name, so a query passing
  // ordinary text or NULL ends in the error below. The pointer is not const because Matches writes
  // to the query's scratch space.
  auto* query = static_cast<NameQuery*>(sqlite3_value_pointer(argv[0], kNameQueryType));
  if (query == nullptr) {
    sqlite3_result_error(ctx, "vk_name_matches: no name query bound", -1);
    return;
  }
  const std::string_view parts[] = {ValueText(argv[1]), ValueText(argv[2]), ValueText(argv[3])};
  sqlite3_result_int(ctx, query->Matches(parts) ? 1 : 0);
}

// vk_caseless_equals(folded, text): whether `text` matches the caseless form
// bound as `folded` (a std::string).
void CaselessEqualsFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* folded = static_cast<std::string*>(sqlite3_value_pointer(argv[0], kCaselessTextType));
  if (folded == nullptr) {
    sqlite3_result_error(ctx, "vk_caseless_equals: no text bound", -1);
    return;
  }
  sqlite3_result_int(ctx, CaselessEquals(ValueText(argv[1]), *folded) ? 1 : 0);
}

Status RegisterSearchFunctions(sqlite3* db) {
  // DIRECTONLY keeps these functions out of triggers, views and other schema objects, where no
  // pointer could be bound. The fixed argument counts, 4 and 2, let the functions index argv
  // without checking its length.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
  if (sqlite3_create_function_v2(db, "vk_name_matches", 4, flags, nullptr, NameMatchesFunction,
                                 nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(db, "vk_caseless_equals", 2, flags, nullptr, CaselessEqualsFunction,
                                 nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sql::DataAccessError(db, "search functions");
  }
  return Status::Ok();
}

}  // namespace

// On success the caller owns the handle and must close it; each failure after the open closes it
// here. A read-only open creates neither directory nor file nor tables, so it fails when the
// database does not exist yet.
Result<sqlite3*> OpenDatabase(const std::string& device_dir, bool read_only,
                              IdentifierSource* identifiers) {
  std::error_code ec;
  const std::string dir = device_dir + "/AddressBook";
  // The error code is ignored on purpose: if the directory could not be made, opening the file
  // below fails and reports it.
  if (!read_only) std::filesystem::create_directories(dir, ec);
  const std::string path = dir + "/AddressBook.sqlitedb";
  // SQLite opens these without O_NONBLOCK: a FIFO put in place of one would
  // hold the opener until a writer comes, deaf to every signal.
  if (Status s = CheckRegularOrMissing(RealFileSystem(), {path, path + "-journal", path + "-wal",
                                                          path + "-shm"});
      !s.ok()) {
    return Error{kContactsErrorDomain, kCNErrorDataAccess,
                 "Data access error (" + path + "): " + s.error().description};
  }
  sqlite3* db = nullptr;
  const int flags = read_only ? SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX
                              : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  // SQLite usually hands back a handle even when the open fails. The message is read from it
  // first, and then it still has to be closed.
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    Error e = sql::DataAccessError(db, path);
    sqlite3_close(db);
    return e;
  }
  // Set before InitSchema, so that its BEGIN IMMEDIATE waits up to 5 seconds for another writer
  // instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  // Reads map the file instead of copying page by page: a listing with
  // pictures walks several overflow pages per contact.
  (void)sql::Exec(db, "PRAGMA mmap_size = 268435456");
  Status s = read_only ? Status::Ok() : InitSchema(db, identifiers);
  // Functions belong to a connection, not to the file, so read-only connections need them
  // registered too.
  if (s.ok()) s = RegisterSearchFunctions(db);
  if (!s.ok()) {
    sqlite3_close(db);
    return s.error();
  }
  return db;
}

// Must stay the same as the path OpenDatabase builds, since callers use it to refer to the file
// opened there.
std::string DatabasePath(const std::string& device_dir) {
  return device_dir + "/AddressBook/AddressBook.sqlitedb";
}

// What the file at `path` is, or nothing when there is none.
std::optional<FileInfo> FileIdentity(const std::string& path) {
  auto info = RealFileSystem().Info(path);
  // Any failure to get the information counts as no file, so callers cannot tell a missing file
  // from an unreadable one.
  if (!info.ok()) return std::nullopt;
  return info.value();
}

// Opens the database for writing and closes it again, so that the file and its tables exist by the
// time the caller gets the path.
Result<std::string> AddressBookPath(const std::string& device_dir) {
  auto db = OpenDatabase(device_dir, /*read_only=*/false, /*identifiers=*/nullptr);
  if (!db.ok()) return db.error();
  sqlite3_close(db.value());
  return DatabasePath(device_dir);
}

}  // namespace vk
