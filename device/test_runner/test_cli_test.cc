// End-to-end tests of `veskora-host test`: the real program runs
// directories of flows on test packages.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "device/testing/cli_test_util.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vk::Dynamic;
using vk::JoinPath;
using vk::RealFileSystem;
using vk::device::testing::HostProcess;
using vk::device::testing::Outcome;
using vk::device::testing::ReadWhole;

// Gives each test the means to lay out packages and flows under dir, run the program there, and
// read back its reports. Test runs the program to its end through a shell and captures both
// streams, while the signal test starts a HostProcess itself because it must act during the run.
class TestCli : public vk::device::testing::HostTest {
 protected:
  void Write(const std::string& rel, const std::string& text) {
    const std::string path = JoinPath(dir, rel);
    // An ASSERT leaves only this helper, not the test that called it, so after a failed write the
    // test goes on with the failure recorded.
    ASSERT_TRUE(RealFileSystem().CreateDirectories(path.substr(0, path.rfind('/'))).ok());
    ASSERT_TRUE(RealFileSystem().WriteFileAtomically(path, text).ok());
  }
  // A package `name` whose application runs `body` (an async function body
  // with C = the Contacts module and say = a printer).
  void Package(const std::string& name, const std::string& body) {
    // The two property lists come from the sample package, so only the script differs between the
    // packages made here.
    for (const char* f : {"Info.plist", "GoogleService-Info.plist"}) {
      Write(name + "/" + f, ReadWhole(std::string(VK_SAMPLE_PACKAGE) + "/" + f));
    }
    // The body is spliced into an async function, so it may use await. An error it throws or a
    // rejected promise it awaits is caught, printed as "failed" and ends the application with
    // status 1.
    Write(name + "/main.jsbundle", R"JS(
host.registerApplication('VeskoraApp', function () {
  const C = host.modules.Contacts;
  const say = function () { console.log(Array.prototype.join.call(arguments, ' ')); };
  (async function () {
)JS" + body + R"JS(
  })().catch(function (e) { say('failed', e.code, e.message); host.exit(1); });
});
)JS");
  }
  // Flows that pass and fail in the ways a run meets.
  void MixedFlows() {
    // Seven flows are written below: hello and contacts/count pass, the other five fail, each for
    // a different reason. The counts 7, 2 and 5 in the tests rest on this set, so a flow added
    // here changes them.
    Package("apps/hello.app", "say('hello from', 'the app');");
    // Thrown from a timer, the error escapes the catch that Package puts around the body and so
    // reaches the host as uncaught.
    Package("apps/throws.app", "setTimeout(function () { throw new Error('the app broke'); }, 0);");
    // Exits with 5 unless the device holds exactly two contacts, so count.flow passes only when
    // both records of people.json were imported.
    Package("apps/contacts.app", R"JS(
      const n = await C.countContacts();
      say('contacts', n);
      if (n !== 2) host.exit(5);
)JS");
    Write("people.json", R"([{"recordID": "ada", "givenName": "Ada"}, {"recordID": "alan", "givenName": "Alan"}])");
    Write("flows/hello.flow", "package ../apps/hello.app\n");
    Write("flows/broken/throws.flow", "# an uncaught error fails the run\npackage ../../apps/throws.app\n");
    Write("flows/broken/never.flow", "package ../../apps/hello.app\ntap Nothing\n");
    Write("flows/broken/setup.flow", "privacy contacts allow\n");
    Write("flows/broken/action.flow", "package ../../apps/hello.app\n\ndance\n");
    Write("flows/contacts/count.flow",
          "package ../../apps/contacts.app\ncontacts ../../people.json\nprivacy contacts grant\n"
          "os-version 17.2\n");
    Write("flows/contacts/missing-file.flow", "contacts nowhere.json\n");
  }
  Outcome Test(const std::string& args) {
    Outcome r;
    // The flow paths in args are relative to dir, so messages and reports show short names such as
    // flows/broken/action.flow. Both output files are overwritten by the next call.
    const std::string cmd = "cd " + dir + " && " + std::string(VK_HOST_BINARY) + " test " + args +
                            " >" + dir + "/test.out 2>" + dir + "/test.err";
    const int rc = std::system(cmd.c_str());
    // A run killed by a signal has no exit status and gives -1, which matches none of the statuses
    // the tests expect.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = ReadWhole(dir + "/test.out");
    r.err = ReadWhole(dir + "/test.err");
    return r;
  }
  Dynamic Json(const std::string& rel) {
    auto json = vk::ParseJson(ReadWhole(JoinPath(dir, rel)));
    // A report that does not parse fails the test here, and the caller goes on with a null value.
    EXPECT_TRUE(json.ok()) << rel;
    return json.ok() ? json.value() : Dynamic();
  }
  // A report without what depends on the machine's speed and the run's
  // place: wall times, start time, shard, jobs and where results are kept.
  static Dynamic Comparable(Dynamic report) {
    // The report is taken by value, so erasing keys leaves the caller's copy whole. What remains,
    // including the order of the flows, has to be equal between runs.
    for (const char* key : {"wallSeconds", "startedAt", "shard", "jobs"}) report.erase(key);
    for (Dynamic& f : report["flows"]) {
      f.erase("wallSeconds");
      f.erase("artifacts");
    }
    return report;
  }
  bool Exists(const std::string& rel) { return RealFileSystem().Exists(JoinPath(dir, rel)); }
};

