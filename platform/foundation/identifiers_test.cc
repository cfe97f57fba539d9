/*
 * Holds seeded sources to repeating themselves: two sources of one seed are driven differently and
 * must still agree, on UUIDs kind by kind and on bytes as one stream. Random and null sources are
 * checked for form and freshness instead, as their values cannot be foretold.
 */
#include "platform/foundation/identifiers.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace vk {
namespace {

bool IsUpperUuidV4(const std::string& s) {
  // The fixed 4 is the version digit and [89AB] the variant; regex_match must cover the whole
  // string, so extra characters fail.
  static const std::regex kUuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  return std::regex_match(s, kUuid);
}

TEST(IdentifierSourceTest, ASeedGivesTheSameIdentifiersKindByKindWhateverTheInterleaving) {
  auto a = IdentifierSource::Seeded(7);
  auto b = IdentifierSource::Seeded(7);
  // `b` makes the kinds in another order: each kind's sequence is its own.
  const std::string a1 = a->NewUuid(IdentifierKind::kContact);
  const std::string a2 = a->NewUuid(IdentifierKind::kDevice);
  const std::string a3 = a->NewUuid(IdentifierKind::kContact);
  // In `a` the device UUID comes between the contact ones, here before both; one counter for all
  // kinds would make it second there and first here.
  const std::string b2 = b->NewUuid(IdentifierKind::kDevice);
  const std::string b1 = b->NewUuid(IdentifierKind::kContact);
  const std::string b3 = b->NewUuid(IdentifierKind::kContact);
  EXPECT_EQ(a1, b1);
  EXPECT_EQ(a2, b2);
  EXPECT_EQ(a3, b3);
  EXPECT_NE(a1, a3);
  EXPECT_NE(a1, a2);
  EXPECT_TRUE(IsUpperUuidV4(a1)) << a1;
  EXPECT_NE(IdentifierSource::Seeded(8)->NewUuid(IdentifierKind::kContact), a1);
}

TEST(IdentifierSourceTest, RandomSourcesAndNullMakeFreshUuids) {
  std::set<std::string> seen;
  auto random = IdentifierSource::Random();
  for (int i = 0; i < 100; ++i) {
    // Even i pass a null source, odd i the random one; both feed one set, so a repeat across them
    // shows too.
    const std::string id = i % 2 ? random->NewUuid(IdentifierKind::kGroup)
                                 : NewIdentifier(nullptr, IdentifierKind::kGroup);
    EXPECT_TRUE(IsUpperUuidV4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_FALSE(random->seeded());
}

TEST(IdentifierSourceTest, SeededBytesAreOneStreamHoweverTheyAreAskedFor) {
  unsigned char whole[70], parts[70];
  IdentifierSource::Seeded(3)->Fill(whole, sizeof whole);
  auto source = IdentifierSource::Seeded(3);
  source->Fill(parts, 5);
  // Takes offsets 5 to 37, crossing from the first 32-byte block into the second; the next call
  // takes 38 to 69 and crosses into the third.
  source->Fill(parts + 5, 33);
  source->Fill(parts + 38, 32);
  EXPECT_EQ(std::string(whole, whole + 70), std::string(parts, parts + 70));
  // The bytes do not repeat the identifiers' stream.
  unsigned char other[16];
  IdentifierSource::Seeded(4)->Fill(other, sizeof other);
  EXPECT_NE(std::string(whole, whole + 16), std::string(other, other + 16));
}

TEST(IdentifierSourceTest, ParseSeedTakesWholeNumbersThatFitSixtyFourBits) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> seed;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSeed(c.text), c.seed) << c.text;
}

}  // namespace
}  // namespace vk
