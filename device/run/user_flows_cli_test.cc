// End-to-end tests of the user file as a verdict: the real veskora-host runs
// a test package whose script opens contact screens, and a user file acts
// on them and checks what they show.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "device/testing/cli_test_util.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"

namespace {

using vk::device::testing::Outcome;

// Scripts of the test package: `C` is the Contacts module, `say` prints.
constexpr const char* kEditAda = R"JS(
    const r = await C.editExistingContact({ recordID: 'ada', phoneNumbers: [{ number: '+1 555 0123' }] });
    say('done', r.recordID);
)JS";
constexpr const char* kOpenAlan = R"JS(
    say('opened', JSON.stringify(await C.openExistingContact({ recordID: 'alan' })));
)JS";
constexpr const char* kNewGrace = R"JS(
    const made = await C.openNewContactForm({ givenName: 'Grace' });
    say('made', made && made.givenName);
)JS";
constexpr const char* kViewYamada = R"JS(
    say('viewed', JSON.stringify(await C.viewExistingContact({ recordID: 'yamada' })));
)JS";
// The card of ada, deleted by the application a second after it shows.
constexpr const char* kDeleteAdaWhileShown = R"JS(
    setTimeout(function () { C.deleteContact({ recordID: 'ada' }); }, 1000);
    say('viewed', JSON.stringify(await C.viewExistingContact({ recordID: 'ada' })));
)JS";
constexpr const char* kAskPermission = R"JS(
    say('permission', await C.requestPermission());
)JS";

class UserFlowsCli : public vk::device::testing::HostTest {
 public:
  void SetUp() override { FreshDevice(); }
  // The device as every test starts with it: the seed's contacts, access
  // granted (or as `privacy` says).
  void FreshDevice(const std::string& privacy = "grant") {
    ASSERT_EQ(Host("device erase").status, 0);
    Write("seed.json", R"([
      {"recordID": "ada", "givenName": "Ada", "familyName": "Lovelace"},
      {"recordID": "alan", "givenName": "Alan", "familyName": "Turing"},
      {"recordID": "yamada", "givenName": "太郎", "familyName": "山田", "birthday": {"month": 4, "day": 12}},
      {"recordID": "wang", "givenName": "秀英", "familyName": "王"},
      {"recordID": "kim", "givenName": "민준", "familyName": "김"}])");
    ASSERT_EQ(Host("device contacts import " + dir + "/seed.json").status, 0);
    ASSERT_EQ(Host("device privacy " + privacy + " contacts").status, 0);
  }
  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(vk::RealFileSystem().WriteFileAtomically(dir + "/" + name, text).ok());
  }
  std::string Package(const std::string& body) {
    return vk::device::testing::WriteContactsPackage(dir + "/Flows.app", body);
  }
  Outcome Launch(const std::string& body, const std::string& user, const std::string& more = "") {
    Write("user", user);
    return Host("launch --virtual-time --package " + Package(body) + " --user " + dir + "/user " + more);
  }
};

struct Flow {
  const char* name;
  const char* script;
  std::string user;
  int status;
  std::vector<std::string> in_err;  // each found in standard error, in this order
  const char* out = nullptr;        // standard output, when it matters
};

// Each of `wanted` found in `text`, in this order, with USER (and a line
// number after it) replaced by `user(line)`.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& wanted,
                   const std::function<std::string(int line)>& user) {
  std::size_t at = 0;
  for (std::string want : wanted) {
    for (std::size_t p; (p = want.find("USER")) != std::string::npos;) {
      std::size_t end = p + 4;
      int line = 0;
      if (end + 1 < want.size() && want[end] == ':' && std::isdigit(static_cast<unsigned char>(want[end + 1]))) {
        for (++end; end < want.size() && std::isdigit(static_cast<unsigned char>(want[end])); ++end) {
          line = line * 10 + (want[end] - '0');
        }
      }
      want.replace(p, end - p, user(line));
    }
    const std::size_t found = text.find(want, at);
    EXPECT_NE(found, std::string::npos) << "missing: " << want << "\nin:\n" << text;
    if (found != std::string::npos) at = found + want.size();
  }
}

