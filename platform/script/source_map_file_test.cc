// Finding a script's source map comment, and reading the map only from an
// inline data URL or from inside the application package.
#include "platform/script/source_map_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/foundation/test_temp_dir.h"

namespace vk::script {
namespace {

// Each row pairs a source with the URL expected from it. The rows cover a missing final newline,
// the older "//@" form, blanks and a carriage return around the comment, and two comments of which
// the later wins. A comment that shares its line with code, or sits in a string, gives nothing
// because that line doesn't start with "//".
TEST(SourceMapFileTest, FindsTheLastMappingComment) {
  struct Case {
    std::string source;
    std::optional<std::string> url;
  } cases[] = {
      {"a();\n//# sourceMappingURL=main.js.map\n", "main.js.map"},
      {"a();\n//# sourceMappingURL=main.js.map", "main.js.map"},
      {"a();\n//@ sourceMappingURL=old.map\n", "old.map"},
      {"a();\n  //# sourceMappingURL=x.map  \r\n\n", "x.map"},
      {"//# sourceMappingURL=first.map\nb();\n//# sourceMappingURL=second.map\n", "second.map"},
      {"a();\n", std::nullopt},
      {"", std::nullopt},
      {"a(); //# sourceMappingURL=not-at-line-start.map\n", std::nullopt},
      {"s = '\\n//# sourceMappingURL=in-a-string.map';\n", std::nullopt},
      {"a();\n//# sourceMappingURL=\n", std::nullopt},
      {"a();\n//# sourceMappingURL=data:application/json;base64,e30=\n",
       "data:application/json;base64,e30="},
  };
  for (const Case& c : cases) EXPECT_EQ(FindSourceMappingUrl(c.source), c.url) << c.source;
}

// Gives each test a fresh temporary directory holding a package, App.app, and a sibling directory
// outside it.
class ReadSourceMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(fs.CreateDirectories(package + "/maps").ok());
    ASSERT_TRUE(fs.CreateDirectories(dir.Path("elsewhere")).ok());
    Write(package + "/main.jsbundle.map", R"({"version":3})");
    Write(package + "/maps/a b.map", R"({"in":"maps"})");
    Write(dir.Path("elsewhere/secret.map"), R"({"secret":true})");
    // One link leads to a file outside and one to a directory outside, so both the last and a
    // middle path component are tested.
    ASSERT_EQ(::symlink(dir.Path("elsewhere/secret.map").c_str(), (package + "/link.map").c_str()), 0);
    ASSERT_EQ(::symlink(dir.Path("elsewhere").c_str(), (package + "/outside").c_str()), 0);
    // A FIFO exists and lies inside the package, so the path checks accept it and the read has to
    // refuse it.
    ASSERT_EQ(::mkfifo((package + "/fifo.map").c_str(), 0600), 0);
  }
  // A failed ASSERT returns from this helper alone; the calling test carries on, marked as failed.
  void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(fs.WriteFileAtomically(path, text).ok()) << path;
  }
  Result<std::string> Read(const std::string& url) {
    return ReadSourceMap(fs, url, package + "/main.jsbundle", package);
  }

  // Must be declared before `package`, whose initializer calls dir.Path().
  TestTempDir dir;
  FileSystem& fs = RealFileSystem();
  std::string package = dir.Path("App.app");
};

// The query and fragment are dropped, "%20" finds the file with a blank in its name, and ".." is
// accepted while the path stays in the package. The second base64 row has an upper-case marker and
// no padding: 18 characters decode to the 13 bytes of the JSON.
TEST_F(ReadSourceMapTest, ReadsInlineMapsAndFilesOfThePackage) {
  struct Case {
    std::string url;
    std::string text;
  } cases[] = {
      {"main.jsbundle.map", R"({"version":3})"},
      {"./main.jsbundle.map?v=2#top", R"({"version":3})"},
      {"maps/a%20b.map", R"({"in":"maps"})"},
      {"maps/../main.jsbundle.map", R"({"version":3})"},
      {"data:application/json;base64,eyJ2ZXJzaW9uIjozfQ==", R"({"version":3})"},
      {"data:application/json;charset=utf-8;BASE64,eyJ2ZXJzaW9uIjozfQ", R"({"version":3})"},
      {"data:application/json,%7B%22v%22%3A1%7D", R"({"v":1})"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Read(c.url);
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().description;
    EXPECT_EQ(got.value(), c.text) << c.url;
  }
}

// The expected fragments show which check stopped the URL, so a refusal for the wrong reason fails
// too. "maps" is a directory inside the package and gets as far as the read.
TEST_F(ReadSourceMapTest, RefusesEverythingOutsideThePackageAndWhatIsNotAFile) {
  struct Case {
    std::string url;
    std::string why;  // a part of the error's description
  } cases[] = {
      {"../elsewhere/secret.map", "outside the application package"},
      {"link.map", "outside the application package"},
      {"outside/secret.map", "outside the application package"},
      {dir.Path("elsewhere/secret.map"), "must be relative"},
      {"file:///etc/passwd", "not from file:"},
      {"https://example.invalid/main.map", "not from https:"},
      {"missing.map", "cannot read"},
      {"fifo.map", "cannot read"},
      {"maps", "cannot read"},
      {"data:application/json;base64,!!!", "not valid base64"},
      {"data:nocomma", "no comma"},
      {"", "names no file"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Read(c.url);
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_NE(got.error().description.find(c.why), std::string::npos)
        << c.url << ": " << got.error().description;
  }
}

TEST_F(ReadSourceMapTest, AMapLargerThanTheLimitIsRefused) {
  // 67108865 blanks, one byte over the limit.
  Write(package + "/big.map", std::string(kMaxSourceMapBytes + 1, ' '));
  Result<std::string> got = Read("big.map");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().description.find("cannot read"), std::string::npos);
}

TEST_F(ReadSourceMapTest, WithoutAPackageOnlyInlineMapsAreRead) {
  // The map file exists, so the failure comes from the empty package root.
  EXPECT_FALSE(ReadSourceMap(fs, "main.jsbundle.map", package + "/main.jsbundle", "").ok());
  // Empty metadata means plain text, and a data URL is handled before the package root is looked
  // at.
  EXPECT_TRUE(ReadSourceMap(fs, "data:,{}", "app.js", "").ok());
}

}  // namespace
}  // namespace vk::script
