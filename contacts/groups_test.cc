/*
 * Drives the group operations of a real ContactsBridge against an address book in a temporary
 * device directory, and checks each answer and what is left in the database afterwards. A test
 * passes an operation to Call or Value, which hands it a Promise, lets the scheduler run until
 * quiet and returns the one answer. The bridge's stores are FaultyStore objects that read the
 * fixture's Faults, so a test can make a query, a contact fetch or a save fail between calls.
 * Groups and MembershipRows then read the device directory without going through the bridge.
 * Privacy status, shared contacts and OS version come from the device's configuration, which
 * SetPrivacy rewrites. The last test leaves the bridge aside and checks the import of groups from
 * JSON.
 */
#include "contacts/groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contacts/contacts_bridge.h"
#include "contacts/contacts_module.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/test_temp_dir.h"
#include "platform/imageio/test_images.h"

namespace vk::contacts {
namespace {

using Answer = std::variant<Dynamic, script::Rejection>;
using ::testing::ElementsAre;

// The two failures differ in code and description, so a comparison of the attached error also
// shows whether it came from a read or from the save.
const Error kQueryFailure{kContactsErrorDomain, kCNErrorCommunication, "Communication Error"};
const Error kSaveFailure{kContactsErrorDomain, kCNErrorDataAccess, "The disk is full"};
// Written to disk as Ada's picture and later compared byte for byte with the file that her
// thumbnailPath names.
const std::string kFace = imageio::TestImage("png", 3, 3);

// Platform failures a test switches on, shared by every store the bridge makes.
struct Faults {
  // Fails the lookup of groups by predicate, before the predicate is looked at, so one switch
  // serves both listing and finding a single group.
  bool group_query = false;
  bool enumeration = false;
  // Holds one identifier, so in a list of several contacts the others are still found and the
  // message must name the right one.
  std::string fetch_of;  // fetching this contact fails
  // The error itself rather than a flag, since the table of failures needs saves that fail with
  // different descriptions.
  std::optional<Error> save;
};

// A real store with four calls intercepted. With its switch off, each call goes on to
// CNContactStore, so the tests run against real queries and saves.
class FaultyStore : public CNContactStore {
 public:
  // The environment is taken by value and moved into the base; the faults stay with the caller,
  // who must keep them alive as long as the store.
  FaultyStore(ContactStoreEnvironment env, Faults& faults)
      : CNContactStore(std::move(env)), f_(faults) {}

  Result<std::vector<CNGroup>> GroupsMatchingPredicate(const std::optional<CNGroupPredicate>& p) override {
    if (f_.group_query) return kQueryFailure;
    return CNContactStore::GroupsMatchingPredicate(p);
  }
  Status EnumerateContacts(const CNContactFetchRequest& request,
                           const std::function<void(const CNContact&, bool&)>& each) override {
    if (f_.enumeration) return kQueryFailure;
    return CNContactStore::EnumerateContacts(request, each);
  }
  // The comparison is on the identifier alone; the keys asked for play no part in whether the
  // fetch fails.
  Result<CNContact> UnifiedContactWithIdentifier(const std::string& id, const KeySet& keys) override {
    if (id == f_.fetch_of) return kQueryFailure;
    return CNContactStore::UnifiedContactWithIdentifier(id, keys);
  }
  // The fault is returned before the base sees the request, so nothing of a failed save reaches
  // the database and the address book can be compared with its earlier state.
  Status ExecuteSaveRequest(const CNSaveRequest& request) override {
    if (f_.save) return *f_.save;
    return CNContactStore::ExecuteSaveRequest(request);
  }

