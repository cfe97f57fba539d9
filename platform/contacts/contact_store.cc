#include "platform/contacts/contact_store.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "platform/contacts/caseless.h"
#include "platform/contacts/sqlite_util.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/log.h"

namespace vk {

const char* const kMissingContactsUsageDescriptionMessage =
    "This app has crashed because it attempted to access privacy-sensitive data without a usage "
    "description. The app's Info.plist must contain an NSContactsUsageDescription key with a "
    "string value explaining to the user how the app uses this data.";

namespace {

constexpr const char* kService = "contacts";

Error ContactsError(long code, const std::string& detail = {}) {
  std::string text;
  switch (code) {
    case kCNErrorAuthorizationDenied: text = "Access Denied"; break;
    case kCNErrorRecordDoesNotExist: text = "Record Does Not Exist"; break;
    case kCNErrorInsertedRecordAlreadyExists: text = "Inserted Record Already Exists"; break;
    case kCNErrorParentRecordDoesNotExist: text = "Parent Record Does Not Exist"; break;
    case kCNErrorRecordIdentifierInvalid: text = "Record Identifier Invalid"; break;
    case kCNErrorNoAccessibleWritableContainers: text = "No Accessible Writable Containers"; break;
    default: text = "Contacts Error"; break;
  }
  if (!detail.empty()) text += ": " + detail;
  return Error{kContactsErrorDomain, code, text};
}

CNAuthorizationStatus StatusFromText(const std::string& s, int os_major) {
  if (s == "authorized") return CNAuthorizationStatus::kAuthorized;
  if (s == "denied") return CNAuthorizationStatus::kDenied;
  if (s == "restricted") return CNAuthorizationStatus::kRestricted;
  // Limited access exists from OS 18 on; earlier versions grant it whole.
  if (s == "limited") {
    return os_major >= 18 ? CNAuthorizationStatus::kLimited : CNAuthorizationStatus::kAuthorized;
  }
  return CNAuthorizationStatus::kNotDetermined;
}

bool Granted(CNAuthorizationStatus s) {
  return s == CNAuthorizationStatus::kAuthorized || s == CNAuthorizationStatus::kLimited;
}

std::string Digits(const std::string& s) {
  std::string d;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c))) d += c;
  }
  return d;
}

bool PhoneMatches(const std::string& stored, const std::string& wanted) {
  const std::string a = Digits(stored), b = Digits(wanted);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  if (a.size() < 7 || b.size() < 7) return false;
  const std::string& longer = a.size() > b.size() ? a : b;
  const std::string& shorter = a.size() > b.size() ? b : a;
  return longer.compare(longer.size() - shorter.size(), shorter.size(), shorter) == 0;
}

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

