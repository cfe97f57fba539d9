/*
 * Two checks on the failure table: a scan of the module's source text for direct promise
 * rejections, and runs of Reject that compare the code and message a promise delivers. The scan
 * reads files under VK_SOURCE_DIR when the test runs, so it needs the source tree and not just the
 * built program.
 */
#include "contacts/answers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace vk::contacts {
namespace {

std::set<std::string> TableCodes() {
  std::set<std::string> codes;
  for (const MethodAnswer& m : ContactsMethodAnswers()) {
    for (const Failure* f : m.failures) codes.insert(f->code);
  }
  return codes;
}

// The operations reject through the table; a rejection written in place with
// a code of its own would answer the script what the document does not say.
// Every direct Promise::Reject in the module's sources must name a code of
// the table as a literal.
TEST(AnswersTest, TheOperationsRejectOnlyWithCodesOfTheTable) {
  const std::set<std::string> codes = TableCodes();
  // Captures the first argument, up to a comma or closing parenthesis: `.Reject("Error", text)`
  // gives `"Error"` with its quotes. The leading dot leaves out free calls such as Reject(answer,
  // failure).
  const std::regex reject(R"(\.Reject\(\s*([^,)]*))");
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(VK_SOURCE_DIR) + "/contacts")) {
    const std::string name = entry.path().filename().string();
    const bool source = name.ends_with(".cc") || name.ends_with(".h");
    if (!source || name.ends_with("_test.cc") || name == "answers.cc") continue;
    ++files;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    for (std::sregex_iterator it(all.begin(), all.end(), reject), end; it != end; ++it) {
      const std::string first = (*it)[1].str();
      const std::smatch& m = *it;
      const auto line = std::count(all.begin(), all.begin() + m.position(0), '\n') + 1;
      SCOPED_TRACE(name + ":" + std::to_string(line));
      // An empty literal `""` has size 2 and fails here too.
      ASSERT_TRUE(first.size() > 2 && first.front() == '"' && first.back() == '"')
          << "rejects with a code that is not a literal: use contacts::Reject with a failure of "
             "contacts/answers.h";
      EXPECT_EQ(codes.count(first.substr(1, first.size() - 2)), 1u)
          << first << " is not a code of contacts/answers.h";
    }
  }
  // Without this, a moved directory or a wrong filter would let the test pass having read next to
  // nothing.
  EXPECT_GT(files, 5);
}

TEST(AnswersTest, RejectFillsTheIdentifierOrTakesTheMessageThatVaries) {
  struct Case {
    const Failure& failure;
    std::string detail;
    std::string message;
  };
  const Case cases[] = {
      {failures::kContactNotFound, "X1", "No contact found with ID X1"},
      {failures::kInvalidArgument, "Invalid argument: no", "Invalid argument: no"},
      {failures::kGetGroupNotFound, "ignored", "No group found with the given identifier"},
  };
  for (const Case& c : cases) {
    std::optional<script::Rejection> got;
    script::Promise p([&](std::variant<Dynamic, script::Rejection> outcome) {
      // std::get throws if the promise was resolved, so a wrong kind of outcome fails the test
      // too.
      got = std::get<script::Rejection>(outcome);
    });
    Reject(p, c.failure, c.detail);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->code, c.failure.code);
    EXPECT_EQ(got->message, c.message);
  }
}

}  // namespace
}  // namespace vk::contacts
