/*
 * Exercises PlistUserDefaults against real files in a temporary container. Most checks turn on the
 * split between an instance's memory and the plist: a change is visible at once in the instance
 * that made it, and a second instance on the same path shows what Synchronize saved. The later
 * tests give it rejected file contents, a directory that cannot be created and a path that cannot
 * be written.
 */
#include "platform/foundation/user_defaults.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_temp_dir.h"

namespace vk {
namespace {

using ::testing::ElementsAre;

// Members are initialized in declaration order, and each one here is built from those before it,
// so tmp_, container_ and path_ must stay in this order.
class UserDefaultsTest : public ::testing::Test {
 protected:
  UserDefaultsTest()
      : container_{tmp_.Path("Containers/Data/com.example.app")},
        path_(PlistUserDefaults::StandardPath(container_, "com.example.app")) {}

  TestTempDir tmp_;
  Container container_;
  std::string path_;
};

TEST_F(UserDefaultsTest, StandardPathIsInTheContainersPreferences) {
  EXPECT_EQ(path_, container_.root + "/Library/Preferences/com.example.app.plist");
}

TEST_F(UserDefaultsTest, SynchronizeWritesTheDictionaryAndANewInstanceReadsIt) {
  {
    PlistUserDefaults defaults(path_, RealFileSystem());
    EXPECT_EQ(defaults.StringForKey("deviceUID"), std::nullopt);
    defaults.SetString("deviceUID", "ABC");
    defaults.SetString("gone", "x");
    // Set and removed before the first Synchronize, so this key never reaches the file.
    defaults.RemoveObject("gone");
    EXPECT_EQ(defaults.StringForKey("deviceUID"), "ABC");
    EXPECT_FALSE(RealFileSystem().Exists(path_));  // nothing on disk before Synchronize
    ASSERT_TRUE(defaults.Synchronize());
  }
  auto plist = ReadPlist(path_);
  ASSERT_TRUE(plist.ok());
  EXPECT_EQ(plist.value(), (Dynamic{{"deviceUID", "ABC"}}));
  // Written atomically: no temporary file is left beside it.
  EXPECT_THAT(RealFileSystem().ListDirectory(container_.PreferencesDirectory()),
              ElementsAre("com.example.app.plist"));

  // A new instance starts with nothing loaded, so its answers can only come from the plist.
  PlistUserDefaults again(path_, RealFileSystem());
  EXPECT_EQ(again.StringForKey("deviceUID"), "ABC");
  EXPECT_EQ(again.StringForKey("gone"), std::nullopt);
}

TEST_F(UserDefaultsTest, UnsavedChangesStayInMemory) {
  PlistUserDefaults defaults(path_, RealFileSystem());
  defaults.SetString("k", "v1");
  ASSERT_TRUE(defaults.Synchronize());
  defaults.SetString("k", "v2");
  // The temporary instance loads the file, where v1 is still the last saved value; defaults
  // answers from its own memory.
  EXPECT_EQ(PlistUserDefaults(path_, RealFileSystem()).StringForKey("k"), "v1");
  EXPECT_EQ(defaults.StringForKey("k"), "v2");
}

TEST_F(UserDefaultsTest, OtherValuesAreKeptButAreNotStrings) {
  // Synchronize would create this directory, but the plist is written directly here.
  ASSERT_TRUE(RealFileSystem().CreateDirectories(container_.PreferencesDirectory()).ok());
  ASSERT_TRUE(WritePlist(path_, Dynamic{{"count", 3}, {"flag", true}, {"s", "text"}}).ok());
  PlistUserDefaults defaults(path_, RealFileSystem());
  EXPECT_EQ(defaults.StringForKey("count"), std::nullopt);
  EXPECT_EQ(defaults.StringForKey("flag"), std::nullopt);
  EXPECT_EQ(defaults.StringForKey("s"), "text");
  defaults.SetString("deviceUID", "ABC");
  ASSERT_TRUE(defaults.Synchronize());
  // Synchronize rewrites the whole file from memory, so the number and the boolean survive only
  // because loading kept them with their types.
  auto plist = ReadPlist(path_);
  ASSERT_TRUE(plist.ok());
  EXPECT_EQ(plist.value(),
            (Dynamic{{"count", 3}, {"flag", true}, {"s", "text"}, {"deviceUID", "ABC"}}));
}

TEST_F(UserDefaultsTest, UnreadableFileCountsAsEmptyAndIsReplaced) {
  const std::pair<const char*, std::string> cases[] = {
      {"not a plist", "garbage \x01\x02"},
      {"not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
  };
  // Both contents are readable but rejected. The garbage has to fail with code 3840: any other
  // code marks the file unreadable, and Synchronize would then return false instead of replacing
  // it.
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(RealFileSystem().CreateDirectories(container_.PreferencesDirectory()).ok());
    ASSERT_TRUE(RealFileSystem().WriteFileAtomically(path_, content).ok());
    std::vector<std::string> warnings;
    // Declared after warnings, which it captures by reference, so it is destroyed first.
    ScopedLogSink sink([&](std::string_view source, LogLevel level, std::string_view text) {
      if (source == "defaults" && level == LogLevel::kWarning) warnings.emplace_back(text);
    });
    PlistUserDefaults defaults(path_, RealFileSystem());
    EXPECT_EQ(defaults.StringForKey("deviceUID"), std::nullopt);
    EXPECT_EQ(warnings.size(), 1u);
    defaults.SetString("deviceUID", "ABC");
    ASSERT_TRUE(defaults.Synchronize());
    EXPECT_EQ(PlistUserDefaults(path_, RealFileSystem()).StringForKey("deviceUID"), "ABC");
  }
}

TEST_F(UserDefaultsTest, FailedSynchronizeKeepsChangesForTheNextOne) {
  // Only directory creation is overridden; the other file operations go to the real file system.
  struct FailingDirectories : ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    Status CreateDirectories(const std::string& p) override {
      if (fail) return Error{kCocoaErrorDomain, 513, "no permission"};
      return base_.CreateDirectories(p);
    }
    bool fail = true;
  } fs(RealFileSystem());

  PlistUserDefaults defaults(path_, fs);
  defaults.SetString("deviceUID", "ABC");
  // Fails at the directory step, before any write, and leaves dirty_ set.
  EXPECT_FALSE(defaults.Synchronize());
  EXPECT_FALSE(RealFileSystem().Exists(path_));
  EXPECT_EQ(defaults.StringForKey("deviceUID"), "ABC");

  fs.fail = false;
  // Nothing was set again, so this writes only because the change is still marked unsaved. Had the
  // failure cleared the mark, Synchronize would return true without writing, and the next line
  // would catch it.
  EXPECT_TRUE(defaults.Synchronize());
  EXPECT_EQ(PlistUserDefaults(path_, RealFileSystem()).StringForKey("deviceUID"), "ABC");
}

TEST_F(UserDefaultsTest, WriteFailureIsReported) {
  // The preferences path is taken by a directory: the rename cannot replace it.
  ASSERT_TRUE(RealFileSystem().CreateDirectories(path_).ok());
  // Keeps the expected warnings out of the log; SetString already tries to load the path, so the
  // sink comes before it.
  ScopedLogSink quiet([](std::string_view, LogLevel, std::string_view) {});
  PlistUserDefaults defaults(path_, RealFileSystem());
  defaults.SetString("k", "v");
  EXPECT_FALSE(defaults.Synchronize());
  // A failing Synchronize does not drop the values in memory.
  EXPECT_EQ(defaults.StringForKey("k"), "v");
}

}  // namespace
}  // namespace vk