Status InitSchema(sqlite3* db, IdentifierSource* identifiers) {
  if (Status s = sql::Exec(db, "PRAGMA foreign_keys = ON"); !s.ok()) return s;
  if (Status s = sql::Exec(db, "BEGIN IMMEDIATE"); !s.ok()) return s;
  Status s = sql::Exec(db, kSchema);
  if (s.ok()) {
    sql::Statement count(db, "SELECT COUNT(*) FROM containers WHERE is_default = 1");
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

// The pointer types of the objects the search functions are given.
constexpr const char* kNameQueryType = "vk.NameQuery";
constexpr const char* kCaselessTextType = "vk.CaselessText";

std::string_view ValueText(sqlite3_value* v) {
  const auto* p = sqlite3_value_text(v);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

// vk_name_matches(query, given, middle, family): whether the NameQuery bound
// as `query` matches the name.
void NameMatchesFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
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
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
  if (sqlite3_create_function_v2(db, "vk_name_matches", 4, flags, nullptr, NameMatchesFunction,
                                 nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(db, "vk_caseless_equals", 2, flags, nullptr, CaselessEqualsFunction,
                                 nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sql::DataAccessError(db, "search functions");
  }
  return Status::Ok();
}

Result<sqlite3*> OpenDatabase(const std::string& device_dir, bool read_only,
                              IdentifierSource* identifiers) {
  std::error_code ec;
  const std::string dir = device_dir + "/AddressBook";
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
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    Error e = sql::DataAccessError(db, path);
    sqlite3_close(db);
    return e;
  }
  sqlite3_busy_timeout(db, 5000);
  // Reads map the file instead of copying page by page: a listing with
  // pictures walks several overflow pages per contact.
  (void)sql::Exec(db, "PRAGMA mmap_size = 268435456");
  Status s = read_only ? Status::Ok() : InitSchema(db, identifiers);
  if (s.ok()) s = RegisterSearchFunctions(db);
  if (!s.ok()) {
    sqlite3_close(db);
    return s.error();
  }
  return db;
}

std::string DatabasePath(const std::string& device_dir) {
  return device_dir + "/AddressBook/AddressBook.sqlitedb";
}

// What the file at `path` is, or nothing when there is none.
std::optional<FileInfo> FileIdentity(const std::string& path) {
  auto info = RealFileSystem().Info(path);
  if (!info.ok()) return std::nullopt;
  return info.value();
}

}  // namespace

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

namespace {

// Connections that stores no longer use, kept for the next store of the same
// address book: on the phone a store is a cheap handle, while a new
// connection here parses the schema, prepares its statements and maps its
// pages again (a search makes a store of its own for each call). A kept
// connection is used again only while its file is still the one at its path
// (erasing a device makes a new address book) and never with a transaction
// open. At most kMaxIdle are kept, the oldest closed first. Thread-safe.
class ConnectionPool {
 public:
  using Connection = CNContactStore::Connection;

  static ConnectionPool& Instance() {
    static ConnectionPool* pool = new ConnectionPool;  // never destroyed: used until exit
    return *pool;
  }

  // A kept connection to `path` opened the same way (read-only or not).
  std::optional<Connection> Take(const std::string& path, bool read_only) {
    const auto identity = FileIdentity(path);
    std::vector<Connection> stale;  // closed outside the lock
    std::optional<Connection> found;
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->path != path || it->read_only != read_only) {
          ++it;
        } else if (!found && identity && it->identity.SameFile(*identity)) {
          found = std::move(*it);
          it = idle_.erase(it);
        } else if (!identity || !it->identity.SameFile(*identity)) {
          stale.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
    }
    return found;
  }

  void Give(Connection connection) {
    if (connection.db == nullptr || sqlite3_get_autocommit(connection.db) == 0) return;
    std::optional<Connection> evicted;
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(connection));
    if (idle_.size() > kMaxIdle) {
      evicted = std::move(idle_.front());
      idle_.pop_front();
    }
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mu_;
  std::deque<Connection> idle_;
};

}  // namespace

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

// The contacts table's columns that every read fetches, in ReadMain's order.
#define VK_CONTACT_MAIN_COLUMNS                                                              \
  "id, identifier, given_name, family_name, middle_name, organization_name, job_title, note, " \
  "has_birthday, birthday_year, birthday_month, birthday_day, image IS NOT NULL"

std::int64_t ContactRow::ReadMain(const sql::Statement& st, bool thumbnail_column, CNContact& c) {
  c.identifier_ = st.Text(1);
  c.given_name_ = st.Text(2);
  c.family_name_ = st.Text(3);
  c.middle_name_ = st.Text(4);
  c.organization_name_ = st.Text(5);
  c.job_title_ = st.Text(6);
  c.note_ = st.Text(7);
  if (st.Int(8) != 0) c.birthday_ = NSDateComponents{st.OptLong(9), st.OptLong(10), st.OptLong(11)};
  c.image_data_available_ = st.Int(12) != 0;
  if (thumbnail_column) c.thumbnail_image_data_ = st.OptBlob(13);
  return st.Int(0);
}

namespace {

// The rows of one of the per-contact lists, read in contact order beside the
// scan of the contacts: a scan of each list instead of a look-up per
// contact. Its statement's first column is the contact's row id, and its
// rows come in row id order.
class ListScan {
 public:
  ListScan(sql::StatementCache& db, const char* sql, const char* what)
      : db_(db), st_(db, sql), what_(what) {}

  // Calls `read(statement)` for each row of contact `row`, passing over the
  // rows of contacts before it (ones the scan skipped). Rows must be asked
  // for in increasing order.
  template <class Read>
  Status Take(std::int64_t row, Read read) {
    for (;;) {
      if (!current_) {
        if (done_) return Status::Ok();
        const int rc = st_.Step();
        if (rc == SQLITE_DONE) {
          done_ = true;  // stepping again would start the scan over
          return Status::Ok();
        }
        if (rc != SQLITE_ROW) return sql::DataAccessError(db_, what_);
        current_ = true;
      }
      const std::int64_t contact = st_.Int(0);
      if (contact > row) return Status::Ok();
      if (contact == row) read(st_);
      current_ = false;
    }
  }

 private:
  sql::StatementCache& db_;
  sql::Statement st_;
  const char* what_;
  bool current_ = false;  // st_ holds a row not yet taken
  bool done_ = false;
};

}  // namespace

Status ContactRow::LoadAll(sql::StatementCache& db, const KeySet& keys,
                           const std::function<bool(const std::string&)>& visible,
                           std::vector<CNContact>& out) {
  // The thumbnail alone comes with the scan; the full image needs its own read.
  const bool thumbnail_column =
      keys.Contains(ContactKey::kThumbnailImageData) && !keys.Contains(ContactKey::kImageData);
  const bool images = keys.Contains(ContactKey::kImageData) ||
                      (keys.Contains(ContactKey::kThumbnailImageData) && !thumbnail_column);
  const bool multi_values = keys.Contains(ContactKey::kPhoneNumbers) ||
                            keys.Contains(ContactKey::kEmailAddresses) ||
                            keys.Contains(ContactKey::kUrlAddresses);
  const bool postal = keys.Contains(ContactKey::kPostalAddresses);
  const bool ims = keys.Contains(ContactKey::kInstantMessageAddresses);
  sql::Statement st(db, thumbnail_column
                            ? "SELECT " VK_CONTACT_MAIN_COLUMNS ", thumbnail FROM contacts ORDER BY id"
                            : "SELECT " VK_CONTACT_MAIN_COLUMNS " FROM contacts ORDER BY id");
  // Every statement of the read shares the one transaction the caller holds.
  std::optional<ListScan> multi_scan, postal_scan, im_scan;
  if (multi_values) {
    multi_scan.emplace(db,
                       "SELECT contact, property, identifier, label, value FROM multi_values "
                       "ORDER BY contact, property, position",
                       "multi-values");
  }
  if (postal) {
    postal_scan.emplace(db,
                        "SELECT contact, identifier, label, street, city, state, postal_code, "
                        "country FROM postal_addresses ORDER BY contact, position",
                        "postal addresses");
  }
  if (ims) {
    im_scan.emplace(db,
                    "SELECT contact, identifier, label, service, username FROM im_addresses "
                    "ORDER BY contact, position",
                    "instant-message addresses");
  }
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    if (!visible(st.Text(1))) continue;
    CNContact& c = out.emplace_back();
    c.keys_ = keys;
    const std::int64_t row = ReadMain(st, thumbnail_column, c);
    if (images) {
      if (Status s = LoadImages(db, row, keys, thumbnail_column, c); !s.ok()) return s;
    }
    Status s = Status::Ok();
    if (multi_scan) {
      s = multi_scan->Take(row, [&](const sql::Statement& r) { ReadMultiValue(r, 1, keys, c); });
    }
    if (s.ok() && postal_scan) {
      s = postal_scan->Take(row, [&](const sql::Statement& r) { ReadPostalAddress(r, 1, c); });
    }
    if (s.ok() && im_scan) {
      s = im_scan->Take(row, [&](const sql::Statement& r) { ReadInstantMessageAddress(r, 1, c); });
    }
    if (!s.ok()) return s;
  }
  if (rc != SQLITE_DONE) return sql::DataAccessError(db, "contacts");
  return Status::Ok();
}

