/*
 * Drives the contact store through its public calls, against a real SQLite address book and device
 * configuration in a temporary directory. The fixture gives its stores an environment made of its
 * own members: the directory, a platform queue on a virtual scheduler, a prompter that only
 * records, and a terminate hook that only stores its message. Tests save through a request and
 * read back through the same store or a new one, often rewriting the privacy configuration in
 * between. A test that waits for a completion must run the scheduler with WaitUntilQuiet before it
 * looks at the result. Two tests go beneath the API: one holds the device lock from a child
 * process, one makes SQLite's file operations fail in turn.
 */
#include "platform/contacts/contact_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "platform/contacts/labels.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/device_lock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_io_sweep.h"
#include "platform/foundation/test_sqlite_countdown_vfs.h"

namespace vk {
namespace {

using ::testing::ElementsAre;

// Owns a directory of its own for one test, so that address books and configurations of different
// tests never meet. The directory and everything in it go with the object.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vk_contacts_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes status, shared identifiers and OS version together. An argument left out is therefore
// reset and not kept: a call without `ids` empties the limited list, and one without `os` goes
// back to 18.0. The assertion makes this a void function, and its failure does not stop the
// calling test.
void SetPrivacy(const std::string& dir, const std::string& status,
                std::vector<std::string> ids = {}, std::string os = "18.0") {
  ASSERT_TRUE(DeviceConfig::Update(dir, [&](DeviceConfig& c) {
                c.set_privacy("contacts", status);
                c.set_limited_ids("contacts", ids);
                c.set_os_version(os);
              }).ok());
}

// Records each question and keeps its callback without answering, so a test can look at the state
// between the question and the answer.
class FakePrompter : public PermissionPrompter {
 public:
  void Ask(std::string service, std::string usage, OnceFunction<void(std::string)> done) override {
    asked.push_back(service + ":" + usage);
    pending = std::move(done);
  }
  std::vector<std::string> asked;
  // Holds only the latest callback; a second Ask replaces one that was not answered.
  OnceFunction<void(std::string)> pending;
};

// Starts each test with full access to an empty device directory. The order of the members
// matters: the queue is built on the scheduler, so the scheduler is declared first and outlives
// it, and the directory, declared before both, is removed after them.
class ContactStoreTest : public ::testing::Test {
 protected:
  ContactStoreTest() : scheduler_(Scheduler::Mode::kVirtualManual), queue_(scheduler_, "platform") {
    SetPrivacy(dir_.path(), "authorized");
  }
  // Runs in the destructor's body, while the members still exist, so that work left on the queue
  // cannot reach a prompter or string that is already gone.
  ~ContactStoreTest() override { scheduler_.WaitUntilQuiet(); }

  // The environment points into the fixture, so a store made from it must not outlive the test.
  // Only tests that request access pass a bundle.
  ContactStoreEnvironment Env(const Bundle* bundle = nullptr) {
    ContactStoreEnvironment env;
    env.device_dir = dir_.path();
    env.main_bundle = bundle;
    env.platform_queue = &queue_;
    env.prompter = &prompter_;
    // Keeps the message instead of ending the process, so a test can check why the application
    // would have been ended.
    env.terminate = [this](const std::string& m) { terminated_ = m; };
    return env;
  }

  // Saves one contact in a request of its own and returns the object that was saved. Its
  // identifier is the one the store now knows, so callers use it to fetch, delete or share the
  // contact. A failed save is reported but the contact is returned all the same.
  CNMutableContact Add(CNContactStore& store, const std::string& given, const std::string& phone = "") {
    CNMutableContact c;
    c.set_given_name(given);
    if (!phone.empty()) c.set_phone_numbers({{kCNLabelPhoneNumberMobile, CNPhoneNumber{phone}}});
    CNSaveRequest req;
    req.AddContact(c, std::nullopt);
    EXPECT_TRUE(store.ExecuteSaveRequest(req).ok());
    return c;
  }

  // Lists the given names the store's current access lets through, in the order of the
  // enumeration, which callers compare exactly. A failed enumeration is a test failure here and
  // not just an empty list.
  std::vector<std::string> Names(CNContactStore& store) {
    std::vector<std::string> out;
    CNContactFetchRequest req{KeySet{ContactKey::kGivenName}, std::nullopt, true};
    EXPECT_TRUE(store.EnumerateContacts(req, [&](const CNContact& c, bool&) {
      out.push_back(c.given_name());
    }).ok());
    return out;
  }

