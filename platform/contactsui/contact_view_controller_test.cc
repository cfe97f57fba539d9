/*
 * Runs the contact screen against a real contact store in a temporary device directory, with a
 * delegate that records completions. Each test starts with one saved contact and, where access
 * matters, changes the device's privacy setting before acting. Results are checked in three
 * places: the screen's own contact, the contact fetched again from the store, and the delegate's
 * record. The last test also puts the screen in a window to check what the scene reports.
 */
#include "platform/contactsui/contact_view_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/contacts/labels.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/test_temp_dir.h"
#include "platform/uikit/window.h"

namespace vk::contactsui {
namespace {

using ::testing::ElementsAre;

// Notes one entry for each completion, the identifier or "none", so a test can check both order
// and number. It keeps the default DidFailToSave, so a failed save leaves no trace here.
class Recorder : public CNContactViewControllerDelegate {
 public:
  void DidCompleteWithContact(CNContactViewController&, const std::optional<CNContact>& c) override {
    completions.push_back(c ? c->identifier() : "none");
  }
  std::vector<std::string> completions;
};

// The fixture holds the recorder in a shared_ptr because the screen's delegate is weak; without an
// owner here it would be gone before the first call. dir_ is declared before store_, so the
// directory outlives the store that works in it.
class ContactScreenTest : public ::testing::Test {
 protected:
  ContactScreenTest() {
    // Access has to be granted before the first save, or the contact the tests rely on could not
    // be added.
    SetPrivacy("authorized");
    store_ = std::make_shared<CNContactStore>(Env());
    CNMutableContact ada;
    ada.set_given_name("Ada");
    ada.set_family_name("Lovelace");
    ada.set_phone_numbers({{kCNLabelPhoneNumberMobile, CNPhoneNumber{"555 0101"}}});
    CNSaveRequest add;
    add.AddContact(ada, std::nullopt);
    EXPECT_TRUE(store_->ExecuteSaveRequest(add).ok());
    ada_id_ = ada.identifier();
  }

  // Also called in the middle of tests: the store made earlier answers by the new status, as the
  // denied save below shows.
  void SetPrivacy(const std::string& status) {
    ASSERT_TRUE(DeviceConfig::Update(dir_.path(), [&](DeviceConfig& c) {
                  c.set_privacy("contacts", status);
                }).ok());
  }
  ContactStoreEnvironment Env() {
    ContactStoreEnvironment env;
    env.device_dir = dir_.path();
    return env;
  }
  // Reads from the store, not from the screen, so it proves what was really saved. A failed fetch
  // marks the test as failed and answers an empty contact so that the test can go on.
  CNContact Fetch(const std::string& id, KeySet keys = CNContactViewController::DescriptorForRequiredKeys()) {
    auto c = store_->UnifiedContactWithIdentifier(id, keys);
    EXPECT_TRUE(c.ok());
    return c.ok() ? c.value() : CNContact();
  }
  // Gives a screen what its presenter would: the delegate and the store. The factories set
  // neither, and without a store Edit and Save on an existing contact fail.
  std::shared_ptr<CNContactViewController> Screen(std::shared_ptr<CNContactViewController> s) {
    s->delegate = recorder_;
    s->contact_store = store_;
    return s;
  }

