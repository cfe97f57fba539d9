// Writing the address book: save requests, executed as one transaction.
#include "platform/contacts/contact_store_parts.h"
#include "platform/foundation/device_config.h"

namespace vk {

// Only queues the operation; nothing is checked or written until ExecuteSaveRequest. An absent
// container stands for the default one, looked up at that time.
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
  // An operation stores the mutable types, hence the copies. Only the two identifiers matter when
  // it runs, so a contact fetched with few keys will do.
  ops_.push_back({Op::Kind::kAddMember, c.MutableCopy(), CNMutableGroup(g), std::nullopt});
}
void CNSaveRequest::RemoveMember(const CNContact& c, const CNGroup& g) {
  ops_.push_back({Op::Kind::kRemoveMember, c.MutableCopy(), CNMutableGroup(g), std::nullopt});
}

// Checks access, then runs the operations in the order they were added, so a later one finds the
// rows written by those before it. The first failure rolls everything back and its error is
// returned.
Status CNContactStore::ExecuteSaveRequest(const CNSaveRequest& request) {
  // Identifiers inserted by this request, needed after the loop to extend the shared list under
  // limited access.
  std::vector<std::string> created;
  bool limited = false;
  {
    // Held until the transaction has ended, since the connection and its statements are shared by
    // all threads using this store.
    std::lock_guard lock(mu_);
    auto access = CheckAccess();
    if (!access.ok()) return access.error();
    limited = access.value().limited;
    auto db_result = Db();
    if (!db_result.ok()) return db_result.error();
    sqlite3* db = db_result.value();
    sql::StatementCache& cache = *statements_;

    // Finds a contact's row id. A contact outside the application's access gives the same error as
    // one that does not exist, so the answer does not reveal it.
    auto contact_row = [&](const std::string& id) -> Result<std::int64_t> {
      if (!access.value().Sees(id)) return ContactsError(kCNErrorRecordDoesNotExist, id);
      sql::Statement st(cache, "SELECT id FROM contacts WHERE identifier = ?1");
      st.Bind(1, id);
      int rc = st.Step();
      if (rc == SQLITE_ROW) return st.Int(0);
      if (rc == SQLITE_DONE) return ContactsError(kCNErrorRecordDoesNotExist, id);
      return sql::DataAccessError(db, "contact");
    };
    // Unlike `contact_row`, this applies no access filter: groups are found by identifier alone.
    auto group_row = [&](const std::string& id) -> Result<std::int64_t> {
      sql::Statement st(cache, "SELECT id FROM contact_groups WHERE identifier = ?1");
      st.Bind(1, id);
      int rc = st.Step();
      if (rc == SQLITE_ROW) return st.Int(0);
      if (rc == SQLITE_DONE) return ContactsError(kCNErrorRecordDoesNotExist, id);
      return sql::DataAccessError(db, "group");
    };
    // Resolves the named container, or the default one when none is named. Looking it up first
    // turns an unknown container into a parent-record error before anything is inserted.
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

    // Reads `op.contact` and `op.group` without testing them, relying on CNSaveRequest's methods:
    // contact operations set the contact, group operations the group, and membership operations
    // both. A new kind must keep to this.
    auto run_op = [&](const CNSaveRequest::Op& op) -> Status {
      using Kind = CNSaveRequest::Op::Kind;
      switch (op.kind) {
        case Kind::kAddContact: {
          const std::string& id = op.contact->identifier();
          if (id.empty()) return ContactsError(kCNErrorRecordIdentifierInvalid);
          // Looked up before inserting so that a duplicate gets its own error code. This also
          // catches the same contact added twice in one request, because the first insert is
          // already visible on this connection.
          if (exists("SELECT 1 FROM contacts WHERE identifier = ?1", id)) {
            return ContactsError(kCNErrorInsertedRecordAlreadyExists, id);
          }
          auto container = container_of(op.container_id);
          if (!container.ok()) return container.error();
          if (Status s = ContactRow::Insert(cache, *op.contact, container.value()); !s.ok()) return s;
          // Recorded only once the insert has succeeded, so the shared list receives no identifier
          // of a refused contact.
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
          // A group's name is all that an update changes; its identifier only finds the row, and
          // its container stays.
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
          // The group is looked up before the contact, so when both are missing the error names
          // the group.
          auto g = group_row(op.group->identifier);
          if (!g.ok()) return g.error();
          auto c = contact_row(op.contact->identifier());
          if (!c.ok()) return c.error();
          // Repeating a change is harmless: OR IGNORE skips an insert that conflicts with an
          // existing row, and a DELETE that matches nothing is no error.
          sql::Statement st(cache, op.kind == Kind::kAddMember
                                    ? "INSERT OR IGNORE INTO group_members(grp, contact) VALUES(?1, ?2)"
                                    : "DELETE FROM group_members WHERE grp = ?1 AND contact = ?2");
          return st.Bind(1, g.value()).Bind(2, c.value()).Run("membership");
        }
      }
      return Status::Ok();
    };

    // IMMEDIATE takes the write lock at the start. No other connection can then change the rows
    // between an operation's look-up and its write, and a wait for another writer happens here
    // rather than part-way through.
    if (Status s = sql::Exec(db, "BEGIN IMMEDIATE"); !s.ok()) return s;
    for (const auto& op : request.ops()) {
      if (Status s = run_op(op); !s.ok()) {
        (void)sql::Exec(db, "ROLLBACK");
        // Returns the operation's own error; the result of the rollback is dropped because it
        // would hide the cause.
        return s;
      }
    }
    // Contacts the application creates under limited access are shared with
    // it. The shared list is written before the contacts are committed, so
    // no crash can leave a created contact hidden from the application; a
    // crash in between leaves a listed identifier that names no contact,
    // which shows nothing.
    if (limited && !created.empty()) {
      // Adds to the identifiers already listed instead of replacing them, so contacts shared
      // earlier stay visible.
      auto listed = DeviceConfig::Update(env_.device_dir, [&](DeviceConfig& c) {
        std::vector<std::string> ids = c.limited_ids(kContactsService);
        ids.insert(ids.end(), created.begin(), created.end());
        c.set_limited_ids(kContactsService, ids);
      });
      // If the list cannot be written the contacts are undone as well; otherwise the application
      // would have created contacts it cannot see.
      if (!listed.ok()) {
        (void)sql::Exec(db, "ROLLBACK");
        return ContactsError(kCNErrorDataAccess, listed.error().description);
      }
    }
    // A failed COMMIT can leave the transaction open. The rollback closes it, since the connection
    // is used again and its next BEGIN would otherwise fail.
    if (Status s = sql::Exec(db, "COMMIT"); !s.ok()) {
      (void)sql::Exec(db, "ROLLBACK");
      return s;
    }
  }
  return Status::Ok();
}

}  // namespace vk