  TempDir dir_;
  Scheduler scheduler_;
  SerialQueue queue_;
  FakePrompter prompter_;
  std::string terminated_;
};

TEST_F(ContactStoreTest, SavedContactReadsBackWhole) {
  CNContactStore store(Env());
  CNMutableContact c;
  c.set_given_name("Ada");
  c.set_family_name("Lovelace");
  c.set_middle_name("King");
  c.set_organization_name("Engines");
  c.set_job_title("Analyst");
  c.set_note("first programmer");
  // A birthday without a year has to stay without one, and must not come back with a default year.
  c.set_birthday(NSDateComponents{std::nullopt, 12, 10});
  // The second number has no label; it must read back as no label, and in second place.
  c.set_phone_numbers({{kCNLabelPhoneNumberMobile, {"+44 1"}}, {std::nullopt, {"2"}}});
  c.set_email_addresses({{kCNLabelWork, "ada@example.org"}});
  c.set_url_addresses({{kCNLabelURLAddressHomePage, "https://ada.example"}});
  c.set_postal_addresses({{kCNLabelHome, CNPostalAddress{"1 St", "London", "LDN", "N1", "UK"}}});
  c.set_instant_message_addresses({{"instantMessageAddress", CNInstantMessageAddress{"ada", "Skype"}}});
  // The explicit length of 9 is needed because the data holds a zero byte: built from the literal
  // alone, the string would end after the first 4 bytes. The same length is used in the check
  // below.
  c.set_image_data(std::string("\x89PNG\0data", 9));
  CNSaveRequest req;
  req.AddContact(c, std::nullopt);
  ASSERT_TRUE(store.ExecuteSaveRequest(req).ok());

  auto got = store.UnifiedContactWithIdentifier(c.identifier(), KeySet::All());
  ASSERT_TRUE(got.ok()) << got.error().description;
  const CNContact& r = got.value();
  EXPECT_EQ(r.family_name(), "Lovelace");
  EXPECT_EQ(r.middle_name(), "King");
  EXPECT_EQ(r.organization_name(), "Engines");
  EXPECT_EQ(r.job_title(), "Analyst");
  EXPECT_EQ(r.note(), "first programmer");
  EXPECT_EQ(r.birthday(), (NSDateComponents{std::nullopt, 12, 10}));
  EXPECT_EQ(r.phone_numbers(), c.phone_numbers());
  EXPECT_EQ(r.email_addresses(), c.email_addresses());
  EXPECT_EQ(r.url_addresses(), c.url_addresses());
  EXPECT_EQ(r.postal_addresses(), c.postal_addresses());
  EXPECT_EQ(r.instant_message_addresses(), c.instant_message_addresses());
  EXPECT_EQ(r.image_data(), std::string("\x89PNG\0data", 9));
  // No thumbnail was set on the contact; for this picture the store answers the picture's own
  // bytes.
  EXPECT_EQ(r.thumbnail_image_data(), r.image_data());
  EXPECT_TRUE(r.image_data_available());
}

// A listing reads every contact's lists in one pass over each list table; it
// must give each contact exactly its own rows, in order, however the rows
// lie: contacts with no lists, deleted contacts leaving gaps, a contact whose
// lists were rewritten after others', and contacts the application may not
// see (limited access) between the ones it lists.
TEST_F(ContactStoreTest, AListingGivesEachContactItsOwnLists) {
  CNContactStore store(Env());
  std::vector<CNMutableContact> added;
  // The remainders give the contacts different sets of lists, and each contact lacks at least one
  // kind. P1 has only a postal and a message address, P3 has phones, URL and message address but
  // no postal one, and P4 has only an email and a postal address. A row handed to a neighbour
  // would thus show up in a list that should be empty or shorter.
  for (int i = 0; i < 7; ++i) {
    CNMutableContact c;
    c.set_given_name("P" + std::to_string(i));
    const std::string n = std::to_string(i);
    if (i % 3 != 1) c.set_phone_numbers({{kCNLabelPhoneNumberMobile, {"+1 " + n}}, {std::nullopt, {n}}});
    if (i % 2 == 0) c.set_email_addresses({{kCNLabelWork, n + "@example.org"}});
    if (i % 3 == 0) c.set_url_addresses({{kCNLabelHome, "https://" + n + ".example"}});
    if (i != 3) c.set_postal_addresses({{kCNLabelHome, CNPostalAddress{n + " St", "Town", "", "", ""}}});
    if (i % 2 == 1) c.set_instant_message_addresses({{std::nullopt, CNInstantMessageAddress{"u" + n, "Skype"}}});
    CNSaveRequest req;
    req.AddContact(c, std::nullopt);
    ASSERT_TRUE(store.ExecuteSaveRequest(req).ok());
    added.push_back(c);
  }
  {
    // The deletions leave gaps in the middle. Contact 1 had no phone or email before, so its rows
    // in those tables are written after those of contact 6 although it comes earlier in the
    // listing.
    CNSaveRequest req;
    req.DeleteContact(added[2]);
    req.DeleteContact(added[5]);
    added[1].set_phone_numbers({{kCNLabelPhoneNumberiPhone, {"rewritten"}}});
    added[1].set_email_addresses({{std::nullopt, "later@example.org"}});
    req.UpdateContact(added[1]);
    ASSERT_TRUE(store.ExecuteSaveRequest(req).ok());
  }
  // Compares two ways of reading: the lists from the enumeration against a separate fetch of the
  // same contact. The fetch runs inside the enumeration's callback, so the store also has to allow
  // a read while a listing is under way.
  auto listed_against_each_read = [&]() -> std::vector<std::string> {
    CNContactFetchRequest all{KeySet::All(), std::nullopt, true};
    std::vector<std::string> names;
    EXPECT_TRUE(store.EnumerateContacts(all, [&](const CNContact& c, bool&) {
      names.push_back(c.given_name());
      auto one = store.UnifiedContactWithIdentifier(c.identifier(), KeySet::All());
      ASSERT_TRUE(one.ok()) << c.given_name();
      EXPECT_EQ(c.phone_numbers(), one.value().phone_numbers()) << c.given_name();
      EXPECT_EQ(c.email_addresses(), one.value().email_addresses()) << c.given_name();
      EXPECT_EQ(c.url_addresses(), one.value().url_addresses()) << c.given_name();
      EXPECT_EQ(c.postal_addresses(), one.value().postal_addresses()) << c.given_name();
      EXPECT_EQ(c.instant_message_addresses(), one.value().instant_message_addresses())
          << c.given_name();
    }).ok());
    return names;
  };
  EXPECT_THAT(listed_against_each_read(), ElementsAre("P0", "P1", "P3", "P4", "P6"));
  // The comparison above only shows that both reads agree. This one ties them to what was saved,
  // so that the same mistake in both would be noticed.
  auto one = store.UnifiedContactWithIdentifier(added[1].identifier(), KeySet::All());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value().phone_numbers(), added[1].phone_numbers());

