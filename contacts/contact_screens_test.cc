/*
 * Runs the contact screens against a bridge built on a temporary device directory, a main loop
 * with its own thread and a clock that the tests move by hand. A test calls an operation from its
 * own thread, waits for the scheduler to go quiet, moves the clock past the timers it cares about,
 * and then acts on the topmost screen as a person would. The outcome is read from three sides: the
 * slot that receives the answer, the scene's snapshot and recorded events, and the address book
 * read through a separate store. Events and log lines can arrive from other threads, so they share
 * one mutex. Anything posted has to settle before it is read.
 */
#include "contacts/contact_screens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contacts/contacts_bridge.h"
#include "contacts/contacts_module.h"
#include "platform/contacts/labels.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_temp_dir.h"
#include "platform/imageio/test_images.h"

namespace vk::contacts {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using contactsui::CNContactViewController;
using uikit::UIViewController;
using Answer = std::variant<Dynamic, script::Rejection>;
using std::chrono::milliseconds;

// One call's answer, written by whichever thread settles it. The promise
// keeps the slot alive: an answer dropped with the bridge still lands here.
class AnswerSlot : public std::enable_shared_from_this<AnswerSlot> {
 public:
  // The object must already be owned by a shared_ptr, because shared_from_this throws otherwise. A
  // second answer is not refused: it overwrites the first and raises the count, which is how a
  // test notices a call that was answered twice.
  script::Promise Promise() {
    return script::Promise([self = shared_from_this()](Answer a) {
      std::lock_guard l(self->mu_);
      ++self->count_;
      self->answer_ = std::move(a);
    });
  }
  // "pending", "rejected CODE: MESSAGE" or the answered value as JSON.
  std::string Text() {
    // An answered null reads "null" while no answer reads "pending", so the two can be told apart
    // here.
    std::lock_guard l(mu_);
    if (!answer_) return "pending";
    if (auto* r = std::get_if<script::Rejection>(&*answer_)) return "rejected " + r->code + ": " + r->message;
    return std::get<Dynamic>(*answer_).dump();
  }
  // Index 0 is the answered value. A pending or rejected call gives the text "<no value>" instead
  // of throwing, so comparing it with an expected field or record fails at the check.
  Dynamic Value() {
    std::lock_guard l(mu_);
    return answer_ && answer_->index() == 0 ? std::get<Dynamic>(*answer_) : Dynamic("<no value>");
  }
  // Counts how often the call was settled, whether by a value or a rejection. Tests read it last,
  // so that a late second answer is caught as 2.
  int count() {
    std::lock_guard l(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

// A store whose saves fail for as long as the referenced flag is true. It holds a reference, not a
// copy, so the fixture can switch failures on after the bridge has been created.
class FailingSaves : public CNContactStore {
 public:
  FailingSaves(ContactStoreEnvironment env, const bool& fail) : CNContactStore(std::move(env)), fail_(fail) {}
  Status ExecuteSaveRequest(const CNSaveRequest& request) override {
    // Returns before the base class is reached, so a failing save leaves the address book
    // untouched. The description is the text a test expects after "rejected Error: ".
    if (fail_) return Error{kContactsErrorDomain, kCNErrorDataAccess, "The disk is full"};
    return CNContactStore::ExecuteSaveRequest(request);
  }

 private:
  // Belongs to the fixture and must outlive the store.
  const bool& fail_;
};

// The application's windows as the test sets them up: by default the
// framework's presenter is the key window's topmost settled controller.
class TestPresenters : public ScreenPresenters {
 public:
  // A controller set by the test wins over the walk along the key window.
  std::shared_ptr<UIViewController> FrameworkPresenter() override {
    if (framework) return framework;
    // Without a key window the result is null, which is how the "no window" case comes about. The
    // walk stops below a controller that is being dismissed: with a root whose alert is on its way
    // out, the root is returned.
    auto vc = key ? key->root_view_controller() : nullptr;
    while (vc && vc->presented() && !vc->presented()->being_dismissed()) vc = vc->presented();
    return vc;
  }
  std::shared_ptr<uikit::UIWindow> KeyWindow() override { return key; }
  // The same window as KeyWindow(), so these tests cannot tell which of the two a screen was
  // presented from.
  std::shared_ptr<uikit::UIWindow> DelegateWindow() override { return key; }

  // Null stands for an application without a window.
  std::shared_ptr<uikit::UIWindow> key;
  std::shared_ptr<UIViewController> framework;
};

// A device whose address book holds Ada (a mobile number, a note and a
// picture) and Bob; a key window on a main loop of its own, on virtual
// time; and a bridge whose operations the test calls from its own thread, as
// the operation queue would.
class ContactScreensTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, not of this list: the scheduler exists
  // before the loop and the queue that take it, and the loop before the scene that takes its
  // handle.
  ContactScreensTest()
      : main_(scheduler_, "main", /*own_thread=*/true),
        platform_queue_(scheduler_, "platform"),
        scene_(uikit::Scene::Create(main_.Handle())),
        sink_([this](std::string_view source, LogLevel, std::string_view text) {
          // Log lines may come from the main loop's thread as well as the test's.
          std::lock_guard l(mu_);
          logs_.push_back(std::string(source) + ": " + std::string(text));
        }) {
    // The checks here are EXPECT because ASSERT returns from the function, which a constructor
    // does not allow. Setup therefore goes on after a failure.
    EXPECT_TRUE(RealFileSystem().CreateDirectories(dir_.Path("App.app")).ok());
    // The identifier is the same as the last part of the container path given to the bridge below.
    // The usage description is the entry iOS requires of an app that reads contacts.
    EXPECT_TRUE(WritePlist(dir_.Path("App.app/Info.plist"),
                           Dynamic{{"CFBundleIdentifier", "com.example.app"},
                                   {"NSContactsUsageDescription", "To find friends"}})
                    .ok());
    bundle_ = Bundle::Open(dir_.Path("App.app")).value();
    // Written before the import because Ada's record names this file as her thumbnail.
    EXPECT_TRUE(
        RealFileSystem().WriteFileAtomically(dir_.Path("face.png"), imageio::TestImage("png", 3, 3)).ok());
    SetPrivacy("authorized");
    Status s = ImportContactRecords(dir_.path(), Dynamic::parse(R"([
          {"recordID": "A", "givenName": "Ada", "familyName": "Lovelace", "note": "first programmer",
           "phoneNumbers": [{"label": "mobile", "number": "555 0101"}],
           "thumbnailPath": ")" + dir_.Path("face.png") + R"("},
          {"recordID": "B", "givenName": "Bob"}])"));
    EXPECT_TRUE(s.ok()) << s.error().description;

    // Registered before the window exists, so the window's own setup may be recorded too;
    // ClearRecords at the end of the constructor removes it.
    scene_->AddObserver([this](const uikit::SceneChange& c) {
      std::lock_guard l(mu_);
      events_.push_back(c.description);
    });
    // Windows and controllers are created on the main thread. The plain root controller made here
    // is the first "UIViewController" in the expected chains.
    OnMain([&] {
      presenters_->key = std::make_shared<uikit::UIWindow>(uikit::Rect{0, 0, 390, 844}, scene_);
      presenters_->key->set_root_view_controller(std::make_shared<UIViewController>());
      presenters_->key->MakeKeyAndVisible();
    });

    BridgeEnvironment env;
    env.device_dir = dir_.path();
    env.bundle = &bundle_;
    env.container = Container{dir_.Path("Containers/Data/com.example.app")};
    env.fs = &RealFileSystem();
    env.scheduler = &scheduler_;
    env.platform_queue = platform_queue_.Handle();
    // Puts the failing store in place of the ordinary one. It behaves like the ordinary store
    // until a test sets fail_saves_.
    env.make_store = [this](ContactStoreEnvironment e) {
      return std::make_shared<FailingSaves>(std::move(e), fail_saves_);
    };
    env.main_thread = main_.Handle();
    env.presenters = presenters_;
    // The clock does not move during setup, so a test's time counts from the bridge's creation:
    // the preload is due once a test has advanced 5 s.
    bridge_ = ContactsBridge::Create(std::move(env));
    ClearRecords();
  }
  // Work still queued is finished first. The bridge, window and presenter are then released on the
  // main thread, while the loop, scheduler and scene still exist. The bridge may already be null,
  // as after the invalidation test, and resetting it again does nothing.
  ~ContactScreensTest() override {
    scheduler_.WaitUntilQuiet();
    OnMain([&] {
      bridge_.reset();
      presenters_->key.reset();
      presenters_->framework.reset();
    });
  }

  // A failed ASSERT leaves just this function; the caller carries on.
  void SetPrivacy(const std::string& status) {
    ASSERT_TRUE(DeviceConfig::Update(dir_.path(), [&](DeviceConfig& c) {
                  c.set_privacy("contacts", status);
                }).ok());
  }

  template <class F>
  void OnMain(F f) {
    // Waits until `f` has run, which is why callers can capture locals by reference and read the
    // results right after. An ASSERT inside `f` leaves `f` alone, not the test.
    PostAndWait(main_, [&] { f(); });
  }
  // Runs what is ready without moving the clock, so timers that lie ahead stay pending.
  void Settle() { scheduler_.WaitUntilQuiet(); }
  // The tests check results directly after this call, so they rely on the work of the fired timers
  // being finished when it returns.
  void Advance(Duration d) { scheduler_.AdvanceBy(d); }

  using Operation = void (ContactScreens::*)(const Dynamic&, script::Promise);
  // Calls the operation on the test's thread, then settles. Because no time passes, the edit
  // screen's alert and the open screen's indicator are still up when this returns.
  std::shared_ptr<AnswerSlot> Call(Operation op, const std::string& json) {
    auto slot = std::make_shared<AnswerSlot>();
    (bridge_->screens().*op)(Dynamic::parse(json), slot->Promise());
    Settle();
    return slot;
  }

  // The kinds along the key window's presentation chain (a navigation
  // controller as the kind of its top controller).
  std::vector<std::string> Chain() {
    std::vector<std::string> out;
    OnMain([&] {
      // Window 0 is the key window, the first one the fixture creates. A navigation controller has
      // children and is listed by its last child, so an edit screen under its alert gives
      // UIViewController, CNContactViewController, UIAlertController.
      const uikit::SceneSnapshot snapshot = scene_->Snapshot();
      for (const auto& c : snapshot.windows.at(0).controllers) {
        out.push_back(c.children.empty() ? c.kind : c.children.back().kind);
      }
    });
    return out;
  }
  // For a contact screen this is the snapshot of its navigation controller: bar buttons and
  // overlays are on it directly, while the screen's own content is in its first child.
  uikit::ControllerSnapshot Top() {
    uikit::ControllerSnapshot top;
    OnMain([&] { top = scene_->Snapshot().windows.at(0).controllers.back(); });
    return top;
  }

  // What the person does on the topmost screen.
  void Tap(const std::string& title) {
    bool tapped = false;
    OnMain([&] {
      auto nav = std::dynamic_pointer_cast<uikit::UINavigationController>(
          uikit::TopmostController(*presenters_->key));
      // With an alert on top there is no navigation controller to tap in, and the tap fails below.
      if (!nav) return;
      for (const auto& [placement, item] : nav->BarButtonItems()) {
        if (item->title() == title) {
          item->Tap();
          tapped = true;
        }
      }
    });
    // Checked outside the lambda, since an ASSERT inside it would not stop this method.
    ASSERT_TRUE(tapped) << "no item " << title;
    Settle();
  }
  // Acts on the topmost contact screen (under the alert, when it is up).
  void OnScreen(const std::function<void(CNContactViewController&)>& act) {
    OnMain([&] {
      std::shared_ptr<CNContactViewController> screen;
      // Goes along the whole presentation chain and keeps the last navigation controller's top
      // screen. An alert is no navigation controller, so it is passed over and the screen beneath
      // it is found.
      for (auto vc = presenters_->key->root_view_controller(); vc; vc = vc->presented()) {
        if (auto nav = std::dynamic_pointer_cast<uikit::UINavigationController>(vc)) {
          screen = std::dynamic_pointer_cast<CNContactViewController>(nav->top_view_controller());
        }
      }
      ASSERT_NE(screen, nullptr) << "no contact screen on top";
      act(*screen);
    });
    Settle();
  }

  // Reads through a store of its own, so the result shows what was really saved and not what the
  // bridge or a screen holds.
  std::vector<std::string> PhoneNumbers(const std::string& id) {
    std::vector<std::string> out;
    CNContactStore store(ContactStoreEnvironment{dir_.path(), nullptr, nullptr, nullptr, {}, true});
    auto c = store.UnifiedContactWithIdentifier(id, KeySet{ContactKey::kPhoneNumbers});
    // A failed fetch becomes a single entry in angle brackets, which shows the reason when a
    // comparison fails.
    if (!c.ok()) return {"<" + c.error().description + ">"};
    for (const auto& n : c.value().phone_numbers()) {
      // Label, space, number; without a label the entry starts with the space, as in " 555 0101".
      out.push_back(n.label.value_or("") + " " + n.value.string_value);
    }
    return out;
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // Settles before taking the lock. Otherwise events from queued work could arrive after the
  // clearing, and waiting with the lock held could block forever on an observer that needs it.
  void ClearRecords() {
    Settle();
    std::lock_guard l(mu_);
    events_.clear();
    logs_.clear();
  }
  // Matches a whole line, made of the source, ": " and the text.
  bool Logged(const std::string& line) {
    std::lock_guard l(mu_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }

  // Declared first and so destroyed last, after the members that use paths inside it.
  TestTempDir dir_;
  // Time passes when Advance is called and not by itself, so a 3 s alert costs a test no real
  // waiting.
  Scheduler scheduler_{Scheduler::Mode::kVirtualManual};
  RunLoop main_;
  SerialQueue platform_queue_;
  std::shared_ptr<uikit::Scene> scene_;
  // Opened at "/" merely to hold a value until the constructor opens the app's bundle. The
  // bridge's environment points at this member, so it is declared before the bridge.
  Bundle bundle_ = Bundle::Open("/").value();
  std::shared_ptr<TestPresenters> presenters_ = std::make_shared<TestPresenters>();
  // The stores refer to this flag, so it too is declared before the bridge.
  bool fail_saves_ = false;
  std::shared_ptr<ContactsBridge> bridge_;
  // Guards events_ and logs_.
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> logs_;
  // Declared last, so it is destroyed first, while the mutex and the list its callback uses still
  // exist.
  ScopedLogSink sink_;
};

// Repeats the number Ada already has under another label, which shows both that equal numbers are
// not merged and that the given label is not used.
constexpr const char* kEditAda = R"({"recordID": "A", "phoneNumbers": [{"label": "home", "number": "555 0101"}]})";

TEST_F(ContactScreensTest, EditExistingAppendsTheNumbersUnderOtherAndTheAlertGoesAtThreeSeconds) {
  auto answer = Call(&ContactScreens::EditExistingContact, kEditAda);
  // The same number again, under "other" whatever the entry's label said.
  EXPECT_THAT(PhoneNumbers("A"), ElementsAre(std::string(kCNLabelPhoneNumberMobile) + " 555 0101",
                                             std::string(kCNLabelOther) + " 555 0101"));
  EXPECT_THAT(Chain(), ElementsAre("UIViewController", "CNContactViewController", "UIAlertController"));
  // Entry 1 is the edit screen; Top() would give the alert above it.
  const uikit::ControllerSnapshot screen = [&] {
    uikit::ControllerSnapshot s;
    OnMain([&] { s = scene_->Snapshot().windows.at(0).controllers.at(1); });
    return s;
  }();
  EXPECT_EQ(screen.bar_button_items,
            (std::vector<uikit::BarButtonItemSnapshot>{{"Done", "plain", "left"}, {"Edit", "plain", "right"}}));
  // Two numbers, so the screen shows the contact as it is after the save: the stored one and the
  // appended one.
  EXPECT_EQ(screen.children.at(0).content["fields"]["phoneNumbers"].size(), 2u);
  EXPECT_EQ(screen.children.at(0).content["allowsEditing"], true);
  EXPECT_EQ(Top().content, Dynamic::parse(R"({"title": "Saved!", "message": "Number added to contact",
                                               "style": "alert"})"));
  EXPECT_THAT(Events(), ::testing::Contains("alert \"Saved!\" \"Number added to contact\""));

  // One millisecond short of the 3 s, then exactly on it, which pins the alert's time from both
  // sides.
  Advance(milliseconds(2999));
  EXPECT_EQ(Chain().back(), "UIAlertController");
  Advance(milliseconds(1));
  EXPECT_THAT(Chain(), ElementsAre("UIViewController", "CNContactViewController"));
  EXPECT_EQ(Events().back(), "alert \"Saved!\" dismissed");
  EXPECT_EQ(answer->Text(), "pending") << "the screen answers when the user leaves it";
}

TEST_F(ContactScreensTest, DoneAnswersTheContactAsTheBridgeSavedItAndTheAlertTimerThenDoesNothing) {
  // Switched on before the call, so that the note is part of the fetched contact and of the
  // answer.
  bridge_->EnableNotes(true);
  auto answer = Call(&ContactScreens::EditExistingContact, kEditAda);
  Advance(milliseconds(1000));
  // The user changes the contact on the screen, then leaves with Done while
  // the alert is still up.
  OnScreen([](CNContactViewController& s) {
    // An edit on the screen that is not saved; it must not show up in the answer.
    EXPECT_TRUE(s.Edit([](CNMutableContact& c) { c.set_given_name("Augusta"); }).ok());
  });
  // Called directly because the alert is the topmost controller, where Tap finds no bar buttons.
  OnMain([&] { bridge_->screens().DoneAction(); });
  Settle();
  EXPECT_THAT(Chain(), ElementsAre("UIViewController"));
  Dynamic record = answer->Value();
  // Still "Ada" and not "Augusta": Done answers with the contact the bridge saved.
  EXPECT_EQ(record["givenName"], "Ada");
  EXPECT_EQ(record["note"], "first programmer");
  EXPECT_EQ(record["phoneNumbers"].size(), 2u);
  EXPECT_EQ(record["phoneNumbers"][1], Dynamic::parse(R"({"label": "other", "number": "555 0101"})"));
  EXPECT_THAT(record["thumbnailPath"].get<std::string>(), HasSubstr("/"));

  ClearRecords();
  // 1 s has passed already, so this reaches 6 s, beyond both the alert's 3 s and the preload's 5
  // s. Neither may leave an event.
  Advance(std::chrono::seconds(5));
  EXPECT_THAT(Chain(), ElementsAre("UIViewController"));
  EXPECT_THAT(Events(), ElementsAre()) << "the alert went with the screen";
  EXPECT_EQ(answer->count(), 1);
}

// Each way of leaving each screen, and what the call answers. The notes
// switch is on, so the answer also shows that the note and the picture were
// fetched before the screen was shown.
TEST_F(ContactScreensTest, EachScreenAnswersThroughItsWayOut) {
  // The bar as the person sees it: the bridge's buttons, and the screen's
  // own (Edit; Cancel and Done while editing, in place of the bridge's).
  struct Case {
    const char* name;
    Operation op;
    const char* args;
    std::vector<uikit::BarButtonItemSnapshot> items;
    // "tap TITLE", "save" (changing the job title) or "cancel", in order.
    std::vector<std::string> leave;
    std::string expected;  // "null", or the answered record's given name and job title
  };
  // The buttons of a screen in editing, shared by the open and the new-contact rows.
  const std::vector<uikit::BarButtonItemSnapshot> editing = {{"Cancel", "plain", "left"},
                                                             {"Done", "done", "right"}};
  // In the expected texts the part after the slash is the job title: "Ada/" means none was saved,
  // "Ada/Analyst" that the save's change reached the answer.
  const Case cases[] = {
      {"edit, done", &ContactScreens::EditExistingContact, kEditAda,
       {{"Done", "plain", "left"}, {"Edit", "plain", "right"}}, {"tap Done"}, "Ada/"},
      {"edit, save", &ContactScreens::EditExistingContact, kEditAda,
       {{"Done", "plain", "left"}, {"Edit", "plain", "right"}}, {"save"}, "Ada/Analyst"},
      // The open screen is editing: its own Cancel leaves editing, and then
      // the back button shows.
      {"open, back", &ContactScreens::OpenExistingContact, R"({"recordID": "A"})", editing,
       {"tap Cancel", "tap Cancel"}, "null"},
      {"open, save", &ContactScreens::OpenExistingContact, R"({"recordID": "A"})", editing, {"save"},
       "Ada/Analyst"},
      {"view, back", &ContactScreens::ViewExistingContact,
       R"({"recordID": "A", "backTitle": "Zurück zur Liste"})",
       {{"Zurück zur Liste", "plain", "back"}, {"Edit", "plain", "right"}}, {"tap Zurück zur Liste"},
       "null"},
      {"view, cancel", &ContactScreens::ViewExistingContact, R"({"recordID": "A", "backTitle": null})",
       {{"Cancel", "plain", "back"}, {"Edit", "plain", "right"}}, {"cancel"}, "null"},
      {"new, save", &ContactScreens::OpenNewContactForm, R"({"givenName": "Grace"})", editing, {"save"},
       "Grace/Analyst"},
      {"new, done", &ContactScreens::OpenNewContactForm, R"({"givenName": "Grace"})", editing,
       {"tap Done"}, "Grace/"},
      {"new, cancel", &ContactScreens::OpenNewContactForm, R"({"givenName": "Grace"})", editing,
       {"tap Cancel"}, "null"},
  };
  bridge_->EnableNotes(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Call(c.op, c.args);
    Advance(std::chrono::seconds(3));  // the alert, the indicator and the switch to editing are done
    // An ASSERT, as the ways out below need a contact screen on top; a failure ends the remaining
    // rows too.
    ASSERT_EQ(Chain().back(), "CNContactViewController");
    EXPECT_EQ(Top().bar_button_items, c.items);
    for (const std::string& leave : c.leave) {
      // True when the text starts with "tap "; the title is what follows those four characters.
      if (leave.rfind("tap ", 0) == 0) {
        Tap(leave.substr(4));
      } else if (leave == "save") {
        OnScreen([](CNContactViewController& s) {
          EXPECT_TRUE(s.Save([](CNMutableContact& m) { m.set_job_title("Analyst"); }).ok());
        });
      } else {
        OnScreen([](CNContactViewController& s) { s.Cancel(); });
      }
    }
    EXPECT_THAT(Chain(), ElementsAre("UIViewController"));
    Dynamic v = answer->Value();
    if (c.expected == "null") {
      // Compared as text, because "null" also proves that the call was answered and is not still
      // pending.
      EXPECT_EQ(answer->Text(), "null");
    } else {
      // A record without a job title counts as having an empty one.
      EXPECT_EQ(v["givenName"].get<std::string>() + "/" + v.value("jobTitle", ""), c.expected);
      if (v["givenName"] == "Ada") {
        EXPECT_EQ(v["note"], "first programmer");
        EXPECT_NE(v["thumbnailPath"], "");
      }
    }
    EXPECT_EQ(answer->count(), 1);
    // Put Ada back as she was.
    OnMain([&] {
      // The address book lasts across the rows. Edit rows append a number and save rows set a job
      // title, so both are reset to let the next row start from the same Ada.
      CNContactStore store(ContactStoreEnvironment{dir_.path(), nullptr, nullptr, nullptr, {}, true});
      auto ada = store.UnifiedContactWithIdentifier("A", KeySet::All()).value().MutableCopy();
      ada.set_job_title("");
      ada.set_phone_numbers({{std::string(kCNLabelPhoneNumberMobile), CNPhoneNumber{"555 0101"}}});
      CNSaveRequest r;
      r.UpdateContact(ada);
      ASSERT_TRUE(store.ExecuteSaveRequest(r).ok());
    });
  }
}

TEST_F(ContactScreensTest, OpenExistingCoversItsScreenWithAnIndicatorAndSwitchesToEditing) {
  auto answer = Call(&ContactScreens::OpenExistingContact, R"({"recordID": "B"})");
  uikit::ControllerSnapshot top = Top();
  ASSERT_EQ(top.overlays.size(), 1u);
  // The overlay covers the whole 390 by 844 window.
  EXPECT_EQ(top.overlays[0].frame, (uikit::Rect{0, 0, 390, 844}));
  EXPECT_EQ(top.overlays[0].background_color, uikit::kSecondarySystemGroupedBackgroundColor);
  EXPECT_EQ(top.overlays[0].style, "medium");
  EXPECT_TRUE(top.overlays[0].animating);
  // Editing has not begun: the switch is due at 0.1 s.
  EXPECT_EQ(top.children.at(0).content["editing"], false);

  Advance(milliseconds(100));
  EXPECT_EQ(Top().children.at(0).content["editing"], true);
  // The indicator outlasts the switch to editing, so the change happens while the screen is
  // covered.
  EXPECT_EQ(Top().overlays.size(), 1u);
  // 100 + 400 = 500 ms, the moment the indicator is removed.
  Advance(milliseconds(400));
  EXPECT_TRUE(Top().overlays.empty());
  // ElementsAre also fixes the order: the screen is presented, covered, switched to editing and
  // then uncovered.
  EXPECT_THAT(Events(), ElementsAre(HasSubstr("presented UINavigationController"),
                                    HasSubstr("added activity indicator medium"),
                                    HasSubstr("switched to editing"),
                                    HasSubstr("removed activity indicator medium")));
}

// Open existing presents over the key window's topmost controller, view
// existing and the others over the framework's presenter.
TEST_F(ContactScreensTest, ScreensArePresentedFromTheirOwnPresenter) {
  std::shared_ptr<uikit::UIWindow> other;
  OnMain([&] {
    other = std::make_shared<uikit::UIWindow>(uikit::Rect{0, 0, 100, 100}, scene_);
    other->set_root_view_controller(std::make_shared<UIViewController>());
    // The framework's presenter is now in a different window from the key window, so each screen
    // shows where it was presented from.
    presenters_->framework = other->root_view_controller();
  });
  auto opened = Call(&ContactScreens::OpenExistingContact, R"({"recordID": "A"})");
  auto viewed = Call(&ContactScreens::ViewExistingContact, R"({"recordID": "B"})");
  OnMain([&] {
    // The open screen is still presented although the second call took over the pending answer;
    // the earlier screen stays where it is.
    EXPECT_NE(presenters_->key->root_view_controller()->presented(), nullptr);
    EXPECT_NE(other->root_view_controller()->presented(), nullptr);
    other.reset();
  });
}

TEST_F(ContactScreensTest, DoneOrBackWithNothingPendingChangesNothing) {
  auto answer = Call(&ContactScreens::ViewExistingContact, R"({"recordID": "A"})");
  // With no back title given the back button reads "Cancel". Tapping it answers the call, which
  // leaves nothing pending.
  Tap("Cancel");
  ClearRecords();
  OnMain([&] {
    // Something else is on screen, which neither action may touch.
    presenters_->key->root_view_controller()->PresentViewController(
        std::make_shared<UIViewController>(), false);
    // Both actions run in the same main-thread step as the presentation, with the unrelated
    // controller already on top.
    bridge_->screens().DoneAction();
    bridge_->screens().BackAction();
  });
  Settle();
  EXPECT_THAT(Chain(), ElementsAre("UIViewController", "UIViewController"));
  EXPECT_EQ(answer->count(), 1);
  // The test's own presentation is the sole event, so neither action dismissed or showed anything.
  EXPECT_THAT(Events(), ElementsAre("presented UIViewController over UIViewController"));
}

// A call that fails shows no screen and writes nothing.
TEST_F(ContactScreensTest, FailuresShowNothingAndWriteNothing) {
  struct Case {
    const char* name;
    Operation op;
    std::string args;
    // May be null, for rows that need no preparation.
    std::function<void()> setup;
    // Compared as a prefix, so a row can leave the rest of the message open, as "open without
    // access" does.
    std::string expected;
  };
  // Entry numbers in the messages count from 0: in the "number missing" row the second entry is
  // the bad one and is reported as entry 1.
  const Case cases[] = {
      {"failed save", &ContactScreens::EditExistingContact, kEditAda, [&] { fail_saves_ = true; },
       "rejected Error: The disk is full"},
      {"edit, no such contact", &ContactScreens::EditExistingContact,
       R"({"recordID": "nobody", "phoneNumbers": [{"number": "1"}]})", nullptr,
       "rejected Error: No contact found with ID nobody"},
      {"open, no such contact", &ContactScreens::OpenExistingContact, R"({"recordID": "nobody"})",
       nullptr, "rejected Error: No contact found with ID nobody"},
      {"view, no such contact", &ContactScreens::ViewExistingContact, R"({"recordID": "nobody"})",
       nullptr, "rejected Error: No contact found with ID nobody"},
      {"store check", &ContactScreens::EditExistingContact, kEditAda, [&] { SetPrivacy("denied"); },
       "rejected Error: denied"},
      {"open without access", &ContactScreens::OpenExistingContact, R"({"recordID": "A"})",
       [&] { SetPrivacy("denied"); }, "rejected Error: "},
      {"not a map", &ContactScreens::EditExistingContact, R"(["A"])", nullptr,
       "rejected Error: Invalid argument: expected a map with a \"recordID\" text"},
      {"number missing", &ContactScreens::EditExistingContact,
       R"({"recordID": "A", "phoneNumbers": [{"number": "1"}, {"label": "home"}]})", nullptr,
       "rejected Error: Invalid argument: \"phoneNumbers\" entry 1 must be a map with a \"number\" text"},
      {"numbers not a list", &ContactScreens::EditExistingContact,
       R"({"recordID": "A", "phoneNumbers": "555"})", nullptr,
       "rejected Error: Invalid argument: \"phoneNumbers\" must be a list"},
      {"back title", &ContactScreens::ViewExistingContact, R"({"recordID": "A", "backTitle": 7})",
       nullptr, "rejected Error: Invalid argument: \"backTitle\" must be a text"},
      {"bad record", &ContactScreens::OpenNewContactForm, R"({"givenName": ["G"]})", nullptr,
       "rejected Error: Invalid contact record: \"givenName\" must be a text"},
      {"no window", &ContactScreens::OpenNewContactForm, R"({"givenName": "G"})",
       [&] { OnMain([&] { presenters_->framework = nullptr; presenters_->key.reset(); }); },
       "rejected Error: There is no window to show the contact screen in"},
  };
  const std::vector<std::string> ada_numbers = PhoneNumbers("A");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept so that the window stays alive and can be put back after the row that clears it.
    std::shared_ptr<uikit::UIWindow> key = presenters_->key;
    if (c.setup) c.setup();
    auto answer = Call(c.op, c.args);
    // Longer than the alert's 3 s, so a screen or alert that came up by mistake has time to leave
    // its events.
    Advance(std::chrono::seconds(4));
    EXPECT_THAT(answer->Text(), ::testing::StartsWith(c.expected));
    // The failure flag, the privacy status and the window are all restored here, so one row's
    // setup cannot decide the next row's result.
    fail_saves_ = false;
    SetPrivacy("authorized");
    presenters_->key = key;
    EXPECT_THAT(Chain(), ElementsAre("UIViewController"));
    EXPECT_EQ(PhoneNumbers("A"), ada_numbers);
  }
  // The events are not cleared between rows, so this one check covers the whole table.
  EXPECT_THAT(Events(), ElementsAre());
}

TEST_F(ContactScreensTest, ASecondScreenAnswersTheEarlierCallFirst) {
  auto first = Call(&ContactScreens::ViewExistingContact, R"({"recordID": "A"})");
  auto second = Call(&ContactScreens::ViewExistingContact, R"({"recordID": "B"})");
  EXPECT_EQ(first->Text(), std::string("rejected Error: ") + kScreenReplacedMessage);
  EXPECT_EQ(second->Text(), "pending");
  // The first screen stays under the second even though its call has been rejected.
  EXPECT_THAT(Chain(), ElementsAre("UIViewController", "CNContactViewController",
                                   "CNContactViewController"));
  // The second screen completes with Bob, who answers the second call.
  OnScreen([](CNContactViewController& s) { EXPECT_TRUE(s.Save(nullptr).ok()); });
  // Saving with no change still completes the screen, and the contact it reports becomes the
  // answer.
  EXPECT_EQ(second->Value()["givenName"], "Bob");
  // The first screen is still there; leaving it answers no one again.
  OnScreen([](CNContactViewController& s) { EXPECT_TRUE(s.Save(nullptr).ok()); });
  EXPECT_THAT(Chain(), ElementsAre("UIViewController"));
  // Still 1 after its screen completed: a screen whose answer is no longer pending is dismissed
  // and answers nothing.
  EXPECT_EQ(first->count(), 1);
  EXPECT_EQ(second->count(), 1);
}

// Answers addressed to a script context: what was given and what dropped.
class RecordingPort : public script::AnswerPort {
 public:
  // Keeps just the id; the tests ask which calls were answered, not with what.
  void Deliver(std::uint64_t id, std::variant<Dynamic, script::Rejection>,
               std::vector<SharedText>) override {
    std::lock_guard l(mu);
    delivered.push_back(id);
  }
  void Drop(std::uint64_t id) override {
    std::lock_guard l(mu);
    dropped.push_back(id);
  }
  // Public because the test reads the two lists directly and must hold it while doing so.
  std::mutex mu;
  std::vector<std::uint64_t> delivered, dropped;
};

// A reload while the edit screen and its alert timer are pending: the
// framework invalidates the module and lets it go. The screens go, the
// pending answer is dropped unanswered, and no timer reaches the bridge.
TEST_F(ContactScreensTest, InvalidationDismissesTheScreensAndDropsThePendingAnswer) {
  // Records delivered and dropped answers separately, a difference AnswerSlot does not show.
  auto port = std::make_shared<RecordingPort>();
  // Called directly, since Call would supply a promise of its own; hence the separate Settle.
  bridge_->screens().EditExistingContact(Dynamic::parse(kEditAda), script::Promise(port, 1));
  Settle();
  Advance(milliseconds(1000));
  ASSERT_EQ(Chain().back(), "UIAlertController");
  ClearRecords();

  // Called from the test's thread, and the bridge is released with no settling in between, as when
  // the framework lets the module go at once.
  bridge_->Invalidate();
  OnMain([&] { bridge_.reset(); });
  Settle();
  EXPECT_THAT(Chain(), ElementsAre("UIViewController"));
  // The alert goes before the screen it lies over.
  EXPECT_THAT(Events(), ElementsAre("alert \"Saved!\" dismissed", HasSubstr("dismissed UINavigationController")));
  // Reaches 11 s in all, so a timer left running at 3 s or 5 s would have fired and added an event
  // or the preload's log line.
  Advance(std::chrono::seconds(10));  // past the alert's timer and the preload
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_FALSE(Logged("system: Preloading CNContactViewController"));
  std::lock_guard l(port->mu);
  EXPECT_THAT(port->delivered, ElementsAre());
  EXPECT_THAT(port->dropped, ElementsAre(1u));
}

TEST_F(ContactScreensTest, ThePreloadRunsAtFiveSecondsAndShowsNothing) {
  // 4999 + 1 = 5000 ms after the bridge's creation, checked on both sides of the limit.
  Advance(milliseconds(4999));
  EXPECT_FALSE(Logged("system: Preloading CNContactViewController"));
  Advance(milliseconds(1));
  EXPECT_TRUE(Logged("system: Preloading CNContactViewController"));
  EXPECT_THAT(Chain(), ElementsAre("UIViewController"));
  EXPECT_THAT(Events(), ElementsAre());
}

}  // namespace
}  // namespace vk::contacts
