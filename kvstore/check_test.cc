/*
 * Feeds intact and damaged manifest texts to StringsInJsonText and checks what it returns; a case
 * lists only strings that must or must not appear, since the text between strings is returned as
 * well.
 */
#include "kvstore/check.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vk::kvstore {
namespace {

// The keys a damaged manifest still names: every string that is whole.
TEST(CheckTest, StringsOfADamagedManifestAreFoundWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::set<std::string> present;
    std::set<std::string> absent;
  };
  // With the quote before b lost, the scan yields a, then ":null,b" and ":null,", then c; the last
  // quote opens a string that never closes and is dropped.
  const Case cases[] = {
      {"whole", R"({"a":"1","b":null})", {"a", "1", "b"}, {}},
      {"cut inside a key", R"({"a":null,"bc)", {"a"}, {"bc", "b"}},
      {"cut inside an escape", R"({"a":null,"b\)", {"a"}, {"b"}},
      {"a quote lost", R"({"a":null,b":null,"c":null})", {"a", "c"}, {}},
      {"escapes",
       R"({"x\/y":null,"\u00e9":null,"\ud83d\ude00":null,"t\"q\\":null})",
       {"x/y", "\xC3\xA9", "\xF0\x9F\x98\x80", "t\"q\\"},
       {}},
      {"a lone surrogate or a bad escape", R"({"\ud800":null,"\q":null,"ok":null})", {"ok"},
       {"\\ud800", "\\q"}},
      {"not JSON at all", "\x01\xFF garbage", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> found = StringsInJsonText(c.text);
    for (const auto& s : c.present) EXPECT_EQ(found.count(s), 1u) << s;
    for (const auto& s : c.absent) EXPECT_EQ(found.count(s), 0u) << s;
  }
}

}  // namespace
}  // namespace vk::kvstore
