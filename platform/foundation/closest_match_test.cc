#include "platform/foundation/closest_match.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(ClosestMatchTest, FindsTheWordMeantOrNothing) {
  const std::vector<std::string> words = {"givenName", "familyName", "company", "--virtual-time",
                                          "--quiet", "work", "home"};
  const struct {
    const char* word;
    const char* meant;  // empty: nothing is close enough
  } cases[] = {
      {"--virtal-time", "--virtual-time"},  // a letter left out
      {"--quite", "--quiet"},               // two letters swapped
      {"wrok", "work"},
      {"GIVENNAME", "givenName"},           // case does not count
      {"famlyName", "familyName"},
      {"comp", "company"},                  // the start of a word
      {"xyzzy", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClosestMatch(c.word, words), c.meant) << c.word;
  }
  EXPECT_EQ(EditDistance("", "abc"), 3u);
  EXPECT_EQ(EditDistance("ab", "ba"), 1u);
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
}

}  // namespace
}  // namespace vk
