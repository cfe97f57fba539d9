// The recorder on a scene of its own: which changes get a picture of their
// own, what the pictures are called, and what a failing disk leaves.
#include "device/pictures/scene_recorder.h"

#include <gtest/gtest.h>

#include <regex>

#include "device/pictures/picture_names.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_countdown_fs.h"
#include "platform/foundation/test_temp_dir.h"
#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"

// LeakSanitizer's runtime finds this hook by its unmangled name, hence the C linkage, and ignores
// leaks whose stack passes through a module matching the pattern.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vk::device {
namespace {

using uikit::SceneChange;

TEST(PictureNamer, KeepsTheSubjectsNameInLatinLetters) {
  using Kind = SceneChange::Kind;
  struct Case {
    int number;
    SceneChange change;
    std::string name;
  };
  // The number is padded to three digits and simply grows past 999. Runs of spaces and punctuation
  // become one dash, with none left at the end, so "Ada  O'Brien / ../.." gives Ada-O-Brien and
  // none of its slashes or dots gets into the file name. A subject of 300 letters is cut to 40.
  // Two bytes that are not UTF-8, with no identifier to fall back on, leave just the number and
  // the kind.
  const Case cases[] = {
      {3, {Kind::kAlertShown, "", "Saved!"}, "003-alert-Saved.png"},
      {12, {Kind::kAlertDismissed, "", "Saved!"}, "012-alert-dismissed-Saved.png"},
      {1, {Kind::kWindowShown, "window {0, 0, 390, 844} made key and visible"}, "001-window.png"},
      {1000, {Kind::kPresented, "", "Ada  O'Brien / ../..", "A1"}, "1000-presented-Ada-O-Brien.png"},
      {4, {Kind::kPresented, "", "\u041f\u0451\u0442\u0440 \u0427\u0430\u0439\u043a\u043e\u0432\u0441\u043a\u0438\u0439"},
       "004-presented-Petr-Cajkovskij.png"},
      {5, {Kind::kPresented, "", "\u0393\u03b9\u03ce\u03c1\u03b3\u03bf\u03c2"}, "005-presented-Giorgos.png"},
      {6, {Kind::kPresented, "", "\u738b\u79c0\u82f1"}, "006-presented-wang-xiu-ying.png"},
      {7, {Kind::kDismissed, "", "\u5c71\u7530 \u82b1\u5b50"}, "007-dismissed-shan-tian-hua-zi.png"},
      {8, {Kind::kContentChanged, "", "\uae40\ubbfc\uc900"}, "008-changed-gimminjun.png"},
      {9, {Kind::kPresented, "", "\u05d3\u05d5\u05d3 \u05db\u05d4\u05df"}, "009-presented-dwd-khn.png"},
      {10, {Kind::kPresented, "", "\u0645\u062d\u0645\u062f"}, "010-presented-mhmd.png"},
      // No Latin form: the identifier names it.
      {11, {Kind::kPresented, "", "\U0001F642\u2764", "410FE041-5C4E-48DA-B4DE-04C15EA3DBAC"},
       "011-presented-410FE041-5C4E-48DA-B4DE-04C15EA3DBAC.png"},
      {12, {Kind::kPromptShown, "", "contacts"}, "012-prompt-contacts.png"},
      {13, {Kind::kDismissed, "", std::string(300, 'a')}, "013-dismissed-" + std::string(40, 'a') + ".png"},
      {14, {Kind::kDismissed, "", std::string("\xff\xfe", 2)}, "014-dismissed.png"},
  };
  PictureNamer namer;
  for (const Case& c : cases) {
    const std::string name = namer.FileName(c.number, c.change);
    EXPECT_EQ(name, c.name) << c.change.subject;
    // The recogniser has to accept each name the namer makes, including shortened ones and those
    // without a subject.
    EXPECT_TRUE(IsOurFileName(name)) << name;
  }
}

TEST(Caption, NamesWhatHappenedAndToWhomOnOneLine) {
  using Kind = SceneChange::Kind;
  // The quoted name is the subject, not what the longer description says: the first case expects
  // "Ada Lovelace" where the description has "Ada". For the content change, the words "switched to
  // editing" are found only in the description.
  const std::pair<SceneChange, std::string> cases[] = {
      {{Kind::kPresented, "presented UINavigationController [CNContactViewController for contact A "
                          "\"Ada\" {\"phoneNumbers\":[...]}]", "Ada Lovelace"},
       "\u201cAda Lovelace\u201d presented"},
      {{Kind::kAlertShown, "alert \"Saved!\" \"Number added to contact\"", "Saved!"},
       "Alert \u201cSaved!\u201d"},
      {{Kind::kContentChanged, "CNContactViewController ... {} switched to editing", "Ada"},
       "\u201cAda\u201d switched to editing"},
      {{Kind::kIndicatorAdded, "added activity indicator medium"}, "Activity indicator shown"},
      {{Kind::kPromptAnswered, "permission prompt answered: Allow", "Allow"},
       "Permission prompt answered: Allow"},
  };
  for (const auto& [change, caption] : cases) EXPECT_EQ(Caption(change), caption);
}

// A phone on a main loop of its own thread, recorded into a directory.
class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() : main_(scheduler_, "main", /*own_thread=*/true), scene_(uikit::Scene::Create(main_.Handle())) {}
  // The window and the controllers are built on the main loop's thread, so they are released there
  // too. Left to the members' own destruction, they would go on the test's thread.
  ~RecorderTest() override {
    OnMain([&] {
      window_.reset();
      nav_.reset();
    });
  }