std::string Prop(xmlNodePtr n, const char* name) {
  // xmlGetProp returns an allocated copy that the caller has to free, so the text is moved into a
  // string first. A missing attribute reads as an empty string.
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  std::string s = v ? reinterpret_cast<char*>(v) : "";
  xmlFree(v);
  return s;
}

// The JUnit report as {test case name: failure message, or "" when passed}.
std::map<std::string, std::string> JUnitCases(const std::string& xml) {
  std::map<std::string, std::string> cases;
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "junit.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  EXPECT_NE(doc, nullptr) << xml;
  // The function returns a value, so it cannot use ASSERT. It leaves by hand before the null
  // document is used.
  if (doc == nullptr) return cases;
  for (xmlNodePtr suite = xmlDocGetRootElement(doc)->children; suite; suite = suite->next) {
    // Whitespace between elements also appears as nodes, so everything that is not an element is
    // skipped at each level.
    if (suite->type != XML_ELEMENT_NODE) continue;
    for (xmlNodePtr c = suite->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      std::string failure;
      for (xmlNodePtr f = c->children; f; f = f->next) {
        if (f->type == XML_ELEMENT_NODE && xmlStrEqual(f->name, BAD_CAST "failure")) {
          failure = Prop(f, "message");
        }
      }
      // Cases with the same name would fall together into one entry, so a count of entries also
      // shows that the names differ.
      cases[Prop(c, "name")] = failure;
    }
  }
  xmlFreeDoc(doc);
  return cases;
}