 private:
  // A reference, not a copy: a store made before a test sets a fault still sees it at its next
  // call, and sees it cleared as well.
  Faults& f_;
};

// A device whose address book holds Ada (with a picture), Bob and Cy, the
// group "Friends" (identifier "friends") with Ada, and the empty group "Work".
class GroupsTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the picture has to exist before the records that name its path
  // are imported, and the address book is filled before the bridge is created on the same
  // directory.
  GroupsTest() : scheduler_(Scheduler::Mode::kVirtualManual), platform_queue_(scheduler_, "platform") {
    SetPrivacy("authorized");
    EXPECT_TRUE(RealFileSystem().WriteFileAtomically(temp_.Path("face.png"), kFace).ok());
    // The raw string is closed and reopened around the picture's path, which lands between the
    // JSON quotes as it is. Fixed identifiers such as "A" and "friends" let the tests name records
    // without looking them up.
    Status s = ImportContactRecords(dir_, Dynamic::parse(R"({
      "contacts": [{"recordID": "A", "givenName": "Ada", "thumbnailPath": ")" + temp_.Path("face.png") + R"("},
                   {"recordID": "B", "givenName": "Bob"},
                   {"recordID": "C", "givenName": "Cy"}],
      "groups": [{"identifier": "friends", "name": "Friends", "members": ["A"]},
                 {"identifier": "work", "name": "Work"}]})"));
    EXPECT_TRUE(s.ok()) << s.error().description;
    BridgeEnvironment env;
    env.device_dir = dir_;
    env.container = Container{dir_ + "/Containers/Data/com.example.app"};
    env.fs = &RealFileSystem();
    env.scheduler = &scheduler_;
    env.platform_queue = &platform_queue_;
    // The bridge calls this whenever it wants a store. Capturing the fixture gives each such store
    // the same faults_, so a switch works whichever store an operation uses.
    env.make_store = [this](ContactStoreEnvironment e) {
      return std::make_shared<FaultyStore>(std::move(e), faults_);
    };
    bridge_ = ContactsBridge::Create(std::move(env));
  }
  // Drains the scheduler while the members still exist; work left in it could otherwise run
  // against a queue, faults or bridge already destroyed.
  ~GroupsTest() override { scheduler_.WaitUntilQuiet(); }

  // Rewrites all three settings on each call. SetPrivacy("authorized") therefore also empties the
  // shared list and puts the OS version back to 18.0, whatever an earlier call had set.
  void SetPrivacy(const std::string& status, std::vector<std::string> shared = {},
                  const std::string& os = "18.0") {
    ASSERT_TRUE(DeviceConfig::Update(dir_, [&](DeviceConfig& c) {
                  c.set_privacy("contacts", status);
                  c.set_limited_ids("contacts", shared);
                  c.set_os_version(os);
                }).ok());
  }

  // Runs one operation and returns its answer, resolved or rejected. The callback refers to locals
  // of this method, so the answer has to arrive before WaitUntilQuiet returns; the mutex covers an
  // answer given on another thread.
  Answer Call(const std::function<void(GroupOperations&, script::Promise)>& op) {
    std::optional<Answer> out;
    std::mutex m;
    op(bridge_->groups(), script::Promise([&](Answer a) {
         std::lock_guard l(m);
         // A second answer is reported as a failure here, then replaces the first.
         EXPECT_FALSE(out.has_value()) << "answered twice";
         out = std::move(a);
       }));
    scheduler_.WaitUntilQuiet();
    std::lock_guard l(m);
    EXPECT_TRUE(out.has_value()) << "not answered";
    // The placeholder lets the caller carry on after the failure has been recorded, instead of
    // reading an empty optional.
    return out.value_or(Answer(Dynamic("<none>")));
  }
  // For calls that must succeed. A rejection is recorded with its code and message, and the null
  // returned keeps the test running to its next check.
  Dynamic Value(const std::function<void(GroupOperations&, script::Promise)>& op) {
    Answer a = Call(op);
    if (auto* r = std::get_if<script::Rejection>(&a)) {
      ADD_FAILURE() << "rejected: " << r->code << " " << r->message;
      return nullptr;
    }
    return std::get<Dynamic>(a);
  }

