/*
 * Builds the errors of the contacts domain and manages a store's database connection. Db opens it
 * on first use, preferring one kept in the pool for the same path and read-only mode, and the
 * destructor hands it back. `db_` and `statements_` only point into `connection_`, so the three
 * must be set together. Db takes no lock itself; ExecuteSaveRequest calls it with `mu_` held.
 */
#include "platform/contacts/contact_store.h"

#include <cstdlib>

#include "platform/contacts/connection_pool.h"
#include "platform/contacts/contact_store_parts.h"
#include "platform/foundation/log.h"

namespace vk {

Error ContactsError(long code, const std::string& detail) {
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
  // A detail, usually an identifier, follows the text: "Record Does Not Exist: X" for identifier
  // X.
  if (!detail.empty()) text += ": " + detail;
  return Error{kContactsErrorDomain, code, text};
}

CNContactStore::CNContactStore(ContactStoreEnvironment env) : env_(std::move(env)) {
  if (!env_.terminate) {
    env_.terminate = [](const std::string& message) {
      HostLog("system", LogLevel::kFatal, message);
      std::abort();
    };
  }
}

CNContactStore::~CNContactStore() {
  // A store that never touched the database has nothing to give back.
  if (connection_) ConnectionPool::Instance().Give(std::move(*connection_));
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
      // The cached statements belong to this one handle, so both travel together through the pool.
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

}  // namespace vk
