/*
 * Pins down the names and rules of the store's on-disk layout: value files, interrupted writes,
 * manifests kept aside, the storage directory, the backup setting and the size limit for inline
 * values. Expected results are written out as literals, so a change that would make existing data
 * unreachable under its old name fails here. The tests share no state and may run in any order.
 */
#include "kvstore/layout.h"

#include <gtest/gtest.h>

namespace vk::kvstore {
namespace {

TEST(LayoutTest, ValueFileNameIsLowerCaseHexMd5OfUtf8Bytes) {
  struct Case {
    std::string key;
    std::string name;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      // U+00E9 as its two UTF-8 bytes C3 A9.
      {"\xC3\xA9", "66ddcd97cfdeabb2f6fb8a999b4bc76f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueFileName(c.key), c.name) << c.key;
    // Ties the two functions together: whatever name is generated for a key must also be
    // recognised as a value file.
    EXPECT_TRUE(IsValueFileName(ValueFileName(c.key)));
  }
}

TEST(LayoutTest, ValueFileNameShape) {
  EXPECT_TRUE(IsValueFileName("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(IsValueFileName("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(IsValueFileName("manifest.json"));
  EXPECT_FALSE(IsValueFileName(".manifest.json.tmp-abc123"));
  // 31 digits, one short of the 32 that an MD5 in hex takes.
  EXPECT_FALSE(IsValueFileName("0123456789abcdef0123456789abcde"));
}

// A match needs a leading dot, a file name the store itself uses, ".tmp-" and six characters, none
// of them a slash.
TEST(LayoutTest, InterruptedWriteFileNameShape) {
  const struct {
    const char* name;
    bool interrupted;
  } cases[] = {
      {".manifest.json.tmp-abc123", true},
      {".0123456789abcdef0123456789abcdef.tmp-Zx09aB", true},
      {"manifest.json.tmp-abc123", false},           // no leading dot
      {".manifest.json.tmp-abc12", false},           // five unique characters
      {".manifest.json.tmp-abc12/", false},
      {".manifest.json.corrupt-20240101T000000Z.tmp-abc123", true},
      {".other.json.tmp-abc123", false},             // not a file of the store
      {".0123456789ABCDEF0123456789abcdef.tmp-abc123", false},
      {".manifest.json", false},
      {"0123456789abcdef0123456789abcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInterruptedWriteFileName(c.name), c.interrupted) << c.name;
}

TEST(LayoutTest, KeptAsideManifestNamesSortByTime) {
  EXPECT_EQ(KeptAsideManifestName(0), "manifest.json.corrupt-19700101T000000Z");
  // The argument is seconds since 1970 in UTC: 19675 whole days, then 80000 seconds, which is
  // 22:13:20.
  EXPECT_EQ(KeptAsideManifestName(1700000000), "manifest.json.corrupt-20231114T221320Z");
  // Compares strings: fixed-width fields, year first, make text order the time order.
  EXPECT_LT(KeptAsideManifestName(1700000000), KeptAsideManifestName(1800000000));
  EXPECT_TRUE(IsKeptAsideManifestName(KeptAsideManifestName(0)));
  EXPECT_TRUE(IsKeptAsideManifestName("manifest.json.corrupt-20240101T000000Z-2"));
  EXPECT_FALSE(IsKeptAsideManifestName("manifest.json.corrupt-"));
  EXPECT_FALSE(IsKeptAsideManifestName("manifest.json"));
}

// Only a Boolean false turns the exclusion off; a missing key, a value of another type or a null
// dictionary leaves it on.
TEST(LayoutTest, BackupSettingDefaultsToExcluded) {
  struct Case {
    const char* name;
    Dynamic info;
    bool excluded;
  };
  const Case cases[] = {
      {"absent", Dynamic::object(), true},
      {"true", Dynamic{{kBackupSettingKey, true}}, true},
      {"false", Dynamic{{kBackupSettingKey, false}}, false},
      {"not a Boolean", Dynamic{{kBackupSettingKey, "NO"}}, true},
      {"no dictionary", Dynamic(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(ExcludedFromBackupSetting(c.info), c.excluded) << c.name;
}

TEST(LayoutTest, StorageDirectoryPath) {
  Container container{"/dev/Containers/Data/com.example.app"};
  EXPECT_EQ(StorageDirectoryPath(container, "com.example.app"),
            "/dev/Containers/Data/com.example.app/Library/Application Support/com.example.app/"
            "KeyValueStorage_V1");
}

// 1024 is the largest size kept inline; 1025 is the first to go to a file.
TEST(LayoutTest, InlineThresholdIsInclusive) {
  EXPECT_FALSE(StoredInFile(0));
  EXPECT_FALSE(StoredInFile(1024));
  EXPECT_TRUE(StoredInFile(1025));
}

}  // namespace
}  // namespace vk::kvstore