  // The groups with their members, as the device tool reads them.
  Dynamic Groups() {
    // Reads from the device directory, so what an operation saved is checked independently of what
    // the operation answered.
    auto groups = ListGroupsWithMembers(dir_);
    EXPECT_TRUE(groups.ok());
    return groups.ok() ? groups.value() : Dynamic();
  }
  // The membership rows as they lie in the database.
  std::vector<std::string> MembershipRows() {
    // Gives each membership as "group:contact", for example "friends:A". The query orders by the
    // numeric row ids of group and contact, which is what lets the tests compare with ElementsAre,
    // where order counts.
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    EXPECT_EQ(sqlite3_open_v2(AddressBookPath(dir_).value().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT g.identifier || ':' || c.identifier FROM group_members m "
                       "JOIN contact_groups g ON g.id = m.grp JOIN contacts c ON c.id = m.contact "
                       "ORDER BY g.id, c.id",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The text belongs to SQLite and is valid only until the next step, so it is copied into the
      // vector at once.
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    // The statement has to go first: sqlite3_close refuses to close a connection that still has an
    // open statement.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  // Reduces contact records to their identifiers and keeps their order, so a comparison checks
  // both who is listed and in which order.
  static Dynamic Ids(const Dynamic& records) {
    Dynamic ids = Dynamic::array();
    for (const Dynamic& r : records) ids.push_back(r["recordID"]);
    return ids;
  }

  // Declaration order matters from here on: dir_ is computed from temp_, platform_queue_ is built
  // on scheduler_, and bridge_ comes last so that it is released before the faults and queue it
  // was given.
  TestTempDir temp_;
  const std::string dir_ = temp_.Path("device");
  Scheduler scheduler_;
  SerialQueue platform_queue_;
  Faults faults_;
  std::shared_ptr<ContactsBridge> bridge_;
};

// One continuous story about a single new group: it is created, filled, partly emptied, renamed
// and deleted, and each step relies on the state the previous one left.
TEST_F(GroupsTest, ReadsAndWritesGroupsAndTheirMembers) {
  EXPECT_EQ(Value([](GroupOperations& g, script::Promise p) { g.ListGroups(std::move(p)); }),
            Dynamic::parse(R"([{"identifier":"friends","name":"Friends"},{"identifier":"work","name":"Work"}])"));
  EXPECT_EQ(Value([](GroupOperations& g, script::Promise p) { g.GetGroup("work", std::move(p)); }),
            Dynamic::parse(R"({"identifier":"work","name":"Work"})"));

  const Dynamic added =
      Value([](GroupOperations& g, script::Promise p) { g.AddGroup({{"name", "Family"}}, std::move(p)); });
  ASSERT_TRUE(added.is_object());
  // The test does not choose this identifier, so all later steps use the one from the answer.
  const std::string family = added["identifier"];
  EXPECT_FALSE(family.empty());
  EXPECT_EQ(added["name"], "Family");
  EXPECT_EQ(Value([&](GroupOperations& g, script::Promise p) { g.GetGroup(family, std::move(p)); }), added);

  // The list is out of order and names Ada twice. The call still succeeds, and the listing below
  // shows A and C once each.
  EXPECT_EQ(Value([&](GroupOperations& g, script::Promise p) {
              g.AddGroupMembers(family, Dynamic::array({"C", "A", "A"}), std::move(p));
            }),
            true);
  // Members in the address book's order, with thumbnails.
  const Dynamic members =
      Value([&](GroupOperations& g, script::Promise p) { g.ListGroupMembers(family, std::move(p)); });
  EXPECT_EQ(Ids(members), Dynamic::array({"A", "C"}));
  ASSERT_EQ(members.size(), 2u);
  // The path is followed and the file read, so the check covers the picture's bytes and not merely
  // that some path was given. Cy has no picture and gets an empty path.
  EXPECT_EQ(RealFileSystem().ReadFile(members[0]["thumbnailPath"]).value(), kFace);
  EXPECT_EQ(members[1]["thumbnailPath"], "");

  // Bob is in the address book but not in the group. Removing him is no error, and Ada, named in
  // the same call, is still removed, which leaves C.
  EXPECT_EQ(Value([&](GroupOperations& g, script::Promise p) {
              g.RemoveGroupMembers(family, Dynamic::array({"A", "B"}), std::move(p));
            }),
            true);
  EXPECT_EQ(Ids(Value([&](GroupOperations& g, script::Promise p) { g.ListGroupMembers(family, std::move(p)); })),
            Dynamic::array({"C"}));
  // An identifier that names no group has no members.
  EXPECT_EQ(Value([](GroupOperations& g, script::Promise p) { g.ListGroupMembers("nope", std::move(p)); }),
            Dynamic::array());

  // A missing, empty or non-text name keeps the name and still saves.
  for (const Dynamic& data : {Dynamic::object(), Dynamic{{"name", ""}}, Dynamic{{"name", 5}}}) {
    // Comparing with the whole record from the creation shows that identifier and name both came
    // through unchanged.
    EXPECT_EQ(Value([&](GroupOperations& g, script::Promise p) { g.UpdateGroup(family, data, std::move(p)); }),
              added)
        << data.dump();
  }
  // The expected record stands in extra parentheses because the preprocessor would otherwise split
  // the macro's arguments at the comma between the braces.
  EXPECT_EQ(Value([&](GroupOperations& g, script::Promise p) {
              g.UpdateGroup(family, {{"name", "Kin"}}, std::move(p));
            }),
            (Dynamic{{"identifier", family}, {"name", "Kin"}}));

  // Cy is still a member at this point, so the deletion is tried on a group that is not empty.
  EXPECT_EQ(Value([&](GroupOperations& g, script::Promise p) { g.DeleteGroup(family, std::move(p)); }), true);
  EXPECT_EQ(Groups(), Dynamic::parse(R"([{"identifier":"friends","name":"Friends","members":["A"]},
                                         {"identifier":"work","name":"Work","members":[]}])"));
  EXPECT_THAT(MembershipRows(), ElementsAre("friends:A"));
}

// Every code of the failure table, each with the platform's error attached
// exactly where it belongs; none of the rejected calls changes the address
// book.
TEST_F(GroupsTest, EveryFailureIsReportedWithItsOwnCode) {
  using Op = std::function<void(GroupOperations&, script::Promise)>;
  // Both contacts exist and neither belongs to "friends". An add that got through by mistake would
  // therefore show up as a change of the group.
  const Dynamic bc = Dynamic::array({"B", "C"});
  // One rejected call: the faults and privacy to set up, the operation to run, and the code,
  // message and attached error to expect. An underlying of nullopt demands that no error is
  // attached.
  struct Case {
    const char* code;
    std::string message;
    std::optional<Error> underlying;
    std::function<void(Faults&)> fault;
    Op op;
    const char* privacy = "authorized";
  };
  // Add group takes its message from the platform's error where it can: kSaveFailure yields "The
  // disk is full". With this error it falls back to a fixed text, and the error is attached in
  // both cases.
  const Error kUnnamedSaveFailure{kContactsErrorDomain, kCNErrorDataAccess, ""};
  auto none = [](Faults&) {};
  auto group_query = [](Faults& f) { f.group_query = true; };
  auto save = [&](Faults& f) { f.save = kSaveFailure; };
  // Rows are independent of each other, since faults and privacy are set anew for each. In the
  // contact_fetch_error rows the faulty contact differs: with C failing, B has already been found,
  // and the message must still name C.
  const std::vector<Case> cases = {
      {"permission_denied", "Contacts permission denied", std::nullopt, none,
       [&](GroupOperations& g, script::Promise p) { g.AddGroupMembers("friends", bc, std::move(p)); }, "denied"},
      {"permission_denied", "Contacts permission denied", std::nullopt, none,
       [&](GroupOperations& g, script::Promise p) { g.RemoveGroupMembers("friends", bc, std::move(p)); },
       "restricted"},
      {"get_groups_error", "Failed to fetch groups", kQueryFailure, group_query,
       [](GroupOperations& g, script::Promise p) { g.ListGroups(std::move(p)); }},
      {"get_group_error", "Failed to fetch group", kQueryFailure, group_query,
       [](GroupOperations& g, script::Promise p) { g.GetGroup("friends", std::move(p)); }},
      {"get_group_not_found", "No group found with the given identifier", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) { g.GetGroup("nope", std::move(p)); }},
      {"invalid_data", "Group data must be a dictionary", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) { g.AddGroup(Dynamic::array({"Family"}), std::move(p)); }},
      {"invalid_name", "Group name is required and must be a non-empty string", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) { g.AddGroup({{"name", ""}}, std::move(p)); }},
      {"invalid_name", "Group name is required and must be a non-empty string", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) { g.AddGroup({{"name", 7}}, std::move(p)); }},
      {"add_group_error", "The disk is full", kSaveFailure, save,
       [](GroupOperations& g, script::Promise p) { g.AddGroup({{"name", "Family"}}, std::move(p)); }},
      {"add_group_error", "Unknown error adding group", kUnnamedSaveFailure,
       [&](Faults& f) { f.save = kUnnamedSaveFailure; },
       [](GroupOperations& g, script::Promise p) { g.AddGroup({{"name", "Family"}}, std::move(p)); }},
      {"update_group_error", "Failed to fetch group", kQueryFailure, group_query,
       [](GroupOperations& g, script::Promise p) { g.UpdateGroup("work", {{"name", "Job"}}, std::move(p)); }},
      {"update_group_not_found", "No group found with the given identifier", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) { g.UpdateGroup("nope", {{"name", "Job"}}, std::move(p)); }},
      {"update_group_failed", "Failed to update group", kSaveFailure, save,
       [](GroupOperations& g, script::Promise p) { g.UpdateGroup("work", {{"name", "Job"}}, std::move(p)); }},
      {"delete_group_error", "Failed to fetch group", kQueryFailure, group_query,
       [](GroupOperations& g, script::Promise p) { g.DeleteGroup("work", std::move(p)); }},
      {"delete_group_not_found", "No group found with the given identifier", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) { g.DeleteGroup("nope", std::move(p)); }},
      {"delete_group_failed", "Failed to delete group", kSaveFailure, save,
       [](GroupOperations& g, script::Promise p) { g.DeleteGroup("friends", std::move(p)); }},
      {"contacts_in_group_error", "Failed to fetch contacts in group", kQueryFailure,
       [](Faults& f) { f.enumeration = true; },
       [](GroupOperations& g, script::Promise p) { g.ListGroupMembers("friends", std::move(p)); }},
      {"group_fetch_error", "Failed to fetch group", kQueryFailure, group_query,
       [&](GroupOperations& g, script::Promise p) { g.AddGroupMembers("friends", bc, std::move(p)); }},
      {"group_fetch_error", "Failed to fetch group", kQueryFailure, group_query,
       [&](GroupOperations& g, script::Promise p) { g.RemoveGroupMembers("friends", bc, std::move(p)); }},
      {"group_not_found", "No group found with the given identifier", std::nullopt, none,
       [&](GroupOperations& g, script::Promise p) { g.AddGroupMembers("nope", bc, std::move(p)); }},
      {"group_not_found", "No group found with the given identifier", std::nullopt, none,
       [&](GroupOperations& g, script::Promise p) { g.RemoveGroupMembers("nope", bc, std::move(p)); }},
      {"contact_fetch_error", "Failed to fetch contact with ID C", kQueryFailure,
       [](Faults& f) { f.fetch_of = "C"; },
       [&](GroupOperations& g, script::Promise p) { g.AddGroupMembers("friends", bc, std::move(p)); }},
      {"contact_fetch_error", "Failed to fetch contact with ID B", kQueryFailure,
       [](Faults& f) { f.fetch_of = "B"; },
       [&](GroupOperations& g, script::Promise p) { g.RemoveGroupMembers("friends", bc, std::move(p)); }},
      {"contact_not_found", "No contact found with ID X", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) {
         // Ada is a member and comes first, X is unknown. Had the removal been done contact by
         // contact, Ada would be gone when X is reported; the comparison with the earlier state
         // would show it.
         g.RemoveGroupMembers("friends", Dynamic::array({"A", "X"}), std::move(p));
       }},
      {"add_contacts_error", "Failed to add contacts to group", kSaveFailure, save,
       [&](GroupOperations& g, script::Promise p) { g.AddGroupMembers("friends", bc, std::move(p)); }},
      {"remove_contacts_error", "Failed to remove contacts from group", kSaveFailure, save,
       [](GroupOperations& g, script::Promise p) {
         // Removes an actual member, so the save that fails is one that had something to change.
         g.RemoveGroupMembers("friends", Dynamic::array({"A"}), std::move(p));
       }},
      // Arguments of the wrong kind.
      {"invalid_group_id", "Group identifier must be a string", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) { g.GetGroup(42, std::move(p)); }},
      {"invalid_group_id", "Group identifier must be a string", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) { g.DeleteGroup(nullptr, std::move(p)); }},
      {"invalid_group_id", "Group identifier must be a string", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) { g.UpdateGroup({{"id", "work"}}, {{"name", "Job"}}, std::move(p)); }},
      {"invalid_group_id", "Group identifier must be a string", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) { g.ListGroupMembers(Dynamic::array(), std::move(p)); }},
      {"invalid_group_id", "Group identifier must be a string", std::nullopt, none,
       [&](GroupOperations& g, script::Promise p) { g.AddGroupMembers(true, bc, std::move(p)); }},
      {"invalid_contact_ids", "Contact identifiers must be a list of strings", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) {
         // One number among texts is enough to refuse the whole list, although "B" before it is a
         // valid contact.
         g.AddGroupMembers("friends", Dynamic::array({"B", 3}), std::move(p));
       }},
      {"invalid_contact_ids", "Contact identifiers must be a list of strings", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) { g.RemoveGroupMembers("friends", "A", std::move(p)); }},
      {"invalid_data", "Group data must be a dictionary", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) { g.UpdateGroup("work", "Job", std::move(p)); }},
      {"invalid_data", "Group data must be a dictionary", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) { g.UpdateGroup("work", nullptr, std::move(p)); }},
      // An unpaired surrogate (U+D800, as the script hands it over) has no UTF-8 form.
      {"invalid_name", "Group name must be valid Unicode text (it holds an unpaired surrogate)", std::nullopt,
       none, [](GroupOperations& g, script::Promise p) { g.AddGroup({{"name", "A\xed\xa0\x80"}}, std::move(p)); }},
      {"invalid_name", "Group name must be valid Unicode text (it holds an unpaired surrogate)", std::nullopt,
       none,
       [](GroupOperations& g, script::Promise p) {
         g.UpdateGroup("work", {{"name", "A\xed\xa0\x80"}}, std::move(p));
       }},
      // Names beyond what an address book keeps.
      {"invalid_name", "Group name is 1025 bytes long; the limit is 1024", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) {
         // One byte over the limit, the smallest length that must be refused. Each 'n' is one byte
         // in UTF-8, so 1025 characters are 1025 bytes.
         g.AddGroup({{"name", std::string(1025, 'n')}}, std::move(p));
       }},
      {"invalid_name", "Group name is 2000000 bytes long; the limit is 1024", std::nullopt, none,
       [](GroupOperations& g, script::Promise p) {
         // Far over the limit: the message still gives the exact length, and only the length, not
         // the name itself.
         g.UpdateGroup("work", {{"name", std::string(2000000, 'n')}}, std::move(p));
       }},
  };
  // Taken once for all rows: no row may change anything, so the same snapshot holds to the end of
  // the loop.
  const Dynamic before = Groups();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + ": " + c.message);
    // Starts from no faults, so a row switches on just the one it needs.
    faults_ = Faults{};
    c.fault(faults_);
    SetPrivacy(c.privacy);
    Answer a = Call(c.op);
    // Faults and access are put back before anything is checked, so Groups() below reads under
    // ordinary conditions even after a row that denied access.
    faults_ = Faults{};
    SetPrivacy("authorized");
    auto* r = std::get_if<script::Rejection>(&a);
    // The streamed text is evaluated only if the assertion fails, that is when the answer holds a
    // value; on a rejection std::get<Dynamic> would throw.
    ASSERT_NE(r, nullptr) << "resolved " << std::get<Dynamic>(a).dump();
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->underlying, c.underlying);
    // The snapshot includes the members, so a changed membership is noticed as well as a changed,
    // added or missing group.
    EXPECT_EQ(Groups(), before);
  }
}