Result<CNContact> ContactRow::Load(sql::StatementCache& db, std::int64_t row, const KeySet& keys) {
  CNContact c;
  c.keys_ = keys;
  {
    sql::Statement st(db, "SELECT " VK_CONTACT_MAIN_COLUMNS " FROM contacts WHERE id = ?1");
    st.Bind(1, row);
    int rc = st.Step();
    if (rc == SQLITE_DONE) return ContactsError(kCNErrorRecordDoesNotExist);
    if (rc != SQLITE_ROW) return sql::DataAccessError(db, "contact");
    ReadMain(st, false, c);
  }
  if (Status s = LoadDetails(db, row, keys, false, c); !s.ok()) return s.error();
  return c;
}

Status ContactRow::LoadImages(sql::StatementCache& db, std::int64_t row, const KeySet& keys,
                              bool thumbnail_read, CNContact& c) {
  const bool image = keys.Contains(ContactKey::kImageData);
  const bool thumbnail = keys.Contains(ContactKey::kThumbnailImageData) && !thumbnail_read;
  if (!image && !thumbnail) return Status::Ok();
  sql::Statement st(db, "SELECT image, thumbnail FROM contacts WHERE id = ?1");
  st.Bind(1, row);
  if (st.Step() != SQLITE_ROW) return sql::DataAccessError(db, "image");
  if (image) c.image_data_ = st.OptBlob(0);
  if (thumbnail) c.thumbnail_image_data_ = st.OptBlob(1);
  return Status::Ok();
}

void ContactRow::ReadMultiValue(const sql::Statement& st, int first, const KeySet& keys,
                                CNContact& c) {
  // property, identifier, label, value
  const std::string_view prop = st.View(first);
  if (prop == "phone") {
    if (!keys.Contains(ContactKey::kPhoneNumbers)) return;
    CNLabeledValue<CNPhoneNumber> v;
    v.identifier = st.Text(first + 1);
    v.label = st.OptText(first + 2);
    v.value.string_value = st.Text(first + 3);
    c.phone_numbers_.push_back(std::move(v));
  } else if ((prop == "email" && keys.Contains(ContactKey::kEmailAddresses)) ||
             (prop == "url" && keys.Contains(ContactKey::kUrlAddresses))) {
    const bool email = prop == "email";
    CNLabeledValue<std::string> v;
    v.identifier = st.Text(first + 1);
    v.label = st.OptText(first + 2);
    v.value = st.Text(first + 3);
    (email ? c.email_addresses_ : c.url_addresses_).push_back(std::move(v));
  }
}

void ContactRow::ReadPostalAddress(const sql::Statement& st, int first, CNContact& c) {
  // identifier, label, street, city, state, postal_code, country
  CNLabeledValue<CNPostalAddress> v;
  v.identifier = st.Text(first);
  v.label = st.OptText(first + 1);
  v.value = CNPostalAddress{st.Text(first + 2), st.Text(first + 3), st.Text(first + 4),
                            st.Text(first + 5), st.Text(first + 6)};
  c.postal_addresses_.push_back(std::move(v));
}

void ContactRow::ReadInstantMessageAddress(const sql::Statement& st, int first, CNContact& c) {
  // identifier, label, service, username
  CNLabeledValue<CNInstantMessageAddress> v;
  v.identifier = st.Text(first);
  v.label = st.OptText(first + 1);
  v.value = CNInstantMessageAddress{st.Text(first + 3), st.Text(first + 2)};
  c.instant_message_addresses_.push_back(std::move(v));
}

Status ContactRow::LoadDetails(sql::StatementCache& db, std::int64_t row, const KeySet& keys,
                               bool thumbnail_read, CNContact& c) {
  if (Status s = LoadImages(db, row, keys, thumbnail_read, c); !s.ok()) return s;
  if (keys.Contains(ContactKey::kPhoneNumbers) || keys.Contains(ContactKey::kEmailAddresses) ||
      keys.Contains(ContactKey::kUrlAddresses)) {
    sql::Statement st(db,
                      "SELECT property, identifier, label, value FROM multi_values "
                      "WHERE contact = ?1 ORDER BY property, position");
    st.Bind(1, row);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) ReadMultiValue(st, 0, keys, c);
    if (rc != SQLITE_DONE) return sql::DataAccessError(db, "multi-values");
  }
  if (keys.Contains(ContactKey::kPostalAddresses)) {
    sql::Statement st(db,
                      "SELECT identifier, label, street, city, state, postal_code, country "
                      "FROM postal_addresses WHERE contact = ?1 ORDER BY position");
    st.Bind(1, row);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) ReadPostalAddress(st, 0, c);
    if (rc != SQLITE_DONE) return sql::DataAccessError(db, "postal addresses");
  }
  if (keys.Contains(ContactKey::kInstantMessageAddresses)) {
    sql::Statement st(db,
                      "SELECT identifier, label, service, username FROM im_addresses "
                      "WHERE contact = ?1 ORDER BY position");
    st.Bind(1, row);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) ReadInstantMessageAddress(st, 0, c);
    if (rc != SQLITE_DONE) return sql::DataAccessError(db, "instant-message addresses");
  }
  return Status::Ok();
}

