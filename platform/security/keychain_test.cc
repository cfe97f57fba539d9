/*
 * Runs SqliteKeychain against real database files, each test in a temporary directory of its own.
 * A test builds keychains on the fixture's path, stores items, then checks the status codes and
 * reads the items back through DataOf, so a call that reports the right code but changes the wrong
 * rows still fails. Since a keychain object holds only its path and access group, several objects
 * on one path stand for restarts or for other applications. The last two tests look at the file
 * itself: its mode, and paths that cannot hold a database.
 */
#include "platform/security/keychain.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/log.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

KeychainQuery Item(std::string account, std::string service,
                   std::optional<std::string> accessible = std::nullopt) {
  KeychainQuery q;
  q.account = std::move(account);
  q.service = std::move(service);
  q.accessible = std::move(accessible);
  return q;
}

// Asks for the data and the attributes alike. The query is taken by value, so the caller's copy
// keeps its flags.
KeychainQuery WithData(KeychainQuery q) {
  q.return_data = true;
  q.return_attributes = true;
  return q;
}

// Gives each test a fresh directory, so no item or file mode carries over from one test to the
// next.
class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "keychain_test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer; dir_ is copied from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_path_ = KeychainDatabasePath(dir_);
  }
  // Also runs when SetUp failed; dir_ is then still empty and there is nothing to remove.
  void TearDown() override { fs::remove_all(dir_); }

  // The data of the item `q` names, or the status when there is none.
  std::optional<std::string> DataOf(Keychain& kc, KeychainQuery q) {
    KeychainMatch m;
    q.return_data = true;
    // An empty result therefore means either that the call failed or that the item was found
    // without data. Tests that must tell the two apart check the status of CopyMatching too.
    if (kc.CopyMatching(q, &m) != kSecSuccess) return std::nullopt;
    return m.data;
  }

  std::string dir_;
  std::string db_path_;
};

TEST_F(KeychainTest, AddThenCopyMatchingReturnsWhatTheQueryAsksFor) {
  SqliteKeychain kc(db_path_, "com.example.app");
  ASSERT_EQ(kc.Add(Item("deviceUID", "deviceUID", kAccessibleAfterFirstUnlockThisDeviceOnly),
                   std::string("ABC")),
            kSecSuccess);

  struct Case {
    bool data, attributes;
  };
  // All four combinations run, since each flag must work without the other: asking for attributes
  // alone must not bring the data along.
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "data=" << c.data << " attributes=" << c.attributes);
    KeychainQuery q = Item("deviceUID", "deviceUID");
    q.return_data = c.data;
    q.return_attributes = c.attributes;
    KeychainMatch m;
    m.data = "stale";  // must be cleared when data is not asked for
    ASSERT_EQ(kc.CopyMatching(q, &m), kSecSuccess);
    EXPECT_EQ(m.data, c.data ? std::optional<std::string>("ABC") : std::nullopt);
    if (c.attributes) {
      ASSERT_TRUE(m.attributes);
      // "cku" is the stored form of kAccessibleAfterFirstUnlockThisDeviceOnly. The group comes
      // from the keychain's constructor, as a query has no member for it.
      EXPECT_EQ(*m.attributes, (KeychainAttributes{KeychainItemClass::kGenericPassword,
                                                    "deviceUID", "deviceUID", "cku",
                                                    "com.example.app"}));
    } else {
      EXPECT_FALSE(m.attributes);
    }
  }
  // With no result to fill, the call is a plain existence check.
  EXPECT_EQ(kc.CopyMatching(Item("deviceUID", "deviceUID"), nullptr), kSecSuccess);
}