// The unknown identifier stands between two valid ones. Neither B, found before it, nor C, listed
// after it, may end up in "work", so Ada's membership in "friends" remains the only row.
TEST_F(GroupsTest, AMemberThatNamesNoContactAddsNoneOfTheList) {
  Answer a = Call([](GroupOperations& g, script::Promise p) {
    g.AddGroupMembers("work", Dynamic::array({"B", "nobody", "C"}), std::move(p));
  });
  auto* r = std::get_if<script::Rejection>(&a);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, "contact_not_found");
  EXPECT_EQ(r->message, "No contact found with ID nobody");
  EXPECT_EQ(r->underlying, std::nullopt);
  EXPECT_THAT(MembershipRows(), ElementsAre("friends:A"));
}

// The membership rule lets authorized through, and limited from OS 18 on;
// it is checked before the group is looked up. With limited access only the
// shared contacts can be found.
TEST_F(GroupsTest, MembershipAccessRule) {
  struct Case {
    const char* privacy;
    const char* os;
    const char* expected;  // "true" or a rejection code
  };
  const Case cases[] = {
      {"authorized", "17.0", "true"},    {"authorized", "18.0", "true"},
      {"limited", "18.0", "true"},       {"limited", "17.0", "true"},  // full access before 18
      {"denied", "18.0", "permission_denied"}, {"restricted", "18.0", "permission_denied"},
      {"notDetermined", "18.0", "permission_denied"},
  };
  // Adding runs before removing. Where access is allowed, Bob joins "work" and leaves it again, so
  // the next row finds the group empty; where it is refused, neither call changes anything.
  for (const Case& c : cases) {
    for (bool add : {true, false}) {
      SCOPED_TRACE(std::string(c.privacy) + " " + c.os + (add ? " add" : " remove"));
      // Bob is among the shared contacts, so in the limited rows a rejection could only come from
      // the access rule and not from a contact that cannot be found.
      SetPrivacy(c.privacy, {"A", "B"}, c.os);
      auto op = [add](const char* group) {
        // Captures by value because the returned operation is run after op itself has returned and
        // its parameter is gone.
        return [add, group](GroupOperations& g, script::Promise p) {
          // Both methods have the same signature, so one expression can select either member
          // function and call it with the same arguments.
          std::invoke(add ? &GroupOperations::AddGroupMembers : &GroupOperations::RemoveGroupMembers, g,
                      Dynamic(group), Dynamic::array({"B"}), std::move(p));
        };
      };
      Answer a = Call(op("work"));
      if (auto* r = std::get_if<script::Rejection>(&a)) {
        EXPECT_EQ(r->code, c.expected) << r->message;
        // Before the group lookup: an unknown group is not what is reported.
        Answer unknown = Call(op("nope"));
        ASSERT_TRUE(std::holds_alternative<script::Rejection>(unknown));
        EXPECT_EQ(std::get<script::Rejection>(unknown).code, c.expected);
      } else {
        // A resolved call answers the boolean true, whose dump is the text "true" used in the
        // table; one column can thus hold either a success or a code.
        EXPECT_EQ(std::get<Dynamic>(a).dump(), c.expected);
      }
    }
  }
  // Cy exists but is not shared, so he is answered just like a contact that does not exist, and
  // not with permission_denied.
  SetPrivacy("limited", {"A", "B"}, "18.0");
  Answer hidden = Call([](GroupOperations& g, script::Promise p) {
    g.AddGroupMembers("work", Dynamic::array({"C"}), std::move(p));
  });
  ASSERT_TRUE(std::holds_alternative<script::Rejection>(hidden));
  EXPECT_EQ(std::get<script::Rejection>(hidden).code, "contact_not_found");
}

