// Contact rows: reading a contact (and its lists) from the address book and
// writing it back.
#include "platform/contacts/contact_store_parts.h"

namespace vk {

// The contacts table's columns that every read fetches, in ReadMain's order.
#define VK_CONTACT_MAIN_COLUMNS                                                              \
  "id, identifier, given_name, family_name, middle_name, organization_name, job_title, note, " \
  "has_birthday, birthday_year, birthday_month, birthday_day, image IS NOT NULL"

// Fills `c` by fixed column index, so the select list must follow VK_CONTACT_MAIN_COLUMNS exactly:
// a column added in the middle of the macro shifts the indices after it. `thumbnail_column` may be
// true only when the query appends `thumbnail` as a fourteenth column. The properties are stored
// whatever keys were asked for; setting `keys_` is left to the callers. The returned row id is
// what LoadAll uses to match list rows.
std::int64_t ContactRow::ReadMain(const sql::Statement& st, bool thumbnail_column, CNContact& c) {
  c.identifier_ = st.Text(1);
  c.given_name_ = st.Text(2);
  c.family_name_ = st.Text(3);
  c.middle_name_ = st.Text(4);
  c.organization_name_ = st.Text(5);
  c.job_title_ = st.Text(6);
  c.note_ = st.Text(7);
  // The has_birthday flag, not the parts, decides whether there is a birthday, so one with a
  // missing part, such as a month and day without a year, still counts.
  if (st.Int(8) != 0) c.birthday_ = NSDateComponents{st.OptLong(9), st.OptLong(10), st.OptLong(11)};
  // The query yields only 0 or 1 here, so a contact can report that it has an image without the
  // image being loaded.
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
  // `what` is kept as a pointer for error messages, not copied, so it must outlive the scan;
  // LoadAll passes literals.
  ListScan(sql::StatementCache& db, const char* sql, const char* what)
      : db_(db), st_(db, sql), what_(what) {}

  // Calls `read(statement)` for each row of contact `row`, passing over the
  // rows of contacts before it (ones the scan skipped). Rows must be asked
  // for in increasing order.
  template <class Read>
  Status Take(std::int64_t row, Read read) {
    // Merges the list with the contact scan. With list rows for contacts 2, 2 and 5, Take(2) reads
    // two rows, steps onto 5 and keeps it; Take(3) returns at once because 5 > 3; Take(5) then
    // reads the kept row without stepping.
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
      // The row belongs to a later contact, so `current_` stays true and the row waits for a later
      // call. Clearing it here would lose that contact's first entry.
      if (contact > row) return Status::Ok();
      if (contact == row) read(st_);
      // Reached both for a row just read and for a row of an earlier, skipped contact; either way
      // the next turn steps on.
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

// Appends the visible contacts to `out` in row id order, running one pass over the contacts and
// one over each requested list side by side. On an error the contacts already appended stay in
// `out`, the last perhaps half filled, so the caller must go by the status.
Status ContactRow::LoadAll(sql::StatementCache& db, const KeySet& keys,
                           const std::function<bool(const std::string&)>& visible,
                           std::vector<CNContact>& out) {
  // The thumbnail alone comes with the scan; the full image needs its own read.
  const bool thumbnail_column =
      keys.Contains(ContactKey::kThumbnailImageData) && !keys.Contains(ContactKey::kImageData);
  // Asking for the thumbnail alone leaves this false, since the scan carries it. Asking for the
  // image, with or without the thumbnail, makes it true, and one LoadImages query per contact
  // reads what is wanted.
  const bool images = keys.Contains(ContactKey::kImageData) ||
                      (keys.Contains(ContactKey::kThumbnailImageData) && !thumbnail_column);
  // Phone numbers, e-mail addresses and URLs share one table, so one scan serves any mix of the
  // three keys and ReadMultiValue drops the kinds not asked for.
  const bool multi_values = keys.Contains(ContactKey::kPhoneNumbers) ||
                            keys.Contains(ContactKey::kEmailAddresses) ||
                            keys.Contains(ContactKey::kUrlAddresses);
  const bool postal = keys.Contains(ContactKey::kPostalAddresses);
  const bool ims = keys.Contains(ContactKey::kInstantMessageAddresses);
  // ORDER BY id is required, not cosmetic: ListScan::Take only moves forward, so contacts arriving
  // out of order would lose their list rows.
  sql::Statement st(db, thumbnail_column
                            ? "SELECT " VK_CONTACT_MAIN_COLUMNS ", thumbnail FROM contacts ORDER BY id"
                            : "SELECT " VK_CONTACT_MAIN_COLUMNS " FROM contacts ORDER BY id");
  // Every statement of the read shares the one transaction the caller holds.
  std::optional<ListScan> multi_scan, postal_scan, im_scan;
  if (multi_values) {
    // The contact id must be the first selected column and the first sort key for the merge to
    // work. Sorting by position after that restores the order in which WriteLists stored the
    // entries.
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
    // A hidden contact is dropped before anything is built for it. Its list rows need no handling
    // here, because the next Take with a higher row id passes over them.
    if (!visible(st.Text(1))) continue;
    // `c` refers into the vector and is good only until the next emplace_back, so nothing may hold
    // it beyond this turn of the loop.
    CNContact& c = out.emplace_back();
    c.keys_ = keys;
    const std::int64_t row = ReadMain(st, thumbnail_column, c);
    if (images) {
      if (Status s = LoadImages(db, row, keys, thumbnail_column, c); !s.ok()) return s;
    }
    Status s = Status::Ok();
    // The readers start at column 1 because column 0 of each scan is the contact id. Each later
    // list is read only if the one before it succeeded, and the first failure ends the load.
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
  // The loop stops on any result that is not a row; only SQLITE_DONE means that all contacts were
  // seen.
  if (rc != SQLITE_DONE) return sql::DataAccessError(db, "contacts");
  return Status::Ok();
}

// Reads one contact by row id: the main columns first, then images and lists through LoadDetails.
// It makes no visibility check and opens no transaction, so the caller must do the former, and
// must hold a transaction if the separate queries are to see the same state.
Result<CNContact> ContactRow::Load(sql::StatementCache& db, std::int64_t row, const KeySet& keys) {
  CNContact c;
  c.keys_ = keys;
  {
    sql::Statement st(db, "SELECT " VK_CONTACT_MAIN_COLUMNS " FROM contacts WHERE id = ?1");
    st.Bind(1, row);
    int rc = st.Step();
    // No such row is reported as a missing record, apart from a failed read, so callers can tell
    // the two cases apart.
    if (rc == SQLITE_DONE) return ContactsError(kCNErrorRecordDoesNotExist);
    if (rc != SQLITE_ROW) return sql::DataAccessError(db, "contact");
    // This query has no thumbnail column, hence false here and again for LoadDetails below, which
    // then fetches the thumbnail if it was asked for.
    ReadMain(st, false, c);
  }
  if (Status s = LoadDetails(db, row, keys, false, c); !s.ok()) return s.error();
  return c;
}

// Fetches whichever of the image and thumbnail is wanted and not yet present. `thumbnail_read`
// says that the scan has already stored the thumbnail; when nothing remains to fetch, no query is
// run.
Status ContactRow::LoadImages(sql::StatementCache& db, std::int64_t row, const KeySet& keys,
                              bool thumbnail_read, CNContact& c) {
  const bool image = keys.Contains(ContactKey::kImageData);
  const bool thumbnail = keys.Contains(ContactKey::kThumbnailImageData) && !thumbnail_read;
  if (!image && !thumbnail) return Status::Ok();
  sql::Statement st(db, "SELECT image, thumbnail FROM contacts WHERE id = ?1");
  st.Bind(1, row);
  // The caller has just read this row, so its absence counts as a failed read here rather than as
  // a missing record.
  if (st.Step() != SQLITE_ROW) return sql::DataAccessError(db, "image");
  if (image) c.image_data_ = st.OptBlob(0);
  if (thumbnail) c.thumbnail_image_data_ = st.OptBlob(1);
  return Status::Ok();
}

// `first` is the index of the property column: 1 in LoadAll's scan, where the contact id comes
// before it, and 0 in LoadDetails. Rows of a kind not asked for, or of an unknown property, are
// ignored without an error.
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
    // The condition above has already checked the key for this property, so only the choice of
    // target list is left.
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
  // The values fill the struct by position, so the select lists, the offsets and the member order
  // of CNPostalAddress must change together.
  v.value = CNPostalAddress{st.Text(first + 2), st.Text(first + 3), st.Text(first + 4),
                            st.Text(first + 5), st.Text(first + 6)};
  c.postal_addresses_.push_back(std::move(v));
}

void ContactRow::ReadInstantMessageAddress(const sql::Statement& st, int first, CNContact& c) {
  // identifier, label, service, username
  CNLabeledValue<CNInstantMessageAddress> v;
  v.identifier = st.Text(first);
  v.label = st.OptText(first + 1);
  // The offsets are crossed on purpose: the query selects service before username, while the
  // struct is filled with the username first.
  v.value = CNInstantMessageAddress{st.Text(first + 3), st.Text(first + 2)};
  c.instant_message_addresses_.push_back(std::move(v));
}

// The single-contact counterpart of LoadAll's scans, with the same keys and the same order within
// each list. Its queries filter on the contact and do not select its id, so the readers start at
// column 0. Entries are appended, so `c` must come in with empty lists.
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

// Creates a row holding only the identifier and container, then lets Update fill in the rest. If
// Update fails the bare row remains, so this must run in a transaction that the caller rolls back,
// as ExecuteSaveRequest does.
Status ContactRow::Insert(sql::StatementCache& db, const CNMutableContact& c, const std::string& container) {
  sql::Statement st(db, "INSERT INTO contacts(identifier, container) VALUES(?1, ?2)");
  if (Status s = st.Bind(1, c.identifier_).Bind(2, container).Run("insert contact"); !s.ok()) return s;
  // The row id is taken before Update starts, because the list inserts made there would replace
  // the connection's last insert id.
  return Update(db, sqlite3_last_insert_rowid(db.db()), c);
}

// Writes only the properties named in `c.keys_`. A contact fetched with just the given name
// therefore updates that one column and leaves its note, image and phone numbers as stored.
Status ContactRow::Update(sql::StatementCache& db, std::int64_t row, const CNMutableContact& c) {
  struct TextField {
    ContactKey key;
    const char* sql;
    const std::string* value;
  };
  // One fixed statement per column lets any subset of keys be written without assembling SQL text.
  // The value pointers refer into `c` and are used only during this call.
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
    // Without a birthday the flag is written as 0 and the parts come from an empty
    // NSDateComponents; ReadMain tests the flag first and never looks at them.
    const NSDateComponents b = c.birthday_.value_or(NSDateComponents{});
    st.Bind(1, row).Bind(2, c.birthday_ ? 1 : 0).Bind(3, b.year).Bind(4, b.month).Bind(5, b.day);
    if (Status s = st.Run("birthday"); !s.ok()) return s;
  }
  // The thumbnail is written only together with the image: removing the image clears it too, and a
  // contact holding only the thumbnail key changes neither column.
  if (c.keys_.Contains(ContactKey::kImageData)) {
    sql::Statement st(db, "UPDATE contacts SET image = ?2, thumbnail = ?3 WHERE id = ?1");
    st.Bind(1, row).BindBlob(2, c.image_data_).BindBlob(3, c.image_data_ ? c.thumbnail_image_data_
                                                                          : std::nullopt);
    if (Status s = st.Run("image"); !s.ok()) return s;
  }
  return WriteLists(db, row, c);
}

// Replaces each list named in `c.keys_` as a whole, by deleting the stored rows and inserting the
// current ones. A fetched list that is now empty is thus cleared, while one that was not fetched
// stays as it is. The caller's transaction keeps a failure between the two steps from losing the
// old rows.
Status ContactRow::WriteLists(sql::StatementCache& db, std::int64_t row, const CNContact& c) {
  auto clear = [&](const char* sql, const char* prop) {
    sql::Statement st(db, sql);
    st.Bind(1, row);
    if (prop != nullptr) st.Bind(2, prop);
    return st.Run("clear list");
  };
  // Deletes by contact and property, because the three kinds share a table: rewriting the e-mail
  // addresses must not remove the phone numbers. `text_of` turns an entry's value into the text to
  // store.
  auto write_multi = [&](const char* prop, auto& list, auto text_of) -> Status {
    if (Status s = clear("DELETE FROM multi_values WHERE contact = ?1 AND property = ?2", prop); !s.ok()) {
      return s;
    }
    // Positions are numbered afresh from 0 in list order, so three entries get 0, 1 and 2, and the
    // readers sort on them.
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
    // This table holds one kind of list, so there is no property to bind, and `clear` leaves out
    // the second parameter.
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

}  // namespace vk