  // The shared contacts are not neighbours: P1 and P3 lie between them and P6 after them, so the
  // listing has to step over rows of hidden contacts without giving them to P4.
  SetPrivacy(dir_.path(), "limited", {added[0].identifier(), added[4].identifier()});
  EXPECT_THAT(listed_against_each_read(), ElementsAre("P0", "P4"));
}

TEST_F(ContactStoreTest, ReadingAPropertyThatWasNotFetchedThrows) {
  CNContactStore store(Env());
  CNMutableContact c = Add(store, "Ada");
  // Only the given name is asked for. Other properties must throw instead of reading as empty,
  // because an empty note and a note that was not fetched are different answers.
  auto got = store.UnifiedContactWithIdentifier(c.identifier(), KeySet{ContactKey::kGivenName});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().given_name(), "Ada");
  EXPECT_THROW(got.value().note(), ContactsException);
  EXPECT_THROW(got.value().thumbnail_image_data(), ContactsException);
  // A mutable copy keeps the fetched keys; only what it sets becomes available,
  // and an update writes only the available properties.
  CNMutableContact m = got.value().MutableCopy();
  EXPECT_THROW(m.phone_numbers(), ContactsException);
  m.set_job_title("Analyst");
  CNSaveRequest req;
  req.UpdateContact(m);
  ASSERT_TRUE(store.ExecuteSaveRequest(req).ok());
  // A new fetch of all keys reads what is stored, not what `m` holds in memory. The job title is
  // the new value and the name is unchanged.
  auto again = store.UnifiedContactWithIdentifier(c.identifier(), KeySet::All());
  EXPECT_EQ(again.value().job_title(), "Analyst");
  EXPECT_EQ(again.value().given_name(), "Ada");
}

TEST_F(ContactStoreTest, SaveRequestIsAllOrNothing) {
  CNContactStore store(Env());
  CNMutableContact existing = Add(store, "Ada");
  CNMutableContact fresh;
  fresh.set_given_name("Grace");
  CNMutableContact missing;  // never saved
  // The step that fails is last on purpose: the insertion of Grace and the deletion of Ada come
  // before it and have to be undone. Ada alone in the listing shows both.
  CNSaveRequest req;
  req.AddContact(fresh, std::nullopt);
  req.DeleteContact(existing);
  req.UpdateContact(missing);
  Status s = store.ExecuteSaveRequest(req);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().domain, kContactsErrorDomain);
  EXPECT_EQ(s.error().code, kCNErrorRecordDoesNotExist);
  EXPECT_THAT(Names(store), ElementsAre("Ada"));

  // Ada exists again because the failed request was undone, so adding the same object meets an
  // identifier that is already taken.
  CNSaveRequest dup;
  dup.AddContact(existing, std::nullopt);
  EXPECT_EQ(store.ExecuteSaveRequest(dup).error().code, kCNErrorInsertedRecordAlreadyExists);
}

