/*
 * Checks how a package directory is opened, how its resources are looked up and how property lists
 * are read and written, using real files in a temporary directory. Tests lay out their files
 * through the fixture, then call Bundle or the plist functions on those paths and compare the
 * results with literal values. The XML sample and ExpectedInfo belong together: a key added to one
 * must be added to the other. Failures are checked at two levels, since Bundle::Open turns a bad
 * Info.plist into an empty dictionary while ReadPlist reports it as an error.
 */
#include "platform/foundation/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstring>

#include "platform/foundation/test_temp_dir.h"

namespace vk {
namespace {

using ::testing::ElementsAre;

// One value of every plist type; dates read as ISO text, data as base64
// ("aGkh" holds the bytes "hi!").
constexpr const char* kInfoXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.example.app</string>
  <key>NSContactsUsageDescription</key><string>Caf&#233; &amp; contacts</string>
  <key>Count</key><integer>42</integer>
  <key>Negative</key><integer>-7</integer>
  <key>Ratio</key><real>0.25</real>
  <key>Backup</key><false/>
  <key>Enabled</key><true/>
  <key>Released</key><date>2021-01-01T00:00:00Z</date>
  <key>Blob</key><data>aGkh</data>
  <key>List</key><array><string>a</string><integer>1</integer></array>
  <key>Nested</key><dict><key>k</key><string>v</string></dict>
</dict>
</plist>
)";

// The braces decide the JSON type: {"a", 1} becomes an array because its elements are not pairs
// themselves, while {{"k", "v"}} becomes an object. The character reference &#233; in the XML must
// arrive as the two UTF-8 bytes C3 A9, and &amp; as a plain ampersand.
Dynamic ExpectedInfo() {
  return Dynamic{{"CFBundleIdentifier", "com.example.app"},
                 {"NSContactsUsageDescription", "Caf\xC3\xA9 & contacts"},
                 {"Count", 42},
                 {"Negative", -7},
                 {"Ratio", 0.25},
                 {"Backup", false},
                 {"Enabled", true},
                 {"Released", "2021-01-01T00:00:00Z"},
                 {"Blob", "aGkh"},
                 {"List", {"a", 1}},
                 {"Nested", {{"k", "v"}}}};
}

class BundleTest : public ::testing::Test {
 protected:
  // The ASSERT returns from this helper only. A failed write marks the test as failed, but the
  // test body still goes on to its next line.
  void Put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(fs_.WriteFileAtomically(dir_.Path(name), bytes).ok());
  }
  FileSystem& fs_ = RealFileSystem();
  TestTempDir dir_;
};

TEST_F(BundleTest, ReadsXmlAndBinaryInfoPlistAlike) {
  // The binary form is made by the plist library from the XML text.
  plist_t root = nullptr;
  // The parser reports failure by leaving root null, so the pointer is checked before it is used.
  plist_from_xml(kInfoXml, static_cast<uint32_t>(std::strlen(kInfoXml)), &root);
  ASSERT_NE(root, nullptr);
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bin, &length);
  plist_free(root);
  ASSERT_NE(bin, nullptr);
  // Built with the explicit length because a binary plist can hold zero bytes, which would cut off
  // a string made from the pointer alone. The copy also lets the library's buffer be released
  // before the next assertion can leave the test.
  const std::string binary(bin, length);
  plist_to_bin_free(bin);
  // Proves that the second form really is binary; otherwise the loop below could test XML twice
  // without anyone noticing.
  ASSERT_EQ(binary.substr(0, 6), "bplist");

  for (const auto& [form, bytes] : {std::pair<std::string, std::string>{"xml", kInfoXml},
                                    std::pair<std::string, std::string>{"binary", binary}}) {
    // Names the form in any failure message, since both passes run the same assertions.
    SCOPED_TRACE(form);
    ASSERT_TRUE(fs_.CreateDirectories(dir_.Path(form + ".app")).ok());
    Put(form + ".app/Info.plist", bytes);
    auto bundle = Bundle::Open(dir_.Path(form + ".app"));
    ASSERT_TRUE(bundle.ok()) << bundle.error().description;
    EXPECT_EQ(bundle.value().InfoDictionary(), ExpectedInfo());
    EXPECT_EQ(bundle.value().BundleIdentifier(), "com.example.app");
  }
}

