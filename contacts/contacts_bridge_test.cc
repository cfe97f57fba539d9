/*
 * Tests the bridge against a temporary device directory holding two contacts, A (Ada) and B (Bob).
 * The fixture writes the bundle, the privacy settings and the records, then Recreate makes a
 * bridge whose stores are TestStore, steered by one shared Knobs. Tests pass an operation to Call,
 * which drains the scheduler and returns its answer, and unpack that with Value or Rejected.
 * Privacy and knobs can change between calls without a new bridge.
 */
#include "contacts/contacts_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "contacts/contacts_module.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/log.h"
#include "platform/imageio/test_images.h"

namespace vk::contacts {
namespace {

using Answer = std::variant<Dynamic, script::Rejection>;

// Faults a test switches on, shared by every store the bridge makes.
struct Knobs {
  // Makes StoreCheck pass whatever the privacy status is, so that AccessRule can be tested by
  // itself.
  bool force_container = false;
  // Negative switches the fault off, and 0 fails at the first contact.
  int fail_enumeration_after = -1;  // contacts delivered before the failure
  bool fail_save = false;
  // Counts EnumerateContacts calls across all stores, which shows whether an answer came without
  // an enumeration.
  int enumerations = 0;
};

// Keeps a reference to the fixture's Knobs, so a switch flipped in a test also affects the shared
// store the bridge already holds.
class TestStore : public CNContactStore {
 public:
  TestStore(ContactStoreEnvironment env, Knobs& knobs) : CNContactStore(std::move(env)), k_(knobs) {}

  std::optional<std::string> DefaultContainerIdentifier() override {
    if (k_.force_container) return "container";
    return CNContactStore::DefaultContainerIdentifier();
  }
  Status EnumerateContacts(const CNContactFetchRequest& request,
                           const std::function<void(const CNContact&, bool&)>& each) override {
    ++k_.enumerations;
    if (k_.fail_enumeration_after < 0) return CNContactStore::EnumerateContacts(request, each);
    int delivered = 0;
    bool failed = false;
    Status s = CNContactStore::EnumerateContacts(request, [&](const CNContact& c, bool& stop) {
      // With a limit of 1 and two contacts, the first is delivered and the second meets the limit,
      // stops the enumeration and marks it failed. With a limit of 2 the check never matches, so
      // the enumeration succeeds.
      if (delivered == k_.fail_enumeration_after) {
        failed = stop = true;
        return;
      }
      ++delivered;
      each(c, stop);
    });
    // The base class may report success after an early stop, so its status is replaced by the
    // error.
    if (failed) return Error{kContactsErrorDomain, kCNErrorDataAccess, "Data Access Error: disk I/O error"};
    return s;
  }
  Status ExecuteSaveRequest(const CNSaveRequest& request) override {
    // Returns before the base class runs, so a failed save writes nothing and the tests can expect
    // unchanged contacts.
    if (k_.fail_save) return Error{kContactsErrorDomain, kCNErrorDataAccess, "The disk is full"};
    return CNContactStore::ExecuteSaveRequest(request);
  }

