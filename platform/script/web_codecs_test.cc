// The codecs behind atob, btoa, TextEncoder and TextDecoder, against the
// web platform's own examples and edge cases.
#include "platform/script/web_codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk::script {
namespace {

Utf16String U(std::u16string_view s) { return Utf16String(s.begin(), s.end()); }

std::vector<std::uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(Base64Test, DecodesForgivinglyAndRefusesWhatIsNotBase64) {
  struct Case {
    std::u16string input;
    std::optional<std::u16string> decoded;
  } cases[] = {
      {u"", u""},
      {u"YQ==", u"a"},
      {u"YQ", u"a"},                  // padding is optional
      {u"YWI=", u"ab"},
      {u"YWI", u"ab"},
      {u"YWJj", u"abc"},
      {u" Y W\tJ\nj\f\r", u"abc"},   // ASCII whitespace anywhere is ignored
      {u"YR", u"a"},                  // leftover bits are dropped
      {u"/w==", u"\u00ff"},           // bytes above 0x7F are code units up to 0xFF
      {u"YQ=", std::nullopt},         // wrong padding
      {u"YQ===", std::nullopt},
      {u"Y", std::nullopt},           // one character left over
      {u"YWJjZ", std::nullopt},
      {u"YQ==YQ==", std::nullopt},    // padding only at the end
      {u"YW\u00e9j", std::nullopt},  // not in the alphabet
      {u"YW-j", std::nullopt},        // the URL-safe alphabet is not base64 here
      {u"=", std::nullopt},
      {u"\u00a0YQ==", std::nullopt},  // no-break space is not ASCII whitespace
  };
  for (const Case& c : cases) {
    const std::string name(c.input.begin(), c.input.end());
    std::optional<Utf16String> got = DecodeBase64(U(c.input));
    ASSERT_EQ(got.has_value(), c.decoded.has_value()) << name;
    if (got) {
      EXPECT_EQ(*got, U(*c.decoded)) << name;
    }
  }
}

TEST(Base64Test, EncodesBinaryStringsAndRefusesWiderCharacters) {
  EXPECT_EQ(EncodeBase64(U(u"")), "");
  EXPECT_EQ(EncodeBase64(U(u"a")), "YQ==");
  EXPECT_EQ(EncodeBase64(U(u"ab")), "YWI=");
  EXPECT_EQ(EncodeBase64(U(u"abc")), "YWJj");
  EXPECT_EQ(EncodeBase64(Utf16String{0xFF, 0x00}), "/wA=");
  EXPECT_EQ(EncodeBase64(U(u"\u0100")), std::nullopt);
  EXPECT_EQ(EncodeBase64(U(u"ok\u2713")), std::nullopt);
  // Round trip of every byte value, longer than one part of the encoder.
  Utf16String all;
  for (int i = 0; i < 3 * (1 << 20) + 7; ++i) all.push_back(static_cast<JSChar>(i % 256));
  std::optional<std::string> text = EncodeBase64(all);
  ASSERT_TRUE(text);
  EXPECT_EQ(DecodeBase64(Utf16String(text->begin(), text->end())), all);
}

TEST(Utf8Test, EncodesWithUnpairedSurrogatesAsReplacement) {
  struct Case {
    std::u16string text;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {u"", {}},
      {u"a", Bytes({0x61})},
      {u"\u00e9", Bytes({0xC3, 0xA9})},
      {u"\u20ac", Bytes({0xE2, 0x82, 0xAC})},
      {u"\U0001F600", Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {u"\xD800", Bytes({0xEF, 0xBF, 0xBD})},                    // lone high surrogate
      {u"\xDC00x", Bytes({0xEF, 0xBF, 0xBD, 0x78})},             // lone low surrogate
      {u"\xDC00\xD800", Bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD})},  // reversed pair
  };
  for (const Case& c : cases) {
    const std::string got = EncodeUtf8(U(c.text));
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), c.bytes);
  }
}

TEST(Utf8Test, EncodeIntoStopsBeforeACharacterThatDoesNotFit) {
  struct Case {
    std::u16string text;
    std::size_t room;
    std::size_t read;
    std::size_t written;
  } cases[] = {
      {u"abc", 10, 3, 3},
      {u"abc", 2, 2, 2},
      {u"a\u00e9", 2, 1, 1},            // é needs two bytes
      {u"\U0001F600x", 3, 0, 0},        // the pair needs four
      {u"\U0001F600x", 5, 3, 5},
      {u"\xD800x", 3, 1, 3},            // U+FFFD takes three
      {u"", 0, 0, 0},
      {u"a", 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(c.room, 0xEE);
    EncodeIntoResult r = EncodeUtf8Into(U(c.text), out);
    EXPECT_EQ(r.read, c.read);
    EXPECT_EQ(r.written, c.written);
    for (std::size_t i = r.written; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i;
  }
}

TEST(Utf8Test, DecodesEachMaximalIllFormedSubpartAsOneReplacement) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::u16string text;
  } cases[] = {
      {Bytes({0x61, 0xC3, 0xA9}), u"a\u00e9"},
      {Bytes({0xEF, 0xBB, 0xBF, 0x61}), u"\uFEFFa"},                  // a BOM is kept
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600"},
      {Bytes({0x80}), u"\uFFFD"},                                      // a lone continuation
      {Bytes({0xC3}), u"\uFFFD"},                                      // cut short at the end
      {Bytes({0xE2, 0x82}), u"\uFFFD"},                               // one subpart
      {Bytes({0xE2, 0x82, 0x61}), u"\uFFFDa"},
      {Bytes({0xC0, 0xAF}), u"\uFFFD\uFFFD"},                        // overlong
      {Bytes({0xED, 0xA0, 0x80}), u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {Bytes({0xF4, 0x90, 0x80, 0x80}), u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {Bytes({0xFF, 0x61}), u"\uFFFDa"},
  };
  for (const Case& c : cases) {
    std::optional<Utf16String> got = DecodeUtf8(c.bytes, /*fatal=*/false);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, U(c.text));
    const bool valid = c.text.find(u'\uFFFD') == std::u16string::npos;
    EXPECT_EQ(DecodeUtf8(c.bytes, /*fatal=*/true).has_value(), valid);
  }
}

TEST(Utf8Test, AnIncompleteSequenceAtTheEndIsKeptForTheNextChunk) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t tail;
  } cases[] = {
      {Bytes({}), 0},
      {Bytes({0x61}), 0},
      {Bytes({0x61, 0xC3}), 1},
      {Bytes({0xE2, 0x82}), 2},
      {Bytes({0xF0, 0x9F, 0x98}), 3},
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), 0},  // complete
      {Bytes({0xE0, 0x80}), 0},              // E0 80 can never complete
      {Bytes({0xED, 0xA0}), 0},              // nor can a surrogate
      {Bytes({0xF4, 0x90}), 0},              // nor above U+10FFFF
      {Bytes({0x80, 0x80}), 0},              // continuations without a lead
      {Bytes({0xC0}), 0},                    // C0 never starts a sequence
  };
  for (const Case& c : cases) EXPECT_EQ(IncompleteUtf8Tail(c.bytes), c.tail);
}

}  // namespace
}  // namespace vk::script
