#include "platform/foundation/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace vk {
namespace {

using namespace std::string_literals;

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

TEST(Utf16LengthTest, CountsCodeUnitsAsTheDecoderMakesThem) {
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
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16Length(c.s), c.units) << testing::PrintToString(c.s);
    EXPECT_EQ(Wtf8ToUtf16(c.s).size(), c.units) << "the decoder agrees: " << testing::PrintToString(c.s);
  }
}

// Every sequence of UTF-16 code units survives the trip through WTF-8, lone
// surrogates included; pairs become one four-byte sequence, and UTF-16 read
// from bytes in strict mode refuses the lone ones.
TEST(Wtf8Test, Utf16RoundTripsWholeAndStrictRefusesLoneSurrogates) {
  struct Case {
    std::u16string units;
    std::string wtf8;
    bool valid_utf8;
  };
  const Case cases[] = {
      {u"", "", true},
      {u"a\u00e9\u20ac", "a\xC3\xA9\xE2\x82\xAC", true},
      {u"\U0001F600", "\xF0\x9F\x98\x80", true},
      {std::u16string(1, char16_t(0xD83D)), "\xED\xA0\xBD", false},
      {std::u16string(1, char16_t(0xDE00)), "\xED\xB8\x80", false},
      {u"x"s + char16_t(0xDE00) + char16_t(0xD83D) + u"y", "x\xED\xB8\x80\xED\xA0\xBDy", false},
      {u"\0z"s, "\0z"s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.wtf8));
    const std::string wtf8 = Utf16ToWtf8(c.units.data(), c.units.size());
    EXPECT_EQ(wtf8, c.wtf8);
    EXPECT_EQ(Wtf8ToUtf16(wtf8), c.units);
    EXPECT_EQ(IsValidUtf8(wtf8), c.valid_utf8);
    std::string strict;
    EXPECT_EQ(AppendUtf16(strict, c.units.size(),
                          [&](std::size_t i) { return std::uint32_t{c.units[i]}; }, true),
              c.valid_utf8);
  }
}

}  // namespace
}  // namespace vk
