#include "platform/contacts/caseless.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk {
namespace {

// "\u00c9" is É precomposed; "E\u0301" is E with a combining acute accent.
TEST(Caseless, TextsMatchAcrossCaseAndComposition) {
  struct Case {
    const char* text;
    const char* other;
    bool same;
  };
  const Case cases[] = {
      {"Ada@Example.ORG", "ada@example.org", true},
      {"\u00c9lodie", "\u00e9lodie", true},
      {"E\u0301lodie", "\u00e9lodie", true},       // decomposed against precomposed
      {"STRASSE", "stra\u00dfe", true},            // full folding: ß is ss
      {"\u03a3\u039f\u03a6\u0399\u0391", "\u03c3\u03bf\u03c6\u03b9\u03b1", true},  // ΣΟΦΙΑ, σοφια
      {"\u0414\u041c\u0418\u0422\u0420\u0418\u0419", "\u0434\u043c\u0438\u0442\u0440\u0438\u0439", true},  // Cyrillic
      {"elodie", "\u00e9lodie", false},            // accents still count
      {"Ada", "Adam", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.other);
    EXPECT_EQ(CaselessForm(c.text) == CaselessForm(c.other), c.same);
    EXPECT_EQ(CaselessEquals(c.text, CaselessForm(c.other)), c.same);
    EXPECT_EQ(CaselessEquals(c.other, CaselessForm(c.text)), c.same);
  }
  // Invalid UTF-8 folds without failing.
  EXPECT_EQ(CaselessForm("A\xff"), "a\xef\xbf\xbd");
}

TEST(Caseless, NameQueryMatchesWordBeginnings) {
  struct Case {
    const char* query;
    std::vector<std::string_view> name;
    bool matches;
  };
  const Case cases[] = {
      {"\u00e9lo", {"\u00c9lodie", "", "Martin"}, true},
      {"mart \u00c9LODIE", {"\u00c9lodie", "", "Martin"}, true},
      {"e", {"E\u0301lodie"}, false},            // stops inside a character
      {"lodie", {"\u00c9lodie"}, false},         // not at a word's start
      {"anne", {"Marie\u00a0Anne", "", "L\u00e9vy"}, true},  // no-break space between words
      {"l\u00c9v", {"Marie Anne", "", "L\u00e9vy"}, true},
      {"ann smi", {"Anna", "", "Smith"}, true},
      {"ann jones", {"Anna", "", "Smith"}, false},
      {"\u03c3\u03bf\u03c6", {"\u03a3\u03bf\u03c6\u03af\u03b1"}, true},
      {"  ", {"Anna"}, false},                   // no word matches nothing
      {"", {""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    NameQuery q(c.query);
    EXPECT_EQ(q.Matches(c.name), c.matches);
  }
}

}  // namespace
}  // namespace vk