void Check(const Flow& f, const Outcome& r, const std::string& dir) {
  SCOPED_TRACE(f.name);
  EXPECT_EQ(r.status, f.status) << r.err;
  ExpectInOrder(r.err, f.in_err, [&](int line) {
    return dir + "/user" + (line ? ":" + std::to_string(line) : "");
  });
  if (f.out) {
    EXPECT_EQ(r.out, f.out);
  }
}

// Runs `flows` both ways a person runs them: each by `launch --user` on the
// fixture's device made afresh, and all of them as flow files by
// `veskora-host test`, each on a fresh device set up alike (`privacy` the
// contacts permission). Both must give each flow's status, messages and output; the
// runner's failure names the flow file and its line (the user file's line
// N is the flow's line N + 3, after the set-up lines).
void CheckEachWay(UserFlowsCli& fixture, const std::string& dir, const std::vector<Flow>& flows,
                  const std::string& privacy = "grant") {
  for (const Flow& f : flows) {
    fixture.FreshDevice(privacy);
    Check(f, fixture.Launch(f.script, f.user), dir);
  }
  auto& fs = vk::RealFileSystem();
  for (std::size_t i = 0; i < flows.size(); ++i) {
    const std::string app = "apps/" + std::to_string(i) + ".app";
    vk::device::testing::WriteContactsPackage(dir + "/" + app, flows[i].script);
    ASSERT_TRUE(fs.CreateDirectories(dir + "/flows").ok());
    ASSERT_TRUE(fs.WriteFileAtomically(dir + "/flows/" + std::to_string(i) + ".flow",
                                       "package ../" + app + "\ncontacts ../seed.json\nprivacy contacts " +
                                           privacy + "\n" + flows[i].user)
                    .ok());
  }
  const std::string cmd = "cd " + dir + " && " + std::string(VK_HOST_BINARY) +
                          " test flows --no-pictures --output results --json report.json >test.out 2>&1";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc)) << cmd;
  auto report = vk::ParseJson(vk::device::testing::ReadWhole(dir + "/report.json"));
  ASSERT_TRUE(report.ok()) << vk::device::testing::ReadWhole(dir + "/test.out");
  ASSERT_EQ(report.value()["flows"].size(), flows.size());
  for (const vk::Dynamic& r : report.value()["flows"]) {
    const std::string name = r["name"].get<std::string>();
    const Flow& f = flows[std::stoul(name)];
    SCOPED_TRACE(std::string("veskora-host test: ") + f.name);
    EXPECT_EQ(r["exitStatus"], f.status) << r.dump(2);
    EXPECT_EQ(r["passed"], f.status == 0);
    if (f.status != 0) {
      ExpectInOrder(r["failure"].get<std::string>(), f.in_err, [&](int line) {
        return "flows/" + name + ".flow" + (line ? ":" + std::to_string(line + 3) : "");
      });
    } else {
      ExpectInOrder(r["log"].get<std::string>(), f.in_err, [&](int line) {
        return "results/" + name + "/actions.txt" + (line ? ":" + std::to_string(line + 3) : "");
      });
    }
    if (f.out) {
      EXPECT_EQ(r["output"], f.out);
    }
  }
  ASSERT_TRUE(fs.RemoveItem(dir + "/flows").ok());
}