TEST_F(ContactStoreTest, UnknownIdentifierIsRecordDoesNotExist) {
  CNContactStore store(Env());
  // The identifier holds a quote, an SQL condition and a comment mark. The answer has to be the
  // ordinary error for an unknown record, not a data-access error from a broken statement.
  auto got = store.UnifiedContactWithIdentifier("nope' OR 1=1 --", KeySet::All());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, kCNErrorRecordDoesNotExist);
}

// A store that goes leaves its connection for the next store of the same
// address book; an erased device's new address book is never read through
// a connection to the old one.
TEST_F(ContactStoreTest, ANewStoreSeesTheAddressBookAsItIsNow) {
  {
    // Each block ends its store before the next one is made, which is what lets a connection pass
    // from one to the other.
    CNContactStore store(Env());
    Add(store, "Ada");
  }
  {
    CNContactStore store(Env());
    EXPECT_THAT(Names(store), ElementsAre("Ada"));
    Add(store, "Bob");
  }
  // Removes the whole directory while no store is alive. A connection kept from before would still
  // refer to the old file, so the next store has to notice that the path no longer leads to it;
  // listing Ada or Bob would mean it did not.
  ASSERT_TRUE(RealFileSystem().RemoveItem(dir_.path() + "/AddressBook").ok());
  {
    CNContactStore store(Env());
    EXPECT_THAT(Names(store), ElementsAre());
    Add(store, "Cy");
  }
  // One more store confirms that Cy went to the new file and that it is the one found at the path.
  CNContactStore store(Env());
  EXPECT_THAT(Names(store), ElementsAre("Cy"));
}

TEST_F(ContactStoreTest, Predicates) {
  CNContactStore store(Env());
  CNMutableContact a;
  a.set_given_name("Anna Maria");
  a.set_family_name("Smith");
  a.set_phone_numbers({{std::nullopt, {"+1 (555) 123-4567"}}});
  a.set_email_addresses({{kCNLabelHome, "Anna@Example.org"}});
  CNMutableContact b;
  b.set_given_name("Bob");
  b.set_family_name("Annandale");
  b.set_phone_numbers({{std::nullopt, {"555 9999"}}});
  CNMutableContact e;
  e.set_given_name("\u00c9lodie");
  e.set_family_name("\u00d6zt\u00fcrk");
  e.set_email_addresses({{kCNLabelWork, "\u00c9lodie@Exemple.fr"}});
  CNSaveRequest req;
  req.AddContact(a, std::nullopt);
  req.AddContact(b, std::nullopt);
  req.AddContact(e, std::nullopt);
  ASSERT_TRUE(store.ExecuteSaveRequest(req).ok());

  // Fetches only the given name whatever the predicate looks at, so matching by phone, email or
  // family name must work on properties the caller did not ask for.
  auto names = [&](const CNContactPredicate& p) {
    std::vector<std::string> out;
    auto r = store.UnifiedContactsMatchingPredicate(p, KeySet{ContactKey::kGivenName});
    EXPECT_TRUE(r.ok());
    for (auto& c : r.value()) out.push_back(c.given_name());
    return out;
  };
  // A query matches from the start of a word, in the given or the family name: "ann" begins both
  // "Anna" and "Annandale".
  EXPECT_THAT(names(CNContactPredicate::MatchingName("ann")), ElementsAre("Anna Maria", "Bob"));
  // Each word of the query has to begin some word of the name: "mar" begins "Maria" and "SMI"
  // begins "Smith", one in each name field.
  EXPECT_THAT(names(CNContactPredicate::MatchingName("mar SMI")), ElementsAre("Anna Maria"));
  // "nna" occurs inside "Anna" but begins no word, so nothing matches.
  EXPECT_THAT(names(CNContactPredicate::MatchingName("nna")), ElementsAre());
  // Punctuation is ignored and a missing country code is accepted: the stored number has the
  // digits 15551234567 and the query 5551234567. Sharing the last digits is not enough in general,
  // as "9999" does not find 5559999 two lines on.
  EXPECT_THAT(names(CNContactPredicate::MatchingPhoneNumber({"5551234567"})), ElementsAre("Anna Maria"));
  EXPECT_THAT(names(CNContactPredicate::MatchingPhoneNumber({"(555) 9999"})), ElementsAre("Bob"));
  EXPECT_THAT(names(CNContactPredicate::MatchingPhoneNumber({"9999"})), ElementsAre());
  EXPECT_THAT(names(CNContactPredicate::MatchingEmailAddress("anna@EXAMPLE.org")), ElementsAre("Anna Maria"));
  // Case is ignored in every script.
  EXPECT_THAT(names(CNContactPredicate::MatchingName("\u00e9lodie \u00f6ZT")), ElementsAre("\u00c9lodie"));
  // Ignoring case does not mean ignoring accents: a plain e is a different letter from the
  // accented one.
  EXPECT_THAT(names(CNContactPredicate::MatchingName("elodie")), ElementsAre());
  EXPECT_THAT(names(CNContactPredicate::MatchingEmailAddress("\u00e9LODIE@exemple.FR")), ElementsAre("\u00c9lodie"));
  // An email address is compared as a whole, so the address without its first letter finds
  // nothing.
  EXPECT_THAT(names(CNContactPredicate::MatchingEmailAddress("lodie@exemple.fr")), ElementsAre());
  // Identifiers: the address book's order, each contact once, unknown ones skipped.
  EXPECT_THAT(names(CNContactPredicate::WithIdentifiers({e.identifier(), "nobody", b.identifier(), e.identifier()})),
              ElementsAre("Bob", "\u00c9lodie"));
}

