/*
 * Runs the device identifier logic twice over: once directly, against a keychain and user defaults
 * held by the fixture, and once through the script module over a temporary device directory. The
 * direct tests put a recorder between the identity and a SQLite keychain, so they can check the
 * calls made as well as the stored result, and can answer or disturb a call. Seeding and checking
 * go past the recorder and leave its log untouched. The module tests build a bundle, container and
 * device configuration first, then launch the module, call its exported methods and read the
 * results back from disk. The last test covers the source of vendor identifiers alone.
 */
#include "deviceid/device_identity.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/bundle.h"
#include "platform/foundation/device_config.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr const char* kBundleId = "com.example.app";
constexpr const char* kVendorId = "11111111-2222-4333-8444-555555555555";
// Upper-case hex digits only, and MatchesRegex compares the whole string, so a lower-case UUID or
// one with a trailing character does not match.
const char* const kUuidPattern =
    "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";

// The caller owns the directory and removes it. mkdtemp writes the final name over the X
// characters, hence the writable string. It aborts on failure because without a directory there is
// nothing to test on.
std::string MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "deviceid_test.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// One keychain call as the identity made it.
struct KeychainCall {
  std::string op;  // "read", "add", "update", "delete"
  KeychainQuery query;
  std::optional<std::string> data;  // add / update
};

// Puts a call on one line so that whole logs can be compared with ElementsAre. A missing account
// or service shows as "*", and absent parts are left out: an update without accessibility reads
// "update deviceUID/deviceUID =ID", an add with it "add deviceUID/deviceUID cku =ID".
std::string Describe(const KeychainCall& c) {
  std::string s = c.op;
  s += " " + c.query.account.value_or("*") + "/" + c.query.service.value_or("*");
  if (c.query.accessible) s += " " + *c.query.accessible;
  if (c.query.return_data) s += " +data";
  if (c.query.return_attributes) s += " +attributes";
  if (c.data) s += " =" + *c.data;
  return s;
}

// A real keychain behind a recorder. `inject` may answer a call instead of
// the keychain (return a status), or do something first (return nullopt).
class RecordingKeychain : public ForwardingKeychain {
 public:
  using ForwardingKeychain::ForwardingKeychain;

  KeychainStatus Add(const KeychainQuery& a, const std::optional<std::string>& d) override {
    return Record({"add", a, d}, [&] { return base_.Add(a, d); });
  }
  // When `inject` answers a read, the keychain is not asked and `r` stays as the caller passed it.
  KeychainStatus CopyMatching(const KeychainQuery& q, KeychainMatch* r) override {
    return Record({"read", q, std::nullopt}, [&] { return base_.CopyMatching(q, r); });
  }
  // Of the changes, the log keeps the data alone.
  KeychainStatus Update(const KeychainQuery& q, const KeychainChanges& c) override {
    return Record({"update", q, c.data}, [&] { return base_.Update(q, c); });
  }
  KeychainStatus Delete(const KeychainQuery& q) override {
    return Record({"delete", q, std::nullopt}, [&] { return base_.Delete(q); });
  }

  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(Describe(c));
    return out;
  }

  std::vector<KeychainCall> calls;
  std::function<std::optional<KeychainStatus>(const KeychainCall&)> inject;

 private:
  // Common path of the four overrides: record, let `inject` answer, else run `forward`, which
  // holds the real call.
  template <class F>
  KeychainStatus Record(KeychainCall call, F forward) {
    // Recorded before `inject` runs, so calls it answers still count in the log. `inject` gets the
    // local copy, not the element in `calls`.
    calls.push_back(call);
    if (inject) {
      if (auto status = inject(call)) return *status;
    }
    return forward();
  }
};

// In-memory user defaults: `memory` is what the application sees, `disk`
// what Synchronize last wrote.
class FakeDefaults : public UserDefaults {
 public:
  std::optional<std::string> StringForKey(const std::string& key) override {
    auto it = memory.find(key);
    if (it == memory.end()) return std::nullopt;
    return it->second;
  }
  // Changes memory alone; a value reaches `disk` with the next successful Synchronize. Writing the
  // value already present still counts as a write.
  void SetString(const std::string& key, const std::string& value) override {
    ++writes;
    memory[key] = value;
  }
  void RemoveObject(const std::string& key) override {
    ++writes;
    memory.erase(key);
  }
  // A failure leaves `disk` as it was while `memory` keeps the new values, as when preferences
  // cannot be saved but the application goes on running.
  bool Synchronize() override {
    if (fail_synchronize) return false;
    disk = memory;
    return true;
  }