 private:
  Knobs& k_;
};

// Serves both as A's imported picture and as the bytes expected in the cached thumbnail, so the
// thumbnail tests rely on this small image being stored unchanged.
const std::string kFace = imageio::TestImage("png", 3, 3);

class ContactsBridgeTest : public ::testing::Test {
 protected:
  ContactsBridgeTest()
      : scheduler_(Scheduler::Mode::kVirtualManual),
        platform_queue_(scheduler_, "platform"),
        sink_([this](std::string_view source, LogLevel, std::string_view text) {
          std::lock_guard l(log_mu_);
          // Tests match whole entries in this form, source first, as in "script: warn - no contact
          // store container id".
          logs_.push_back(std::string(source) + ": " + std::string(text));
        }) {
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/vk_bridge_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/App.app");
    EXPECT_TRUE(WritePlist(dir_ + "/App.app/Info.plist",
                           Dynamic{{"CFBundleIdentifier", "com.example.app"},
                                   {"NSContactsUsageDescription", "To find friends"}})
                    .ok());
    // Opened only now because Info.plist has to exist first; it replaces the bundle of "/" that
    // the member starts with.
    bundle_ = Bundle::Open(dir_ + "/App.app").value();
    EXPECT_TRUE(RealFileSystem().WriteFileAtomically(dir_ + "/face.png", kFace).ok());
    SetPrivacy("authorized");
    // The raw string is split to insert the temporary directory into the picture's path. A carries
    // the fields the tests look up, while B has only a name and so covers the case without
    // picture, phone or email.
    Status s = ImportContactRecords(
        dir_, Dynamic::parse(R"([
          {"recordID":"A","givenName":"Ada","familyName":"Lovelace","jobTitle":"Analyst","note":"n",
           "emailAddresses":[{"label":"work","email":"ada@example.org"}],
           "phoneNumbers":[{"label":"mobile","number":"555 0101"}],
           "thumbnailPath":")" + dir_ + R"(/face.png"},
          {"recordID":"B","givenName":"Bob"}])"));
    EXPECT_TRUE(s.ok()) << s.error().description;
    Recreate();
  }
  // Waits for pending work before deleting the directory that the work may still use.
  ~ContactsBridgeTest() override {
    scheduler_.WaitUntilQuiet();
    std::filesystem::remove_all(dir_);
  }

  // Stands for the next run of the application: the files in the directory stay, but the new
  // bridge has not yet written or checked any thumbnail. No fetcher is given, so the bridge makes
  // its own.
  void Recreate() {
    BridgeEnvironment env;
    env.device_dir = dir_;
    env.bundle = &bundle_;
    env.container = Container{dir_ + "/Containers/Data/com.example.app"};
    env.fs = &RealFileSystem();
    env.scheduler = &scheduler_;
    env.platform_queue = &platform_queue_;
    env.make_store = [this](ContactStoreEnvironment e) { return std::make_shared<TestStore>(std::move(e), knobs_); };
    bridge_ = ContactsBridge::Create(std::move(env));
  }

  // Each call sets all four values, so the defaults also undo an earlier test step:
  // SetPrivacy("denied") clears the limited identifiers and the prompt answer and puts the version
  // back to 18.0.
  void SetPrivacy(const std::string& status, std::vector<std::string> ids = {}, const std::string& os = "18.0",
                  std::optional<std::string> prompt_answer = std::nullopt) {
    ASSERT_TRUE(DeviceConfig::Update(dir_, [&](DeviceConfig& c) {
                  c.set_privacy("contacts", status);
                  c.set_limited_ids("contacts", ids);
                  c.set_os_version(os);
                  c.set_prompt_answer("contacts", prompt_answer);
                }).ok());
  }

  template <class F>
  Answer Call(F f) {
    std::optional<Answer> out;
    std::mutex m;
    f(script::Promise([&](Answer a) {
      std::lock_guard l(m);
      EXPECT_FALSE(out.has_value());
      out = std::move(a);
    }));
    // Some answers come from the platform queue after the operation has returned, so the result is
    // read only when the scheduler is quiet.
    scheduler_.WaitUntilQuiet();
    std::lock_guard l(m);
    EXPECT_TRUE(out.has_value()) << "not answered";
    return out.value_or(Answer(Dynamic("<none>")));
  }

  // A rejection is recorded as a test failure with its code and message, and null is returned so
  // that the test can go on.
  static Dynamic Value(const Answer& a) {
    if (auto* r = std::get_if<script::Rejection>(&a)) {
      ADD_FAILURE() << "rejected: " << r->code << " " << r->message;
      return nullptr;
    }
    return std::get<Dynamic>(a);
  }
  // An unexpected success comes back as "resolved" plus the value, which cannot equal a text
  // starting with "Error: " and shows up in the failure message.
  static std::string Rejected(const Answer& a) {
    if (auto* r = std::get_if<script::Rejection>(&a)) return r->code + ": " + r->message;
    return "resolved " + std::get<Dynamic>(a).dump();
  }

  // Lists without photos, so looking at the contacts does not itself fill the thumbnail cache.
  Dynamic List() { return Value(Call([&](script::Promise p) { bridge_->ListContactsWithoutPhotos(std::move(p)); })); }