// Which checks come first when the store has no container (access denied or
// not yet asked): add group checks its argument before the store check; the
// reads with the store check answer its rejection; list groups reports the
// platform's refusal.
TEST_F(GroupsTest, ChecksBeforeAndAfterTheStoreCheck) {
  // The expected code tells how far a call got: an argument code means it stopped before the store
  // check, "Error" that the store check stopped it.
  struct Case {
    std::function<void(GroupOperations&, script::Promise)> op;
    const char* expected;
  };
  const Case cases[] = {
      {[](GroupOperations& g, script::Promise p) { g.AddGroup("Family", std::move(p)); }, "invalid_data"},
      {[](GroupOperations& g, script::Promise p) { g.AddGroup(Dynamic::object(), std::move(p)); }, "invalid_name"},
      {[](GroupOperations& g, script::Promise p) { g.AddGroup({{"name", "Family"}}, std::move(p)); }, "Error"},
      {[](GroupOperations& g, script::Promise p) { g.GetGroup("friends", std::move(p)); }, "Error"},
      {[](GroupOperations& g, script::Promise p) { g.ListGroupMembers("friends", std::move(p)); }, "Error"},
      {[](GroupOperations& g, script::Promise p) { g.ListGroups(std::move(p)); }, "get_groups_error"},
  };
  // Each status is paired with the message the store check gives for it. They are not the same
  // words: "notDetermined" is reported as "undefined".
  for (const auto& [privacy, word] : {std::pair{"denied", "denied"}, std::pair{"notDetermined", "undefined"}}) {
    SetPrivacy(privacy);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(privacy) + " " + c.expected);
      Answer a = Call(c.op);
      auto* r = std::get_if<script::Rejection>(&a);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->code, c.expected);
      if (r->code == "Error") {
        EXPECT_EQ(r->message, word);
      }
      // List groups gets as far as the platform's query, so its rejection carries the platform's
      // authorization error. This holds for both statuses.
      if (r->code == "get_groups_error") {
        ASSERT_TRUE(r->underlying.has_value());
        EXPECT_EQ(r->underlying->code, kCNErrorAuthorizationDenied);
      }
    }
  }
  // Access is restored before the count. The add with a valid name was among the calls, so two
  // groups show that it saved nothing.
  SetPrivacy("authorized");
  EXPECT_EQ(Groups().size(), 2u);
}