Status ContactRow::Insert(sql::StatementCache& db, const CNMutableContact& c, const std::string& container) {
  sql::Statement st(db, "INSERT INTO contacts(identifier, container) VALUES(?1, ?2)");
  if (Status s = st.Bind(1, c.identifier_).Bind(2, container).Run("insert contact"); !s.ok()) return s;
  return Update(db, sqlite3_last_insert_rowid(db.db()), c);
}

Status ContactRow::Update(sql::StatementCache& db, std::int64_t row, const CNMutableContact& c) {
  struct TextField {
    ContactKey key;
    const char* sql;
    const std::string* value;
  };
  const TextField fields[] = {
      {ContactKey::kGivenName, "UPDATE contacts SET given_name = ?2 WHERE id = ?1", &c.given_name_},
      {ContactKey::kFamilyName, "UPDATE contacts SET family_name = ?2 WHERE id = ?1", &c.family_name_},
      {ContactKey::kMiddleName, "UPDATE contacts SET middle_name = ?2 WHERE id = ?1", &c.middle_name_},
      {ContactKey::kOrganizationName, "UPDATE contacts SET organization_name = ?2 WHERE id = ?1",
       &c.organization_name_},
      {ContactKey::kJobTitle, "UPDATE contacts SET job_title = ?2 WHERE id = ?1", &c.job_title_},
      {ContactKey::kNote, "UPDATE contacts SET note = ?2 WHERE id = ?1", &c.note_},
  };
  for (const TextField& f : fields) {
    if (!c.keys_.Contains(f.key)) continue;
    sql::Statement st(db, f.sql);
    if (Status s = st.Bind(1, row).Bind(2, *f.value).Run("update contact"); !s.ok()) return s;
  }
  if (c.keys_.Contains(ContactKey::kBirthday)) {
    sql::Statement st(db,
                      "UPDATE contacts SET has_birthday = ?2, birthday_year = ?3, "
                      "birthday_month = ?4, birthday_day = ?5 WHERE id = ?1");
    const NSDateComponents b = c.birthday_.value_or(NSDateComponents{});
    st.Bind(1, row).Bind(2, c.birthday_ ? 1 : 0).Bind(3, b.year).Bind(4, b.month).Bind(5, b.day);
    if (Status s = st.Run("birthday"); !s.ok()) return s;
  }
  if (c.keys_.Contains(ContactKey::kImageData)) {
    sql::Statement st(db, "UPDATE contacts SET image = ?2, thumbnail = ?3 WHERE id = ?1");
    st.Bind(1, row).BindBlob(2, c.image_data_).BindBlob(3, c.image_data_ ? c.thumbnail_image_data_
                                                                          : std::nullopt);
    if (Status s = st.Run("image"); !s.ok()) return s;
  }
  return WriteLists(db, row, c);
}