  TestTempDir dir_;
  std::shared_ptr<CNContactStore> store_;
  std::string ada_id_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(ContactScreenTest, ShowsOnlyAContactFetchedWithEveryKeyItShows) {
  try {
    // Only the given name is fetched, so several required keys are missing; the reason names just
    // the first found, the family name.
    CNContactViewController::ForContact(Fetch(ada_id_, KeySet{ContactKey::kGivenName}));
    ADD_FAILURE() << "a contact without its phone numbers fetched was shown";
  } catch (const ContactsException& e) {
    EXPECT_EQ(e.name(), "CNPropertyNotFetchedException");
    EXPECT_THAT(e.reason(), ::testing::HasSubstr("familyName"));
  }
  auto screen = CNContactViewController::ForContact(Fetch(ada_id_));
  EXPECT_FALSE(screen->is_new_contact());
  // The empty job title, company and lists are absent, while "hasThumbnail" appears although it is
  // false.
  EXPECT_EQ(ShownFields(screen->contact()),
            Dynamic::parse(R"({"name": "Ada Lovelace", "fields": {
              "givenName": "Ada", "familyName": "Lovelace", "hasThumbnail": false,
              "phoneNumbers": [{"label": "mobile", "number": "555 0101"}]}})"));
}

TEST_F(ContactScreenTest, EditSavesAndStaysSaveCompletesWithTheContactCancelWithNone) {
  auto screen = Screen(CNContactViewController::ForContact(Fetch(ada_id_)));
  ASSERT_TRUE(screen->Edit([](CNMutableContact& c) { c.set_job_title("Analyst"); }).ok());
  EXPECT_TRUE(recorder_->completions.empty()) << "editing does not leave the screen";
  // Fetched anew, so the title must have reached the store and not just the screen.
  EXPECT_EQ(Fetch(ada_id_).job_title(), "Analyst");

  ASSERT_TRUE(screen->Save([](CNMutableContact& c) { c.set_given_name("Augusta"); }).ok());
  EXPECT_EQ(Fetch(ada_id_).given_name(), "Augusta");
  // The second change starts from the result of the first: Edit replaced the screen's contact, so
  // Save did not undo the job title.
  EXPECT_EQ(screen->contact().job_title(), "Analyst");
  screen->Cancel();
  // Edit adds no entry, and Cancel after a Save still completes the screen a second time, with
  // none.
  EXPECT_THAT(recorder_->completions, ElementsAre(ada_id_, "none"));
}

TEST_F(ContactScreenTest, ANewContactIsAddedOnlyWhenTheFormIsSavedAndJoinsTheLimitedList) {
  SetPrivacy("limited");
  CNMutableContact prefilled;
  prefilled.set_given_name("Grace");
  auto form = Screen(CNContactViewController::ForNewContact(prefilled));
  ASSERT_TRUE(form->Edit([](CNMutableContact& c) { c.set_family_name("Hopper"); }).ok());
  // The form's contact already has its identifier, but a lookup fails since Edit on a form does
  // not save.
  EXPECT_FALSE(store_->UnifiedContactWithIdentifier(prefilled.identifier(), KeySet{}).ok());

  // A null change saves the form as filled in, with the family name set by the earlier Edit.
  ASSERT_TRUE(form->Save(nullptr).ok());
  EXPECT_THAT(recorder_->completions, ElementsAre(prefilled.identifier()));
  // Under limited access the application sees what it created, and only that.
  EXPECT_EQ(Fetch(prefilled.identifier()).family_name(), "Hopper");
  EXPECT_FALSE(store_->UnifiedContactWithIdentifier(ada_id_, KeySet{}).ok());
  EXPECT_THAT(DeviceConfig::Open(dir_.path()).value().limited_ids("contacts"),
              ElementsAre(prefilled.identifier()));
}

TEST_F(ContactScreenTest, AFailedSaveKeepsTheScreenAndItsContact) {
  auto screen = Screen(CNContactViewController::ForContact(Fetch(ada_id_)));
  SetPrivacy("denied");
  Status s = screen->Save([](CNMutableContact& c) { c.set_given_name("Eve"); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, kCNErrorAuthorizationDenied);
  EXPECT_TRUE(recorder_->completions.empty());
  // The change was made to a copy, so the refused name "Eve" never shows on the screen.
  EXPECT_EQ(screen->contact().given_name(), "Ada");

  screen->allows_editing = false;
  // Apply tests allows_editing first and answers the error before it looks for a store.
  EXPECT_FALSE(screen->Edit(nullptr).ok());
  screen->contact_store = nullptr;
  screen->allows_editing = true;
  EXPECT_FALSE(screen->Edit(nullptr).ok()) << "no store to save to";
}

TEST_F(ContactScreenTest, SwitchingToEditingIsReportedWhileTheScreenIsShown) {
  auto scene = uikit::Scene::Create();  // no main loop: transitions complete at once
  std::vector<std::string> events;
  scene->AddObserver([&](const uikit::SceneChange& c) { events.push_back(c.description); });
  auto window = std::make_shared<uikit::UIWindow>(uikit::Rect{0, 0, 390, 844}, scene);
  window->set_root_view_controller(std::make_shared<uikit::UIViewController>());
  window->MakeKeyAndVisible();

  auto screen = Screen(CNContactViewController::ForContact(Fetch(ada_id_)));
  // Turns editing on, so the call made once the screen is shown turns it off.
  screen->ToggleEditing();  // not on screen: nothing to report
  window->root_view_controller()->PresentViewController(
      uikit::UINavigationController::WithRootViewController(screen), true);
  screen->ToggleEditing();
  EXPECT_FALSE(screen->editing());
  // Only the latest event is compared. The fields come out in alphabetical order because the JSON
  // object sorts its keys, whatever order ShownFields adds them in.
  EXPECT_EQ(events.back(), "CNContactViewController for contact " + ada_id_ +
                               " \"Ada Lovelace\" {\"familyName\":\"Lovelace\",\"givenName\":\"Ada\","
                               "\"hasThumbnail\":false,\"phoneNumbers\":[{\"label\":\"mobile\","
                               "\"number\":\"555 0101\"}]} switched out of editing");
  // Controller 0 is the window's root and 1 the navigation controller presented over it, whose
  // first child is the contact screen.
  const auto content = scene->Snapshot().windows.at(0).controllers.at(1).children.at(0).content;
  EXPECT_EQ(content["editing"], false);
  EXPECT_EQ(content["contact"], ada_id_);
}

}  // namespace
}  // namespace vk::contactsui