// Runs the mixed flows with two jobs and checks the verdicts in the printed summary, the kept
// directories, the JUnit file and the JSON report. Then two smaller runs check when results are
// removed and when they are kept.
TEST_F(TestCli, ADirectoryOfFlowsGivesEachItsVerdictASummaryAndJUnit) {
  MixedFlows();
  Outcome r = Test("flows -j 2 --junit junit.xml --json report.json --output results");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("passed hello (host "));
  EXPECT_THAT(r.out, HasSubstr("passed contacts/count (host "));
  EXPECT_THAT(r.out, HasSubstr("FAILED broken/throws (host "));
  EXPECT_THAT(r.out, HasSubstr("the app broke"));
  EXPECT_THAT(r.out, HasSubstr("flows/broken/never.flow:2: tap Nothing: could not be carried out"));
  // A message naming the user's actions names the flow, not the runner's
  // copy of its actions.
  EXPECT_THAT(r.out, HasSubstr("veskora-host: flows/broken/action.flow:3: unknown user action \"dance\""));
  EXPECT_THAT(r.out, HasSubstr("    flows/broken/setup.flow:1: privacy takes \"contacts\""));
  // The '/' in the flow's name becomes "__" in its directory name, as DirectoryNames makes it.
  EXPECT_THAT(r.out, HasSubstr("kept in results/broken__throws/"));
  EXPECT_THAT(r.out, HasSubstr("setting up the device failed: \"veskora-host device contacts import flows/contacts/nowhere.json\""));
  EXPECT_THAT(r.out, HasSubstr("\n2 passed, 5 failed (7 flows, host time "));
  EXPECT_EQ(r.err, "");  // no terminal: no progress line

  // Failed flows keep their device, log, output, pictures and page.
  for (const char* kept : {"results/broken__throws/log.txt", "results/broken__throws/output.txt",
                           "results/broken__throws/index.html", "results/broken__throws/device/device.json",
                           "results/broken__throws/pictures/index.html"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  // A flow that passed leaves no directory behind unless --keep is given.
  EXPECT_FALSE(Exists("results/hello"));
  EXPECT_THAT(ReadWhole(dir + "/results/broken__throws/index.html"), HasSubstr("the app broke"));

  EXPECT_EQ(JUnitCases(ReadWhole(dir + "/junit.xml")),
            (std::map<std::string, std::string>{
                {"hello", ""},
                {"contacts/count", ""},
                {"broken/action", "veskora-host: flows/broken/action.flow:3: unknown user action \"dance\"; did you mean cancel? (the actions are tap, cancel, edit, save, allow, deny, limit, reload, wait, quit, expect, wait for)"},
                {"broken/never", "user error: flows/broken/never.flow:2: tap Nothing: could not be carried out: nothing on screen accepted it within 10 s; the screen offers no buttons (no screen over the application)"},
                {"broken/setup", "flows/broken/setup.flow:1: privacy takes \"contacts\" and one of grant, deny, restrict, limit or reset, got \"contacts allow\""},
                {"broken/throws", "script error: Uncaught exception in timer: Error: the app broke"},
                {"contacts/missing-file", "setting up the device failed: \"veskora-host device contacts import flows/contacts/nowhere.json\" ended with status 1:"}}));
  const std::string junit = ReadWhole(dir + "/junit.xml");
  EXPECT_THAT(junit, HasSubstr("<system-out>hello from the app\n</system-out>"));
  EXPECT_THAT(junit, HasSubstr("<system-out>contacts 2\n</system-out>"));

  const Dynamic report = Json("report.json");
  EXPECT_EQ(report["summary"], (Dynamic{{"total", 7}, {"passed", 2}, {"failed", 5}}));
  // The first entry is the first of the seven names in alphabetical order, although two flows run
  // at once.
  EXPECT_EQ(report["flows"][0]["name"], "broken/action");
  // The unknown action makes this flow's own process end with 2, while the whole run ends with 1
  // for a failed flow.
  EXPECT_EQ(report["flows"][0]["exitStatus"], 2);

  // Everything passing gives 0, and the results directory goes when nothing
  // is kept in it.
  Outcome pass = Test("flows/hello.flow flows/contacts/count.flow --output results");
  EXPECT_EQ(pass.status, 0) << pass.out << pass.err;
  EXPECT_THAT(pass.out, HasSubstr("2 passed, 0 failed (2 flows"));
  EXPECT_FALSE(Exists("results"));
  // --keep keeps them all.
  EXPECT_EQ(Test("flows/hello.flow --keep --output results").status, 0);
  EXPECT_TRUE(Exists("results/hello/index.html"));
}

TEST_F(TestCli, OneJobOrTwoGiveTheSameResults) {
  MixedFlows();
  ASSERT_EQ(Test("flows -j 1 --json one.json --output results").status, 1);
  ASSERT_EQ(Test("flows -j 2 --json two.json --output results").status, 1);
  // The job count itself is removed by Comparable, so any difference left would come from running
  // flows side by side.
  EXPECT_EQ(Comparable(Json("one.json")), Comparable(Json("two.json")));
}

// Runs the flows whole and in three shards, checks that the shards together cover the same flows,
// then merges their reports and compares the outcome with the whole run.
TEST_F(TestCli, ShardsRunEveryFlowOnceAndMergeIntoTheWholeRun) {
  MixedFlows();
  ASSERT_EQ(Test("flows --json whole.json --output results").status, 1);
  // A multiset keeps duplicates, so a flow run by two shards shows up as a difference, just as one
  // run by none does.
  std::multiset<std::string> ran;
  std::string merge;
  for (int k = 1; k <= 3; ++k) {
    const std::string shard = std::to_string(k) + "/3";
    const std::string report = "shard" + std::to_string(k) + ".json";
    Outcome r = Test("flows --shard " + shard + " --json " + report + " --output results");
    // A shard may happen to hold only passing flows, so both 0 and 1 are right. Any other status
    // means the run itself went wrong.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out << r.err;
    const Dynamic part = Json(report);
    for (const Dynamic& f : part["flows"]) ran.insert(f["name"].get<std::string>());
    EXPECT_EQ(part["shard"], (Dynamic{{"index", k}, {"count", 3}}));
    // Each name brings its own leading space, so the text can follow "--merge" directly.
    merge += " " + report;
  }
  std::multiset<std::string> all;
  const Dynamic whole = Json("whole.json");
  for (const Dynamic& f : whole["flows"]) all.insert(f["name"].get<std::string>());
  EXPECT_EQ(ran, all);

  Outcome merged = Test("--merge" + merge + " --json merged.json --junit merged.xml");
  EXPECT_EQ(merged.status, 1) << merged.out << merged.err;
  EXPECT_THAT(merged.out, HasSubstr("2 passed, 5 failed (7 flows"));
  // Arrays compare in order, so the merge has to put the flows back into the order of the whole
  // run, not merely list them all.
  EXPECT_EQ(Comparable(Json("merged.json")), Comparable(Json("whole.json")));
  EXPECT_EQ(JUnitCases(ReadWhole(dir + "/merged.xml")).size(), 7u);

  // A shard missing or given twice is not a whole run.
  Outcome missing = Test("--merge shard1.json shard3.json");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, HasSubstr("shard 2/3 is missing"));
  // Three reports are given for three shards, so counting them would not reveal that shard 1 is
  // doubled and shard 3 absent. Doubling is a usage error with status 2, whereas a missing shard
  // gives 1.
  Outcome twice = Test("--merge shard1.json shard1.json shard2.json");
  EXPECT_EQ(twice.status, 2);
  EXPECT_THAT(twice.err, HasSubstr("are both shard 1/3"));
}