  std::map<std::string, std::string> memory;
  std::map<std::string, std::string> disk;
  bool fail_synchronize = false;
  // Counts SetString and RemoveObject. Synchronize and direct changes to `memory` do not count, so
  // seeding leaves it at zero.
  int writes = 0;
};

class DeviceIdentityTest : public ::testing::Test {
 protected:
  // The vendor source reads `vendor_` at the time of the call, so a test can change or reset it
  // after the identity has been built.
  DeviceIdentityTest()
      : dir_(MakeTempDir()),
        real_keychain_(KeychainDatabasePath(dir_), kBundleId),
        keychain_(real_keychain_),
        identity_(keychain_, defaults_, [this] { return vendor_; }) {}
  ~DeviceIdentityTest() override { fs::remove_all(dir_); }

  // Adds through the real keychain, so the seed is neither logged nor given to `inject`. This lets
  // an `inject` callback call it without recursion. The default accessibility is the one the
  // identity's first read asks for.
  void SeedKeychain(const std::string& data,
                    const char* accessible = kAccessibleAfterFirstUnlockThisDeviceOnly) {
    KeychainQuery q;
    q.account = kDeviceIdentifierKey;
    q.service = kDeviceIdentifierKey;
    q.accessible = accessible;
    ASSERT_EQ(real_keychain_.Add(q, data), kSecSuccess);
  }
  // Fills both maps directly, like a value saved in an earlier run, and leaves the write count
  // alone.
  void SeedPreferences(const std::string& value) {
    defaults_.memory[kDeviceIdentifierKey] = value;
    defaults_.disk = defaults_.memory;
  }

  // The stored keychain item, found whatever its accessibility.
  std::optional<KeychainMatch> StoredItem() {
    KeychainQuery q;
    q.account = kDeviceIdentifierKey;
    q.service = kDeviceIdentifierKey;
    q.return_data = true;
    q.return_attributes = true;
    KeychainMatch m;
    // Asks the real keychain, so it sees the item even while `inject` makes the identity's own
    // reads fail. Any status but success counts as no item.
    if (real_keychain_.CopyMatching(q, &m) != kSecSuccess) return std::nullopt;
    return m;
  }
  // Gives nullopt both for a missing item and for an item without data; StoredItem tells the two
  // apart.
  std::optional<std::string> StoredKeychainData() {
    auto item = StoredItem();
    return item ? item->data : std::nullopt;
  }
  // Looks at `disk`, not `memory`: a value that was set but not synchronized is reported as
  // missing.
  std::optional<std::string> StoredPreference() {
    auto it = defaults_.disk.find(kDeviceIdentifierKey);
    return it == defaults_.disk.end() ? std::nullopt : std::optional(it->second);
  }

  // Declaration order is construction order: the directory must exist before the database path is
  // made from it, and the identity comes last because it is built from the members above it.
  std::string dir_;
  SqliteKeychain real_keychain_;
  RecordingKeychain keychain_;
  FakeDefaults defaults_;
  std::optional<std::string> vendor_ = kVendorId;
  DeviceIdentity identity_;
};

TEST_F(DeviceIdentityTest, FirstLaunchStoresTheVendorIdentifierInBothCopies) {
  EXPECT_EQ(identity_.GetIdentifier(), kVendorId);

  EXPECT_EQ(StoredPreference(), kVendorId);
  auto item = StoredItem();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->data, kVendorId);
  EXPECT_EQ(item->attributes->accessible, kAccessibleAfterFirstUnlockThisDeviceOnly);
  // Read (and its fallback without accessibility) and add; only they carry
  // the accessibility attribute that the read asks for.
  EXPECT_THAT(keychain_.Log(),
              ElementsAre("read deviceUID/deviceUID cku +data +attributes",
                          "read deviceUID/deviceUID +data +attributes",
                          std::string("add deviceUID/deviceUID cku =") + kVendorId));

  // The next launch finds the keychain copy and writes nothing.
  keychain_.calls.clear();
  // With log and counter cleared, the checks below see the second get alone.
  defaults_.writes = 0;
  EXPECT_EQ(identity_.GetIdentifier(), kVendorId);
  EXPECT_THAT(keychain_.Log(), ElementsAre("read deviceUID/deviceUID cku +data +attributes"));
  EXPECT_EQ(defaults_.writes, 0);
}

