/*
 * Checks the set-up parser on in-memory text: a full head, flows without one, and refused lines.
 * The first two tests also feed the result to ActionsOf, which shows that the recorded line
 * numbers and the blanked text agree.
 */
#include "device/test_runner/flow_setup.h"

#include <gtest/gtest.h>

namespace vk::device::test_runner {
namespace {

TEST(FlowSetup, ReadsEverySetupLineBeforeTheFirstAction) {
  // The odd spots are deliberate inputs: a path holding a space, doubled and trailing blanks with
  // a carriage return, a blank line inside the head, and the largest 64-bit seed.
  const std::string text =
      "# contacts screen\n"
      "package ../My App.app\n"
      "\n"
      "contacts  seed.json \r\n"
      "privacy contacts limit\n"
      "os-version 17.4\n"
      "seed 18446744073709551615\n"
      "start-time 2024-01-31T09:00:00Z\n"
      "tap Done\n"
      "expect text Saved!\n";
  auto setup = ParseFlowSetup(text, "a.flow");
  ASSERT_TRUE(setup.ok()) << setup.error().description;
  const FlowSetup& s = setup.value();
  // Comparing the optional itself means that an unset value fails the check without being
  // dereferenced.
  EXPECT_EQ(s.package, "../My App.app");
  EXPECT_EQ(s.contacts, "seed.json");
  EXPECT_EQ(s.privacy, "limit");
  EXPECT_EQ(s.os_version, "17.4");
  EXPECT_EQ(s.seed, 18446744073709551615ull);
  EXPECT_EQ(s.start_time, "2024-01-31T09:00:00Z");
  EXPECT_EQ(s.setup_lines, (std::vector<int>{2, 4, 5, 6, 7, 8}));
  // The actions keep their line numbers; only set-up lines are emptied.
  EXPECT_EQ(ActionsOf(text, s),
            "# contacts screen\n\n\n\n\n\n\n\ntap Done\nexpect text Saved!\n");
}

TEST(FlowSetup, AFlowWithoutSetupIsItsActions) {
  // The texts differ in whether they end with a newline, and one is empty; ActionsOf must return
  // each unchanged, adding or losing no line end.
  for (const std::string text : {"", "tap Done", "allow\nquit\n", "\n\n# only a comment"}) {
    auto setup = ParseFlowSetup(text, "a.flow");
    ASSERT_TRUE(setup.ok()) << text;
    EXPECT_FALSE(setup.value().package || setup.value().seed || setup.value().privacy) << text;
    EXPECT_EQ(ActionsOf(text, setup.value()), text);
  }
}

TEST(FlowSetup, BadSetupLinesNameTheFileAndLine) {
  // Whole messages are compared, so a change of wording in the parser has to be made here too.
  const struct {
    std::string text;
    std::string message;
  } kCases[] = {
      {"tap Done\npackage x.app\n",
       "a.flow:2: \"package\" sets up the run and must come before the first action of the flow"},
      {"seed 1\nseed 2\n", "a.flow:2: \"seed\" is given twice"},
      {"package\n", "a.flow:1: package needs a directory"},
      {"contacts   \n", "a.flow:1: contacts needs a file"},
      {"privacy contacts allow\n", "a.flow:1: privacy takes \"contacts\" and one of grant, deny, "
                                   "restrict, limit or reset, got \"contacts allow\""},
      {"privacy photos grant\n", "a.flow:1: privacy takes \"contacts\" and one of grant, deny, "
                                 "restrict, limit or reset, got \"photos grant\""},
      {"os-version 18\n", "a.flow:1: os-version takes X.Y (18.0), got \"18\""},
      {"os-version 0.1\n", "a.flow:1: os-version takes X.Y (18.0), got \"0.1\""},
      {"seed -1\n", "a.flow:1: seed takes a whole number from 0 to 18446744073709551615, got \"-1\""},
      {"seed 18446744073709551616\n",
       "a.flow:1: seed takes a whole number from 0 to 18446744073709551615, got "
       "\"18446744073709551616\""},
      {"seed 0x10\n", "a.flow:1: seed takes a whole number from 0 to 18446744073709551615, got \"0x10\""},
      {"start-time --help\n",
       "a.flow:1: start-time takes one ISO-8601 time (2024-01-31T09:00:00Z), got \"--help\""},
      {"start-time 2024-01-31 09:00\n",
       "a.flow:1: start-time takes one ISO-8601 time (2024-01-31T09:00:00Z), got \"2024-01-31 09:00\""},
  };
  // Each text has a single fault, and the number after "a.flow:" is its line: 2 where an earlier
  // line is needed to cause the error, 1 otherwise.
  for (const auto& c : kCases) {
    auto setup = ParseFlowSetup(c.text, "a.flow");
    ASSERT_FALSE(setup.ok()) << c.text;
    EXPECT_EQ(setup.error().description, c.message);
  }
}

}  // namespace
}  // namespace vk::device::test_runner