  std::string dir_;
  Scheduler scheduler_;
  SerialQueue platform_queue_;
  Bundle bundle_ = Bundle::Open("/").value();
  // Declared before bridge_ and so destroyed after it, because the bridge's stores refer to it.
  Knobs knobs_;
  std::shared_ptr<ContactsBridge> bridge_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
  // Declared last and so destroyed first, while the mutex and the vector its callback uses still
  // exist.
  ScopedLogSink sink_;
};

TEST_F(ContactsBridgeTest, StoreCheckRejectsWithoutContainer) {
  const std::pair<const char*, const char*> cases[] = {
      {"denied", "Error: denied"}, {"restricted", "Error: denied"}, {"notDetermined", "Error: undefined"}};
  for (const auto& [status, expected] : cases) {
    SetPrivacy(status);
    // Cleared for each status, so the log line expected below must come from this round.
    logs_.clear();
    EXPECT_EQ(Rejected(Call([&](script::Promise p) { bridge_->ListContacts(std::move(p)); })), expected);
    EXPECT_EQ(Rejected(Call([&](script::Promise p) { bridge_->AddContact({{"givenName", "X"}}, std::move(p)); })),
              expected);
    EXPECT_THAT(logs_, ::testing::Contains("script: warn - no contact store container id"));
  }
  // The same bridge recovers once access is granted, which shows that a failed store check is not
  // remembered.
  SetPrivacy("authorized");
  EXPECT_EQ(List().size(), 2u);
}

TEST_F(ContactsBridgeTest, AccessRuleOfGetContact) {
  knobs_.force_container = true;  // let every status through the store check
  struct Case {
    const char* status;
    const char* os;
    std::optional<std::string> prompt;
    const char* expected;  // "A" when the record is answered
  };
  const char* kDenied = "CONTACT_ACCESS_DENIED: Contact access is not authorized.";
  const Case cases[] = {
      {"authorized", "17.0", std::nullopt, "A"},
      {"notDetermined", "18.0", "grant", "A"},
      {"notDetermined", "18.0", "deny", kDenied},
      {"denied", "17.0", std::nullopt, kDenied},
      {"restricted", "17.0", std::nullopt, kDenied},
      {"denied", "18.0", std::nullopt, kDenied},
      {"restricted", "18.0", std::nullopt, kDenied},
      {"limited", "18.0", std::nullopt, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.os);
    // The list of shared identifiers is there for the limited row; the prompt answer serves the
    // two rows where access is still to be requested.
    SetPrivacy(c.status, {"A"}, c.os, c.prompt);
    Answer a = Call([&](script::Promise p) { bridge_->GetContact("A", std::move(p)); });
    if (std::string(c.expected) == "A") {
      EXPECT_EQ(Value(a)["recordID"], "A");
    } else {
      EXPECT_EQ(Rejected(a), c.expected);
    }
  }
  // Limited: a contact that was not shared reads as no contact.
  SetPrivacy("limited", {"A"});
  // B exists in the store, so the null comes from the limited access and not from a missing
  // contact.
  EXPECT_EQ(Value(Call([&](script::Promise p) { bridge_->GetContact("B", std::move(p)); })), nullptr);
}

TEST_F(ContactsBridgeTest, PermissionWords) {
  const std::pair<const char*, const char*> cases[] = {{"authorized", "authorized"},
                                                       {"denied", "denied"},
                                                       {"restricted", "denied"},
                                                       {"notDetermined", "undefined"},
                                                       {"limited", "undefined"}};
  // Every status resolves, the refused ones included, because checking permission does not go
  // through the store check.
  for (const auto& [status, word] : cases) {
    SetPrivacy(status);
    EXPECT_EQ(Value(Call([&](script::Promise p) { bridge_->CheckPermission(std::move(p)); })), word) << status;
  }
  SetPrivacy("notDetermined", {}, "18.0", "grant");
  EXPECT_EQ(Value(Call([&](script::Promise p) { bridge_->RequestPermission(std::move(p)); })), "authorized");
  SetPrivacy("notDetermined", {}, "18.0", "limit");
  // The user did answer the prompt, yet the word is "undefined": it is taken from the new status,
  // which is limited.
  EXPECT_EQ(Value(Call([&](script::Promise p) { bridge_->RequestPermission(std::move(p)); })), "undefined");
  SetPrivacy("denied");
  EXPECT_EQ(Value(Call([&](script::Promise p) { bridge_->RequestPermission(std::move(p)); })), "denied");
}

TEST_F(ContactsBridgeTest, ListsWithAndWithoutThumbnails) {
  Dynamic with = Value(Call([&](script::Promise p) { bridge_->ListContacts(std::move(p)); }));
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[0]["recordID"], "A");
  EXPECT_EQ(with[0]["hasThumbnail"], true);
  const std::string path = with[0]["thumbnailPath"];
  // The path must lie in the cache and the file must hold the picture, since a script will open it
  // directly.
  EXPECT_TRUE(bridge_->thumbnail_cache().IsCachePath(path));
  EXPECT_EQ(RealFileSystem().ReadFile(path).value(), kFace);
  // B has no picture, so the key is present but empty; in the listing without photos below, the
  // key is absent altogether.
  EXPECT_EQ(with[1]["thumbnailPath"], "");
  EXPECT_FALSE(with[0].contains("note"));

