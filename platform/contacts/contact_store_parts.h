// What the parts of the contact store share: its errors, the address book's
// database (schema, search functions, opening), a connection to it, the
// mapping of contact rows and what a caller's access lets it see. Internal to
// platform/contacts; callers use contact_store.h.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/contacts/contact_store.h"
#include "platform/contacts/sqlite_util.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/identifiers.h"

namespace vk {

// The privacy service the store's access follows.
inline constexpr const char* kContactsService = "contacts";

// An error of CNErrorDomain with the platform's text for `code`, and
// `detail` after it.
Error ContactsError(long code, const std::string& detail = {});

// The authorization status a device.json privacy value stands for on an OS
// of major version `os_major`.
CNAuthorizationStatus StatusFromText(const std::string& s, int os_major);

// The pointer types of the objects the search functions are given.
inline constexpr const char* kNameQueryType = "vk.NameQuery";
inline constexpr const char* kCaselessTextType = "vk.CaselessText";

// Opens the address book of `device_dir`: read-only, or creating it with its
// schema and default container (whose identifier comes from `identifiers`)
// when missing. The search functions are registered on the connection.
Result<sqlite3*> OpenDatabase(const std::string& device_dir, bool read_only,
                              IdentifierSource* identifiers);
std::string DatabasePath(const std::string& device_dir);
// What the file at `path` is, or nothing when there is none.
std::optional<FileInfo> FileIdentity(const std::string& path);

// An open connection to an address book, its prepared statements and the
// identity of the file it opened. Closed when it goes.
struct CNContactStore::Connection {
  Connection() = default;
  Connection(Connection&& other) noexcept { *this = std::move(other); }
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      Close();
      db = std::exchange(other.db, nullptr);
      statements = std::move(other.statements);
      path = std::move(other.path);
      read_only = other.read_only;
      identity = other.identity;
    }
    return *this;
  }
  ~Connection() { Close(); }

  void Close() {
    statements.reset();  // before its connection
    if (db != nullptr) sqlite3_close(db);
    db = nullptr;
  }

  sqlite3* db = nullptr;
  std::unique_ptr<sql::StatementCache> statements;
  std::string path;
  bool read_only = false;
  FileInfo identity;
};

struct CNContactStore::Access {
  bool all = false;
  std::set<std::string> visible;  // when !all
  bool limited = false;
  bool Sees(const std::string& id) const { return all || visible.count(id) != 0; }
};


// Loads and writes contact rows; the only code that touches the contact
// classes' fields directly.
class ContactRow {
 public:
  static Result<CNContact> Load(sql::StatementCache& db, std::int64_t row, const KeySet& keys);
  // Every contact whose identifier `visible` accepts, in row order, read with
  // one scan of the contacts table plus the per-contact lists.
  static Status LoadAll(sql::StatementCache& db, const KeySet& keys,
                        const std::function<bool(const std::string&)>& visible,
                        std::vector<CNContact>& out);
  static Status Insert(sql::StatementCache& db, const CNMutableContact& c, const std::string& container);
  static Status Update(sql::StatementCache& db, std::int64_t row, const CNMutableContact& c);

 private:
  // Reads the columns of kMainColumns (and the thumbnail after them, when
  // `thumbnail_column`) from the current row of `st`; answers the row id.
  static std::int64_t ReadMain(const sql::Statement& st, bool thumbnail_column, CNContact& c);
  // The picture (unless `thumbnail_read`) and the lists `keys` ask for.
  static Status LoadDetails(sql::StatementCache& db, std::int64_t row, const KeySet& keys,
                            bool thumbnail_read, CNContact& c);
  // The picture and thumbnail as `keys` ask (unless `thumbnail_read`).
  static Status LoadImages(sql::StatementCache& db, std::int64_t row, const KeySet& keys,
                           bool thumbnail_read, CNContact& c);
  // One row of a list, its columns from `first` on, into `c` when `keys`
  // ask for its kind.
  static void ReadMultiValue(const sql::Statement& st, int first, const KeySet& keys, CNContact& c);
  static void ReadPostalAddress(const sql::Statement& st, int first, CNContact& c);
  static void ReadInstantMessageAddress(const sql::Statement& st, int first, CNContact& c);
  static Status WriteLists(sql::StatementCache& db, std::int64_t row, const CNContact& c);
};

}  // namespace vk