  template <class F>
  void OnMain(F f) {
    // Capturing f by reference holds only because this call waits until the loop has run it.
    PostAndWait(main_, [&] { f(); });
  }

  Result<std::unique_ptr<SceneRecorder>> Start(FileSystem& fs) {
    RecordingRequest request;
    request.screenshots = dir_.path() + "/shots";
    // The request carries a bare pointer, so the file system has to outlive the recorder that
    // writes through it.
    request.fs = &fs;
    // A fixed start keeps the status bar's clock in the pictures independent of when the test
    // runs.
    request.clock_start = std::chrono::system_clock::time_point{};
    return SceneRecorder::Start(request, scene_, main_, scheduler_);
  }

  // Window, screen, alert, alert gone: four changes, the last showing what
  // the second did.
  void Play() {
    OnMain([&] {
      window_ = std::make_shared<uikit::UIWindow>(uikit::Rect{0, 0, 390, 844}, scene_);
      auto root = std::make_shared<uikit::UIViewController>();
      window_->set_root_view_controller(root);
      window_->MakeKeyAndVisible();
      auto top = std::make_shared<uikit::UIViewController>();
      // The navigation controller is what gets presented, but the "Ada" in 002-presented-Ada.png
      // comes from the title of this controller inside it.
      top->title = "Ada";
      nav_ = uikit::UINavigationController::WithRootViewController(top);
      root->PresentViewController(nav_, false);
      nav_->PresentViewController(
          uikit::UIAlertController::Create("Saved!", "", uikit::UIAlertControllerStyle::kAlert), false);
      nav_->DismissViewController(false);  // the alert
    });
  }

  // Lists the real directory even when the recording wrote through a failing file system. The
  // listing's order is kept, and the exact comparison in the first test depends on it.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const std::string& n : RealFileSystem().ListDirectory(dir_.path() + "/shots")) out.push_back(n);
    return out;
  }

  // Members are destroyed in reverse order: the scene goes before the loop whose handle it was
  // given, the loop before its scheduler, and the directory last. The constructor's initialisers
  // rely on the same order.
  TestTempDir dir_;
  Scheduler scheduler_{Scheduler::Mode::kVirtualManual};
  RunLoop main_;
  std::shared_ptr<uikit::Scene> scene_;
  std::shared_ptr<uikit::UIWindow> window_;
  std::shared_ptr<uikit::UINavigationController> nav_;
};