  Dynamic without = List();
  EXPECT_FALSE(without[0].contains("thumbnailPath"));
  EXPECT_EQ(without[0]["phoneNumbers"], Dynamic::parse(R"([{"label":"mobile","number":"555 0101"}])"));
  EXPECT_EQ(Value(Call([&](script::Promise p) { bridge_->CountContacts(std::move(p)); })), 2);

  // The switch takes effect on the next call of the same bridge, in both directions.
  bridge_->EnableNotes(true);
  EXPECT_EQ(List()[0]["note"], "n");
  bridge_->EnableNotes(false);
  EXPECT_FALSE(List()[0].contains("note"));
}

TEST_F(ContactsBridgeTest, FailuresPartWayAreReported) {
  // The first contact is delivered before the failure, so the three calls must reject instead of
  // answering with a partial list or a count of 1.
  knobs_.fail_enumeration_after = 1;
  const std::string expected = "Error: Data Access Error: disk I/O error";
  EXPECT_EQ(Rejected(Call([&](script::Promise p) { bridge_->ListContacts(std::move(p)); })), expected);
  EXPECT_EQ(Rejected(Call([&](script::Promise p) { bridge_->ListContactsWithoutPhotos(std::move(p)); })), expected);
  EXPECT_EQ(Rejected(Call([&](script::Promise p) { bridge_->CountContacts(std::move(p)); })), expected);
  // The search has to fail through the same enumeration, this time before any contact is
  // delivered.
  knobs_.fail_enumeration_after = 0;
  EXPECT_EQ(Rejected(Call([&](script::Promise p) { bridge_->SearchByName("Ada", std::move(p)); })), expected);
}

TEST_F(ContactsBridgeTest, Searches) {
  auto ids = [](const Dynamic& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["recordID"]);
    return out;
  };
  EXPECT_THAT(ids(Value(Call([&](script::Promise p) { bridge_->SearchByName("ada", std::move(p)); }))),
              ::testing::ElementsAre("A"));
  // The stored number is "555 0101", so the match must ignore the space. The name and email
  // searches likewise differ from the stored text in letter case.
  EXPECT_THAT(ids(Value(Call([&](script::Promise p) { bridge_->SearchByPhoneNumber("5550101", std::move(p)); }))),
              ::testing::ElementsAre("A"));
  Dynamic by_mail = Value(Call([&](script::Promise p) { bridge_->SearchByEmailAddress("ADA@example.org", std::move(p)); }));
  ASSERT_EQ(by_mail.size(), 1u);
  // Searches fill in thumbnail paths as listContacts does.
  EXPECT_TRUE(by_mail[0].contains("thumbnailPath"));
}

TEST_F(ContactsBridgeTest, WritesReportSaveFailures) {
  knobs_.fail_save = true;
  EXPECT_EQ(Rejected(Call([&](script::Promise p) { bridge_->AddContact({{"givenName", "Cy"}}, std::move(p)); })),
            "Error: The disk is full");
  EXPECT_EQ(Rejected(Call([&](script::Promise p) {
              bridge_->UpdateContact({{"recordID", "A"}, {"givenName", "X"}}, std::move(p));
            })),
            "Error: The disk is full");
  EXPECT_EQ(Rejected(Call([&](script::Promise p) { bridge_->DeleteContact({{"recordID", "A"}}, std::move(p)); })),
            "Error: The disk is full");
  knobs_.fail_save = false;
  // Still two contacts, and A keeps its name: neither the failed add, update nor delete left a
  // trace.
  EXPECT_EQ(List().size(), 2u);
  EXPECT_EQ(List()[0]["givenName"], "Ada");
}