// The exported methods hand the script's arguments on in order.
TEST_F(GroupsTest, ScriptMethodsTakeTheirArgumentsInOrder) {
  script::MethodTable table;
  bridge_->ExportMethods(table);
  // Looks a method up by its script name and checks that it answers by Promise and declares as
  // many arguments as are passed. An unknown name is recorded as a failure and yields a null
  // value, so the std::get calls below do not throw on it.
  auto call = [&](const std::string& name, Dynamic args) {
    for (const auto& m : table.methods()) {
      if (m.name != name) continue;
      EXPECT_EQ(m.kind, script::MethodTable::Kind::kPromise);
      EXPECT_EQ(m.argc, static_cast<int>(args.size())) << name;
      // The exported function is called directly and the operations object from Call is ignored;
      // Call still supplies the Promise and the check for a single answer.
      return Call([&](GroupOperations&, script::Promise p) { m.promise(args, std::move(p)); });
    }
    ADD_FAILURE() << "no method " << name;
    return Answer(Dynamic());
  };
  // Identifier and data are of different kinds, so swapped arguments would be rejected as
  // invalid_group_id. The steps build on each other: the name "Job" and the member B set here are
  // read back by getGroup and listGroupMembers below.
  EXPECT_EQ(std::get<Dynamic>(call("updateGroup", Dynamic::array({"work", Dynamic{{"name", "Job"}}}))),
            (Dynamic{{"identifier", "work"}, {"name", "Job"}}));
  EXPECT_EQ(std::get<Dynamic>(call("addGroupMembers", Dynamic::array({"work", Dynamic::array({"B"})}))), true);
  EXPECT_EQ(std::get<Dynamic>(call("removeGroupMembers", Dynamic::array({"friends", Dynamic::array({"A"})}))),
            true);
  EXPECT_EQ(std::get<Dynamic>(call("getGroup", Dynamic::array({"work"})))["name"], "Job");
  EXPECT_EQ(std::get<Dynamic>(call("listGroups", Dynamic::array())).size(), 2u);
  EXPECT_EQ(Ids(std::get<Dynamic>(call("listGroupMembers", Dynamic::array({"work"})))), Dynamic::array({"B"}));
  EXPECT_EQ(std::get<Dynamic>(call("addGroup", Dynamic::array({Dynamic{{"name", "New"}}})))["name"], "New");
  EXPECT_EQ(std::get<Dynamic>(call("deleteGroup", Dynamic::array({"friends"}))), true);
  // Ada was taken out of "friends" and the group then deleted, while Bob was added to "work"; his
  // row is what remains.
  EXPECT_THAT(MembershipRows(), ElementsAre("work:B"));
}

