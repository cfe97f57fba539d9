// The store's fast paths must give exactly what the foundation's general
// functions give: the manifest parser what ParseJson gives (value or error
// message), the text reader what ReadTextFile gives, the UTF-16 length what
// Utf16Length gives.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kvstore/manifest_parse.h"
#include "kvstore/text_read.h"
#include "platform/foundation/test_temp_dir.h"
#include "platform/foundation/text.h"

namespace vk::kvstore {
namespace {

TEST(ManifestParseTest, AgreesWithParseJson) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::string cases[] = {
      R"({"a":"x","b":null,"c\/d":"e\/f"})",
      R"({"b":"2","a":"1","c":"3"})",            // out of order
      R"({"a":"1","a":"2"})",                     // the last of two equal names wins
      R"({"n":-3,"u":3,"big":18446744073709551615,"f":1.5,"z":-0,"t":true,"o":{"x":[1,{}]}})",
      R"({"huge":123456789012345678901234567890})",  // beyond 64 bits: nlohmann gives a double
      R"({"pair":"\ud83d\ude00","bmp":"\u00e9\u0001"})",
      "\xEF\xBB\xBF{\"bom\":\"1\"}",
      " \n{\"spaced\" : \"1\" }\n",
      "[1,2]", "\"text\"", "{\"deep\":" + deep + "}",
      // Errors: the message comes from ParseJson.
      "", "{", "{\"a\":\"1\"", "{\"a\":1} x", "{\"a\":\"\\udc00\"}", "{\"a\":\"\\ud800\"}",
      "{\"a\":\"x\ty\"}", "{\"a\":tru}", "{\"a\":01}", "{\"a\":1e400}", "not json",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    auto fast = ParseManifest(text);
    auto general = ParseJson(text);
    ASSERT_EQ(fast.ok(), general.ok());
    if (fast.ok()) {
      EXPECT_EQ(fast.value(), general.value());
      EXPECT_EQ(WriteJson(fast.value()), WriteJson(general.value()));
    } else {
      EXPECT_EQ(fast.error().description, general.error().description);
      EXPECT_EQ(fast.error().code, general.error().code);
    }
  }
}

// Random UTF-8 of mixed widths across the 64-byte blocks of the vector path.
std::string MixedText(std::mt19937& rng, std::size_t pieces) {
  static const char* const kPieces[] = {"a", "/", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                        "\xEF\xBB\xBF", "0123456789abcdef0123456789abcdef"};
  std::string s;
  for (std::size_t i = 0; i < pieces; ++i) s += kPieces[rng() % 7];
  return s;
}

TEST(TextFastPathTest, Utf16LengthAndValidityAgreeWithTheFoundation) {
  std::mt19937 rng(7);
  for (std::size_t pieces : {0, 1, 5, 31, 64, 65, 200, 5000}) {
    for (int round = 0; round < 5; ++round) {
      const std::string s = MixedText(rng, pieces);
      EXPECT_EQ(Utf16LengthOfValidUtf8(s), Utf16Length(s)) << pieces << " pieces";
      EXPECT_TRUE(IsValidUtf8Fast(s));
      std::string broken = s;
      if (!broken.empty()) {
        broken[rng() % broken.size()] = static_cast<char>(0xFF);
        EXPECT_EQ(IsValidUtf8Fast(broken), IsValidUtf8(broken));
      }
    }
  }
  for (const std::string bad : {"\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\x80", "\xE2\x82"}) {
    EXPECT_FALSE(IsValidUtf8Fast(std::string(100, 'a') + bad));
    EXPECT_FALSE(IsValidUtf8(std::string(100, 'a') + bad));
  }
}

TEST(TextFastPathTest, ReadStoreTextFileAgreesWithReadTextFile) {
  TestTempDir dir;
  FileSystem& fs = RealFileSystem();
  const std::string cases[] = {
      "plain", "",                    "\xEF\xBB\xBF" "marked",   "caf\xC3\xA9",
      "caf\xE9",                      // Latin-1
      std::string("\xFF\xFE" "a\0b\0", 6),  // UTF-16 with a mark
      std::string("\xFE\xFF\0a\xD8\x00", 6),  // UTF-16 cut inside a surrogate
      "\xEF\xBB\xBF" "bad \xFF",      // marked as UTF-8, but not
  };
  int n = 0;
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(n);
    const std::string path = dir.Path("f" + std::to_string(n++));
    ASSERT_TRUE(fs.WriteFileAtomically(path, bytes).ok());
    auto fast = ReadStoreTextFile(fs, path);
    auto general = ReadTextFile(fs, path);
    ASSERT_EQ(fast.ok(), general.ok());
    if (!fast.ok()) {
      EXPECT_EQ(fast.error().description, general.error().description);
      continue;
    }
    EXPECT_EQ(fast.value().text, general.value().text);
    EXPECT_EQ(fast.value().encoding, general.value().encoding);
    EXPECT_EQ(fast.value().valid_utf8, general.value().encoding == kUTF8StringEncoding &&
                                           IsValidUtf8(general.value().text));
  }
  EXPECT_FALSE(ReadStoreTextFile(fs, dir.Path("missing")).ok());
}

}  // namespace
}  // namespace vk::kvstore