TEST_F(KeychainTest, DataIsStoredByteForByte) {
  SqliteKeychain kc(db_path_, "g");
  // The length is given because the first byte is a NUL, at which a string built from the bare
  // literal would end. The literal is split after \xfe because the hex escape would otherwise take
  // in the following "a". The 8 bytes are NUL, ff, fe, a, ', b, " and c.
  const std::string binary("\0\xff\xfe" "a'b\"c", 8);
  ASSERT_EQ(kc.Add(Item("binary", "s"), binary), kSecSuccess);
  // Empty data and no data are different states and must stay so in storage: the first reads back
  // as an empty string, the second as no value.
  ASSERT_EQ(kc.Add(Item("empty", "s"), std::string()), kSecSuccess);
  ASSERT_EQ(kc.Add(Item("none", "s"), std::nullopt), kSecSuccess);

  EXPECT_EQ(DataOf(kc, Item("binary", "s")), binary);
  EXPECT_EQ(DataOf(kc, Item("empty", "s")), std::string());
  EXPECT_EQ(DataOf(kc, Item("none", "s")), std::nullopt);  // found, but has no data
  EXPECT_EQ(kc.CopyMatching(Item("none", "s"), nullptr), kSecSuccess);
}

TEST_F(KeychainTest, NamesAreBoundNotSpliced) {
  SqliteKeychain kc(db_path_, "g");
  // Spliced into an SQL statement, the quote would end the string literal and the rest would drop
  // the table. Bound as a value it is just an odd name, and the item "plain" still being there at
  // the end shows that the table survived.
  const std::string hostile = "x'); DROP TABLE genp; --";
  ASSERT_EQ(kc.Add(Item(hostile, hostile), std::string("v")), kSecSuccess);
  ASSERT_EQ(kc.Add(Item("plain", "s"), std::string("w")), kSecSuccess);
  EXPECT_EQ(DataOf(kc, Item(hostile, hostile)), "v");
  EXPECT_EQ(kc.Delete(Item(hostile, hostile)), kSecSuccess);
  EXPECT_EQ(DataOf(kc, Item("plain", "s")), "w");
}

TEST_F(KeychainTest, SecondAddWithTheSameKeyIsDuplicateWhateverItsAccessibility) {
  SqliteKeychain kc(db_path_, "g");
  ASSERT_EQ(kc.Add(Item("a", "s", kAccessibleWhenUnlocked), std::string("first")), kSecSuccess);
  EXPECT_EQ(kc.Add(Item("a", "s", kAccessibleWhenUnlocked), std::string("x")), kSecDuplicateItem);
  EXPECT_EQ(kc.Add(Item("a", "s", kAccessibleAfterFirstUnlockThisDeviceOnly), std::string("x")),
            kSecDuplicateItem);
  // The refused adds must not have overwritten the data either.
  EXPECT_EQ(DataOf(kc, Item("a", "s")), "first");
  // Another account or service is another item.
  EXPECT_EQ(kc.Add(Item("b", "s"), std::string("x")), kSecSuccess);
  EXPECT_EQ(kc.Add(Item("a", "t"), std::string("x")), kSecSuccess);
}