TEST_F(UserFlowsCli, AScreenLeftWaitingFailsTheRunSayingWhatAnswersIt) {
  const Flow flows[] = {
      {"edit screen", kEditAda, "wait 5\n", 1,
       {"user error: the run ended with the contact screen of editExistingContact (contact ada "
        "\"Ada Lovelace\") waiting for the person; the application's call has no answer yet. "
        "Answer it with tap Done, save or cancel in the user's actions (--user)"}},
      {"new-contact form", kNewGrace, "", 1,
       {"the contact screen of openNewContactForm (a new contact \"Grace\") waiting for the person",
        "Answer it with save or cancel"}},
      {"open screen", kOpenAlan, "", 1,
       {"the contact screen of openExistingContact (contact alan \"Alan Turing\")",
        "Answer it with tap Cancel, save or cancel"}},
      // The first Cancel leaves the editing the screen switched to.
      {"answered", kOpenAlan, "tap Cancel\ntap Cancel\n", 0, {}, "opened null\n"},
  };
  for (const Flow& f : flows) Check(f, Launch(f.script, f.user), dir);
}

TEST_F(UserFlowsCli, ExpectationsHoldOrFailNamingTheLineAndShowingTheScreen) {
  const Flow flows[] = {
      {"all hold", kEditAda,
       "expect screen contact\n"
       "expect alert Saved!\n"
       "expect text Number added to contact\n"
       "expect text Ada Lovelace\n"
       "expect text +1 555 0123\n"
       "expect button Done\n"
       "expect no text Grace Hopper\n"
       "wait for text Saved! 1\n"
       "wait 3\n"
       "expect no text Saved!\n"
       "tap Done\n"
       "expect screen none\n"
       "expect output done ada\n",
       0,
       {"user info: USER:1: expect screen contact", "user info: USER:13: expect output done ada"},
       "done ada\n"},
      {"text", kEditAda, "wait 1\nexpect text Grace Hopper\n", 1,
       {"user error: USER:2: expect text Grace Hopper: expected the text \"Grace Hopper\"; the screen "
        "shows\n  screen: contact \"Ada Lovelace\"\n  buttons: \"Done\", \"Edit\"\n"
        "  alert: \"Saved!\" \"Number added to contact\"\n  texts: \"Done\", \"Edit\", \"AL\", "
        "\"Ada Lovelace\", \"message\""}},
      {"no text", kEditAda, "expect no text Saved!\n", 1,
       {"USER:1: expect no text Saved!: expected no text \"Saved!\"; the screen shows"}},
      {"alert", kEditAda, "wait 3\nexpect alert Saved!\n", 1,
       {"USER:2: expect alert Saved!: expected an alert titled \"Saved!\"",
        "  buttons: \"Done\", \"Edit\"\n  texts:"}},
      {"button", kEditAda, "expect button Save\n", 1,
       {"USER:1: expect button Save: expected a button titled \"Save\"", "buttons: \"Done\", \"Edit\""}},
      {"screen", kNewGrace, "expect screen contact\n", 1,
       {"USER:1: expect screen contact: expected the screen contact; the screen shows\n"
        "  screen: new-contact \"Grace\""}},
      {"prompt over none", kAskPermission, "expect screen none\n", 1,
       {"expected the screen none; the screen shows\n  screen: prompt (contacts) over none",
        "Would Like to Access Your Contacts\""}},
      {"output", kEditAda, "expect output done ada\n", 1,
       {"USER:1: expect output done ada: expected the application's output to contain \"done "
        "ada\"; it does not"}},
      {"a failed check ends the run at once", kEditAda, "expect alert Gone\ntap Done\n", 1,
       {"USER:1: expect alert Gone"}, ""},
  };
  for (const Flow& f : flows) {
    if (std::string(f.name) == "prompt over none") {
      ASSERT_EQ(Host("device privacy reset contacts").status, 0);
    } else {
      ASSERT_EQ(Host("device privacy grant contacts").status, 0);
    }
    Check(f, Launch(f.script, f.user), dir);
  }
}

