/*
 * Checks encoding detection, the decoding of text files and the escaping of control bytes, each
 * over a table of cases. Detection and escaping work on strings in memory, while the reading test
 * writes each case to a temporary directory through the real file system and reads it back. Two
 * reads that must fail follow its table.
 */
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
  // Literals with an embedded NUL carry the s suffix: a std::string built from a plain literal
  // stops at the first NUL, which would leave "\xFE\xFF\0h" two bytes long instead of four.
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
  // In the pair case, D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, or F0 9F 98
  // 80 in UTF-8.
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
    // The cases share one file name, so a failed write has to end the test: the read could
    // otherwise see the previous case's bytes.
    ASSERT_TRUE(fs.WriteFileAtomically(dir.Path("f"), c.bytes).ok());
    auto r = ReadTextFile(fs, dir.Path("f"));
    ASSERT_TRUE(r.ok()) << r.error().description;
    EXPECT_EQ(r.value().text, c.text);
    EXPECT_EQ(r.value().encoding, c.encoding);
  }

  auto missing = ReadTextFile(fs, dir.Path("manifest.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, 260);

  // Three bytes follow the mark: 68 00 is a whole code unit, and 78 is left over.
  ASSERT_TRUE(fs.WriteFileAtomically(dir.Path("odd"), "\xFF\xFEh\0x"s).ok());
  auto odd = ReadTextFile(fs, dir.Path("odd"));
  ASSERT_FALSE(odd.ok()) << "a UTF-16 file with half a code unit is not read";
  EXPECT_EQ(odd.error().code, 261);
}

TEST(EscapeControlBytesTest, ShowsControlsAndStrayBytesAsEscapesAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain \\ text", "plain \\ text"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"tap \x1b[2J\x1b]0;owned\x07", "tap \\x1b[2J\\x1b]0;owned\\x07"},
      {"a\nb\tc\rd\x7f", "a\\nb\\tc\\rd\\x7f"},
      {"\0"s, "\\x00"},
      {"csi \xC2\x9B" "31m nbsp \xC2\xA0", "csi \\u009b31m nbsp \xC2\xA0"},
      {"raw \x9B" "31m \xFF \xED\xA0\x80", "raw \\x9b31m \\xff \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlBytes(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace vk