TEST_F(KeychainTest, AccessibilityInAQueryFiltersAndDefaultsToWhenUnlocked) {
  SqliteKeychain kc(db_path_, "g");
  ASSERT_EQ(kc.Add(Item("a", "s"), std::string("v")), kSecSuccess);  // no accessibility given

  KeychainMatch m;
  ASSERT_EQ(kc.CopyMatching(WithData(Item("a", "s")), &m), kSecSuccess);
  EXPECT_EQ(m.attributes->accessible, kAccessibleWhenUnlocked);

  // Differs from the stored item in accessibility only, so the three calls below miss it for that
  // reason alone. The final read shows that neither the update nor the delete touched it.
  const auto other = Item("a", "s", kAccessibleAfterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(kc.CopyMatching(other, nullptr), kSecItemNotFound);
  EXPECT_EQ(kc.Update(other, {std::string("w"), std::nullopt}), kSecItemNotFound);
  EXPECT_EQ(kc.Delete(other), kSecItemNotFound);
  EXPECT_EQ(DataOf(kc, Item("a", "s", kAccessibleWhenUnlocked)), "v");
}

TEST_F(KeychainTest, UnknownAccessibilityIsABadParameter) {
  SqliteKeychain kc(db_path_, "g");
  EXPECT_EQ(kc.Add(Item("a", "s", "sometimes"), std::string("v")), kSecParam);
  // Succeeds only if the refused add above stored nothing; a leftover row would make this a
  // duplicate.
  ASSERT_EQ(kc.Add(Item("a", "s"), std::string("v")), kSecSuccess);
  EXPECT_EQ(kc.Update(Item("a", "s"), {std::nullopt, std::string("sometimes")}), kSecParam);
  EXPECT_EQ(kc.Update(Item("a", "s"), {std::nullopt, std::string(kAccessibleAfterFirstUnlock)}),
            kSecSuccess);
  // The accessibility in the query acts as a filter, so finding the item proves that the update
  // changed the stored value.
  EXPECT_EQ(kc.CopyMatching(Item("a", "s", kAccessibleAfterFirstUnlock), nullptr), kSecSuccess);
}

TEST_F(KeychainTest, UpdateAndDeleteActOnEveryMatchingItemAndNeverCreate) {
  SqliteKeychain kc(db_path_, "g");
  EXPECT_EQ(kc.Update(Item("a", "s"), {std::string("v"), std::nullopt}), kSecItemNotFound);
  // Shows that the failed update did not create the item it was asked to change.
  EXPECT_EQ(kc.CopyMatching(Item("a", "s"), nullptr), kSecItemNotFound);
  EXPECT_EQ(kc.Delete(Item("a", "s")), kSecItemNotFound);

  ASSERT_EQ(kc.Add(Item("a", "s1"), std::string("1")), kSecSuccess);
  ASSERT_EQ(kc.Add(Item("a", "s2"), std::string("2")), kSecSuccess);
  ASSERT_EQ(kc.Add(Item("b", "s1"), std::string("3")), kSecSuccess);

  // With the service unset the query matches both "a" items, s1 and s2, and leaves "b" alone.
  KeychainQuery by_account;
  by_account.account = "a";
  ASSERT_EQ(kc.Update(by_account, {std::string("new"), std::nullopt}), kSecSuccess);
  EXPECT_EQ(DataOf(kc, Item("a", "s1")), "new");
  EXPECT_EQ(DataOf(kc, Item("a", "s2")), "new");
  EXPECT_EQ(DataOf(kc, Item("b", "s1")), "3");

  ASSERT_EQ(kc.Delete(by_account), kSecSuccess);
  EXPECT_EQ(kc.CopyMatching(Item("a", "s1"), nullptr), kSecItemNotFound);
  EXPECT_EQ(kc.CopyMatching(Item("a", "s2"), nullptr), kSecItemNotFound);
  EXPECT_EQ(DataOf(kc, Item("b", "s1")), "3");
}

TEST_F(KeychainTest, ItemsPersistAndStayWithinTheirAccessGroup) {
  {
    // The scope ends this object before the next one is built, so what that one reads must come
    // from the file.
    SqliteKeychain kc(db_path_, "com.vendor.one");
    ASSERT_EQ(kc.Add(Item("a", "s"), std::string("one")), kSecSuccess);
  }
  SqliteKeychain again(db_path_, "com.vendor.one");
  EXPECT_EQ(DataOf(again, Item("a", "s")), "one");

  SqliteKeychain other(db_path_, "com.vendor.two");
  EXPECT_EQ(other.CopyMatching(Item("a", "s"), nullptr), kSecItemNotFound);
  // An empty query matches every item the caller may see. This group has none yet, so nothing is
  // found, and the other group's item must outlive the call.
  EXPECT_EQ(other.Delete(KeychainQuery{}), kSecItemNotFound);
  // The same account and service is no duplicate here, because the key counts within one access
  // group.
  ASSERT_EQ(other.Add(Item("a", "s"), std::string("two")), kSecSuccess);
  EXPECT_EQ(DataOf(again, Item("a", "s")), "one");
  EXPECT_EQ(DataOf(other, Item("a", "s")), "two");
}

TEST_F(KeychainTest, DatabaseIsReadableByItsOwnerOnly) {
  // With the umask cleared, the mode seen below is the keychain's own doing and not the test
  // environment's. The add is checked with EXPECT, as a failed ASSERT would return before the
  // umask is put back and leave later tests running without one.
  const mode_t old_umask = ::umask(0);
  SqliteKeychain kc(db_path_, "g");
  EXPECT_EQ(kc.Add(Item("a", "s"), std::string("v")), kSecSuccess);
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat(db_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A database left with wider permissions is narrowed on the next call.
  ASSERT_EQ(::chmod(db_path_.c_str(), 0644), 0);
  // A read is enough to narrow the mode; it does not take a write.
  EXPECT_EQ(DataOf(kc, Item("a", "s")), "v");
  ASSERT_EQ(::stat(db_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeychainTest, AnUnusableStoreFailsEveryCallWithIOError) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> make;  // returns the db path
  };
  const Case cases[] = {
      {"path is a directory",
       [](const std::string& dir) {
         fs::create_directories(dir + "/db_dir");
         return dir + "/db_dir";
       }},
      {"parent is a file",
       [](const std::string& dir) {
         std::ofstream(dir + "/plain_file") << "x";
         return dir + "/plain_file/keychain.db";
       }},
      {"not a database",
       [](const std::string& dir) {
         // SQLite reads the header only when the file is first used, so this file opens and then
         // fails on reading. That is why its message says "cannot be read" where the others say
         // "cannot be opened".
         std::ofstream(dir + "/garbage.db") << std::string(4096, 'g');
         return dir + "/garbage.db";
       }},
      // Opened by SQLite, a FIFO would hold every call until a writer came.
      {"a FIFO",
       [](const std::string& dir) {
         ::mkfifo((dir + "/fifo.db").c_str(), 0600);
         return dir + "/fifo.db";
       }},
      {"a FIFO as its journal",
       [](const std::string& dir) {
         ::mkfifo((dir + "/journal.db-journal").c_str(), 0600);
         // The database itself does not exist here; only the name SQLite derives for its journal,
         // the path plus "-journal", is taken.
         return dir + "/journal.db";
       }},
  };
  // Declared before the sink that appends to it, so the sink is gone first when the test ends.
  std::vector<std::string> logged;
  ScopedLogSink sink([&](std::string_view source, LogLevel level, std::string_view text) {
    if (level == LogLevel::kError) logged.push_back(std::string(source) + ": " + std::string(text));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteKeychain kc(c.make(dir_), "g");
    EXPECT_EQ(kc.Add(Item("a", "s"), std::string("v")), kSecIO);
    EXPECT_EQ(kc.CopyMatching(Item("a", "s"), nullptr), kSecIO);
    EXPECT_EQ(kc.Update(Item("a", "s"), {std::string("v"), std::nullopt}), kSecIO);
    EXPECT_EQ(kc.Delete(Item("a", "s")), kSecIO);
  }
  // A file that is no database, or something that is no file, is named
  // once, with the reason, however many calls meet it.
  const std::string unusable = "\u201d couldn\u2019t be opened because it is not a regular file ";
  // ElementsAre wants exactly these lines in this order. Five cases with four failing calls each
  // leave four lines: one for each case except "parent is a file", which logs no error.
  EXPECT_THAT(logged,
              ::testing::ElementsAre(
                  "system: the keychain database " + dir_ + "/db_dir cannot be opened: The file "
                      "\u201cdb_dir" + unusable + "(a directory).",
                  "system: the keychain database " + dir_ +
                      "/garbage.db cannot be read: file is not a database",
                  "system: the keychain database " + dir_ + "/fifo.db cannot be opened: The file "
                      "\u201cfifo.db" + unusable + "(a FIFO).",
                  "system: the keychain database " + dir_ + "/journal.db cannot be opened: The "
                      "file \u201cjournal.db-journal" + unusable + "(a FIFO)."));
}

}  // namespace
}  // namespace vk
