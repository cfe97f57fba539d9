// End-to-end tests of the contact screens: the real veskora-host runs a test
// package whose script opens a screen, and a user file leaves it.
#include <gtest/gtest.h>

#include <string>

#include "device/testing/cli_test_util.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"

namespace {

using vk::device::testing::Outcome;

class ScreensCli : public vk::device::testing::HostTest {
 protected:
  void SetUp() override {
    Write("seed.json", R"([
      {"recordID": "ada", "givenName": "Ada", "familyName": "Lovelace",
       "phoneNumbers": [{"label": "mobile", "number": "+44 20 7946 0001"}]},
      {"recordID": "alan", "givenName": "Alan", "familyName": "Turing"}])");
    ASSERT_EQ(Host("device contacts import " + dir + "/seed.json").status, 0);
  }
  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(vk::RealFileSystem().WriteFileAtomically(dir + "/" + name, text).ok());
  }
  void Device(const std::string& args) {
    Outcome r = Host("device " + args);
    ASSERT_EQ(r.status, 0) << "device " << args << ": " << r.err;
  }
  // A package with the sample's plists and a bundle that runs `body` (an
  // async function body with C = the Contacts module and say = a printer).
  std::string Package(const std::string& body) {
    return vk::device::testing::WriteContactsPackage(dir + "/Screens.app", body);
  }
  // Launches `pkg` on virtual time with the user's actions, one per line.
  Outcome Launch(const std::string& pkg, const std::string& actions) {
    Write("user", actions);
    return Host("launch --virtual-time --package " + pkg + " --user " + dir + "/user");
  }
  vk::Dynamic Contact(const std::string& id) {
    Outcome r = Host("device contacts list");
    auto list = vk::ParseJson(r.out);
    EXPECT_TRUE(list.ok()) << r.out;
    for (const auto& c : list.ok() ? list.value() : vk::Dynamic::array()) {
      if (c["recordID"] == id) return c;
    }
    return nullptr;
  }
  static std::size_t Find(const std::string& text, const std::string& what) {
    return text.find("scene info: " + what);
  }
};

TEST_F(ScreensCli, EditExistingContactShowsTheAlertAndAnswersWhenTheUserTapsDone) {
  Device("privacy grant contacts");
  std::string pkg = Package(R"JS(
    const r = await C.editExistingContact({ recordID: 'ada', phoneNumbers: [{ label: 'work', number: '+1 555 0123' }] });
    say('done', r.recordID, JSON.stringify(r.phoneNumbers));
)JS");
  Outcome r = Launch(pkg, "tap Done\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "done ada [{\"label\":\"mobile\",\"number\":\"+44 20 7946 0001\"},"
            "{\"label\":\"other\",\"number\":\"+1 555 0123\"}]\n");
  // The alert is up, goes by itself at 3 s, and only then can Done be tapped.
  const std::size_t shown = Find(r.err, "alert \"Saved!\" \"Number added to contact\"");
  const std::size_t gone = Find(r.err, "alert \"Saved!\" dismissed");
  const std::size_t left = Find(r.err, "dismissed UINavigationController [CNContactViewController for contact ada");
  ASSERT_NE(shown, std::string::npos) << r.err;
  ASSERT_NE(gone, std::string::npos) << r.err;
  ASSERT_NE(left, std::string::npos) << r.err;
  EXPECT_LT(shown, gone);
  EXPECT_LT(gone, left);
  EXPECT_NE(r.err.find("\"Done\" (plain, left)"), std::string::npos) << r.err;
  EXPECT_EQ(Contact("ada")["phoneNumbers"].size(), 2u);
}

// A contact made on the new-contact form under limited access joins the
// contacts the application may see, as any contact it creates does.
TEST_F(ScreensCli, TheNewContactFormSavesWithTheApplicationsOwnAccess) {
  Device("privacy limit contacts --ids alan");
  std::string pkg = Package(R"JS(
    const made = await C.openNewContactForm({ givenName: 'Grace' });
    say('made', made.givenName, made.familyName, made.jobTitle);
    const seen = await C.listContactsWithoutPhotos();
    say('seen', seen.map(function (c) { return c.givenName; }).join(','));
    say('cancelled', JSON.stringify(await C.openNewContactForm({ givenName: 'Nobody' })));
)JS");
  Outcome r = Launch(pkg, "edit {\"familyName\": \"Hopper\"}\nsave {\"jobTitle\": \"Rear Admiral\"}\ncancel\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "made Grace Hopper Rear Admiral\nseen Alan,Grace\ncancelled null\n");
  Outcome show = Host("device privacy show");
  EXPECT_NE(show.out.find("(shared: alan "), std::string::npos) << show.out;
}

TEST_F(ScreensCli, UserActionsThatCannotApplyOrParseEndTheLaunchWithAClearMessage) {
  Device("privacy grant contacts");
  std::string pkg = Package(R"JS(
    say('viewed', JSON.stringify(await C.viewExistingContact({ recordID: 'alan', backTitle: 'Back' })));
    say('missing', await C.openExistingContact({ recordID: 'nobody' }).catch(function (e) { return e.code + ' ' + e.message; }));
)JS");
  Outcome bad = Launch(pkg, "edit {\"givenName\": 3}\n");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("edit takes a contact record as JSON: \"givenName\" must be a text, not a number"),
            std::string::npos) << bad.err;

  Outcome never = Launch(pkg, "tap Cancel\n");
  EXPECT_EQ(never.status, 1);
  EXPECT_NE(never.err.find(dir + "/user:1: tap Cancel: could not be carried out: nothing on screen "
                          "accepted it within 10 s; the screen offers the buttons \"Back\""),
            std::string::npos)
      << never.err;

  Outcome ok = Launch(pkg, "tap Back\n");
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "viewed null\nmissing Error No contact found with ID nobody\n");
}

// A reload while the edit screen and its alert are up: the old call is never
// answered, the screens go, and the new context runs on undisturbed.
TEST_F(ScreensCli, AReloadWithAScreenShownDropsItsAnswer) {
  Device("privacy grant contacts");
  std::string pkg = Package(R"JS(
    say('started');
    const r = await C.editExistingContact({ recordID: 'ada', phoneNumbers: [{ number: '1' }] });
    say('answered', r.recordID);
)JS");
  Outcome r = Launch(pkg, "wait 1\nreload\nwait 10\ntap Done\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "started\nstarted\nanswered ada\n") << r.err;
  EXPECT_NE(Find(r.err, "dismissed UINavigationController"), std::string::npos) << r.err;
  // Only the new context's bridge preloads; the old one's timer was cancelled.
  std::size_t first = r.err.find("Preloading CNContactViewController");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(r.err.find("Preloading CNContactViewController", first + 1), std::string::npos) << r.err;
}

}  // namespace