// The open screen is covered by an activity indicator for its first 0.5 s:
// its texts show only after that.
TEST_F(UserFlowsCli, WaitForSucceedsOnceTheIndicatorIsGoneAndFailsAfterItsTime) {
  const Flow flows[] = {
      // Under the indicator the screen switched to editing: the name shows
      // in its text fields.
      {"after the indicator", kOpenAlan,
       "expect no text Alan\nwait for text Alan 1\nexpect button Cancel\ntap Cancel\ntap Cancel\n", 0,
       {"user info: USER:2: wait for text Alan 1", "user info: USER:5: tap Cancel"},
       "opened null\n"},
      {"covered", kOpenAlan, "expect text Alan Turing\n", 1,
       {"expected the text \"Alan Turing\"; the screen shows\n  screen: contact \"Alan Turing\", "
        "covered by an activity indicator\n  buttons: none\n  texts: none"}},
      {"too short", kOpenAlan, "wait for text Alan Turing 0.2\n", 1,
       {"USER:1: wait for text Alan Turing 0.2: the text \"Alan Turing\" did not appear within "
        "0.2 s; the screen shows\n  screen: contact \"Alan Turing\", covered"}},
      {"never", kEditAda, "wait for alert Deleted 2\n", 1,
       {"USER:1: wait for alert Deleted 2: an alert titled \"Deleted\" did not appear within 2 s"}},
  };
  for (const Flow& f : flows) Check(f, Launch(f.script, f.user), dir);
}

TEST_F(UserFlowsCli, AnActionThatNeverAppliesSaysWhatTheScreenOffers) {
  Check({"no such button", kEditAda, "wait 3\ntap Save\n", 1,
         {"user error: USER:2: tap Save: could not be carried out: nothing on screen accepted it "
          "within 10 s; the screen offers the buttons \"Done\", \"Edit\" (contact screen)"}},
        Launch(kEditAda, "wait 3\ntap Save\n"), dir);
  const Flow flows[] = {
      {"the prompt in front", kAskPermission, "tap Done\n", 1,
       {"USER:1: tap Done: could not be carried out", "the contacts permission prompt is up "
                                                       "(answer it with allow, deny or limit)"}},
      {"nothing shown", kAskPermission, "allow\ncancel\n", 1,
       {"USER:2: cancel: could not be carried out", "no buttons (no screen over the application)"}},
  };
  ASSERT_EQ(Host("device privacy reset contacts").status, 0);
  for (const Flow& f : flows) Check(f, Launch(f.script, f.user), dir);

  Outcome unknown = Launch(kEditAda, "tap Done\ntapp Done\n");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find(dir + "/user:2: unknown user action \"tapp Done\"; did you mean tap? "
                             "(the actions are tap, cancel"),
            std::string::npos)
      << unknown.err;
}

// A run is green only when every line of the user file was carried out and
// none was refused: an application that ends the run early, a quit before
// the last lines, an edit the screen refuses and a save that fails all fail
// it, naming the line.
TEST_F(UserFlowsCli, UnreachedAndRefusedStepsFailTheRunNamingTheLine) {
  Write("not-a-picture.png", "these bytes are no image");
  const std::string picture = dir + "/not-a-picture.png";
  constexpr const char* kExits = "say('bye'); host.exit(0);";
  const Flow flows[] = {
      {"the application exits first", kExits, "expect text Never\nexpect output bye\n", 1,
       {"user error: the run ended (the application ended it with status 0) with the user's step "
        "USER:1: expect text Never never carried out"},
       "bye\n"},
      {"lines after a quit", kEditAda, "wait 3\nquit\nexpect output done ada\n", 1,
       {"user error: the run ended (the user's quit ended it) with the user's step USER:3: expect "
        "output done ada never carried out"}},
      // Fields no contact record holds are refused before the launch.
      {"an edit of unknown fields", kEditAda, "edit {\"organizationName\": \"Engines\"}\ntap Done\n", 2,
       {"USER:1: \"edit {\\\"organizationName\\\": \\\"Engines\\\"}\": edit takes a contact record as "
        "JSON: unknown member \"organizationName\" in the contact record; did you mean \"company\"?"}},
      {"an edit whose picture is no image", kEditAda,
       "edit {\"thumbnailPath\": \"" + std::string(picture) + "\"}\ntap Done\n", 1,
       {"USER:1: edit {\"thumbnailPath\": \"" + picture + "\"}: the contact screen refused the picture: " +
        picture}},
      {"a Done whose save fails", kDeleteAdaWhileShown, "tap Edit\nwait 2\ntap Done\n", 1,
       {"user error: USER:3: tap Done: could not save the contact: Record Does Not Exist: ada"}},
      // Carried out to the last line: the same application passes.
      {"every line carried out", kExits, "", 0, {}, "bye\n"},
  };
  CheckEachWay(*this, dir, {std::begin(flows), std::end(flows)});
}