// Opening succeeds in all three cases, so a caller sees no error and can only notice the empty
// dictionary.
TEST_F(BundleTest, MissingOrBrokenInfoPlistGivesEmptyDictionary) {
  struct Case {
    const char* what;
    const char* contents;  // null: no Info.plist
  };
  // The last case parses as a plist but has an array at its root, so it tests the check on the
  // root type rather than the parser.
  const Case cases[] = {
      {"missing", nullptr},
      {"not a plist", "this is not a property list"},
      {"not a dictionary", "<plist version=\"1.0\"><array><string>x</string></array></plist>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string app = std::string(c.what) + ".app";
    ASSERT_TRUE(fs_.CreateDirectories(dir_.Path(app)).ok());
    if (c.contents != nullptr) Put(app + "/Info.plist", c.contents);
    auto bundle = Bundle::Open(dir_.Path(app));
    ASSERT_TRUE(bundle.ok());
    EXPECT_EQ(bundle.value().InfoDictionary(), Dynamic::object());
    EXPECT_EQ(bundle.value().BundleIdentifier(), "");
  }
}

TEST_F(BundleTest, OpenFailsForMissingPathOrPlainFile) {
  Put("file.app", "not a directory");
  // The second name exists but is a plain file, so a test for existence alone would not be enough
  // to reject it.
  for (const char* name : {"missing.app", "file.app"}) {
    auto bundle = Bundle::Open(dir_.Path(name));
    ASSERT_FALSE(bundle.ok()) << name;
    EXPECT_EQ(bundle.error().domain, kCocoaErrorDomain);
    EXPECT_THAT(bundle.error().description, ::testing::HasSubstr(name));
  }
}

TEST_F(BundleTest, PathForResourceFindsTopLevelRegularFilesOnly) {
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("pkg.app/assets")).ok());
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("pkg.app/folder.d")).ok());
  Put("pkg.app/main.jsbundle", "code");
  Put("pkg.app/assets/icon.png", "png");
  Put("pkg.app/README", "text");
  Put("secret.txt", "outside the package");
  auto bundle = Bundle::Open(dir_.Path("pkg.app"));
  ASSERT_TRUE(bundle.ok());
  const Bundle& b = bundle.value();

  EXPECT_EQ(b.PathForResource("main", "jsbundle"), dir_.Path("pkg.app/main.jsbundle"));
  // An empty extension adds no dot: the name looked up is "README", not "README.".
  EXPECT_EQ(b.PathForResource("README", ""), dir_.Path("pkg.app/README"));
  // Some of these name things that do exist, so a plain existence check would find them: "folder"
  // with "d" gives the directory folder.d, "assets/icon" a file below the top level, and
  // "../secret" the file written beside the package. The extension is held to the same rule as the
  // name, as in "../jsbundle".
  const std::pair<std::string, std::string> not_found[] = {
      {"missing", "jsbundle"}, {"main", "js"},     {"folder", "d"},         {"assets", ""},
      {"assets/icon", "png"},  {"..", "txt"},      {"../secret", "txt"},    {"", "jsbundle"},
      {".", ""},               {"..", ""},         {"main", "../jsbundle"}, {"main", "/x"},
  };
  for (const auto& [name, ext] : not_found) {
    EXPECT_EQ(b.PathForResource(name, ext), std::nullopt) << name << " . " << ext;
  }
}

TEST_F(BundleTest, WritePlistWritesXmlThatReadsBack) {
  // Mixes negative, fractional, boolean and nested values, with an empty object inside the list,
  // so that the comparison after reading back covers containers as well as scalars.
  const Dynamic value = {{"deviceUID", "ABC/123"}, {"n", -3}, {"x", 1.5}, {"ok", true},
                         {"list", {"a", Dynamic::object()}}};
  ASSERT_TRUE(WritePlist(dir_.Path("prefs.plist"), value).ok());
  auto text = fs_.ReadFile(dir_.Path("prefs.plist"));
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(text.value(), ::testing::StartsWith("<?xml"));
  auto back = ReadPlist(dir_.Path("prefs.plist"));
  ASSERT_TRUE(back.ok()) << back.error().description;
  EXPECT_EQ(back.value(), value);

  // A value a plist cannot hold is refused and the old file stays.
  Status s = WritePlist(dir_.Path("prefs.plist"), Dynamic{{"gone", nullptr}});
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(ReadPlist(dir_.Path("prefs.plist")).value(), value);
  // The directory holds just the one file after a successful and a refused write, so neither
  // leaves a temporary file behind.
  EXPECT_THAT(fs_.ListDirectory(dir_.path()), ElementsAre("prefs.plist"));
}

// A missing file and a malformed one give different codes, which lets a caller tell "not there
// yet" from "damaged".
TEST_F(BundleTest, ReadPlistErrors) {
  auto missing = ReadPlist(dir_.Path("none.plist"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, 260);

  Put("bad.plist", "garbage");
  auto bad = ReadPlist(dir_.Path("bad.plist"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, 3840);
}

}  // namespace
}  // namespace vk