TEST_F(DeviceIdentityTest, PreferencesWipedKeychainKeptRestoresThePreference) {
  SeedKeychain("KEYCHAIN-ID");
  EXPECT_EQ(identity_.GetIdentifier(), "KEYCHAIN-ID");
  EXPECT_EQ(StoredPreference(), "KEYCHAIN-ID");
  EXPECT_EQ(StoredKeychainData(), "KEYCHAIN-ID");
  // The seeded item has the accessibility asked for, so the first read succeeds and the fallback
  // read is not made.
  EXPECT_THAT(keychain_.Log(), ElementsAre("read deviceUID/deviceUID cku +data +attributes"));
}

TEST_F(DeviceIdentityTest, PreferenceOnlyIsCopiedToTheKeychain) {
  SeedPreferences("PREFS-ID");
  EXPECT_EQ(identity_.GetIdentifier(), "PREFS-ID");
  EXPECT_EQ(StoredKeychainData(), "PREFS-ID");
  // The preference already held the answer, so filling the keychain must not write it again.
  EXPECT_EQ(defaults_.writes, 0);
}

TEST_F(DeviceIdentityTest, DifferingCopiesKeychainWinsAndNothingIsRewritten) {
  SeedKeychain("KEYCHAIN-ID");
  SeedPreferences("PREFS-ID");
  EXPECT_EQ(identity_.GetIdentifier(), "KEYCHAIN-ID");
  EXPECT_EQ(StoredPreference(), "PREFS-ID");
  EXPECT_EQ(defaults_.writes, 0);
  EXPECT_THAT(keychain_.Log(), ElementsAre("read deviceUID/deviceUID cku +data +attributes"));
}

TEST_F(DeviceIdentityTest, StoredIdentifiersAreUsedAsTheyAreWhateverTheirForm) {
  // The first form is a UUID with one character too many, the last is non-ASCII but valid UTF-8.
  // None may be rejected, trimmed or changed in case.
  const std::string forms[] = {"11111111-2222-4333-8444-555555555555x", "lower-case-1234",
                               "not a uuid at all", "\xc3\xa9t\xc3\xa9"};
  for (const std::string& form : forms) {
    SCOPED_TRACE("form: '" + form + "'");
    for (bool in_keychain : {true, false}) {
      SCOPED_TRACE(in_keychain ? "in keychain" : "in preferences");
      // Both rounds of each form need an empty keychain; an item left from the round before would
      // make the seeding add fail as a duplicate.
      fs::remove(KeychainDatabasePath(dir_));
      // Assigns into the same object, which the identity was built on, and so also resets the
      // write count and the failure flag.
      defaults_ = FakeDefaults();
      if (in_keychain) {
        SeedKeychain(form);
      } else {
        SeedPreferences(form);
      }
      EXPECT_EQ(identity_.GetIdentifier(), form);
      EXPECT_EQ(StoredPreference(), form);
      EXPECT_EQ(StoredKeychainData(), form);
    }
  }
}

