/*
 * Checks the reports on one sample run, which holds a failed flow with hostile text and a passed
 * flow. The sample goes through JSON and back, is spoiled in one place at a time to see the error
 * name that place, and is parsed as XML after the JUnit conversion. The last test works on real
 * files in a temporary directory and checks which kinds of path may be replaced.
 */
#include "device/test_runner/test_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/file_system.h"
#include "platform/foundation/test_temp_dir.h"

namespace vk::device::test_runner {
namespace {

using ::testing::HasSubstr;

// Between them the two flows cover set and unset optional members: the failed one has no host
// time, the passed one no artifacts. They stand in name order, and the tests rely on flows[0]
// being the failed one.
RunReport SampleReport() {
  RunReport r;
  r.shard = Shard{2, 3};
  r.flows_found = 7;
  r.jobs = 2;
  r.started_at = "2024-05-01T10:00:00Z";
  r.wall_seconds = 3.5;
  FlowResult ok;
  ok.name = "login";
  ok.file = "flows/login.flow";
  ok.passed = true;
  ok.exit_status = 0;
  ok.host_seconds = 12.5;
  ok.wall_seconds = 0.8;
  ok.output = "logged in\n";
  FlowResult bad;
  bad.name = "contacts/edit";
  bad.file = "flows/contacts/edit.flow";
  bad.exit_status = 1;
  bad.wall_seconds = 0.4;
  // What a script prints can be anything: control characters, bytes that
  // are not UTF-8, an unpaired surrogate as the engine encodes it.
  bad.failure = "user error: expected text \"Saved!\" <b>&</b>\nscreen: contact";
  // The NUL is appended as a char because a string literal converted to std::string would end at
  // it. "]]>" is included because it may not appear unescaped in XML text.
  bad.output = std::string("bell \x07 nul ") + '\0' + " bad \xC3\x28 lone \xED\xA0\x80 ]]> end";
  bad.log = "user error: expected text \"Saved!\"\n";
  bad.pictures = {{"001-window.png", "differs", 42, "42 pixels differ"}};
  bad.artifacts = "veskora-test-results/contacts__edit";
  r.flows = {bad, ok};
  return r;
}

TEST(TestReport, JsonReadsBackAsWritten) {
  const RunReport r = SampleReport();
  const Dynamic json = ReportToJson(r);
  EXPECT_EQ(json["summary"], (Dynamic{{"total", 2}, {"passed", 1}, {"failed", 1}}));
  // Goes through real JSON text and not just the value in memory. The replace handler keeps dump
  // from throwing on bad UTF-8, so a text left uncleaned shows up as a difference in the
  // comparison below.
  auto back = ReportFromJson(ParseJson(json.dump(-1, ' ', false, Dynamic::error_handler_t::replace)).value());
  ASSERT_TRUE(back.ok()) << back.error().description;
  // Text that is not UTF-8 is replaced, everything else is kept.
  EXPECT_EQ(ReportToJson(back.value()), json);
  // The comparison above sends both sides through ReportToJson and would not notice a member that
  // it leaves out, so a few fields are checked directly.
  EXPECT_EQ(back.value().flows[0].pictures[0].different_pixels, 42);
  EXPECT_EQ(back.value().shard->index, 2);
  EXPECT_EQ(back.value().flows[1].host_seconds, 12.5);
  // A null must come back as unset, not as 0 seconds.
  EXPECT_FALSE(back.value().flows[0].host_seconds.has_value());
}

TEST(TestReport, AReportThatIsWrongSaysWhere) {
  const Dynamic good = ReportToJson(SampleReport());
  const struct {
    // Breaks one thing in a valid report, so the error can have only that cause. The null failure
    // is put in flows[0], the failed flow, because a passed flow may have one.
    std::function<void(Dynamic&)> spoil;
    // Part of the expected description, enough to show the place and the rule.
    std::string message;
  } kCases[] = {
      {[](Dynamic& j) { j = Dynamic::array(); }, "not a veskora-host test report"},
      {[](Dynamic& j) { j["version"] = 2; }, "a report of another version"},
      {[](Dynamic& j) { j.erase("flows"); }, "flows is missing"},
      {[](Dynamic& j) { j["flows"] = "all"; }, "flows must be a list"},
      {[](Dynamic& j) { j["flows"][1] = 3; }, "flows[1] must be an object"},
      {[](Dynamic& j) { j["flows"][1]["name"] = 3; }, "flows[1].name must be a text"},
      {[](Dynamic& j) { j["flows"][1]["name"] = ""; }, "flows[1].name must not be empty"},
      {[](Dynamic& j) { j["flows"][0]["passed"] = "no"; }, "flows[0].passed must be true or false"},
      {[](Dynamic& j) { j["flows"][0]["failure"] = nullptr; }, "flows[0].failure must say why it failed"},
      {[](Dynamic& j) { j["flows"][0]["exitStatus"] = 300; },
       "flows[0].exitStatus must be a whole number from 0 to 255, or null"},
      {[](Dynamic& j) { j["flows"][0]["wallSeconds"] = -1; },
       "flows[0].wallSeconds must be a number, 0 or more"},
      {[](Dynamic& j) { j["flows"][0]["pictures"][0]["differentPixels"] = "many"; },
       "flows[0].pictures[0].differentPixels must be a whole number"},
      {[](Dynamic& j) { j["shard"] = {{"index", 4}, {"count", 3}}; },
       "shard.index must be from 1 to shard.count"},
  };
  for (const auto& c : kCases) {
    // A fresh copy for each case keeps one case's damage out of the next.
    Dynamic j = good;
    c.spoil(j);
    auto r = ReportFromJson(j);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_THAT(r.error().description, HasSubstr(c.message));
  }
}

TEST(TestReport, JUnitIsWellFormedXmlWithOneCasePerFlow) {
  auto xml = ReportToJUnit(SampleReport());
  ASSERT_TRUE(xml.ok());
  // Without the recover option libxml2 answers null for XML that is not well-formed, so this call
  // is itself the test. NOERROR keeps parser messages off the output; the assertion prints the XML
  // instead.
  xmlDocPtr doc = xmlReadMemory(xml.value().data(), static_cast<int>(xml.value().size()),
                                "junit.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
  ASSERT_NE(doc, nullptr) << xml.value();
  // xmlGetProp answers an allocated copy that the caller must free, or null for a missing
  // attribute, which reads as "" here.
  auto prop = [](xmlNodePtr n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    std::string s = v ? reinterpret_cast<char*>(v) : "";
    xmlFree(v);
    return s;
  };
  // Gives the text with escapes decoded, so it can be compared with what was put in.
  auto content = [](xmlNodePtr n) {
    xmlChar* v = xmlNodeGetContent(n);
    std::string s = v ? reinterpret_cast<char*>(v) : "";
    xmlFree(v);
    return s;
  };
  // Looks at direct children only and skips text nodes, which the writer's indentation puts
  // between elements.
  auto children = [](xmlNodePtr n, const char* name) {
    std::vector<xmlNodePtr> out;
    for (xmlNodePtr c = n->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, reinterpret_cast<const xmlChar*>(name))) {
        out.push_back(c);
      }
    }
    return out;
  };
  xmlNodePtr root = xmlDocGetRootElement(doc);
  EXPECT_EQ(prop(root, "tests"), "2");
  EXPECT_EQ(prop(root, "failures"), "1");
  auto suites = children(root, "testsuite");
  ASSERT_EQ(suites.size(), 1u);
  auto cases = children(suites[0], "testcase");
  ASSERT_EQ(cases.size(), 2u);
  EXPECT_EQ(prop(cases[0], "name"), "contacts/edit");
  EXPECT_EQ(prop(cases[0], "classname"), "contacts");
  EXPECT_EQ(prop(cases[0], "time"), "0.400");
  auto failure = children(cases[0], "failure");
  ASSERT_EQ(failure.size(), 1u);
  // Only the first line of the two-line failure belongs in the message; the next check finds the
  // whole of it in the content.
  EXPECT_EQ(prop(failure[0], "message"), "user error: expected text \"Saved!\" <b>&</b>");
  EXPECT_EQ(content(failure[0]), SampleReport().flows[0].failure);
  // The bell and the NUL become one U+FFFD each, C3 becomes one with its "(" kept, and the encoded
  // surrogate becomes three, one per byte.
  EXPECT_EQ(content(children(cases[0], "system-out")[0]),
            "bell \xEF\xBF\xBD nul \xEF\xBF\xBD bad \xEF\xBF\xBD( lone \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD ]]> end");
  // "login" has no directory, so the fallback name is used.
  EXPECT_EQ(prop(cases[1], "classname"), "flows");
  EXPECT_TRUE(children(cases[1], "failure").empty());
  auto props = children(children(cases[1], "properties")[0], "property");
  EXPECT_EQ(prop(props[0], "value"), "12.500");
  // Frees the nodes too, so the pointers gathered above must not be used after this.
  xmlFreeDoc(doc);
}

TEST(TestReport, OutputFilesReplaceOnlyRegularFiles) {
  TestTempDir temp;
  const std::string file = temp.Path("report.json");
  // The first write creates the file and the second replaces it, covering both ways through the
  // lstat check.
  ASSERT_TRUE(WriteOutputFile(file, "one").ok());
  ASSERT_TRUE(WriteOutputFile(file, "two").ok());
  EXPECT_EQ(RealFileSystem().ReadFile(file).value(), "two");
  ASSERT_EQ(::mkfifo(temp.Path("fifo").c_str(), 0644), 0);
  // The link points at the file written above, so a write that followed it would change that
  // file's contents, which are checked again after the loop.
  ASSERT_EQ(::symlink(file.c_str(), temp.Path("link").c_str()), 0);
  ASSERT_TRUE(RealFileSystem().CreateDirectories(temp.Path("dir")).ok());
  // One path for each wording of the refusal; the text looked for is the part they share.
  for (const char* name : {"fifo", "link", "dir"}) {
    Status s = WriteOutputFile(temp.Path(name), "three");
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_THAT(s.error().description, HasSubstr("give a path for a regular file"));
  }
  EXPECT_EQ(RealFileSystem().ReadFile(file).value(), "two");
  struct stat st;
  // lstat shows that the link is still a link, and was not replaced by a regular file renamed over
  // it.
  ASSERT_EQ(::lstat(temp.Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace vk::device::test_runner