// Every change is a step of the page in order; a screen that comes back
// refers to its earlier picture instead of being drawn again.
TEST_F(RecorderTest, EveryChangeIsAStepAndAScreenThatComesBackIsNotDrawnAgain) {
  auto recorder = Start(RealFileSystem());
  ASSERT_TRUE(recorder.ok()) << recorder.error().description;
  Play();
  ASSERT_TRUE(recorder.value()->Finish().ok());
  // Four changes give three pictures and the page: the fourth change shows screen 002 again and
  // adds no file.
  EXPECT_EQ(Files(), (std::vector<std::string>{"001-window.png", "002-presented-Ada.png",
                                               "003-alert-Saved.png", "index.html"}));
  const std::string page = RealFileSystem().ReadFile(dir_.path() + "/shots/index.html").value();
  std::vector<std::string> shown;
  // The groups capture the step's number, its kind and the picture it links to, so a change to the
  // page's markup around them has to be matched here.
  const std::regex step("id=\"p([0-9]+)\" data-kind=\"([a-z-]+)\">\\s*<figure><a href=\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), step); it != std::sregex_iterator(); ++it) {
    shown.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"001 window 001-window.png", "002 presented 002-presented-Ada.png",
                                             "003 alert 003-alert-Saved.png",
                                             "004 alert-dismissed 002-presented-Ada.png"}));
  EXPECT_NE(page.find("the same screen as 002"), std::string::npos);
}

// Every write the recording makes can fail: the failure is the answer of
// Finish, names the file, and leaves no temporary file behind; the
// pictures before it are written all the same.
TEST_F(RecorderTest, AFailedWriteIsReportedAndLeavesNoTemporaryFile) {
  using Kind = CountdownFileSystem::Kind;
  ScopedLogSink quiet([](std::string_view, LogLevel, std::string_view) {});
  for (Kind kind : {Kind::kOpen, Kind::kWrite, Kind::kRename}) {
    // The loop has no upper bound; it ends at the first round in which the armed failure is never
    // reached. If a recording makes four renames, rounds 1 to 4 each lose one, and round 5 runs
    // through and breaks.
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(CountdownFileSystem::Name(kind)) + " #" + std::to_string(nth));
      CountdownFileSystem fs;
      // The failure strikes once, so the writes after it succeed; that is why just one file is
      // missing below.
      fs.Arm(kind, nth, ENOSPC, /*forever=*/false);
      auto recorder = Start(fs);
      // Starting has to succeed even with the failure armed; it is Finish that reports it.
      ASSERT_TRUE(recorder.ok()) << recorder.error().description;
      Play();
      const Status s = recorder.value()->Finish();
      // The scene is shared by all rounds. The recorder goes first, so that it does not see the
      // teardown, and then the window and controllers, so that the next round does not begin with
      // the old ones.
      recorder.value().reset();
      OnMain([&] {
        window_.reset();
        nav_.reset();
      });
      std::vector<std::string> files = Files();
      for (const std::string& f : files) EXPECT_EQ(f.find(".tmp-"), std::string::npos) << f;
      if (fs.fired() == 0) {
        EXPECT_TRUE(s.ok());
        EXPECT_EQ(files.size(), 4u);
        break;  // every write of the recording had its turn
      }
      // The assertion leaves the test here if the status is ok, before the lines below read an
      // error that would not exist.
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().description.find("cannot write " + dir_.path() + "/shots/"), std::string::npos)
          << s.error().description;
      EXPECT_NE(s.error().description.find("enough space"), std::string::npos) << s.error().description;
      // The rounds also share one directory, so this count holds only if files from the round
      // before are gone: a leftover copy of the file that failed would make it four.
      EXPECT_EQ(files.size(), 3u) << "one file fewer";
    }
  }
}

}  // namespace
}  // namespace vk::device
