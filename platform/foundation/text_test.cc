#include "platform/foundation/text.h"

#include <gtest/gtest.h>

#include "platform/foundation/test_temp_dir.h"

namespace vk {
namespace {

using namespace std::string_literals;

TEST(DetectEncodingTest, MarksThenUtf8ThenSniffing) {
  struct Case {
    const char* what;
    std::string bytes;
    unsigned long encoding;
  };
  const Case cases[] = {
      {"empty", "", kUTF8StringEncoding},
      {"ascii", "{\"a\":\"b\"}", kUTF8StringEncoding},
      {"utf-8", "caf\xC3\xA9 \xF0\x9F\x98\x80", kUTF8StringEncoding},
      {"utf-8 mark", "\xEF\xBB\xBFhi", kUTF8StringEncoding},
      {"utf-16 BE mark", "\xFE\xFF\0h"s, kUTF16StringEncoding},
      {"utf-16 LE mark", "\xFF\xFEh\0"s, kUTF16StringEncoding},
      // NUL characters are valid UTF-8: a stored value may hold them.
      {"utf-8 with NULs", "a\0b\0"s, kUTF8StringEncoding},
      {"utf-16 LE sniffed", "c\0a\0f\0\xE9\0"s, kUTF16LittleEndianStringEncoding},
      {"utf-16 BE sniffed", "\0c\0a\0f\0\xE9"s, kUTF16BigEndianStringEncoding},
      {"latin-1", "caf\xE9", kISOLatin1StringEncoding},
      {"odd length with zeros", "\xE9\0a"s, kISOLatin1StringEncoding},
      {"surrogate bytes", "\xED\xA0\x80", kISOLatin1StringEncoding},
      {"utf-8 cut short", "abc\xE2\x82", kISOLatin1StringEncoding},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectEncoding(c.bytes), c.encoding) << c.what;
}

TEST(ReadTextFileTest, DecodesByDetectedEncoding) {
  TestTempDir dir;
  FileSystem& fs = RealFileSystem();
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
    unsigned long encoding;
  };
  const Case cases[] = {
      {"utf-8 kept byte for byte", "caf\xC3\xA9", "caf\xC3\xA9", kUTF8StringEncoding},
      {"utf-8 mark stays", "\xEF\xBB\xBFv", "\xEF\xBB\xBFv", kUTF8StringEncoding},
      {"utf-16 LE mark dropped", "\xFF\xFEh\0\xE9\0"s, "h\xC3\xA9", kUTF16StringEncoding},
      {"utf-16 BE pair", "\xFE\xFF\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80", kUTF16StringEncoding},
      {"utf-16 LE sniffed", "o\0k\0\xE9\0"s, "ok\xC3\xA9", kUTF16LittleEndianStringEncoding},
      {"latin-1", "\xA9 caf\xE9", "\xC2\xA9 caf\xC3\xA9", kISOLatin1StringEncoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fs.WriteFileAtomically(dir.Path("f"), c.bytes).ok());
    auto r = ReadTextFile(fs, dir.Path("f"));
    ASSERT_TRUE(r.ok()) << r.error().description;
    EXPECT_EQ(r.value().text, c.text);
    EXPECT_EQ(r.value().encoding, c.encoding);
  }

  auto missing = ReadTextFile(fs, dir.Path("manifest.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, 260);

  ASSERT_TRUE(fs.WriteFileAtomically(dir.Path("odd"), "\xFF\xFEh\0x"s).ok());
  auto odd = ReadTextFile(fs, dir.Path("odd"));
  ASSERT_FALSE(odd.ok()) << "a UTF-16 file with half a code unit is not read";
  EXPECT_EQ(odd.error().code, 261);
}

TEST(IsValidUtf8Test, AcceptsWellFormedRejectsTheRest) {
  const std::string valid[] = {
      "", "plain", "\0"s, "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF" /* U+D7FF */,
      "\xEE\x80\x80" /* U+E000 */, "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
  };
  for (const auto& s : valid) EXPECT_TRUE(IsValidUtf8(s)) << testing::PrintToString(s);
  const std::string invalid[] = {
      "\x80",              // continuation without a lead
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x9F\xBF",      // overlong three-byte
      "\xF0\x8F\xBF\xBF",  // overlong four-byte
      "\xED\xA0\x80",      // high surrogate
      "\xED\xBF\xBF",      // low surrogate
      "\xED\xA0\xBD\xED\xB8\x80",  // a surrogate pair spelled out (CESU-8)
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80", "\xFF", "ab\xE2\x82",  // cut short at the end
      "\xE2\x28\xA1",      // bad continuation
  };
  for (const auto& s : invalid) EXPECT_FALSE(IsValidUtf8(s)) << testing::PrintToString(s);
}

TEST(Utf16LengthTest, CountsCodeUnits) {
  struct Case {
    std::string s;
    std::size_t units;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},                   // é
      {"\xE2\x82\xAC", 1},               // €
      {"\xF0\x9F\x98\x80", 2},           // 😀, a surrogate pair
      {"a\xF0\x9F\x98\x80z", 4},
      {"\xED\xA0\x80", 1},               // lone high surrogate (WTF-8)
      {"\xED\xA0\xBD\xED\xB8\x80", 2},   // both halves unpaired in WTF-8
      {"\xFF" "a", 2},                   // a bad byte counts as one replacement
      {"\xE2\x82", 2},                   // cut short: each byte replaced
      {std::string(1025, 'x'), 1025},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16Length(c.s), c.units) << testing::PrintToString(c.s);
}

}  // namespace
}  // namespace vk