// What a picture shows, the person can use: every button drawn on a bar
// answers `tap` and `expect button`, every text drawn answers `expect text`,
// and what a failure lists is what is drawn.
TEST_F(UserFlowsCli, EveryDrawnButtonAndTextCanBeUsed) {
  const Flow flows[] = {
      {"the card's Edit, then Cancel and Done", kEditAda,
       "wait 3\n"
       "expect button Edit\n"
       "tap Edit\n"
       "expect button Cancel\nexpect button Done\nexpect no text Edit\n"
       "expect text Add Photo\nexpect text Company\nexpect text other\nexpect text add phone\n"
       "expect text Notes\nexpect text Delete Contact\n"
       "tap Cancel\n"
       "expect button Edit\n"
       "tap Edit\n"
       "edit {\"jobTitle\": \"Countess\"}\n"
       "tap Done\n"
       "expect button Edit\nexpect text Countess\nexpect text message\n"
       "tap Done\n"
       "expect screen none\n",
       0,
       {"scene info: CNContactViewController for contact ada \"Ada Lovelace\"", "switched to editing",
        "USER:13: tap Cancel", "switched out of editing"},
       "done ada\n"},
      {"the form's Done saves", kNewGrace,
       "expect text New Contact\nexpect button Cancel\nexpect button Done\nexpect text Grace\n"
       "expect text Last name\nexpect no text Delete Contact\ntap Done\n",
       0, {}, "made Grace\n"},
      {"the form's Cancel cancels", kNewGrace, "tap Cancel\nexpect screen none\n", 0, {}, "made \n"},
      {"the open screen's Cancel leaves editing, then answers", kOpenAlan,
       "wait for text Alan 1\nexpect button Done\ntap Cancel\nexpect button Edit\n"
       "expect button Cancel\ntap Cancel\n",
       0, {}, "opened null\n"},
      {"a birthday as the card writes it", kViewYamada,
       "expect text birthday\nexpect text April 12\nexpect button Edit\ntap Cancel\n", 0, {},
       "viewed null\n"},
      {"a failure lists the texts drawn", kEditAda, "wait 3\nexpect text Nobody\n", 1,
       {"USER:2: expect text Nobody: expected the text \"Nobody\"; the screen shows\n"
        "  screen: contact \"Ada Lovelace\"\n  buttons: \"Done\", \"Edit\"\n"
        "  texts: \"Done\", \"Edit\", \"AL\", \"Ada Lovelace\", \"message\", \"call\", \"video\", "
        "\"mail\", \"other\", \"+1 555 0123\"\n"}},
  };
  CheckEachWay(*this, dir, {std::begin(flows), std::end(flows)});
}

