/*
 * Runs one application on a given Platform and publishes it through UIApplication::Shared for as
 * long as it runs. UIApplicationMain makes the delegate by class name, ties the scene to the main
 * loop, posts the launch call, runs the loop, and then undoes these steps. Launch options have to
 * be set before it is called, since it takes them before the loop starts.
 */
#include "platform/uikit/uikit.h"

#include <atomic>

#include "platform/foundation/log.h"

namespace vk::uikit {
namespace {

std::optional<LaunchOptions> g_pending_options;
std::atomic<UIApplication*> g_application{nullptr};

}  // namespace

void SceneEvent(const std::string& text) { HostLog("scene", LogLevel::kInfo, text); }

Rect UIScreen::MainScreenBounds(const Platform& p) {
  return Rect{0, 0, p.screen_width, p.screen_height};
}

UIApplication* UIApplication::Shared() { return g_application.load(); }

void SetPendingLaunchOptions(std::optional<LaunchOptions> options) {
  g_pending_options = std::move(options);
}

int UIApplicationMain(int /*argc*/, char** /*argv*/, const char* principal_class_name,
                      const char* delegate_class_name, Platform& platform) {
  if (principal_class_name != nullptr) {
    HostLog("uikit", LogLevel::kFatal,
            std::string("unknown principal class ") + principal_class_name);
    return 1;
  }
  const runtime::Class* cls = runtime::LookUpClass(delegate_class_name ? delegate_class_name : "");
  std::shared_ptr<runtime::Object> object = cls ? cls->CreateInstance() : nullptr;
  // Null both when the class is unknown and when its instance does not implement the delegate
  // interface.
  auto delegate = std::dynamic_pointer_cast<UIApplicationDelegate>(object);
  if (!delegate) {
    HostLog("uikit", LogLevel::kFatal,
            std::string("no application delegate class named ") +
                (delegate_class_name ? delegate_class_name : "(null)"));
    return 1;
  }
  UIApplication application(platform);
  application.delegate_ = delegate.get();
  platform.scene->set_main_thread(platform.main_loop->Handle());
  const int observer =
      platform.scene->AddObserver([](const SceneChange& change) { SceneEvent(change.description); });
  g_application.store(&application);
  std::optional<LaunchOptions> options = std::move(g_pending_options);
  platform.main_loop->Post(
      [weak = std::weak_ptr<UIApplicationDelegate>(delegate), options, &application] {
        if (auto d = weak.lock()) d->DidFinishLaunchingWithOptions(application, options);
      });
  platform.main_loop->Run();
  // The delegate and what it owns (the framework, the window) go before the
  // application.
  application.delegate_ = nullptr;
  // object and delegate own the same instance, so both must let go of it here.
  object.reset();
  delegate.reset();
  g_application.store(nullptr);
  // Removed only after the delegate is let go, so that changes caused by its going are still
  // written.
  platform.scene->RemoveObserver(observer);
  platform.scene->set_main_thread(nullptr);
  return platform.exit_status;
}

}  // namespace vk::uikit
