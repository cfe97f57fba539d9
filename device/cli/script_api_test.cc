/*
 * Regenerates the script interface document and compares it with the committed one. The listing is
 * walked first, so that a missing section or a wrong kind is reported by method name before the
 * comparison of the whole texts.
 */
#include "device/cli/script_api.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/foundation/file_system.h"

namespace vk::device {
namespace {

// The committed document is what the modules' method tables give today,
// method for method; regenerate it with
//   build/veskora-host modules --markdown > docs/script-api.md
TEST(ScriptApi, TheCommittedDocumentMatchesTheMethodTables) {
  auto generated = ScriptApiMarkdown();
  ASSERT_TRUE(generated.ok()) << generated.error().description;
  auto committed = RealFileSystem().ReadFile(std::string(VK_SOURCE_DIR) + "/docs/script-api.md");
  ASSERT_TRUE(committed.ok()) << committed.error().description;

  auto listing = ScriptApiListing();
  ASSERT_TRUE(listing.ok());
  std::istringstream lines(listing.value());
  std::string module, method, kind;
  int methods = 0;
  for (std::string qualified, argc; lines >> qualified >> kind;) {
    // Extraction stops at white space, so "no answer" arrives as two words. The second replaces
    // the first, which leaves argc next in the stream.
    if (kind == "no") lines >> kind;  // "no answer"
    lines >> argc;
    ++methods;
    const auto dot = qualified.find('.');
    const std::string in_module = "\n## " + qualified.substr(0, dot) + "\n";
    const std::string row = "| `" + qualified.substr(dot + 1) + "` | " +
                            (kind == "answer" ? "no answer" : kind) + " |";
    const auto section = committed.value().find(in_module);
    ASSERT_NE(section, std::string::npos) << "no section for " << qualified;
    // Limits the search to this module's section, so that a method of the same name elsewhere
    // cannot satisfy it.
    const auto next = committed.value().find("\n## ", section + 1);
    EXPECT_NE(committed.value().substr(section, next - section).find(row), std::string::npos)
        << qualified << " is not documented as " << kind;
  }
  // An empty listing would pass the loop without checking anything.
  EXPECT_GT(methods, 0);
  EXPECT_EQ(committed.value(), generated.value())
      << "docs/script-api.md is out of date: build/veskora-host modules --markdown > "
         "docs/script-api.md";
}

}  // namespace
}  // namespace vk::device
