/*
 * Exercises presentation, dismissal, activity indicators, bar button items and scene snapshots on
 * a main loop that runs on virtual time. The fixture puts a key window with a plain root
 * controller on screen and then collects the description of each scene change in events_. Tests
 * act on controllers inside OnMain, call Settle so that animated transitions finish, and compare
 * events_ and the snapshot's controller chain with what they expect.
 */
#include "platform/uikit/scene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"

namespace vk::uikit {
namespace {

using ::testing::ElementsAre;

// A scene on a main loop of its own thread, on virtual time; the test acts
// on the main thread through OnMain and lets posted completions run with
// Settle.
class SceneTest : public ::testing::Test {
 protected:
  // Relies on the declaration order of the members: main_ is built on scheduler_, and scene_ takes
  // its handle from main_.
  SceneTest() : main_(scheduler_, "main", /*own_thread=*/true), scene_(Scene::Create(main_.Handle())) {
    scene_->AddObserver([this](const SceneChange& c) { events_.push_back(c.description); });
    OnMain([&] {
      window_ = std::make_shared<UIWindow>(Rect{0, 0, 390, 844}, scene_);
      root_ = std::make_shared<UIViewController>();
      window_->set_root_view_controller(root_);
      window_->MakeKeyAndVisible();
    });
    // The observer was added before the window existed, so anything the set-up reported is dropped
    // here and each test starts from an empty list.
    events_.clear();
  }
  ~SceneTest() override {
    // Resetting these here makes the window and the root controller go on the main thread; left to
    // the members' own destruction they would go on the test's thread.
    OnMain([&] {
      window_.reset();
      root_.reset();
    });
  }

  template <class F>
  void OnMain(F f) {
    // Capturing f by reference, and the callers capturing their locals the same way, depends on
    // this call not returning before f has run.
    PostAndWait(main_, [&] { f(); });
  }
  void Settle() { scheduler_.WaitUntilQuiet(); }

  // The kinds along the window's presentation chain, with their
  // transitions. ChainNow runs on the main thread.
  std::vector<std::string> ChainNow() {
    std::vector<std::string> out;
    const SceneSnapshot snapshot = scene_->Snapshot();
    for (const auto& c : snapshot.windows.at(0).controllers) {
      // A controller at rest gives its kind alone, such as "UIViewController"; one on the move
      // gives "UINavigationController presenting".
      out.push_back(c.kind + (c.transition.empty() ? "" : " " + c.transition));
    }
    return out;
  }
  std::vector<std::string> Chain() {
    std::vector<std::string> out;
    OnMain([&] { out = ChainNow(); });
    return out;
  }

  // The title goes on the inner controller, not the container, so the screen describes itself as
  // UINavigationController [UIViewController "A"].
  static std::shared_ptr<UINavigationController> Screen(const std::string& title) {
    auto top = std::make_shared<UIViewController>();
    top->title = title;
    return UINavigationController::WithRootViewController(top);
  }