// Chinese, Japanese and Korean names are written family name first, as the
// platform writes them: on the card, on the monogram, in the scene and in
// the pictures' file names.
TEST_F(UserFlowsCli, NamesAreWrittenInTheirScriptsOrder) {
  auto view = [](const char* id) {
    return std::string("say('viewed', JSON.stringify(await C.viewExistingContact({ recordID: '") + id +
           "' })));";
  };
  const std::string yamada = view("yamada"), wang = view("wang"), kim = view("kim"), ada = view("ada");
  const Flow flows[] = {
      {"Japanese", yamada.c_str(), "expect text 山田太郎\nexpect text 山太\nexpect no text 太郎 山田\ntap Cancel\n",
       0, {"scene info: presented UINavigationController [CNContactViewController for contact yamada \"山田太郎\""},
       "viewed null\n"},
      {"Chinese", wang.c_str(), "expect text 王秀英\nexpect text 王秀\ntap Cancel\n", 0, {}, "viewed null\n"},
      {"Korean", kim.c_str(), "expect text 김민준\nexpect text 김민\ntap Cancel\n", 0, {}, "viewed null\n"},
      {"Latin", ada.c_str(), "expect text Ada Lovelace\nexpect text AL\ntap Cancel\n", 0, {}, "viewed null\n"},
  };
  CheckEachWay(*this, dir, {std::begin(flows), std::end(flows)});

  Outcome r = Launch(yamada, "tap Cancel\n", "--scene-json " + dir + "/scene.jsonl --screenshots " + dir + "/shots");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> pictures = vk::RealFileSystem().ListDirectory(dir + "/shots");
  EXPECT_NE(std::find(pictures.begin(), pictures.end(), "002-presented-shan-tian-tai-lang.png"), pictures.end())
      << ::testing::PrintToString(pictures);
  EXPECT_NE(vk::device::testing::ReadWhole(dir + "/scene.jsonl").find("\"name\":\"山田太郎\""), std::string::npos);
}