// Follows a picture from approval through a change to a new approval: no approved directory gives
// 2, --update creates it, a changed form fails with a diff image, and a second --update accepts
// the change.
TEST_F(TestCli, AChangedPictureFailsWithADiffAndUpdateApprovesIt) {
  // Rewrites the same package with another given name in the form, so the flow stays the same
  // while its pictures change.
  auto app = [&](const std::string& name) {
    Package("apps/form.app", "const made = await C.openNewContactForm({ givenName: '" + name +
                                 "' }); say('made', made ? made.givenName : 'none');");
  };
  app("Grace");
  Write("flows/form.flow", "package ../apps/form.app\nprivacy contacts grant\ncancel\n");

  Outcome none = Test("flows --compare approved --output results");
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, HasSubstr("--update creates it"));

  Outcome first = Test("flows --compare approved --update --output results");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::vector<std::string> approved = RealFileSystem().ListDirectory(dir + "/approved/form");
  ASSERT_FALSE(approved.empty());

  app("Ada");
  Outcome changed = Test("flows --compare approved --output results --junit junit.xml");
  EXPECT_EQ(changed.status, 1) << changed.out;
  EXPECT_THAT(changed.out, HasSubstr("pixels differ by more than 2 in a channel"));
  std::vector<std::string> diffs;
  for (const std::string& f : RealFileSystem().ListDirectory(dir + "/results/form/compare")) {
    if (f.find(".diff.png") != std::string::npos) diffs.push_back(f);
  }
  // The checks below use diffs[0], so the test has to stop here when there is none.
  ASSERT_FALSE(diffs.empty());
  const std::string page = ReadWhole(dir + "/results/form/index.html");
  EXPECT_THAT(page, HasSubstr("compare/" + diffs[0]));
  // The page has to show the new picture beside its diff. The name is cut at ".diff.png", so
  // "x.diff.png" leads to "pictures/x.png".
  EXPECT_THAT(page, HasSubstr("pictures/" + diffs[0].substr(0, diffs[0].find(".diff.png")) + ".png"));
  // A missing case named "form" would read as an empty message from the map and fail this check
  // too.
  EXPECT_THAT(JUnitCases(ReadWhole(dir + "/junit.xml"))["form"],
              HasSubstr("pictures that do not match the approved ones"));

  // The pictures still differ from the approved ones here, but with --update that counts as
  // approval and not as failure.
  EXPECT_EQ(Test("flows --compare approved --update --output results").status, 0);

  // Once approved, the flow passes again; a flow without approved pictures
  // fails, saying how to approve them.
  Write("flows/second.flow", "package ../apps/form.app\nprivacy contacts grant\ncancel\n");
  Outcome added = Test("flows --compare approved --output results");
  EXPECT_EQ(added.status, 1);
  EXPECT_THAT(added.out, HasSubstr("passed form"));
  EXPECT_THAT(added.out, HasSubstr("FAILED second"));
  EXPECT_THAT(added.out, HasSubstr("run with --update to approve"));
}

// Lists the processes whose command line mentions `text`.
std::vector<std::string> ProcessesMentioning(const std::string& text) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  // When /proc cannot be opened the loop does not run and the list stays empty.
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    // Entries of /proc that start with a digit are processes; the others describe the system.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmdline = ReadWhole(std::string("/proc/") + e->d_name + "/cmdline");
    // The arguments in cmdline are separated by null bytes. As spaces they can be read in a
    // failure message, and a text spanning several arguments can be found.
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(text) != std::string::npos) found.push_back(cmdline);
  }
  if (proc) ::closedir(proc);
  return found;
}