Status ContactRow::WriteLists(sql::StatementCache& db, std::int64_t row, const CNContact& c) {
  auto clear = [&](const char* sql, const char* prop) {
    sql::Statement st(db, sql);
    st.Bind(1, row);
    if (prop != nullptr) st.Bind(2, prop);
    return st.Run("clear list");
  };
  auto write_multi = [&](const char* prop, auto& list, auto text_of) -> Status {
    if (Status s = clear("DELETE FROM multi_values WHERE contact = ?1 AND property = ?2", prop); !s.ok()) {
      return s;
    }
    int pos = 0;
    for (const auto& v : list) {
      sql::Statement st(db,
                        "INSERT INTO multi_values(contact, property, position, identifier, label, value) "
                        "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
      st.Bind(1, row).Bind(2, prop).Bind(3, pos++).Bind(4, v.identifier).Bind(5, v.label).Bind(6, text_of(v.value));
      if (Status s = st.Run("multi-value"); !s.ok()) return s;
    }
    return Status::Ok();
  };
  if (c.keys_.Contains(ContactKey::kPhoneNumbers)) {
    Status s = write_multi("phone", c.phone_numbers_, [](const CNPhoneNumber& p) { return p.string_value; });
    if (!s.ok()) return s;
  }
  auto same = [](const std::string& v) { return v; };
  if (c.keys_.Contains(ContactKey::kEmailAddresses)) {
    if (Status s = write_multi("email", c.email_addresses_, same); !s.ok()) return s;
  }
  if (c.keys_.Contains(ContactKey::kUrlAddresses)) {
    if (Status s = write_multi("url", c.url_addresses_, same); !s.ok()) return s;
  }
  if (c.keys_.Contains(ContactKey::kPostalAddresses)) {
    if (Status s = clear("DELETE FROM postal_addresses WHERE contact = ?1", nullptr); !s.ok()) return s;
    int pos = 0;
    for (const auto& v : c.postal_addresses_) {
      sql::Statement st(db,
                        "INSERT INTO postal_addresses(contact, position, identifier, label, street, city, "
                        "state, postal_code, country) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
      st.Bind(1, row).Bind(2, pos++).Bind(3, v.identifier).Bind(4, v.label).Bind(5, v.value.street);
      st.Bind(6, v.value.city).Bind(7, v.value.state).Bind(8, v.value.postal_code).Bind(9, v.value.country);
      if (Status s = st.Run("postal address"); !s.ok()) return s;
    }
  }
  if (c.keys_.Contains(ContactKey::kInstantMessageAddresses)) {
    if (Status s = clear("DELETE FROM im_addresses WHERE contact = ?1", nullptr); !s.ok()) return s;
    int pos = 0;
    for (const auto& v : c.instant_message_addresses_) {
      sql::Statement st(db,
                        "INSERT INTO im_addresses(contact, position, identifier, label, service, username) "
                        "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
      st.Bind(1, row).Bind(2, pos++).Bind(3, v.identifier).Bind(4, v.label).Bind(5, v.value.service);
      st.Bind(6, v.value.username);
      if (Status s = st.Run("instant-message address"); !s.ok()) return s;
    }
  }
  return Status::Ok();
}

// ---------------------------------------------------------------------------

CNContactPredicate CNContactPredicate::WithIdentifiers(std::vector<std::string> ids) {
  return {Kind::kIdentifiers, std::move(ids), {}};
}
CNContactPredicate CNContactPredicate::MatchingName(std::string name) {
  return {Kind::kName, {}, std::move(name)};
}
CNContactPredicate CNContactPredicate::MatchingPhoneNumber(const CNPhoneNumber& number) {
  return {Kind::kPhoneNumber, {}, number.string_value};
}
CNContactPredicate CNContactPredicate::MatchingEmailAddress(std::string email) {
  return {Kind::kEmailAddress, {}, std::move(email)};
}
CNContactPredicate CNContactPredicate::InGroup(std::string group_id) {
  return {Kind::kInGroup, {}, std::move(group_id)};
}
CNContactPredicate CNContactPredicate::InContainer(std::string container_id) {
  return {Kind::kInContainer, {}, std::move(container_id)};
}

void CNSaveRequest::AddContact(const CNMutableContact& c, std::optional<std::string> container) {
  ops_.push_back({Op::Kind::kAddContact, c, std::nullopt, std::move(container)});
}
void CNSaveRequest::UpdateContact(const CNMutableContact& c) {
  ops_.push_back({Op::Kind::kUpdateContact, c, std::nullopt, std::nullopt});
}
void CNSaveRequest::DeleteContact(const CNMutableContact& c) {
  ops_.push_back({Op::Kind::kDeleteContact, c, std::nullopt, std::nullopt});
}
void CNSaveRequest::AddGroup(const CNMutableGroup& g, std::optional<std::string> container) {
  ops_.push_back({Op::Kind::kAddGroup, std::nullopt, g, std::move(container)});
}
void CNSaveRequest::UpdateGroup(const CNMutableGroup& g) {
  ops_.push_back({Op::Kind::kUpdateGroup, std::nullopt, g, std::nullopt});
}
void CNSaveRequest::DeleteGroup(const CNMutableGroup& g) {
  ops_.push_back({Op::Kind::kDeleteGroup, std::nullopt, g, std::nullopt});
}
void CNSaveRequest::AddMember(const CNContact& c, const CNGroup& g) {
  ops_.push_back({Op::Kind::kAddMember, c.MutableCopy(), CNMutableGroup(g), std::nullopt});
}
void CNSaveRequest::RemoveMember(const CNContact& c, const CNGroup& g) {
  ops_.push_back({Op::Kind::kRemoveMember, c.MutableCopy(), CNMutableGroup(g), std::nullopt});
}

// ---------------------------------------------------------------------------

struct CNContactStore::Access {
  bool all = false;
  std::set<std::string> visible;  // when !all
  bool limited = false;
  bool Sees(const std::string& id) const { return all || visible.count(id) != 0; }
};

CNContactStore::CNContactStore(ContactStoreEnvironment env) : env_(std::move(env)) {
  if (!env_.terminate) {
    env_.terminate = [](const std::string& message) {
      HostLog("system", LogLevel::kFatal, message);
      std::abort();
    };
  }
}

CNContactStore::~CNContactStore() {
  if (connection_) ConnectionPool::Instance().Give(std::move(*connection_));
}

CNAuthorizationStatus CNContactStore::AuthorizationStatus() {
  auto config = DeviceConfig::Read(env_.device_dir);
  if (!config.ok()) return CNAuthorizationStatus::kNotDetermined;
  return StatusFromText(config.value().privacy(kService), config.value().os_major_version());
}

void CNContactStore::RequestAccess(OnceFunction<void(bool, std::optional<Error>)> done) {
  std::string usage;
  if (env_.main_bundle != nullptr) {
    const Dynamic& info = env_.main_bundle->InfoDictionary();
    auto it = info.find("NSContactsUsageDescription");
    if (it != info.end() && it->is_string()) usage = it->get<std::string>();
  }
  if (usage.empty()) {
    env_.terminate(kMissingContactsUsageDescriptionMessage);
    return;
  }
  TaskRunnerHandle queue = env_.platform_queue;
  // Answers `done` on the platform queue from the status stored now.
  auto finish = [dir = env_.device_dir, queue](OnceFunction<void(bool, std::optional<Error>)> cb) {
    auto config = DeviceConfig::Read(dir);
    const bool granted =
        config.ok() &&
        Granted(StatusFromText(config.value().privacy(kService), config.value().os_major_version()));
    OnceClosure task = [cb = std::move(cb), granted]() mutable {
      if (granted) {
        cb(true, std::nullopt);
      } else {
        cb(false, ContactsError(kCNErrorAuthorizationDenied));
      }
    };
    if (queue != nullptr) {
      queue->Post(std::move(task));
    } else {
      task();
    }
  };
  // Stores the user's answer while the status is still not determined.
  auto answer_into = [](DeviceConfig& c, const std::string& answer) {
    if (c.privacy(kService) != "notDetermined") return;
    if (answer == "grant") {
      c.set_privacy(kService, "authorized");
    } else if (answer == "limit") {
      c.set_privacy(kService, c.os_major_version() >= 18 ? "limited" : "authorized");
    } else {
      c.set_privacy(kService, "denied");
    }
  };
  auto apply = [dir = env_.device_dir, answer_into](const std::string& answer) {
    auto updated = DeviceConfig::Update(dir, [&](DeviceConfig& c) { answer_into(c, answer); });
    if (!updated.ok()) {
      HostLog("system", LogLevel::kError,
              "cannot store the contacts permission answer: " + updated.error().description);
    }
  };

  auto config = DeviceConfig::Read(env_.device_dir);
  if (!config.ok() || config.value().privacy(kService) != "notDetermined") {
    finish(std::move(done));
    return;
  }
  if (auto preset = config.value().prompt_answer(kService)) {
    // The preset answer is used once: taken and applied in one update.
    auto updated = DeviceConfig::Update(env_.device_dir, [&](DeviceConfig& c) {
      c.set_prompt_answer(kService, std::nullopt);
      answer_into(c, *preset);
    });
    if (!updated.ok()) {
      HostLog("system", LogLevel::kError,
              "cannot store the contacts permission answer: " + updated.error().description);
    }
    HostLog("scene", LogLevel::kInfo,
            "permission prompt contacts \"" + usage + "\" answered " + *preset + " (preset)");
    finish(std::move(done));
    return;
  }
  if (env_.prompter == nullptr) {
    HostLog("system", LogLevel::kWarning, "no one can answer the contacts permission prompt");
    finish(std::move(done));
    return;
  }
  env_.prompter->Ask(kService, usage,
                     [apply, finish, done = std::move(done)](std::string answer) mutable {
                       apply(answer);
                       finish(std::move(done));
                     });
}

Result<CNContactStore::Access> CNContactStore::CheckAccess() {
  Access a;
  if (env_.unrestricted) {
    a.all = true;
    return a;
  }
  auto config = DeviceConfig::Read(env_.device_dir);
  if (!config.ok()) return ContactsError(kCNErrorDataAccess, config.error().description);
  switch (StatusFromText(config.value().privacy(kService), config.value().os_major_version())) {
    case CNAuthorizationStatus::kAuthorized:
      a.all = true;
      return a;
    case CNAuthorizationStatus::kLimited: {
      a.limited = true;
      for (auto& id : config.value().limited_ids(kService)) a.visible.insert(id);
      return a;
    }
    default:
      return ContactsError(kCNErrorAuthorizationDenied);
  }
}

Result<sqlite3*> CNContactStore::Db() {
  if (db_ == nullptr) {
    const std::string path = DatabasePath(env_.device_dir);
    std::optional<Connection> kept = ConnectionPool::Instance().Take(path, env_.read_only);
    if (!kept) {
      auto db = OpenDatabase(env_.device_dir, env_.read_only, env_.identifiers.get());
      if (!db.ok()) return db.error();
      kept.emplace();
      kept->db = db.value();
      kept->statements = std::make_unique<sql::StatementCache>(kept->db);
      kept->path = path;
      kept->read_only = env_.read_only;
      kept->identity = FileIdentity(path).value_or(FileInfo());
    }
    connection_ = std::make_unique<Connection>(std::move(*kept));
    db_ = connection_->db;
    statements_ = connection_->statements.get();
  }
  return db_;
}

std::optional<std::string> CNContactStore::DefaultContainerIdentifier() {
  std::lock_guard lock(mu_);
  if (!CheckAccess().ok()) return std::nullopt;
  auto db = Db();
  if (!db.ok()) return std::nullopt;
  sql::Statement st(db.value(), "SELECT identifier FROM containers WHERE is_default = 1");
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  return st.Text(0);
}

Result<std::vector<std::int64_t>> CNContactStore::MatchingRows(
    const Access& access, const std::optional<CNContactPredicate>& p) {
  sql::StatementCache& db = *statements_;
  using Kind = CNContactPredicate::Kind;
  std::vector<std::int64_t> rows;
  if (p && p->kind == Kind::kIdentifiers) {
    sql::Statement st(db, "SELECT id FROM contacts WHERE identifier = ?1");
    for (const std::string& id : p->identifiers) {
      if (!access.Sees(id)) continue;
      st.Bind(1, id);
      const int rc = st.Step();
      if (rc == SQLITE_ROW) rows.push_back(st.Int(0));
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sql::DataAccessError(db, "query");
      st.Reset();
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
  }
  const char* sql_text = "SELECT id, identifier FROM contacts ORDER BY id";
  if (p) {
    switch (p->kind) {
      case Kind::kName:
        sql_text =
            "SELECT id, identifier FROM contacts "
            "WHERE vk_name_matches(?1, given_name, middle_name, family_name) ORDER BY id";
        break;
      case Kind::kPhoneNumber:
        sql_text =
            "SELECT c.id, c.identifier, m.value FROM contacts c JOIN multi_values m "
            "ON m.contact = c.id AND m.property = 'phone' ORDER BY c.id, m.position";
        break;
      case Kind::kEmailAddress:
        sql_text =
            "SELECT c.id, c.identifier FROM contacts c WHERE EXISTS (SELECT 1 FROM multi_values m "
            "WHERE m.contact = c.id AND m.property = 'email' AND vk_caseless_equals(?1, m.value)) "
            "ORDER BY c.id";
        break;
      case Kind::kInGroup:
        sql_text =
            "SELECT c.id, c.identifier FROM contacts c JOIN group_members gm ON gm.contact = c.id "
            "JOIN contact_groups g ON g.id = gm.grp WHERE g.identifier = ?1 ORDER BY c.id";
        break;
      case Kind::kInContainer:
        sql_text = "SELECT id, identifier FROM contacts WHERE container = ?1 ORDER BY id";
        break;
      case Kind::kIdentifiers:
        break;
    }
  }
  // The objects the search functions read; they outlive the statement's steps.
  std::optional<NameQuery> name_query;
  std::string folded_email;
  sql::Statement st(db, sql_text);
  if (!st.ok()) return sql::DataAccessError(db, "query");
  if (p) {
    switch (p->kind) {
      case Kind::kName:
        name_query.emplace(p->text);
        if (name_query->empty()) return rows;  // no word, no match
        st.BindPointer(1, &*name_query, kNameQueryType);
        break;
      case Kind::kEmailAddress:
        folded_email = CaselessForm(p->text);
        st.BindPointer(1, &folded_email, kCaselessTextType);
        break;
      case Kind::kInGroup:
      case Kind::kInContainer:
        st.Bind(1, p->text);
        break;
      default:
        break;
    }
  }
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    const std::int64_t row = st.Int(0);
    if (!rows.empty() && rows.back() == row) continue;
    if (!access.all && !access.Sees(st.Text(1))) continue;
    if (p && p->kind == Kind::kPhoneNumber && !PhoneMatches(st.Text(2), p->text)) continue;
    rows.push_back(row);
  }
  if (rc != SQLITE_DONE) return sql::DataAccessError(db, "query");
  return rows;
}

Result<CNContact> CNContactStore::UnifiedContactWithIdentifier(const std::string& identifier,
                                                               const KeySet& keys) {
  auto found = UnifiedContactsMatchingPredicate(CNContactPredicate::WithIdentifiers({identifier}), keys);
  if (!found.ok()) return found.error();
  if (found.value().empty()) return ContactsError(kCNErrorRecordDoesNotExist, identifier);
  return std::move(found.value().front());
}

Result<std::vector<CNContact>> CNContactStore::UnifiedContactsMatchingPredicate(
    const CNContactPredicate& predicate, const KeySet& keys) {
  std::vector<CNContact> out;
  CNContactFetchRequest request{keys, predicate, true};
  Status s = EnumerateContacts(request, [&](const CNContact& c, bool&) { out.push_back(c); });
  if (!s.ok()) return s.error();
  return out;
}

Status CNContactStore::EnumerateContacts(
    const CNContactFetchRequest& request,
    const std::function<void(const CNContact&, bool& stop)>& each) {
  std::vector<CNContact> batch;
  {
    std::lock_guard lock(mu_);
    auto access = CheckAccess();
    if (!access.ok()) return access.error();
    auto db = Db();
    if (!db.ok()) return db.error();
    if (Status s = sql::Exec(db.value(), "BEGIN"); !s.ok()) return s;
    if (!request.predicate) {
      const Access& a = access.value();
      Status s = ContactRow::LoadAll(*statements_, request.keys_to_fetch,
                                     [&a](const std::string& id) { return a.Sees(id); }, batch);
      if (!s.ok()) {
        (void)sql::Exec(db.value(), "ROLLBACK");
        return s;
      }
    }
    auto rows = request.predicate ? MatchingRows(access.value(), request.predicate)
                                  : Result<std::vector<std::int64_t>>(std::vector<std::int64_t>{});
    if (!rows.ok()) {
      (void)sql::Exec(db.value(), "ROLLBACK");
      return rows.error();
    }
    for (std::int64_t row : rows.value()) {
      auto c = ContactRow::Load(*statements_, row, request.keys_to_fetch);
      if (!c.ok()) {
        (void)sql::Exec(db.value(), "ROLLBACK");
        return c.error();
      }
      batch.push_back(std::move(c.value()));
    }
    (void)sql::Exec(db.value(), "COMMIT");
  }
  // The callback runs without the lock so it may use the store again.
  for (const CNContact& c : batch) {
    bool stop = false;
    each(c, stop);
    if (stop) break;
  }
  return Status::Ok();
}

Result<std::vector<CNGroup>> CNContactStore::GroupsMatchingPredicate(
    const std::optional<CNGroupPredicate>& predicate) {
  std::lock_guard lock(mu_);
  if (auto access = CheckAccess(); !access.ok()) return access.error();
  auto db = Db();
  if (!db.ok()) return db.error();
  const bool by_container = predicate && predicate->kind == CNGroupPredicate::Kind::kInContainer;
  sql::Statement st(db.value(), by_container
                                    ? "SELECT identifier, name FROM contact_groups WHERE container = ?1 ORDER BY id"
                                    : "SELECT identifier, name FROM contact_groups ORDER BY id");
  if (by_container) st.Bind(1, predicate->container_id);
  std::set<std::string> ids;
  if (predicate && predicate->kind == CNGroupPredicate::Kind::kIdentifiers) {
    ids.insert(predicate->identifiers.begin(), predicate->identifiers.end());
  }
  std::vector<CNGroup> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    CNGroup g{st.Text(0), st.Text(1)};
    if (predicate && predicate->kind == CNGroupPredicate::Kind::kIdentifiers && ids.count(g.identifier) == 0) {
      continue;
    }
    out.push_back(std::move(g));
  }
  if (rc != SQLITE_DONE) return sql::DataAccessError(db.value(), "groups");
  return out;
}

Status CNContactStore::ExecuteSaveRequest(const CNSaveRequest& request) {
  std::vector<std::string> created;
  bool limited = false;
  {
    std::lock_guard lock(mu_);
    auto access = CheckAccess();
    if (!access.ok()) return access.error();
    limited = access.value().limited;
    auto db_result = Db();
    if (!db_result.ok()) return db_result.error();
    sqlite3* db = db_result.value();
    sql::StatementCache& cache = *statements_;

    auto contact_row = [&](const std::string& id) -> Result<std::int64_t> {
      if (!access.value().Sees(id)) return ContactsError(kCNErrorRecordDoesNotExist, id);
      sql::Statement st(cache, "SELECT id FROM contacts WHERE identifier = ?1");
      st.Bind(1, id);
      int rc = st.Step();
      if (rc == SQLITE_ROW) return st.Int(0);
      if (rc == SQLITE_DONE) return ContactsError(kCNErrorRecordDoesNotExist, id);
      return sql::DataAccessError(db, "contact");
    };
    auto group_row = [&](const std::string& id) -> Result<std::int64_t> {
      sql::Statement st(cache, "SELECT id FROM contact_groups WHERE identifier = ?1");
      st.Bind(1, id);
      int rc = st.Step();
      if (rc == SQLITE_ROW) return st.Int(0);
      if (rc == SQLITE_DONE) return ContactsError(kCNErrorRecordDoesNotExist, id);
      return sql::DataAccessError(db, "group");
    };
    auto container_of = [&](const std::optional<std::string>& wanted) -> Result<std::string> {
      sql::Statement st(cache, wanted ? "SELECT identifier FROM containers WHERE identifier = ?1"
                                   : "SELECT identifier FROM containers WHERE is_default = 1");
      if (wanted) st.Bind(1, *wanted);
      int rc = st.Step();
      if (rc == SQLITE_ROW) return st.Text(0);
      if (rc == SQLITE_DONE) return ContactsError(kCNErrorParentRecordDoesNotExist, wanted.value_or(""));
      return sql::DataAccessError(db, "container");
    };
    auto exists = [&](const char* sql_text, const std::string& id) {
      sql::Statement st(cache, sql_text);
      st.Bind(1, id);
      return st.Step() == SQLITE_ROW;
    };

    auto run_op = [&](const CNSaveRequest::Op& op) -> Status {
      using Kind = CNSaveRequest::Op::Kind;
      switch (op.kind) {
        case Kind::kAddContact: {
          const std::string& id = op.contact->identifier();
          if (id.empty()) return ContactsError(kCNErrorRecordIdentifierInvalid);
          if (exists("SELECT 1 FROM contacts WHERE identifier = ?1", id)) {
            return ContactsError(kCNErrorInsertedRecordAlreadyExists, id);
          }
          auto container = container_of(op.container_id);
          if (!container.ok()) return container.error();
          if (Status s = ContactRow::Insert(cache, *op.contact, container.value()); !s.ok()) return s;
          created.push_back(id);
          return Status::Ok();
        }
        case Kind::kUpdateContact: {
          auto row = contact_row(op.contact->identifier());
          if (!row.ok()) return row.error();
          return ContactRow::Update(cache, row.value(), *op.contact);
        }
        case Kind::kDeleteContact: {
          auto row = contact_row(op.contact->identifier());
          if (!row.ok()) return row.error();
          sql::Statement st(cache, "DELETE FROM contacts WHERE id = ?1");
          return st.Bind(1, row.value()).Run("delete contact");
        }
        case Kind::kAddGroup: {
          if (exists("SELECT 1 FROM contact_groups WHERE identifier = ?1", op.group->identifier)) {
            return ContactsError(kCNErrorInsertedRecordAlreadyExists, op.group->identifier);
          }
          auto container = container_of(op.container_id);
          if (!container.ok()) return container.error();
          sql::Statement st(cache, "INSERT INTO contact_groups(identifier, container, name) VALUES(?1, ?2, ?3)");
          return st.Bind(1, op.group->identifier).Bind(2, container.value()).Bind(3, op.group->name).Run("add group");
        }
        case Kind::kUpdateGroup: {
          auto row = group_row(op.group->identifier);
          if (!row.ok()) return row.error();
          sql::Statement st(cache, "UPDATE contact_groups SET name = ?2 WHERE id = ?1");
          return st.Bind(1, row.value()).Bind(2, op.group->name).Run("update group");
        }
        case Kind::kDeleteGroup: {
          auto row = group_row(op.group->identifier);
          if (!row.ok()) return row.error();
          sql::Statement st(cache, "DELETE FROM contact_groups WHERE id = ?1");
          return st.Bind(1, row.value()).Run("delete group");
        }
        case Kind::kAddMember:
        case Kind::kRemoveMember: {
          auto g = group_row(op.group->identifier);
          if (!g.ok()) return g.error();
          auto c = contact_row(op.contact->identifier());
          if (!c.ok()) return c.error();
          sql::Statement st(cache, op.kind == Kind::kAddMember
                                    ? "INSERT OR IGNORE INTO group_members(grp, contact) VALUES(?1, ?2)"
                                    : "DELETE FROM group_members WHERE grp = ?1 AND contact = ?2");
          return st.Bind(1, g.value()).Bind(2, c.value()).Run("membership");
        }
      }
      return Status::Ok();
    };

    if (Status s = sql::Exec(db, "BEGIN IMMEDIATE"); !s.ok()) return s;
    for (const auto& op : request.ops()) {
      if (Status s = run_op(op); !s.ok()) {
        (void)sql::Exec(db, "ROLLBACK");
        return s;
      }
    }
    // Contacts the application creates under limited access are shared with
    // it. The shared list is written before the contacts are committed, so
    // no crash can leave a created contact hidden from the application; a
    // crash in between leaves a listed identifier that names no contact,
    // which shows nothing.
    if (limited && !created.empty()) {
      auto listed = DeviceConfig::Update(env_.device_dir, [&](DeviceConfig& c) {
        std::vector<std::string> ids = c.limited_ids(kService);
        ids.insert(ids.end(), created.begin(), created.end());
        c.set_limited_ids(kService, ids);
      });
      if (!listed.ok()) {
        (void)sql::Exec(db, "ROLLBACK");
        return ContactsError(kCNErrorDataAccess, listed.error().description);
      }
    }
    if (Status s = sql::Exec(db, "COMMIT"); !s.ok()) {
      (void)sql::Exec(db, "ROLLBACK");
      return s;
    }
  }
  return Status::Ok();
}

Result<std::string> AddressBookPath(const std::string& device_dir) {
  auto db = OpenDatabase(device_dir, /*read_only=*/false, /*identifiers=*/nullptr);
  if (!db.ok()) return db.error();
  sqlite3_close(db.value());
  return DatabasePath(device_dir);
}

}  // namespace vk