// Every step is an event: in the log with its file and line, in the scene
// log and on the pictures' page, between the pictures.
TEST_F(UserFlowsCli, EveryStepIsLoggedRecordedAndShownBetweenThePictures) {
  ASSERT_EQ(Host("device privacy reset contacts").status, 0);
  Outcome r = Launch(std::string(kAskPermission) + kOpenAlan, "allow\nwait for text Alan\ntap Cancel\ntap Cancel\n",
                     "--scene-json " + dir + "/scene.jsonl --screenshots " + dir + "/shots");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string user = dir + "/user";
  const std::size_t allow = r.err.find("user info: " + user + ":1: allow\n");
  const std::size_t answered = r.err.find("scene info: permission prompt answered: allow");
  ASSERT_NE(allow, std::string::npos) << r.err;
  EXPECT_LT(allow, answered) << "a step is reported before its effects";

  std::vector<std::string> steps;
  std::istringstream lines(vk::device::testing::ReadWhole(dir + "/scene.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto value = vk::ParseJson(line);
    ASSERT_TRUE(value.ok()) << line;
    if (value.value()["change"]["kind"] == "userAction") {
      steps.push_back(value.value()["change"]["description"].get<std::string>());
      EXPECT_TRUE(value.value()["scene"].contains("windows"));
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{user + ":1: allow", user + ":2: wait for text Alan",
                                              user + ":3: tap Cancel", user + ":4: tap Cancel"}));

  const std::string page = vk::device::testing::ReadWhole(dir + "/shots/index.html");
  const std::size_t prompt_picture = page.find("-prompt-");
  const std::size_t step = page.find("<li class=\"action\"><time>0.000 s</time> " + user + ":1: allow</li>");
  const std::size_t answered_picture = page.find("-prompt-answered");
  ASSERT_NE(step, std::string::npos) << page;
  EXPECT_LT(prompt_picture, step);
  EXPECT_LT(step, answered_picture);
  EXPECT_EQ(page.find("user info:"), std::string::npos) << "steps are not repeated as log lines";
}

// The application deletes the contact while its screen is up; the person's
// save then fails: the run fails naming the line, and the screen goes with
// the waiting call rejected, so nothing is left waiting.
TEST_F(UserFlowsCli, ASaveThatFailsRejectsTheCallAndDismissesTheScreen) {
  Outcome r = Launch(R"JS(
    setTimeout(function () {
      C.deleteContact({ recordID: 'ada' }).then(function () { say('deleted'); });
    }, 1000);
    try {
      await C.openExistingContact({ recordID: 'ada' });
      say('answered');
    } catch (e) {
      say('rejected', e.code, e.message, e.nativeError && e.nativeError.code);
    }
)JS",
                     "wait 2\nsave {\"jobTitle\": \"Countess\"}\nexpect screen none\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.rfind("deleted\n", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("user error: " + dir + "/user:2: save {\"jobTitle\": \"Countess\"}: could not "
                       "save the contact: Record Does Not Exist: ada"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("scene info: dismissed UINavigationController [CNContactViewController for contact ada"),
            std::string::npos)
      << r.err;
}

// What a hostile or careless user file does ends in a clear error, and
// never holds the device while nothing happens.
TEST_F(UserFlowsCli, HostileUserFilesEndInAClearError) {
  const std::string host = VK_HOST_BINARY;
  auto shell = [&](const std::string& cmd) {
    Outcome r;
    const int rc = std::system((cmd + " >" + dir + "/out 2>" + dir + "/err").c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.err = vk::device::testing::ReadWhole(dir + "/err");
    return r;
  };
  const struct {
    const char* name;
    std::string command;
    int status;
    const char* message;
  } cases[] = {
      {"endless lines", "yes 'wait 0' | " + host + " launch --virtual-time --user - --device " + device, 2,
       "standard input: more than 100000 lines (the most a user script may have)"},
      {"a line that never ends", "head -c 2000000 /dev/zero | " + host + " launch --virtual-time --user - --device " +
                                     device, 2, "line 1 is longer than 1048576 bytes"},
      {"a directory on standard input", host + " launch --virtual-time --user - --device " + device + " <" + dir, 2,
       "cannot read the user script standard input: it is a directory"},
      {"a wait beyond a week", "echo 'wait 1e10' | " + host + " launch --virtual-time --user - --device " + device,
       2, "standard input:1: wait: \"1e10\" is not a number of seconds from 0 to 604800 (a week)"},
      {"a device file", host + " launch --virtual-time --user /dev/zero --device " + device, 2,
       "/dev/zero: line 1 is longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Outcome r = shell(c.command);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }

  // A FIFO nobody writes: the launch waits for a writer without holding the
  // device, and SIGTERM ends the wait.
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  vk::device::testing::HostProcess waiting(
      {"launch", "--virtual-time", "--user", fifo, "--device", device}, dir + "/fifo-err");
  std::string err;
  for (int i = 0; i < 600 && err.find("waiting for the user script") == std::string::npos; ++i) {
    ::poll(nullptr, 0, 100);
    err = vk::device::testing::ReadWhole(dir + "/fifo-err");
  }
  ASSERT_NE(err.find("user info: waiting for the user script " + fifo), std::string::npos) << err;
  EXPECT_EQ(Host("device privacy deny contacts").status, 0) << "the device is not held";
  waiting.Signal(SIGTERM);
  EXPECT_EQ(waiting.Wait(std::chrono::seconds(30)), 143);
  EXPECT_NE(vk::device::testing::ReadWhole(dir + "/fifo-err").find("interrupted while reading the user script"),
            std::string::npos);
}

// The README's example, run as it is written there, on a fresh device.
TEST_F(UserFlowsCli, TheExampleFlowOfTheReadmePasses) {
  const std::string examples = std::string(VK_SOURCE_DIR) + "/examples";
  Outcome r = vk::device::testing::RunHost("launch --virtual-time --package " + examples +
                                               "/ContactCard.app --user " + examples +
                                               "/contact-card.user",
                                           dir + "/fresh", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "saved Ada Lovelace with 1 number(s)\n");
}

}  // namespace