TEST_F(ContactStoreTest, GroupsAndMembers) {
  CNContactStore store(Env());
  CNMutableContact a = Add(store, "Ada");
  Add(store, "Bob");
  CNMutableGroup g;
  g.set_name("Friends");
  CNSaveRequest req;
  req.AddGroup(g, std::nullopt);
  // The group is created by the step before in the same request, so the steps have to be applied
  // in the order they were added.
  req.AddMember(a, g);
  ASSERT_TRUE(store.ExecuteSaveRequest(req).ok());
  auto groups = store.GroupsMatchingPredicate(std::nullopt);
  ASSERT_TRUE(groups.ok());
  EXPECT_THAT(groups.value(), ElementsAre(CNGroup{g.identifier, "Friends"}));
  auto members = store.UnifiedContactsMatchingPredicate(CNContactPredicate::InGroup(g.identifier),
                                                        KeySet{ContactKey::kGivenName});
  ASSERT_EQ(members.value().size(), 1u);
  EXPECT_EQ(members.value()[0].given_name(), "Ada");

  // Deleting the contact removes its membership.
  CNSaveRequest del;
  // The request names only the contact, not the membership. The group itself stays and must simply
  // have no members left.
  del.DeleteContact(a);
  ASSERT_TRUE(store.ExecuteSaveRequest(del).ok());
  EXPECT_TRUE(store.UnifiedContactsMatchingPredicate(CNContactPredicate::InGroup(g.identifier), {})
                  .value()
                  .empty());
}