// A copy that holds nothing is no copy: the other copy (or the vendor
// identifier) answers, and the empty one is written again with it.
TEST_F(DeviceIdentityTest, AnEmptyCopyCountsAsNone) {
  struct Case {
    const char* what;
    // nullopt means the copy is not seeded at all, "" means it exists and is empty.
    std::optional<std::string> keychain, preferences;
    std::string expected;
  };
  const Case cases[] = {
      {"empty keychain, valid preferences", "", "PREFS-ID", "PREFS-ID"},
      {"valid keychain, empty preferences", "KEYCHAIN-ID", "", "KEYCHAIN-ID"},
      {"both empty", "", "", kVendorId},
      {"empty keychain alone", "", std::nullopt, kVendorId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(KeychainDatabasePath(dir_));
    defaults_ = FakeDefaults();
    if (c.keychain) SeedKeychain(*c.keychain);
    if (c.preferences) SeedPreferences(*c.preferences);
    EXPECT_EQ(identity_.GetIdentifier(), c.expected);
    EXPECT_EQ(StoredPreference(), c.expected);
    EXPECT_EQ(StoredKeychainData(), c.expected);
    // The second get reads the copies the first one repaired, so it must give the same answer.
    EXPECT_EQ(identity_.GetIdentifier(), c.expected) << "and it stays";
  }
}

TEST_F(DeviceIdentityTest, WithoutAVendorIdentifierARandomUuidIsMadeAndKept) {
  // With no vendor identifier the result is random, so the test can check its form and that it
  // stays the same, not its value.
  vendor_.reset();
  const std::string id = identity_.GetIdentifier();
  EXPECT_THAT(id, MatchesRegex(kUuidPattern));
  EXPECT_EQ(StoredPreference(), id);
  EXPECT_EQ(StoredKeychainData(), id);
  EXPECT_EQ(identity_.GetIdentifier(), id);

  // Re-derive without a vendor identifier makes another random one.
  const std::string rederived = identity_.RederiveIdentifier();
  EXPECT_THAT(rederived, MatchesRegex(kUuidPattern));
  // Guards against a re-derive that hands back the stored identifier, which would also match the
  // pattern.
  EXPECT_NE(rederived, id);
  EXPECT_EQ(StoredKeychainData(), rederived);
}

TEST_F(DeviceIdentityTest, RederiveWithoutKeychainItemCreatesNoneUntilTheNextGet) {
  SeedPreferences("OLD-ID");
  EXPECT_EQ(identity_.RederiveIdentifier(), kVendorId);
  EXPECT_EQ(StoredPreference(), kVendorId);
  EXPECT_FALSE(StoredItem());
  // The log is a single update: a re-derive does not read first, and when the update finds no item
  // it does not fall back to an add.
  EXPECT_THAT(keychain_.Log(), ElementsAre(std::string("update deviceUID/deviceUID =") + kVendorId));

  vendor_ = "99999999-9999-4999-8999-999999999999";  // the next get must not take it
  // The keychain is still empty here, so the answer comes from the preference the re-derive wrote,
  // and this get adds the missing keychain item.
  EXPECT_EQ(identity_.GetIdentifier(), kVendorId);
  EXPECT_EQ(StoredKeychainData(), kVendorId);
}

TEST_F(DeviceIdentityTest, RederiveOverwritesBothCopies) {
  SeedKeychain("OLD-ID", kAccessibleWhenUnlocked);  // update names no accessibility
  SeedPreferences("OLD-ID");
  EXPECT_EQ(identity_.RederiveIdentifier(), kVendorId);
  EXPECT_EQ(StoredPreference(), kVendorId);
  EXPECT_EQ(StoredKeychainData(), kVendorId);
  // The update replaces the data and leaves the item's accessibility as it was seeded.
  EXPECT_EQ(StoredItem()->attributes->accessible, kAccessibleWhenUnlocked);
  EXPECT_EQ(identity_.GetIdentifier(), kVendorId);
}

TEST_F(DeviceIdentityTest, DuplicateItemIsDeletedAndAddedOnceMore) {
  // An item the read cannot use: no data, data that is not UTF-8.
  struct Case {
    const char* name;
    std::optional<std::string> stored;
  };
  for (const Case& c : {Case{"no data", std::nullopt}, Case{"not UTF-8", std::string("\xff\xfe")}}) {
    SCOPED_TRACE(c.name);
    fs::remove(KeychainDatabasePath(dir_));
    defaults_ = FakeDefaults();
    keychain_.calls.clear();
    KeychainQuery q;
    q.account = kDeviceIdentifierKey;
    q.service = kDeviceIdentifierKey;
    q.accessible = kAccessibleAfterFirstUnlockThisDeviceOnly;
    // Adds directly because SeedKeychain takes a string and cannot store an item without data.
    ASSERT_EQ(real_keychain_.Add(q, c.stored), kSecSuccess);

    EXPECT_EQ(identity_.GetIdentifier(), kVendorId);
    EXPECT_EQ(StoredKeychainData(), kVendorId);
    EXPECT_EQ(StoredItem()->attributes->accessible, kAccessibleAfterFirstUnlockThisDeviceOnly);
    std::vector<std::string> writes;
    for (const auto& call : keychain_.calls) {
      // Reads are left out, so the expected list states the order of changes and does not depend
      // on how often the item is looked up.
      if (call.op != "read") writes.push_back(Describe(call));
    }
    const std::string add = std::string("add deviceUID/deviceUID cku =") + kVendorId;
    // The first add is refused because the unusable item is in the way. The delete names account
    // and service without accessibility, and the same add then succeeds.
    EXPECT_THAT(writes, ElementsAre(add, "delete deviceUID/deviceUID", add));
  }
}

TEST_F(DeviceIdentityTest, DuplicateRetryHappensOnceOnly) {
  // The keychain keeps answering duplicate although no item can be found.
  keychain_.inject = [](const KeychainCall& call) -> std::optional<KeychainStatus> {
    // Answered without reaching the keychain, so nothing is ever stored and the second add fails
    // like the first.
    if (call.op == "add") return kSecDuplicateItem;
    return std::nullopt;
  };
  EXPECT_EQ(identity_.GetIdentifier(), kVendorId);
  int adds = 0, deletes = 0;
  for (const auto& call : keychain_.calls) {
    adds += call.op == "add";
    deletes += call.op == "delete";
  }
  // Two adds and one delete bound the retry: a loop that went on while the answer was duplicate
  // would not end here. The identifier is still returned and kept in the preferences.
  EXPECT_EQ(adds, 2);
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(StoredPreference(), kVendorId);
}

TEST_F(DeviceIdentityTest, AnIdentifierAddedMeanwhileIsKeptAndReturned) {
  // Another caller adds its identifier between this call's read and add.
  keychain_.inject = [this](const KeychainCall& call) -> std::optional<KeychainStatus> {
    // Seeds just before the add is forwarded, so that add meets a real duplicate. The StoredItem
    // check keeps a second add from seeding again.
    if (call.op == "add" && !StoredItem()) SeedKeychain("FIRST-WRITER");
    return std::nullopt;
  };
  // To answer this, the identity has to look at the keychain again after the duplicate and take
  // what it finds, not the vendor identifier it tried to add.
  EXPECT_EQ(identity_.GetIdentifier(), "FIRST-WRITER");
  EXPECT_EQ(StoredKeychainData(), "FIRST-WRITER");
  for (const auto& call : keychain_.calls) EXPECT_NE(call.op, "delete");
  keychain_.inject = nullptr;
  EXPECT_EQ(identity_.GetIdentifier(), "FIRST-WRITER");
}

TEST_F(DeviceIdentityTest, AnItemStoredWithAnotherAccessibilityIsKept) {
  // Left by an earlier version of the application with the default
  // accessibility; the preferences went with a reinstall and the vendor
  // identifier changed.
  SeedKeychain("EARLIER-ID", kAccessibleWhenUnlocked);
  // The read that names an accessibility does not match this item; the fallback read without one
  // finds it.
  EXPECT_EQ(identity_.GetIdentifier(), "EARLIER-ID");
  EXPECT_EQ(StoredPreference(), "EARLIER-ID");
  auto item = StoredItem();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->data, "EARLIER-ID");
  EXPECT_EQ(item->attributes->accessible, kAccessibleWhenUnlocked);
  for (const auto& call : keychain_.calls) {
    // Adding or deleting would replace the item and with it the old accessibility, so neither call
    // may appear.
    EXPECT_NE(call.op, "add");
    EXPECT_NE(call.op, "delete");
  }
  EXPECT_EQ(identity_.GetIdentifier(), "EARLIER-ID");
}