// The steps build on each other: the add makes three contacts, the listing with photos caches A's
// thumbnail, and the delete at the end checks that this file goes away.
TEST_F(ContactsBridgeTest, AddUpdateDelete) {
  Dynamic added = Value(Call([&](script::Promise p) {
    bridge_->AddContact({{"givenName", "Cy"}, {"phoneNumbers", {{{"number", "1"}}}}}, std::move(p));
  }));
  EXPECT_EQ(added["givenName"], "Cy");
  EXPECT_FALSE(added.contains("thumbnailPath"));
  EXPECT_EQ(List().size(), 3u);

  // Written back as read with thumbnails: the cache path keeps the picture;
  // a missing list clears it.
  Dynamic a = Value(Call([&](script::Promise p) { bridge_->ListContacts(std::move(p)); }))[0];
  a.erase("emailAddresses");
  // Null clears a single value and its key disappears from the answer, whereas a cleared list
  // comes back as an empty array.
  a["jobTitle"] = nullptr;
  Dynamic updated = Value(Call([&](script::Promise p) { bridge_->UpdateContact(a, std::move(p)); }));
  EXPECT_EQ(updated["emailAddresses"], Dynamic::array());
  EXPECT_FALSE(updated.contains("jobTitle"));
  // The record carried a cache path as its picture, which the update must read as keeping the
  // stored one.
  EXPECT_EQ(updated["hasThumbnail"], true);

  // Faults are answered once and change no contact.
  const Dynamic before = List();
  // One record for each fault: an unknown contact, a text where a list belongs, a phone entry
  // without a number, and no identifier.
  for (const Dynamic& bad : {Dynamic{{"recordID", "nobody"}, {"givenName", "Z"}},
                             Dynamic{{"recordID", "B"}, {"phoneNumbers", "555"}},
                             Dynamic{{"recordID", "B"}, {"phoneNumbers", {{{"label", "home"}}}}},
                             Dynamic{{"givenName", "no id"}}}) {
    EXPECT_THAT(Rejected(Call([&](script::Promise p) { bridge_->UpdateContact(bad, std::move(p)); })),
                ::testing::StartsWith("Error: ")) << bad.dump();
  }
  EXPECT_EQ(List(), before);

  const std::string cached = bridge_->thumbnail_cache().PathFor("A");
  // The file must exist at this point, or its absence after the delete would prove nothing. It
  // also shows that an update with a cache path leaves the thumbnail in place.
  ASSERT_TRUE(RealFileSystem().Exists(cached));
  EXPECT_EQ(Value(Call([&](script::Promise p) { bridge_->DeleteContact({{"recordID", "A"}}, std::move(p)); })), "A");
  EXPECT_FALSE(RealFileSystem().Exists(cached));
  // The second delete fails at the fetch, before a save request is made.
  EXPECT_THAT(Rejected(Call([&](script::Promise p) { bridge_->DeleteContact({{"recordID", "A"}}, std::move(p)); })),
              ::testing::StartsWith("Error: Record Does Not Exist"));
  // A bare identifier is refused although getContact accepts one, because the delete expects a
  // map.
  EXPECT_THAT(Rejected(Call([&](script::Promise p) { bridge_->DeleteContact("A", std::move(p)); })),
              ::testing::StartsWith("Error: "));
}

