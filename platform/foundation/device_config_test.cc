/*
 * Checks, on real files under a temporary directory, how device.json is read, created, validated
 * and updated, and how the device lock admits one holder. The fixture supplies the device path and
 * a way to plant a chosen device.json; the tests then go through the same static calls a launch
 * would use. Results are judged from returned values, error texts and what is left on disk. The
 * lock tests reuse the fixture and add a forked child, since a second process is needed to see the
 * refusal from outside.
 */
#include "platform/foundation/device_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/foundation/device_lock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/test_temp_dir.h"

namespace vk {
namespace {

using ::testing::HasSubstr;

class DeviceConfigTest : public ::testing::Test {
 protected:
  // Names the path without creating it, so a test can start from a device that does not exist yet.
  std::string Device() const { return dir_.Path("device"); }
  // Replaces an earlier device.json, so a loop can plant one case after another in the same
  // directory. A failed ASSERT here returns from this helper alone; the calling test goes on.
  void WriteConfig(const std::string& json) {
    ASSERT_TRUE(RealFileSystem().CreateDirectories(Device()).ok());
    ASSERT_TRUE(RealFileSystem().WriteFileAtomically(Device() + "/device.json", json).ok());
  }

  TestTempDir dir_;
};

TEST_F(DeviceConfigTest, ReadingCreatesNothingAndGivesTheDefaults) {
  auto config = DeviceConfig::Read(Device());
  ASSERT_TRUE(config.ok()) << config.error().description;
  EXPECT_EQ(config.value().os_version(), "18.0");
  EXPECT_EQ(config.value().privacy("contacts"), "notDetermined");
  EXPECT_EQ(config.value().screen_width(), 390);
  // Must come before Open, which creates the directory.
  EXPECT_FALSE(RealFileSystem().Exists(Device()));

  ASSERT_TRUE(DeviceConfig::Open(Device()).ok());
  // ElementsAre compares in order, so the upper-case names come before the lower-case ones.
  // device.lock is in the list because the lock file stays behind after the lock is released.
  EXPECT_THAT(RealFileSystem().ListDirectory(Device()),
              ::testing::ElementsAre("AddressBook", "Containers", "Keychain", "Media",
                                     "device.json", "device.lock"));
}

// Each wrong member is named with what it must be; known members of the
// right type and members the device does not know are taken as they are.
TEST_F(DeviceConfigTest, EveryKnownMemberIsChecked) {
  struct Case {
    const char* json;
    const char* fault;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"osVersion":"17.4","screen":{"width":428,"height":926},"future":[1]})", ""},
      {R"({"vendorIdentifiers":{"com.a":"X","com.b":null},"limitedIds":{"contacts":["1"]}})", ""},
      {R"({"osVersion":null})", "member \"osVersion\" must be a text such as \"18.0\", not null"},
      {R"({"screen":[390,844]})", "member \"screen\" must be an object, not a list"},
      {R"({"screen":{"height":-1}})", "member \"screen.height\" must be a positive number"},
      {R"({"privacy":{"contacts":"yes"}})",
       "member \"privacy.contacts\" must be one of \"notDetermined\", \"restricted\", \"denied\", "
       "\"authorized\" or \"limited\", not a text (\"yes\")"},
      {R"({"promptAnswers":{"contacts":true}})",
       "member \"promptAnswers.contacts\" must be one of \"grant\", \"deny\" or \"limit\", not a "
       "boolean"},
      {R"({"limitedIds":{"contacts":"1,2"}})", "member \"limitedIds.contacts\" must be a list"},
      {R"({"vendorIdentifiers":{"com.a":{}}})",
       "member \"vendorIdentifiers.com.a\" must be a text or null, not an object"},
      {"", "not JSON"},
      {"\"text\"", "must hold a JSON object, not a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    WriteConfig(c.json);
    // An Update whose change does nothing still has to read and check the file, so both ways in
    // must accept or refuse a case alike.
    for (bool update : {false, true}) {
      auto config = update ? DeviceConfig::Update(Device(), [](DeviceConfig&) {})
                           : DeviceConfig::Read(Device());
      if (std::string(c.fault).empty()) {
        EXPECT_TRUE(config.ok()) << config.error().description;
        continue;
      }
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().domain, kDeviceErrorDomain);
      EXPECT_EQ(config.error().code, kDeviceConfigInvalid);
      // The path and the fault must stand together in the text; what follows the fault is left
      // open.
      EXPECT_THAT(config.error().description, HasSubstr(Device() + "/device.json: " + c.fault));
    }
  }
  // Nested deeper than any member: refused before anything walks it.
  WriteConfig("{\"future\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  // The brackets balance and "future" is a member the first case accepts, so the depth alone is
  // the reason for refusal.
  auto deep = DeviceConfig::Read(Device());
  ASSERT_FALSE(deep.ok());
  EXPECT_THAT(deep.error().description, HasSubstr("nested deeper than"));
  // Not a regular file: refused at once.
  ASSERT_TRUE(RealFileSystem().RemoveItem(Device() + "/device.json").ok());
  // mkfifo fails on a name that exists, hence the removal first. Nobody writes to this pipe, so an
  // ordinary blocking open for reading would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((Device() + "/device.json").c_str(), 0600), 0);
  auto fifo = DeviceConfig::Read(Device());
  ASSERT_FALSE(fifo.ok());
  EXPECT_THAT(fifo.error().description, HasSubstr("not a regular file"));
}

// Writers in several threads each change their own part: none is lost.
TEST_F(DeviceConfigTest, ConcurrentUpdatesLoseNothing) {
  ASSERT_TRUE(DeviceConfig::Open(Device()).ok());
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  // One vector per thread, so the appends need no mutex; the main thread reads them after the
  // joins.
  std::vector<std::string> made[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The vendor is the bundle identifier without its last component: thread 2 at step 7 asks
        // for "com.v2x7.app" and so creates an entry for "com.v2x7". No two requests in the loops
        // share a vendor.
        auto id = DeviceConfig::VendorIdentifierFor(
            Device(), "com.v" + std::to_string(t) + "x" + std::to_string(i) + ".app");
        if (id.ok() && id.value()) made[t].push_back(*id.value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto config = DeviceConfig::Read(Device());
  ASSERT_TRUE(config.ok());
  std::set<std::string> distinct;
  for (int t = 0; t < kThreads; ++t) {
    // A request that failed in a thread was skipped there and shows up here as a short vector.
    // Being an ASSERT, it also keeps made[t][i] below within bounds.
    ASSERT_EQ(made[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      const std::string bundle = "com.v" + std::to_string(t) + "x" + std::to_string(i) + ".app";
      auto stored = config.value().StoredVendorIdentifier(bundle);
      // The outer optional says an entry exists, the inner one that it holds an identifier rather
      // than null.
      ASSERT_TRUE(stored && *stored) << bundle;
      EXPECT_EQ(**stored, made[t][i]);
      distinct.insert(**stored);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  // The same vendor's identifier is made once and kept.
  EXPECT_EQ(DeviceConfig::VendorIdentifierFor(Device(), "com.v0x0.other").value(), made[0][0]);
}

TEST_F(DeviceConfigTest, BundleIdentifiersThatCouldLeaveTheContainersAreRefused) {
  for (const char* ok : {"com.veskora.app", "a", "com.example-1.App"}) {
    EXPECT_TRUE(IsValidBundleIdentifier(ok)) << ok;
  }
  // Covers the empty name, leading dots, path separators and white space, including a newline at
  // the very end.
  for (const char* bad : {"", ".", "..", "../x", "a/b", ".hidden", "com.app\n", "a b", "/abs"}) {
    EXPECT_FALSE(IsValidBundleIdentifier(bad)) << bad;
  }
}

class DeviceLockTest : public DeviceConfigTest {};

TEST_F(DeviceLockTest, OneHolderAtATimeNamedToOthers) {
  auto first = DeviceLock::Acquire(RealFileSystem(), Device(), "first holder");
  ASSERT_TRUE(first.ok()) << first.error().description;
  EXPECT_TRUE(DeviceLock::HeldByThisProcess(RealFileSystem(), Device()));
  // The trailing slash changes the text but not the directory; holds are compared by device and
  // inode.
  EXPECT_TRUE(DeviceLock::HeldByThisProcess(RealFileSystem(), Device() + "/"));

  // Another process is refused at once and told who holds the device.
  const pid_t child = ::fork();
  // The child leaves through _exit, so its copy of `first` is not destroyed; the destructor would
  // empty the note in the lock file the parent still holds.
  if (child == 0) {
    auto other = DeviceLock::Acquire(RealFileSystem(), Device(), "second holder");
    const bool named = !other.ok() && other.error().code == kDeviceInUse &&
                       other.error().description.find(
                           "is in use by process " + std::to_string(::getppid()) +
                           " (first holder)") != std::string::npos;
    ::_exit(named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code carries the child's verdict, because a failed expectation inside the child would
  // not reach this process.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // So is a second hold in this process; updates go on under the first.
  auto again = DeviceLock::Acquire(RealFileSystem(), Device(), "again");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, kDeviceInUse);
  EXPECT_TRUE(DeviceConfig::Update(Device(), [](DeviceConfig& c) { c.set_os_version("17.0"); })
                  .ok());

  // Released (the holder's note goes with it), it can be taken again.
  { DeviceLock moved = std::move(first.value()); }
  // The block above moved the hold into a local and released it at the closing brace. `first` is
  // left without a file, so its own destructor does nothing later.
  EXPECT_FALSE(DeviceLock::HeldByThisProcess(RealFileSystem(), Device()));
  EXPECT_TRUE(DeviceLock::Acquire(RealFileSystem(), Device(), "third").ok());
}

// A lock file replaced by something else is refused rather than followed.
TEST_F(DeviceLockTest, TheLockFileMustBeARegularFile) {
  ASSERT_TRUE(RealFileSystem().CreateDirectories(Device()).ok());
  ASSERT_TRUE(RealFileSystem().CreateDirectories(dir_.Path("elsewhere")).ok());
  // The link's target is missing but its directory exists, so opening through the link with
  // creation would make "elsewhere/lock". Its absence at the end shows the link was not followed.
  ASSERT_EQ(::symlink(dir_.Path("elsewhere/lock").c_str(), (Device() + "/device.lock").c_str()), 0);
  auto lock = DeviceLock::Acquire(RealFileSystem(), Device(), "x");
  ASSERT_FALSE(lock.ok());
  EXPECT_FALSE(RealFileSystem().Exists(dir_.Path("elsewhere/lock")));
}

}  // namespace
}  // namespace vk