  // Declared first so that it is destroyed last, after the loop and the scene that depend on it.
  Scheduler scheduler_{Scheduler::Mode::kVirtualManual};
  RunLoop main_;
  std::shared_ptr<Scene> scene_;
  std::shared_ptr<UIWindow> window_;
  std::shared_ptr<UIViewController> root_;
  std::vector<std::string> events_;  // written on the main thread only
};

TEST_F(SceneTest, AnimatedTransitionsCompleteOnTheMainLoopAndAreSeenMoving) {
  auto nav = Screen("A");
  auto alert = UIAlertController::Create("Saved!", "Number added to contact",
                                         UIAlertControllerStyle::kAlert);
  bool presented = false;
  OnMain([&] {
    // Presenting links nav to root_ at once and leaves only the completion for later, so the alert
    // can already find the scene through nav although nav is still moving.
    root_->PresentViewController(nav, true, [&] { presented = true; });
    // A child presents through its container.
    nav->top_view_controller()->PresentViewController(alert, true);
    EXPECT_FALSE(presented) << "completes on a later turn of the main loop";
    EXPECT_THAT(ChainNow(), ElementsAre("UIViewController", "UINavigationController presenting",
                                        "UIAlertController presenting"));
  });
  Settle();
  EXPECT_TRUE(presented);
  // The presenter is nav and not its top controller, because the request was passed up to the
  // outermost container.
  EXPECT_EQ(alert->presenting(), nav);
  EXPECT_THAT(Chain(), ElementsAre("UIViewController", "UINavigationController", "UIAlertController"));
  EXPECT_THAT(events_, ElementsAre("presented UINavigationController [UIViewController \"A\"] over UIViewController",
                                   "alert \"Saved!\" \"Number added to contact\""));
  events_.clear();

  // Dismissing from the root takes the alert with the screen, topmost first.
  OnMain([&] {
    // root_ has something presented, so it dismisses that rather than itself, and the whole chain
    // above it is marked as dismissing.
    root_->DismissViewController(true);
    EXPECT_THAT(ChainNow(), ElementsAre("UIViewController", "UINavigationController dismissing",
                                        "UIAlertController dismissing"));
  });
  Settle();
  EXPECT_THAT(Chain(), ElementsAre("UIViewController"));
  EXPECT_THAT(events_, ElementsAre("alert \"Saved!\" dismissed",
                                   "dismissed UINavigationController [UIViewController \"A\"]"));
  EXPECT_EQ(alert->presenting(), nullptr);
  // Dismissing the alert now does nothing, and says so by completing at once.
  bool completed = false;
  // With both of its links cut the alert has nothing to dismiss, so the completion runs inside the
  // call and no Settle is needed before checking it.
  OnMain([&] { alert->DismissViewController(true, [&] { completed = true; }); });
  EXPECT_TRUE(completed);
}

TEST_F(SceneTest, APresentationTakesThePlaceOfADismissalUnderWayButNotOfAShownController) {
  auto first = Screen("first");
  auto second = Screen("second");
  auto third = Screen("third");
  OnMain([&] { root_->PresentViewController(first, false); });
  OnMain([&] {
    first->DismissViewController(true);  // a controller dismisses itself
    // root_ still holds first, but first is being dismissed, so that dismissal is finished on the
    // spot and second takes its place.
    root_->PresentViewController(second, true);
  });
  // The closure of the first dismissal still runs here; it finds second in root_'s place and must
  // leave it alone.
  Settle();
  EXPECT_THAT(Chain(), ElementsAre("UIViewController", "UINavigationController"));
  EXPECT_EQ(root_->presented(), second);
  EXPECT_EQ(first->presenting(), nullptr);

  std::vector<std::string> warnings;
  {
    ScopedLogSink sink([&](std::string_view source, LogLevel, std::string_view text) {
      if (source == "uikit") warnings.emplace_back(text);
    });
    OnMain([&] {
      // A refused presentation leaves third unlinked, so the next line reaches the window
      // hierarchy check instead of failing as already shown.
      root_->PresentViewController(third, false);                       // busy
      std::make_shared<UIViewController>()->PresentViewController(third, false);  // off screen
      second->PresentViewController(second, false);                    // already shown
    });
  }
  EXPECT_EQ(root_->presented(), second);
  // An assertion that stops the test, since the lines below index into the list.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("which is already presenting"));
  EXPECT_THAT(warnings[1], ::testing::HasSubstr("not in the window hierarchy"));
  EXPECT_THAT(warnings[2], ::testing::HasSubstr("already shown"));
}

TEST_F(SceneTest, IndicatorsAreReportedWhenTheyAppearAndGo) {
  auto nav = Screen("A");
  auto indicator = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyle::kMedium);
  // Each change's scene shows its own moment: the screen first, then the
  // indicator over it, although both come with one completed presentation.
  std::vector<std::size_t> overlays_seen;
  scene_->AddObserver([&](const SceneChange&) {
    const SceneSnapshot snapshot = scene_->Snapshot();
    const auto& controllers = snapshot.windows.at(0).controllers;
    // Index 1 is the presented screen; with the root alone on the chain the count is 0.
    overlays_seen.push_back(controllers.size() > 1 ? controllers[1].overlays.size() : 0);
  });
  OnMain([&] {
    // Frame, colour and animation are set before the screen is presented because the report's text
    // is built when the indicator appears.
    indicator->frame = window_->frame();
    indicator->background_color = kSecondarySystemGroupedBackgroundColor;
    indicator->StartAnimating();
    nav->view()->AddSubview(indicator);  // not on screen yet: nothing to report
    EXPECT_TRUE(events_.empty());
    root_->PresentViewController(nav, true);
  });
  Settle();
  const std::string described =
      "activity indicator medium {{0, 0}, {390, 844}} on secondarySystemGroupedBackgroundColor, animating";
  EXPECT_THAT(events_, ElementsAre(::testing::StartsWith("presented"), "added " + described));
  // The 0 comes from the "presented" change and the 1 from the "added" change that follows it.
  EXPECT_THAT(overlays_seen, ElementsAre(0u, 1u));