TEST_F(ContactsBridgeTest, GetContactAndPhoto) {
  // A missing contact reads as null here but as an empty text from the photo call below, which
  // gives the same answer for a contact without a picture.
  EXPECT_EQ(Value(Call([&](script::Promise p) { bridge_->GetContact("nobody", std::move(p)); })), nullptr);
  EXPECT_EQ(Value(Call([&](script::Promise p) { bridge_->GetContactPhoto("B", std::move(p)); })), "");
  EXPECT_EQ(Value(Call([&](script::Promise p) { bridge_->GetContactPhoto("nobody", std::move(p)); })), "");
  const std::string path = Value(Call([&](script::Promise p) { bridge_->GetContactPhoto("A", std::move(p)); }));
  EXPECT_EQ(RealFileSystem().ReadFile(path).value(), kFace);
  // Once cached, the path is answered without fetching.
  const int before = knobs_.enumerations;
  EXPECT_EQ(Value(Call([&](script::Promise p) { bridge_->GetContactPhoto("A", std::move(p)); })), path);
  EXPECT_EQ(knobs_.enumerations, before);
  Dynamic record = Value(Call([&](script::Promise p) { bridge_->GetContact("A", std::move(p)); }));
  // getContact leaves the path out even though A's thumbnail is cached by now.
  EXPECT_FALSE(record.contains("thumbnailPath"));
}

// A thumbnail file left empty or cut short (thumbnails are not flushed to
// disk one by one) is written again by the next run's first read.
TEST_F(ContactsBridgeTest, ThumbnailsCutShortByAPowerLossAreWrittenAgain) {
  const std::string path = bridge_->thumbnail_cache().PathFor("A");
  // One file is empty and the other too short; neither equals the picture, so both must be
  // replaced.
  for (const char* left : {"", "FA"}) {
    SCOPED_TRACE(std::string("left \"") + left + "\"");
    // Nothing has been cached yet in the first round, so the directory may not exist.
    ASSERT_TRUE(RealFileSystem().CreateDirectories(bridge_->thumbnail_cache().directory()).ok());
    ASSERT_TRUE(RealFileSystem().WriteFileAtomically(path, left, 0600).ok());
    // A new bridge is needed because the running one answers files it wrote or checked as they
    // are.
    Recreate();
    EXPECT_EQ(Value(Call([&](script::Promise p) { bridge_->GetContactPhoto("A", std::move(p)); })), path);
    EXPECT_EQ(RealFileSystem().ReadFile(path).value(), kFace);

    // The photo call has just repaired the file, so it is damaged again to test the listing, which
    // reaches the cache by another route.
    ASSERT_TRUE(RealFileSystem().WriteFileAtomically(path, left, 0600).ok());
    Recreate();
    Dynamic listed = Value(Call([&](script::Promise p) { bridge_->ListContacts(std::move(p)); }));
    EXPECT_EQ(listed[0]["thumbnailPath"], path);
    EXPECT_EQ(RealFileSystem().ReadFile(path).value(), kFace);
  }
}

TEST_F(ContactsBridgeTest, WritePhotoAlwaysRejects) {
  EXPECT_EQ(Rejected(Call([&](script::Promise p) { bridge_->WritePhoto(std::move(p)); })), "Error: not implemented");
}

TEST_F(ContactsBridgeTest, ModuleExportsItsMethods) {
  script::ModuleDefinition def = ContactsModule();
  EXPECT_EQ(def.name, "Contacts");
  EXPECT_TRUE(def.requires_main_queue_setup);
  script::MethodTable table;
  bridge_->ExportMethods(table);
  std::vector<std::string> names;
  for (const auto& m : table.methods()) names.push_back(m.name);
  // The names must match exactly, in any order, so adding or renaming a script method means
  // changing this list. It includes the group and screen operations, which
  // ContactsBridge::ExportMethods registers too.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                         "listContacts", "listContactsWithoutPhotos", "countContacts", "getContact",
                         "getContactPhoto", "searchByName", "searchByPhoneNumber", "searchByEmailAddress",
                         "addContact", "updateContact", "deleteContact", "checkPermission",
                         "requestPermission", "writePhoto", "enableNotes", "listGroups", "getGroup",
                         "addGroup", "updateGroup", "deleteGroup", "listGroupMembers", "addGroupMembers",
                         "removeGroupMembers", "editExistingContact", "openExistingContact",
                         "viewExistingContact", "openNewContactForm"));
  // Reads the records from the device directory without the bridge, so the note appears although
  // the bridge's notes switch is off.
  auto list = ListContactRecords(dir_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value()[0]["note"], "n");
}

}  // namespace
}  // namespace vk::contacts