// The application loops forever, so a flow ends only when something stops it: first a SIGTERM sent
// to the runner, then the time limit. Neither may leave processes behind.
TEST_F(TestCli, ASignalEndsTheRunningFlowsCleanlyAndAHungFlowTimesOut) {
  Package("apps/spin.app", "say('spinning'); while (true) {}");
  Write("flows/spin.flow", "package ../apps/spin.app\n");
  Write("flows/other.flow", "package ../apps/spin.app\n");
  const std::string results = dir + "/results";
  {
    // One job keeps the second flow waiting while the first one spins, and a timeout of 0 switches
    // the limit off, so only the signal can end the run. The absolute results path on the command
    // line is what ProcessesMentioning looks for afterwards.
    HostProcess runner({"test", dir + "/flows", "-j", "1", "--timeout", "0", "--output", results,
                        "--json", dir + "/report.json"},
                       dir + "/runner.err");
    // The first flow is running once its application printed.
    bool started = false;
    // Polls every 10 ms for at most 6000 rounds, about a minute. Signalling earlier could hit the
    // runner before any flow had started.
    for (int i = 0; i < 6000 && !started; ++i) {
      started = ReadWhole(results + "/other/output.txt").find("spinning") != std::string::npos;
      if (!started) ::poll(nullptr, 0, 10);
    }
    ASSERT_TRUE(started);
    runner.Signal(SIGTERM);
    // 143 is 128 plus 15, the number of SIGTERM.
    EXPECT_EQ(runner.Wait(), 143);
    EXPECT_THAT(runner.out(), HasSubstr("FAILED other"));
    EXPECT_THAT(runner.out(), HasSubstr("interrupted"));
    EXPECT_THAT(runner.out(), HasSubstr("1 flows not run"));
  }
  EXPECT_THAT(ProcessesMentioning(results), ::testing::IsEmpty());
  const Dynamic report = Json("report.json");
  EXPECT_EQ(report["interrupted"], true);
  // With one job "other" was running when the signal came, so "spin" was never started and is
  // listed by name instead of getting a verdict.
  EXPECT_EQ(report["notRun"], Dynamic::array({"spin"}));
  EXPECT_EQ(report["flows"][0]["exitStatus"], 143);  // the launch ended cleanly on the signal

  // Without a signal this time, the limit of half a second has to end the looping flow, and the
  // run reports an ordinary failure with status 1.
  Outcome timed = Test("flows/spin.flow --timeout 0.5 --output results");
  EXPECT_EQ(timed.status, 1);
  EXPECT_THAT(timed.out, HasSubstr("the flow did not end within 0.50 s of wall time (--timeout)"));
  EXPECT_THAT(ProcessesMentioning(results), ::testing::IsEmpty());
}

TEST_F(TestCli, UsageErrorsSayWhatIsWrong) {
  // A valid flow has to exist, so that the cases about options fail for their option and not
  // because no flows were found.
  Write("flows/a.flow", "quit\n");
  Write("empty/readme.txt", "no flows here");
  Write("foreign/notes.txt", "mine");
  ASSERT_TRUE(RealFileSystem().CreateDirectories(dir + "/adir").ok());
  // Each case pairs arguments with a part of the expected message. For "-j 0" and "--tolerance
  // 300" the values fall outside the ranges set in Register, so only the option's name is looked
  // for. In the case with "adir/./results", resolving the "." shows that it lies inside adir.
  const struct {
    std::string args;
    std::string message;
  } kCases[] = {
      {"empty", "no flows found under empty"},
      {"nowhere", "cannot read nowhere"},
      {"flows --shard 4/3", "--shard takes K/N with 1 <= K <= N"},
      {"flows --update", "--update needs --compare DIR"},
      {"flows --no-pictures --compare adir", "--no-pictures does not go with --compare"},
      {"flows --output foreign", "holds files of something else"},
      {"flows --compare adir --output adir/./results", "need directories apart"},
      {"flows --junit adir", "cannot write adir: it is not a regular file"},
      {"flows --json missing/dir/r.json", "its directory missing/dir does not exist"},
      {"flows -j 0", "--jobs"},
      {"flows --tolerance 300", "--tolerance"},
      {"--merge", "test --merge needs the JSON reports"},
      {"--merge flows/a.flow", "flows/a.flow: The data couldn"},
      {"--merge adir --shard 1/2", "--shard does not go with --merge"},
  };
  for (const auto& c : kCases) {
    Outcome r = Test(c.args);
    EXPECT_EQ(r.status, 2) << c.args << ": " << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args;
  }
  // Refusing the directory as output must also leave the file in it untouched.
  EXPECT_EQ(ReadWhole(dir + "/foreign/notes.txt"), "mine");
  Outcome help = Test("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--shard K/N"));
}

}  // namespace
