/*
 * Runs ParseInstant over a table of texts, each with its milliseconds or nullopt for a refusal.
 * Several rows write one instant in different ways and must give the same number.
 */
#include "platform/foundation/instant.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(ParseInstantTest, TakesIso8601InstantsAndRefusesWhatIsNotOne) {
  const struct {
    const char* text;
    std::optional<double> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T09:30:00Z", 1714555800000},
      {"2024-05-01T09:30:00.25Z", 1714555800250},
      {"2024-05-01T11:30:00+02:00", 1714555800000},
      {"2024-05-01T09:30Z", 1714555800000},
      {"2024-05-01T09:30:00", 1714555800000},  // no zone: UTC
      {"2024-05-01", 1714521600000},
      {"2000-02-29T00:00:00Z", 951782400000},
      {"1969-12-31T23:59:59Z", -1000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T09:30:00Q", std::nullopt},
      {"2024-5-1", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  // Compares optionals, so the epoch's 0 is not taken for a refusal; whole milliseconds of this
  // size are exact in a double.
  for (const auto& c : cases) EXPECT_EQ(ParseInstant(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace vk