// A damaged address book fails every call with a data-access error and is
// named once in the system log, with the database's message.
TEST_F(ContactStoreTest, ADamagedAddressBookIsReportedOnce) {
  // Collects errors only, so messages of lower levels do not disturb the exact comparison at the
  // end.
  std::vector<std::string> logged;
  ScopedLogSink sink([&](std::string_view source, LogLevel level, std::string_view text) {
    if (level == LogLevel::kError) logged.push_back(std::string(source) + ": " + std::string(text));
  });
  const std::string path = dir_.path() + "/AddressBook/AddressBook.sqlitedb";
  ASSERT_TRUE(RealFileSystem().CreateDirectories(dir_.path() + "/AddressBook").ok());
  // The bytes carry no SQLite header. SQLite does not read a file until it is first used, so the
  // damage may show at the first statement and not when the file is opened.
  ASSERT_TRUE(RealFileSystem().WriteFileAtomically(path, std::string(8192, 'x')).ok());
  // Each round makes a new store, so what was already reported has to be remembered outside the
  // store object. The error, in contrast, is returned in all three rounds.
  for (int call = 0; call < 3; ++call) {
    CNContactStore store(Env());
    CNContactFetchRequest req{KeySet{}, std::nullopt, true};
    Status s = store.EnumerateContacts(req, [](const CNContact&, bool&) {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, kCNErrorDataAccess);
  }
  EXPECT_THAT(logged, ElementsAre("system: the address book database " + path +
                                  " cannot be read: file is not a database"));
}

// Under limited access a created contact is committed only once its place
// in the shared list is stored: when the list cannot be written (another
// process holds the device), no contact is created that the application
// could never see again.
TEST_F(ContactStoreTest, ALimitedContactIsNeverCommittedWithoutItsPlaceInTheList) {
  SetPrivacy(dir_.path(), "limited");
  // One pipe for each direction: the child reports over `from_child` whether it has the lock, and
  // waits on `to_child` until it may end.
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  // Built before the fork, since making a string may allocate memory and the child must not do
  // that.
  const std::string lock_path = dir_.path() + "/" + DeviceLock::kFileName;
  const pid_t child = ::fork();
  if (child == 0) {
    // Plain system calls only: the parent has threads.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // LOCK_NB makes a lock that is already taken answer 'n' at once instead of hanging the test.
    // The child never closes the descriptor, so the lock lasts until the child exits.
    char c = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(from_child[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);  // until the parent is done
    ::_exit(0);
  }
  char held = 0;
  // Waits for the child's report, so the save below cannot start before the lock is held.
  ASSERT_EQ(::read(from_child[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');

  CNContactStore store(Env());
  CNMutableContact hidden;
  hidden.set_given_name("Hidden");
  CNSaveRequest request;
  request.AddContact(hidden, std::nullopt);
  Status s = store.ExecuteSaveRequest(request);
  (void)!::write(to_child[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child was released and waited for: a failing assertion returns at once
  // and would otherwise leave the child blocked on its pipe.
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().description, ::testing::HasSubstr("is in use by"));

  // An unrestricted store is needed for this check. Under limited access a contact missing from
  // the list is hidden, so the application's own store would look empty even if the contact had
  // been committed.
  ContactStoreEnvironment tool;
  tool.device_dir = dir_.path();
  tool.unrestricted = true;
  CNContactStore everything(tool);
  EXPECT_THAT(Names(everything), ::testing::IsEmpty()) << "nothing was committed";
  EXPECT_THAT(DeviceConfig::Read(dir_.path()).value().limited_ids("contacts"),
              ::testing::IsEmpty());

  // With the device free again the contact and its place are stored.
  CNMutableContact shown = Add(store, "Shown");
  EXPECT_THAT(Names(store), ElementsAre("Shown"));
  EXPECT_THAT(DeviceConfig::Read(dir_.path()).value().limited_ids("contacts"),
              ElementsAre(shown.identifier()));
}

TEST_F(ContactStoreTest, PrivacyDecidesWhatTheApplicationSees) {
  // The same store is used through all the changes of status below, so each call has to follow the
  // configuration as it is now and not as it was when the store was made.
  CNContactStore store(Env());
  CNMutableContact ada = Add(store, "Ada");
  Add(store, "Bob");
  ASSERT_TRUE(store.DefaultContainerIdentifier().has_value());

  for (const char* status : {"denied", "restricted", "notDetermined"}) {
    SCOPED_TRACE(status);
    SetPrivacy(dir_.path(), status);
    EXPECT_FALSE(store.DefaultContainerIdentifier().has_value());
    CNContactFetchRequest req{KeySet{}, std::nullopt, true};
    Status s = store.EnumerateContacts(req, [](const CNContact&, bool&) {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, kCNErrorAuthorizationDenied);
  }

  SetPrivacy(dir_.path(), "limited", {ada.identifier()});
  EXPECT_EQ(store.AuthorizationStatus(), CNAuthorizationStatus::kLimited);
  EXPECT_TRUE(store.DefaultContainerIdentifier().has_value());
  EXPECT_THAT(Names(store), ElementsAre("Ada"));
  // Creating a contact under limited access also shares it: its identifier is appended after
  // Ada's. Bob stays hidden because he was added under full access and is not in the list.
  CNMutableContact cy = Add(store, "Cy");
  EXPECT_THAT(Names(store), ElementsAre("Ada", "Cy"));
  EXPECT_THAT(DeviceConfig::Read(dir_.path()).value().limited_ids("contacts"),
              ElementsAre(ada.identifier(), cy.identifier()));

  // Before OS 18 there is no limited access: it reads as authorized.
  SetPrivacy(dir_.path(), "limited", {}, "17.4");
  // The list is empty here, yet all three contacts are shown, so the list plays no part on this OS
  // version.
  EXPECT_EQ(store.AuthorizationStatus(), CNAuthorizationStatus::kAuthorized);
  EXPECT_THAT(Names(store), ElementsAre("Ada", "Bob", "Cy"));
}

// Adds an application package with a usage text and starts with the decision still open, replacing
// the full access set by the base fixture.
class RequestAccessTest : public ContactStoreTest {
 protected:
  RequestAccessTest() {
    std::filesystem::create_directories(pkg_.path());
    // Has to be written before the package is opened, because the bundle is to carry this usage
    // text.
    EXPECT_TRUE(WritePlist(pkg_.path() + "/Info.plist",
                           Dynamic{{"CFBundleIdentifier", "com.example.app"},
                                   {"NSContactsUsageDescription", "To call friends"}})
                    .ok());
    bundle_ = Bundle::Open(pkg_.path()).value();
    SetPrivacy(dir_.path(), "notDetermined");
  }

  // Requests access and returns what the completion reported.
  std::optional<std::pair<bool, std::optional<Error>>> Request(CNContactStore& store) {
    // Stays empty when the completion did not run, which is what happens if the store asks the
    // prompter, since nobody answers it here. The helper is therefore for requests that are
    // answered without a prompt. The completion refers to this local, so the queue is drained
    // before returning.
    std::optional<std::pair<bool, std::optional<Error>>> out;
    store.RequestAccess([&](bool granted, std::optional<Error> e) {
      // The completion must arrive on the platform queue, not on whatever stack made the request.
      EXPECT_TRUE(queue_.RunsTasksOnCurrentThread());
      out.emplace(granted, e);
    });
    scheduler_.WaitUntilQuiet();
    return out;
  }

  TempDir pkg_;
  // Opened on "/" only so that the member has a value; the constructor's body replaces it once the
  // package has its Info.plist.
  Bundle bundle_ = Bundle::Open("/").value();
};

TEST_F(RequestAccessTest, PromptAnswerIsStoredAndReported) {
  struct Case {
    const char* answer;
    const char* os;
    CNAuthorizationStatus status;
    bool granted;
  };
  // Limited access counts as granted. The same answer "limit" gives limited access on 18.0 but
  // full access on 17.0, which does not know the limited state.
  const Case cases[] = {
      {"grant", "18.0", CNAuthorizationStatus::kAuthorized, true},
      {"limit", "18.0", CNAuthorizationStatus::kLimited, true},
      {"limit", "17.0", CNAuthorizationStatus::kAuthorized, true},
      {"deny", "18.0", CNAuthorizationStatus::kDenied, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " " + c.os);
    SetPrivacy(dir_.path(), "notDetermined", {}, c.os);
    prompter_.asked.clear();
    CNContactStore store(Env(&bundle_));
    std::optional<std::pair<bool, std::optional<Error>>> out;
    // Does not use the Request helper because the test has to step in between the question and the
    // answer. The question is expected before the scheduler has run.
    store.RequestAccess([&](bool granted, std::optional<Error> e) { out.emplace(granted, e); });
    ASSERT_THAT(prompter_.asked, ElementsAre("contacts:To call friends"));
    EXPECT_FALSE(out.has_value());
    prompter_.pending(c.answer);
    scheduler_.WaitUntilQuiet();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->first, c.granted);
    // The error is present exactly when access was refused, so a caller never gets a grant with an
    // error or a refusal without one.
    EXPECT_EQ(out->second.has_value(), !c.granted);
    if (out->second) {
      EXPECT_EQ(out->second->code, kCNErrorAuthorizationDenied);
    }
    EXPECT_EQ(store.AuthorizationStatus(), c.status);

    // Later requests answer from the stored decision, without a prompt.
    prompter_.asked.clear();
    auto again = Request(store);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->first, c.granted);
    EXPECT_TRUE(prompter_.asked.empty());
  }
}

TEST_F(RequestAccessTest, PresetAnswerIsConsumedOnce) {
  {
    ASSERT_TRUE(DeviceConfig::Update(dir_.path(), [](DeviceConfig& c) {
                  c.set_prompt_answer("contacts", "deny");
                }).ok());
  }
  CNContactStore store(Env(&bundle_));
  auto out = Request(store);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->first);
  EXPECT_TRUE(prompter_.asked.empty());
  EXPECT_EQ(store.AuthorizationStatus(), CNAuthorizationStatus::kDenied);
  // The preset answer is removed once it is used; from then on only the stored status decides.
  EXPECT_FALSE(DeviceConfig::Read(dir_.path()).value().prompt_answer("contacts").has_value());
}

TEST_F(RequestAccessTest, MissingUsageDescriptionEndsTheApplication) {
  // Replaces the plist with one that has no usage text and opens the package again for a bundle of
  // its own, so `bundle_` plays no part here.
  ASSERT_TRUE(WritePlist(pkg_.path() + "/Info.plist", Dynamic{{"CFBundleIdentifier", "x"}}).ok());
  Bundle bare = Bundle::Open(pkg_.path()).value();
  CNContactStore store(Env(&bare));
  bool called = false;
  store.RequestAccess([&](bool, std::optional<Error>) { called = true; });
  scheduler_.WaitUntilQuiet();
  EXPECT_FALSE(called);
  EXPECT_THAT(terminated_, ::testing::HasSubstr("NSContactsUsageDescription"));
  EXPECT_TRUE(prompter_.asked.empty());
}

TEST(LabelsTest, LocalizedTexts) {
  EXPECT_EQ(LocalizedStringForLabel(kCNLabelPhoneNumberMobile), "mobile");
  EXPECT_EQ(LocalizedStringForLabel(kCNLabelOther), "other");
  EXPECT_EQ(LocalizedStringForLabel(kCNLabelPhoneNumberiPhone), "iPhone");
  EXPECT_EQ(LocalizedStringForLabel(kCNLabelURLAddressHomePage), "homepage");
  // Only the label constants are translated. "Mobile" is a custom label that merely resembles one,
  // so it is returned unchanged, capital letter included.
  EXPECT_EQ(LocalizedStringForLabel("Mobile"), "Mobile");
  EXPECT_EQ(LocalizedStringForLabel(""), "");
  EXPECT_EQ(LocalizedStringForService("Skype"), "Skype");
}

// Every open, write, sync and delete SQLite makes for one save request fails
// in turn (once and for good; ENOSPC, EIO, EACCES): the save answers an
// error or succeeds whole, the address book afterwards holds the old
// contacts or all the new ones, SQLite's journal is gone after the next
// write, and saving works once the fault clears.
TEST_F(ContactStoreTest, FailedSaveLeavesTheAddressBookWhole) {
  // The injected faults may be logged as errors; the sink drops them so that they do not flood the
  // test's output.
  ScopedLogSink quiet([](std::string_view, LogLevel, std::string_view) {});
  testing::ScopedSqliteCountdownVfs countdown;
  const std::string book = dir_.path() + "/AddressBook";
  // Shared by the callbacks below: the setup stores the old contact's identifier, the faulty step
  // stores its outcome, and the checks read that outcome.
  Status saved;
  std::string old_id;
  // Uses a new store for each reading and sorts the names, so the comparison does not depend on
  // row order.
  auto names = [&] {
    CNContactStore store(Env());
    auto out = Names(store);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The callbacks are, in order, the setup, the step under fault, a check of its result and a
  // check of the address book. They run again for each fault, so none may rely on what an earlier
  // run left behind.
  const int runs = testing::RunCountdownSweep(
      countdown.vfs(),
      [&] {
        // Starting from an empty directory gives each run the same single contact, whatever the
        // run before managed to save.
        std::filesystem::remove_all(book);
        std::filesystem::create_directories(book);
        CNContactStore store(Env());
        old_id = Add(store, "Old").identifier();
      },
      [&] {
        CNContactStore store(Env());
        auto got = store.UnifiedContactWithIdentifier(old_id, KeySet{ContactKey::kGivenName});
        // The fault can already hit this read. That counts as a failed save, and as no request was
        // made the address book must still hold only "Old".
        if (!got.ok()) {
          saved = got.error();
          return;
        }
        CNMutableContact renamed = got.value().MutableCopy();
        renamed.set_given_name("Renamed");
        CNMutableContact added;
        added.set_given_name("New");
        // The rename and the new contact go into one request so that a half-finished save is
        // visible: "Renamed" alone, or "New" beside "Old", matches neither expected list.
        CNSaveRequest req;
        req.UpdateContact(renamed);
        req.AddContact(added, std::nullopt);
        saved = store.ExecuteSaveRequest(req);
      },
      [&](const testing::SweepFault& fault) {
        // A fault that stays cannot be overcome, so success would be a false report. After a fault
        // that occurs once, the save may succeed or fail, and the check below holds it to
        // whichever it answered.
        if (fault.fired && fault.name.find("for good") != std::string::npos) {
          EXPECT_FALSE(saved.ok());
        }
      },
      [&](const testing::SweepFault&) {
        const std::vector<std::string> expected =
            saved.ok() ? std::vector<std::string>{"New", "Renamed"} : std::vector<std::string>{"Old"};
        // The address book must agree with the answer: an error with the new contacts stored fails
        // here just as success with the old one does.
        EXPECT_EQ(names(), expected);
        CNContactStore store(Env());
        Add(store, "After");
        EXPECT_FALSE(std::filesystem::exists(book + "/AddressBook.sqlitedb-journal"));
      });
  std::printf("I/O-error sweep, address book: %d faulty runs\n", runs);
}

}  // namespace
}  // namespace vk