  OnMain([&] {
    SceneSnapshot s = scene_->Snapshot();
    const ControllerSnapshot& shown = s.windows.at(0).controllers.at(1);
    ASSERT_EQ(shown.overlays.size(), 1u);
    EXPECT_EQ(shown.overlays[0].frame, (Rect{0, 0, 390, 844}));
    EXPECT_TRUE(shown.overlays[0].animating);
    // The indicator is on screen now, so its removal is reported within this call, with the same
    // text as before because it is still animating.
    indicator->RemoveFromSuperview();
    EXPECT_TRUE(scene_->Snapshot().windows.at(0).controllers.at(1).overlays.empty());
  });
  EXPECT_EQ(events_.back(), "removed " + described);
}

TEST_F(SceneTest, BarButtonItemsHoldTheirTargetWeakly) {
  auto target = std::make_shared<int>(0);
  int taps = 0;
  // Any shared object can be the target, since only its lifetime matters: the first Tap raises
  // taps from 0 to 1, and after the reset the second leaves it at 1.
  auto item = std::make_shared<UIBarButtonItem>("Done", UIBarButtonItemStyle::kPlain,
                                                std::weak_ptr<void>(target), [&] {
                                                  ++taps;
                                                  return Status::Ok();
                                                });
  item->Tap();
  target.reset();
  item->Tap();
  EXPECT_EQ(taps, 1);
}

TEST_F(SceneTest, SnapshotShowsWindowsBarsAlertsAndThePrompt) {
  auto nav = Screen("A");
  OnMain([&] {
    auto top = nav->top_view_controller();
    top->navigation_item().left_bar_button_item = std::make_shared<UIBarButtonItem>(
        "Done", UIBarButtonItemStyle::kPlain, std::weak_ptr<void>(), nullptr);
    // A left item takes the back-button item's place on the bar.
    top->navigation_item().back_bar_button_item = std::make_shared<UIBarButtonItem>(
        "Back", UIBarButtonItemStyle::kDone, std::weak_ptr<void>(), nullptr);
    top->navigation_item().right_bar_button_item = std::make_shared<UIBarButtonItem>(
        "Edit", UIBarButtonItemStyle::kPlain, std::weak_ptr<void>(), nullptr);
    // Without animation both presentations are over before the events are cleared below, so the
    // snapshot shows no transitions and events_ holds the prompt's changes alone.
    root_->PresentViewController(nav, false);
    nav->PresentViewController(UIAlertController::Create("T", "M", UIAlertControllerStyle::kAlert), false);
  });
  events_.clear();
  scene_->ShowPrompt({"contacts", "To find friends", {"Don't Allow", "Allow"}});
  Dynamic snapshot;
  OnMain([&] { snapshot = scene_->Snapshot().ToDynamic(); });
  // "Back" is absent because "Done" takes its place, and the untitled root is given by its kind
  // alone. The alert's title appears twice, once as the controller's own and once in its content.
  EXPECT_EQ(snapshot, Dynamic::parse(R"({
    "windows": [{"frame": {"x": 0, "y": 0, "width": 390, "height": 844}, "key": true, "controllers": [
      {"kind": "UIViewController"},
      {"kind": "UINavigationController",
       "barButtonItems": [{"title": "Done", "style": "plain", "placement": "left"},
                          {"title": "Edit", "style": "plain", "placement": "right"}],
       "children": [{"kind": "UIViewController", "title": "A"}]},
      {"kind": "UIAlertController", "title": "T",
       "content": {"title": "T", "message": "M", "style": "alert"}}]}],
    "prompt": {"service": "contacts", "usageDescription": "To find friends",
               "buttons": ["Don't Allow", "Allow"]}})"));
  scene_->AnswerPrompt("Allow");
  EXPECT_FALSE(scene_->prompt().has_value());
  EXPECT_THAT(events_, ElementsAre("permission prompt contacts \"To find friends\"",
                                   "permission prompt answered: Allow"));
}

}  // namespace
}  // namespace vk::uikit
