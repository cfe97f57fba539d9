#include <gtest/gtest.h>

#include "platform/script/factory.h"

namespace vk::script {
namespace {

// The framework's presenter is the topmost controller that is not on its way
// out; the key window's topmost controller is the last one, whatever it does.
TEST(PresentedViewController, StopsBeforeAControllerBeingDismissed) {
  Scheduler scheduler(Scheduler::Mode::kVirtualManual);
  RunLoop main(scheduler, "main", /*own_thread=*/true);
  auto scene = uikit::Scene::Create(main.Handle());
  EXPECT_EQ(PresentedViewController(*scene), nullptr) << "no key window";
  PostAndWait(main, [&] {
    auto window = std::make_shared<uikit::UIWindow>(uikit::Rect{0, 0, 390, 844}, scene);
    auto root = std::make_shared<uikit::UIViewController>();
    auto shown = std::make_shared<uikit::UIViewController>();
    auto over = std::make_shared<uikit::UIViewController>();
    window->set_root_view_controller(root);
    window->MakeKeyAndVisible();
    root->PresentViewController(shown, false);
    shown->PresentViewController(over, false);
    EXPECT_EQ(PresentedViewController(*scene), over);

    shown->DismissViewController(true);  // dismisses `over`, complete on a later turn
    EXPECT_EQ(PresentedViewController(*scene), shown);
    root->DismissViewController(true);
    EXPECT_EQ(PresentedViewController(*scene), root);
    EXPECT_EQ(uikit::TopmostController(*window), over);
  });
  scheduler.WaitUntilQuiet();
}

}  // namespace
}  // namespace vk::script