TEST_F(DeviceIdentityTest, FailuresAreIgnored) {
  struct Case {
    const char* name;
    bool keychain_fails;      // every call answers kSecIO
    bool synchronize_fails;
    const char* preference;   // seeded preferences copy, or null
    const char* expected;
  };
  // For example, in the first row every keychain call fails, so the get answers PREFS-ID from the
  // preferences, and the re-derive then still returns the vendor identifier.
  const Case cases[] = {
      {"keychain down, preference present", true, false, "PREFS-ID", "PREFS-ID"},
      {"keychain down, nothing stored", true, false, nullptr, kVendorId},
      {"preferences cannot be saved", false, true, nullptr, kVendorId},
      {"both failing", true, true, nullptr, kVendorId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(KeychainDatabasePath(dir_));
    defaults_ = FakeDefaults();
    defaults_.fail_synchronize = c.synchronize_fails;
    if (c.preference) SeedPreferences(c.preference);
    // Captures the loop's case by reference, so it is replaced in each round and cleared after the
    // loop.
    keychain_.inject = [&](const KeychainCall&) -> std::optional<KeychainStatus> {
      if (c.keychain_fails) return kSecIO;
      return std::nullopt;
    };
    EXPECT_EQ(identity_.GetIdentifier(), c.expected);
    EXPECT_EQ(identity_.RederiveIdentifier(), kVendorId);
    // Checks `memory` because `disk` stays empty in the rows where Synchronize fails.
    EXPECT_EQ(defaults_.memory[kDeviceIdentifierKey], kVendorId);
    // Reads past `inject`. With the keychain failing no add got through, so there must be no item.
    EXPECT_EQ(StoredKeychainData(), c.keychain_fails ? std::nullopt
                                                     : std::optional<std::string>(kVendorId));
  }
  keychain_.inject = nullptr;
}

TEST_F(DeviceIdentityTest, AnItemThatCannotBeReadIsNotReplaced) {
  // The item exists but every read fails: the add reports it as a duplicate.
  // Deleting it then would lose the identifier it holds.
  SeedKeychain("KEYCHAIN-ID");
  keychain_.inject = [](const KeychainCall& call) -> std::optional<KeychainStatus> {
    if (call.op == "read") return kSecIO;
    return std::nullopt;
  };
  // The get still has to answer, so it falls back to the vendor identifier, but the item it could
  // not read must stay untouched.
  EXPECT_EQ(identity_.GetIdentifier(), kVendorId);
  EXPECT_EQ(StoredKeychainData(), "KEYCHAIN-ID");
  for (const auto& call : keychain_.calls) EXPECT_NE(call.op, "delete");

  keychain_.inject = nullptr;  // readable again: the keychain copy wins
  EXPECT_EQ(identity_.GetIdentifier(), "KEYCHAIN-ID");
}

// The module as the framework sees it, over a simulated device directory.
class DeviceIdentityModuleTest : public ::testing::Test {
 protected:
  // Builds what a launch needs, in order: the package with its Info.plist, the bundle opened from
  // it, then the device configuration, which gives the container path for the bundle identifier. A
  // failed ASSERT here keeps the test body from running.
  void SetUp() override {
    root_ = MakeTempDir();
    device_dir_ = root_ + "/device";
    package_ = root_ + "/VeskoraApp.app";
    fs::create_directories(package_);
    ASSERT_TRUE(WritePlist(package_ + "/Info.plist", Dynamic{{"CFBundleIdentifier", kBundleId}}).ok());
    auto bundle = Bundle::Open(package_);
    ASSERT_TRUE(bundle.ok());
    bundle_.emplace(std::move(bundle).value());
    auto config = DeviceConfig::Open(device_dir_);
    ASSERT_TRUE(config.ok());
    container_root_ = config.value().ContainerPath(kBundleId);
  }
  void TearDown() override { fs::remove_all(root_); }

  script::ModuleContext Context() {
    script::ModuleContext ctx;
    ctx.fs = &RealFileSystem();
    // Points into the fixture's `bundle_`, which is declared before `module_` and so is destroyed
    // after it.
    ctx.main_bundle = &*bundle_;
    ctx.container = Container{container_root_};
    ctx.device_dir = device_dir_;
    return ctx;
  }

  // A fresh module, as after a launch or a reload.
  void Launch() {
    module_ = DeviceIdentityModule().create(Context());
    // Starts from an empty table, so MethodNamed cannot find a method exported by the module of an
    // earlier launch.
    table_ = script::MethodTable();
    module_->ExportMethods(table_);
  }

  // Returns a reference, so a missing name leaves nothing to return: it reports the name, then
  // aborts.
  const script::MethodTable::Method& MethodNamed(const std::string& name) {
    for (const auto& m : table_.methods()) {
      if (m.name == name) return m;
    }
    ADD_FAILURE() << "no method " << name;
    std::abort();
  }

  // Calls with an empty argument list. A result that is not a string fails the test and gives "",
  // so the caller's comparison still runs.
  std::string CallSync() {
    Dynamic v = MethodNamed("getIdentifierSync").sync(Dynamic::array());
    EXPECT_TRUE(v.is_string());
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  // Expects the promise to settle before the call returns, since `settled` is a local and nothing
  // here waits. A rejection or an unsettled promise fails the test and gives "".
  std::string CallPromise(const std::string& name) {
    std::optional<std::variant<Dynamic, script::Rejection>> settled;
    MethodNamed(name).promise(Dynamic::array(),
                              script::Promise([&](std::variant<Dynamic, script::Rejection> v) {
                                settled = std::move(v);
                              }));
    EXPECT_TRUE(settled && std::holds_alternative<Dynamic>(*settled));
    if (!settled || !std::holds_alternative<Dynamic>(*settled)) return {};
    return std::get<Dynamic>(*settled).get<std::string>();
  }

  // Reads the property list in the container, so it shows what was saved, not what the module
  // holds. Failures come back as text in angle brackets, which cannot be taken for an identifier
  // and shows the reason in a failed comparison.
  std::string Preference() {
    auto plist = ReadPlist(container_root_ + "/Library/Preferences/" + kBundleId + ".plist");
    if (!plist.ok()) return "<no preferences: " + plist.error().description + ">";
    return plist.value().value(kDeviceIdentifierKey, "<absent>");
  }

  std::string KeychainData() {
    // Opens its own keychain on the device's database, independent of the one the module uses.
    SqliteKeychain kc(KeychainDatabasePath(device_dir_), kBundleId);
    KeychainQuery q;
    q.account = kDeviceIdentifierKey;
    q.service = kDeviceIdentifierKey;
    q.return_data = true;
    KeychainMatch m;
    if (kc.CopyMatching(q, &m) != kSecSuccess || !m.data) return "<absent>";
    return *m.data;
  }

  // Asks the device configuration directly, giving the tests a value to compare with that does not
  // pass through the module.
  std::string DeviceVendorId() {
    auto vendor = DeviceConfig::VendorIdentifierFor(device_dir_, kBundleId);
    return vendor.value().value_or("<none>");
  }

  void ChangeDevice(const std::function<void(DeviceConfig&)>& change) {
    ASSERT_TRUE(DeviceConfig::Update(device_dir_, change).ok());
  }

  std::string root_, device_dir_, package_, container_root_;
  std::optional<Bundle> bundle_;
  std::unique_ptr<script::NativeModule> module_;
  script::MethodTable table_;
};

TEST_F(DeviceIdentityModuleTest, ExportsTheThreeMethods) {
  Launch();
  std::vector<std::string> described;
  for (const auto& m : table_.methods()) {
    described.push_back(m.name + "/" + std::to_string(static_cast<int>(m.kind)) + "/" +
                        std::to_string(m.argc));
  }
  const auto kind = [](script::MethodTable::Kind k) { return std::to_string(static_cast<int>(k)); };
  // Each entry is name/kind/argc, with the kind as its enum number. UnorderedElementsAre ignores
  // the order of export but fails on an extra method as well as on a missing one.
  EXPECT_THAT(described,
              ::testing::UnorderedElementsAre(
                  "getIdentifierSync/" + kind(script::MethodTable::Kind::kSync) + "/0",
                  "getIdentifier/" + kind(script::MethodTable::Kind::kPromise) + "/0",
                  "rederiveIdentifier/" + kind(script::MethodTable::Kind::kPromise) + "/0"));
}

TEST_F(DeviceIdentityModuleTest, SurvivesReinstallThroughTheKeychain) {
  Launch();
  // Reachable synchronously before any promise call.
  const std::string id = CallSync();
  EXPECT_EQ(id, DeviceVendorId());
  EXPECT_THAT(id, MatchesRegex(kUuidPattern));
  EXPECT_EQ(CallPromise("getIdentifier"), id);
  EXPECT_EQ(Preference(), id);
  EXPECT_EQ(KeychainData(), id);
  struct stat st {};
  ASSERT_EQ(::stat(KeychainDatabasePath(device_dir_).c_str(), &st), 0);
  // The mask drops the file type bits; the database must be readable and writable by its owner and
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Uninstall (the container goes, the keychain stays) with the vendor's
  // last application: the vendor identifier changes.
  fs::remove_all(container_root_);
  ChangeDevice([](DeviceConfig& c) { c.ResetVendorIdentifier(kBundleId); });
  // Without a changed vendor identifier the check below would pass even if the keychain were
  // ignored.
  ASSERT_NE(DeviceVendorId(), id);
  Launch();
  EXPECT_EQ(CallPromise("getIdentifier"), id);
  // The container was removed, so this preference can only have been written again by the get
  // after the second launch.
  EXPECT_EQ(Preference(), id);
}

TEST_F(DeviceIdentityModuleTest, RederiveTakesTheCurrentVendorIdentifier) {
  Launch();
  const std::string first = CallSync();
  // There is no new launch after this change: the running module has to ask for the vendor
  // identifier when the re-derive is called.
  ChangeDevice([](DeviceConfig& c) { c.ResetVendorIdentifier(kBundleId); });
  const std::string vendor = DeviceVendorId();
  ASSERT_NE(vendor, first);
  EXPECT_EQ(CallPromise("rederiveIdentifier"), vendor);
  EXPECT_EQ(Preference(), vendor);
  EXPECT_EQ(KeychainData(), vendor);
  EXPECT_EQ(CallSync(), vendor);
}

TEST_F(DeviceIdentityModuleTest, WithoutVendorIdentifierARandomUuidIsStored) {
  ChangeDevice([](DeviceConfig& c) { c.SetVendorIdentifierNone(kBundleId); });
  // Makes sure the configuration really has none; otherwise the pattern below would match a vendor
  // identifier too.
  ASSERT_EQ(DeviceVendorId(), "<none>");
  Launch();
  const std::string id = CallPromise("getIdentifier");
  EXPECT_THAT(id, MatchesRegex(kUuidPattern));
  EXPECT_EQ(Preference(), id);
  EXPECT_EQ(KeychainData(), id);
  EXPECT_EQ(CallSync(), id);
}

TEST(DeviceVendorIdentifierTest, ReadsDeviceJsonAtEachCallAndNormalisesUuids) {
  const std::string dir = MakeTempDir();
  // One source is kept for the whole test, so the later changes to device.json show whether it
  // reads the file at each call.
  auto source = DeviceVendorIdentifier(dir, "com.vendor.app");
  const auto first = source();
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, MatchesRegex(kUuidPattern));
  EXPECT_EQ(source(), first);
  // Another application of the same vendor shares it.
  EXPECT_EQ(DeviceVendorIdentifier(dir, "com.vendor.other")(), first);

  struct Case {
    Dynamic stored;
    std::optional<std::string> expected;
  };
  // A lower-case UUID comes back in upper case; text that is not a UUID and JSON null both count
  // as no vendor identifier.
  const Case cases[] = {
      {"abcdef01-2345-4678-89ab-cdef01234567", "ABCDEF01-2345-4678-89AB-CDEF01234567"},
      {"not-a-uuid", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    const std::string path = dir + "/device.json";
    auto config = DeviceConfig::Open(dir);
    ASSERT_TRUE(config.ok());
    Dynamic json = config.value().json();
    // The entry is keyed by the vendor part that both application names above share. The rest of
    // the configuration is written back as it was read.
    json["vendorIdentifiers"]["com.vendor"] = c.stored;
    ASSERT_TRUE(RealFileSystem().WriteFileAtomically(path, json.dump()).ok());
    EXPECT_EQ(source(), c.expected);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vk
