/*
 * Pins the JSON text byte by byte, since WriteJson has its own writer instead of the library's
 * dump(). Tables cover escapes, numbers and containers; further tests send text through ParseJson
 * and back, nest it very deeply, and check the position that a parse failure reports.
 * DescribeDynamic is held to its two departures from JSON, bare strings and "<null>".
 */
#include "platform/foundation/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vk {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;

TEST(WriteJsonTest, StringsAreEscapedThePlatformWay) {
  struct Case {
    std::string in;
    std::string out;
  };
  // `in` is a std::string and the NUL row uses the s suffix, because a plain literal would end at
  // its first zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"a/b", R"("a\/b")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\0"s, R"("\u0001\u001f\u0000")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x7f", "\"\x7f\""},                                  // DEL is not escaped
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},  // raw UTF-8
      {"\xFF\xFE", "\"\xFF\xFE\""},                          // invalid bytes raw, no throw
      {"\xED\xA0\x80", "\"\xED\xA0\x80\""},                  // WTF-8 surrogate raw
  };
  for (const auto& c : cases) {
    // The input is printed in escaped form, as some rows hold control characters or bytes that are
    // not UTF-8.
    EXPECT_EQ(WriteJson(Dynamic(c.in)), c.out) << testing::PrintToString(c.in);
  }
}

TEST(WriteJsonTest, NumbersAndStructures) {
  struct Case {
    Dynamic in;
    std::string out;
  };
  // The two 64-bit limits take separate signed and unsigned paths in the writer. Objects keep
  // their keys sorted, so "a/x" is written before "b" although it was given second.
  const Case cases[] = {
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1e300, "1e+300"},
      {2.0, "2"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {true, "true"},
      {nullptr, "null"},
      {Dynamic::object(), "{}"},
      {Dynamic::array(), "[]"},
      {Dynamic{{"b", 1}, {"a/x", {true, nullptr, "s"}}}, R"({"a\/x":[true,null,"s"],"b":1})"},
      {Dynamic{{"k", Dynamic{{"n", Dynamic::object()}}}}, R"({"k":{"n":{}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJson(c.in), c.out) << c.in.dump();
}

TEST(JsonTest, WrittenTextParsesBackToTheSameValue) {
  const Dynamic values[] = {
      Dynamic{{"key/with/slashes", "value/\"quoted\"\n"},
              {"unicode", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
              {"controls", "\x01\x02\x1f"},
              {"nested", {{"list", {1, -2, 3.25, 1e-7, false, nullptr}}}},
              {"big", std::numeric_limits<std::uint64_t>::max()}},
      Dynamic::array({"", Dynamic::object(), Dynamic::array()}),
      Dynamic("just a string"),
  };
  for (const auto& v : values) {
    auto parsed = ParseJson(WriteJson(v));
    // Stops the test before value() is called on a failed parse; the streamed error() is evaluated
    // only when the assertion fails.
    ASSERT_TRUE(parsed.ok()) << WriteJson(v) << ": " << parsed.error().description;
    // Numbers compare by value: the list's 1 is stored signed but parsed back as unsigned, and the
    // two are still equal.
    EXPECT_EQ(parsed.value(), v);
  }
}

// Parsing accepts any depth, so writing must not recurse per level.
TEST(JsonTest, DeeplyNestedValueIsWrittenWithoutExhaustingTheStack) {
  const int depth = 200000;
  std::string text;
  // Even levels open an array and odd ones an object, so both kinds of frame are stacked. The
  // closing loop runs backwards to match: level 199999 is odd and closes first, with "}".
  for (int i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
  text += "\"a/b\"";
  for (int i = depth - 1; i >= 0; --i) text += i % 2 == 0 ? "]" : "}";
  auto parsed = ParseJson(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().description;
  std::string expected = text;
  expected.replace(expected.find("a/b"), 3, "a\\/b");
  // Compares texts rather than values, because comparing two Dynamic trees would itself recurse
  // once per level.
  EXPECT_EQ(WriteJson(parsed.value()), expected);
}

TEST(ParseJsonTest, AcceptsEscapedAndPlainSlashes) {
  auto r = ParseJson(R"({"a":"x\/y","b":"x/y"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["a"], "x/y");
  EXPECT_EQ(r.value()["b"], "x/y");
}

TEST(ParseJsonTest, FailuresAreError3840NamingThePosition) {
  struct Case {
    std::string text;
    std::string position;
  };
  // The column is the number of bytes on the line before the one where reading stopped: in
  // {"a":1,} the stray brace is byte 8, hence column 7. Rows without a number leave the exact
  // column open.
  const Case cases[] = {
      {"", "line 1, column 0"},
      {"{", "line 1, column 1"},
      {"{\"a\":tru}", "line 1, column"},
      {"{\"a\":1,}", "line 1, column 7"},
      {"[1]\n  x", "line 2, column"},
      {"{\n\"a\": \"\xFF\"}", "line 2"},
      {"{\"a\":\"\\ud800\"}", "line 1"},
      {"\"unterminated", "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto r = ParseJson(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().domain, kCocoaErrorDomain);
    EXPECT_EQ(r.error().code, 3840);
    EXPECT_THAT(r.error().description,
                HasSubstr("The data couldn\u2019t be read because it isn\u2019t in the correct format."));
    EXPECT_THAT(r.error().description, HasSubstr(c.position));
  }
}

TEST(DescribeDynamicTest, StringsAsTheyAreNumbersAsNumbersRestAsJson) {
  struct Case {
    Dynamic in;
    std::string out;
  };
  const Case cases[] = {
      {"a/b \"c\"", "a/b \"c\""},
      {12, "12"},
      {-0.5, "-0.5"},
      {nullptr, "<null>"},
      {true, "true"},
      {Dynamic{{"k", "v/w"}}, R"({"k":"v\/w"})"},
      {Dynamic::array({1, "x"}), R"([1,"x"])"},
  };
  // Quotes and slashes stay as they are only in a top-level string; inside a container the value
  // goes through WriteJson, so "v/w" gains its backslash.
  for (const auto& c : cases) EXPECT_EQ(DescribeDynamic(c.in), c.out) << c.in.dump();
}

}  // namespace
}  // namespace vk
