// Reading the address book: contacts by identifier or predicate, their
// enumeration, the groups and the default container.
#include <algorithm>
#include <cctype>
#include <set>

#include "platform/contacts/caseless.h"
#include "platform/contacts/contact_store_parts.h"

namespace vk {
namespace {

// Drops everything but digits, so "(415) 555-0100" becomes "4155550100". The cast is needed
// because isdigit is undefined for a negative char, which a byte of UTF-8 text can be.
std::string Digits(const std::string& s) {
  std::string d;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c))) d += c;
  }
  return d;
}

// Compares two numbers by their digits, letting the longer one carry a prefix such as a country
// code. "+1 415 555 0100" gives 11 digits and "(415) 555-0100" gives 10, so the last 10 of the
// longer are compared, and they match.
bool PhoneMatches(const std::string& stored, const std::string& wanted) {
  const std::string a = Digits(stored), b = Digits(wanted);
  // Without this, two texts with no digits would count as equal.
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  // Short numbers must be equal in full: "911" does not match "4155550911" just because that ends
  // the same way.
  if (a.size() < 7 || b.size() < 7) return false;
  const std::string& longer = a.size() > b.size() ? a : b;
  const std::string& shorter = a.size() > b.size() ? b : a;
  return longer.compare(longer.size() - shorter.size(), shorter.size(), shorter) == 0;
}

}  // namespace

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

// Denied access, an address book that does not open and a missing default container all give
// nothing; the caller cannot tell them apart.
std::optional<std::string> CNContactStore::DefaultContainerIdentifier() {
  std::lock_guard lock(mu_);
  if (!CheckAccess().ok()) return std::nullopt;
  auto db = Db();
  if (!db.ok()) return std::nullopt;
  sql::Statement st(db.value(), "SELECT identifier FROM containers WHERE is_default = 1");
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  return st.Text(0);
}

// Collects the row ids of contacts that match and that the access shows, ascending and without
// repeats. It works on statements_, so it needs the lock and an earlier Db() that succeeded;
// EnumerateContacts provides both and opens a transaction around it.
Result<std::vector<std::int64_t>> CNContactStore::MatchingRows(
    const Access& access, const std::optional<CNContactPredicate>& p) {
  sql::StatementCache& db = *statements_;
  using Kind = CNContactPredicate::Kind;
  std::vector<std::int64_t> rows;
  if (p && p->kind == Kind::kIdentifiers) {
    sql::Statement st(db, "SELECT id FROM contacts WHERE identifier = ?1");
    for (const std::string& id : p->identifiers) {
      // A contact outside a limited grant is passed over like an unknown one, so both look the
      // same to the caller.
      if (!access.Sees(id)) continue;
      st.Bind(1, id);
      const int rc = st.Step();
      // An unknown identifier steps straight to SQLITE_DONE and is skipped without an error.
      if (rc == SQLITE_ROW) rows.push_back(st.Int(0));
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sql::DataAccessError(db, "query");
      st.Reset();
    }
    // Rows were found in the order asked for; this gives them the id order of the other kinds and
    // drops repeats. Rows 7, 3, 7 become 3, 7.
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
        // Gives one result row per phone number, since PhoneMatches does the matching in the loop
        // below, not SQL.
        sql_text =
            "SELECT c.id, c.identifier, m.value FROM contacts c JOIN multi_values m "
            "ON m.contact = c.id AND m.property = 'phone' ORDER BY c.id, m.position";
        break;
      case Kind::kEmailAddress:
        // EXISTS gives a contact once even when several of its addresses match.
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
    // The phone query repeats a contact for each of its numbers. As rows come ordered by id,
    // comparing with the last one kept is enough to drop repeats, and a contact whose first number
    // failed is still tried with its next.
    if (!rows.empty() && rows.back() == row) continue;
    if (!access.all && !access.Sees(st.Text(1))) continue;
    if (p && p->kind == Kind::kPhoneNumber && !PhoneMatches(st.Text(2), p->text)) continue;
    rows.push_back(row);
  }
  // A step that fails midway discards the rows found so far instead of returning a partial list.
  if (rc != SQLITE_DONE) return sql::DataAccessError(db, "query");
  return rows;
}

Result<CNContact> CNContactStore::UnifiedContactWithIdentifier(const std::string& identifier,
                                                               const KeySet& keys) {
  auto found = UnifiedContactsMatchingPredicate(CNContactPredicate::WithIdentifiers({identifier}), keys);
  if (!found.ok()) return found.error();
  // An empty result is a success for a predicate, but an error when one contact is asked for by
  // identifier.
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

// Loads all matching contacts under the lock first, then calls back from that batch. Setting stop
// therefore saves callbacks, not loading, and changes the callback makes to the address book do
// not show in the contacts still to come.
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
    // One transaction lets the row search and the later loads read the same state of the file;
    // otherwise another connection could delete a contact between them. The error returns below
    // roll back, since a transaction left open would make the next BEGIN on this connection fail.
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
    // Without a predicate LoadAll has already filled the batch, so the row list stays empty and
    // the loop below does nothing.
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
    // Groups come in id order, whatever the order of the identifiers asked for. Unknown
    // identifiers are ignored without an error, and an empty list matches no group.
    if (predicate && predicate->kind == CNGroupPredicate::Kind::kIdentifiers && ids.count(g.identifier) == 0) {
      continue;
    }
    out.push_back(std::move(g));
  }
  if (rc != SQLITE_DONE) return sql::DataAccessError(db.value(), "groups");
  return out;
}

}  // namespace vk
