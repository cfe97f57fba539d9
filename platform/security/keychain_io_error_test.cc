// Every open, write, sync and delete SQLite makes for a keychain update and
// add fails in turn (once and for good; ENOSPC, EIO, EACCES): each call
// answers success or kSecIO, the keychain afterwards holds exactly what the
// successful calls wrote, SQLite's journal is gone after the next write, and
// every call works once the fault clears.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "platform/foundation/test_io_sweep.h"
#include "platform/foundation/test_sqlite_countdown_vfs.h"
#include "platform/foundation/test_temp_dir.h"
#include "platform/security/keychain.h"

namespace vk {
namespace {

KeychainQuery ItemQuery(const std::string& account, bool data = false) {
  KeychainQuery q;
  q.account = account;
  q.service = "svc";
  q.return_data = data;
  return q;
}

std::optional<std::string> DataOf(Keychain& keychain, const std::string& account) {
  KeychainMatch match;
  if (keychain.CopyMatching(ItemQuery(account, true), &match) != kSecSuccess) return std::nullopt;
  return match.data.value_or("<no data>");
}

TEST(KeychainIoErrorTest, FailedCallsLeaveTheOldItems) {
  ScopedLogSink quiet([](std::string_view, LogLevel, std::string_view) {});
  TestTempDir tmp;
  testing::ScopedSqliteCountdownVfs countdown;
  const std::string db = tmp.Path("Keychain/keychain.db");
  KeychainStatus updated = kSecSuccess, added = kSecSuccess;
  const int runs = testing::RunCountdownSweep(
      countdown.vfs(),
      [&] {
        std::filesystem::remove_all(tmp.Path("Keychain"));
        SqliteKeychain keychain(db, "group");
        ASSERT_EQ(keychain.Add(ItemQuery("a"), std::string("old")), kSecSuccess);
      },
      [&] {
        SqliteKeychain keychain(db, "group");
        updated = keychain.Update(ItemQuery("a"), KeychainChanges{std::string("new"), std::nullopt});
        added = keychain.Add(ItemQuery("b"), std::string("b"));
      },
      [&](const testing::SweepFault& fault) {
        for (KeychainStatus s : {updated, added}) EXPECT_TRUE(s == kSecSuccess || s == kSecIO) << s;
        if (fault.fired && fault.name.find("for good") != std::string::npos) {
          EXPECT_EQ(added, kSecIO);
        }
      },
      [&](const testing::SweepFault&) {
        SqliteKeychain keychain(db, "group");
        EXPECT_EQ(DataOf(keychain, "a"), updated == kSecSuccess ? "new" : "old");
        EXPECT_EQ(DataOf(keychain, "b"),
                  added == kSecSuccess ? std::optional<std::string>("b") : std::nullopt);
        EXPECT_EQ(keychain.Add(ItemQuery("c"), std::string("c")), kSecSuccess);
        EXPECT_EQ(keychain.Update(ItemQuery("a"), KeychainChanges{std::string("x"), std::nullopt}),
                  kSecSuccess);
        EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
      });
  std::printf("I/O-error sweep, keychain: %d faulty runs\n", runs);
}

}  // namespace
}  // namespace vk