// The device tool's import: a file with contacts and groups is taken whole or
// not at all, and a fault names where it is.
TEST_F(GroupsTest, ImportOfGroupsIsAllOrNothing) {
  struct Case {
    const char* content;
    const char* error;  // expected part of the message
  };
  // Two rows bring a valid contact D along with a faulty group: one names the unknown member E,
  // the other reuses the identifier "friends". In both, D must not stay behind, which the contact
  // count below verifies.
  const Case cases[] = {
      {R"({"contacts": {}})", "\"contacts\" must be a list"},
      {R"({"group": []})", "unknown member \"group\""},
      {R"({"groups": [{"members": ["A"]}]})", "group 0: \"name\" must be a non-empty text"},
      {R"({"groups": [{"name": "Family", "member": ["A"]}]})",
       "unknown member \"member\" in group 0; did you mean \"members\"?"},
      {R"({"group": [], "contacts": []})", "unknown member \"group\" in the file's map; did you mean \"groups\"?"},
      {R"({"groups": [["Family"]]})", "group 0: expected a map"},
      {R"({"groups": [{"name": "Family", "identifier": 3}]})", "group 0: \"identifier\" must be a non-empty text"},
      {R"({"groups": [{"name": "Family", "members": "A"}]})", "\"members\" must be a list of contact identifiers"},
      {R"({"groups": [{"name": "Family", "members": [1]}]})", "\"members\" must be a list of contact identifiers"},
      {R"({"contacts": [{"recordID": "D"}], "groups": [{"name": "Family", "members": ["D", "E"]}]})",
       "group 0 (\"Family\"): no contact has the identifier \"E\""},
      {R"({"contacts": [{"recordID": "D"}], "groups": [{"name": "Friends again", "identifier": "friends"}]})",
       "Inserted Record Already Exists"},
      {R"("contacts")", "must hold a JSON list of records, or a map"},
  };
  const Dynamic before = Groups();
  // Counted apart from the groups, since Groups() would not show a contact that belongs to none of
  // them.
  const std::size_t contacts_before = ListContactRecords(dir_).value().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Status s = ImportContactRecords(dir_, Dynamic::parse(c.content));
    ASSERT_FALSE(s.ok());
    // Looks for a part of the message only, so a row need not spell out the text around it.
    EXPECT_THAT(s.error().description, ::testing::HasSubstr(c.error));
    EXPECT_EQ(Groups(), before);
    EXPECT_EQ(ListContactRecords(dir_).value().size(), contacts_before);
  }
  // The successful import mixes both sources of members: D comes from the same file, B was in the
  // address book before. The counts cover what the file brought in, one contact and one group, so
  // B is not counted.
  ImportCounts counts;
  ASSERT_TRUE(ImportContactRecords(dir_, Dynamic::parse(R"({"contacts": [{"recordID": "D"}],
      "groups": [{"name": "Family", "members": ["D", "B"]}]})"), &counts).ok());
  EXPECT_EQ(counts.contacts, 1u);
  EXPECT_EQ(counts.groups, 1u);
  const Dynamic after = Groups();
  // Checked with ASSERT because the lines below index the third group.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2]["name"], "Family");
  // The file lists D before B, but the members come back as B, D: the order is the address book's,
  // where D was added last.
  EXPECT_EQ(after[2]["members"], Dynamic::array({"B", "D"}));
}

}  // namespace
}  // namespace vk::contacts
