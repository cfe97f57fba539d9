#include "platform/uikit/uikit.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/foundation/log.h"

namespace vk::uikit {
namespace {

std::mutex g_mu;
std::weak_ptr<UIWindow> g_key_window;
std::optional<LaunchOptions> g_pending_options;
std::atomic<UIApplication*> g_application{nullptr};

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

std::string Describe(const Rect& r) {
  return "{{" + Num(r.x) + ", " + Num(r.y) + "}, {" + Num(r.width) + ", " + Num(r.height) + "}}";
}

void SceneEvent(const std::string& text) { HostLog("scene", LogLevel::kInfo, text); }

Rect UIScreen::MainScreenBounds(const Platform& p) {
  return Rect{0, 0, p.screen_width, p.screen_height};
}

void UIViewController::PresentViewController(std::shared_ptr<UIViewController> vc, bool animated,
                                             std::function<void()> completion) {
  vc->presenting_ = shared_from_this();
  vc->being_dismissed_ = false;
  presented_ = vc;
  SceneEvent("present " + vc->Describe() + (animated ? " animated" : "") + " over " + Describe());
  if (completion) completion();
}

void UIViewController::DismissViewController(bool animated, std::function<void()> completion) {
  std::shared_ptr<UIViewController> target = presented_;
  std::shared_ptr<UIViewController> presenter = shared_from_this();
  if (!target) {
    presenter = presenting_.lock();
    target = presenter ? presenter->presented_ : nullptr;
  }
  if (!target || !presenter) {
    if (completion) completion();
    return;
  }
  // Dismissing a controller also dismisses everything it presented.
  for (auto vc = target; vc; vc = vc->presented_) vc->being_dismissed_ = true;
  SceneEvent("dismiss " + target->Describe() + (animated ? " animated" : ""));
  presenter->presented_.reset();
  target->presenting_.reset();
  if (completion) completion();
}

UIWindow::UIWindow(Rect frame) : frame_(frame) {
  SceneEvent("window created with frame " + uikit::Describe(frame));
}

void UIWindow::set_root_view_controller(std::shared_ptr<UIViewController> vc) {
  root_ = std::move(vc);
  if (root_) SceneEvent("window root view controller " + root_->Describe());
}

void UIWindow::MakeKeyAndVisible() {
  key_ = true;
  // The caller holds a shared_ptr; find it through the application delegate
  // when possible, otherwise the key window is tracked only by flag.
  if (auto* app = UIApplication::Shared(); app && app->delegate()) {
    auto w = app->delegate()->window();
    if (w.get() == this) {
      std::lock_guard<std::mutex> lock(g_mu);
      g_key_window = w;
    }
  }
  SceneEvent("window " + uikit::Describe(frame_) + " made key and visible");
}

std::shared_ptr<UIWindow> UIWindow::KeyWindow() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_key_window.lock();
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
  auto delegate = std::dynamic_pointer_cast<UIApplicationDelegate>(object);
  if (!delegate) {
    HostLog("uikit", LogLevel::kFatal,
            std::string("no application delegate class named ") +
                (delegate_class_name ? delegate_class_name : "(null)"));
    return 1;
  }
  UIApplication application(platform);
  application.delegate_ = delegate.get();
  g_application.store(&application);
  std::optional<LaunchOptions> options = std::move(g_pending_options);
  platform.main_loop->Post(
      [weak = std::weak_ptr<UIApplicationDelegate>(delegate), options, &application] {
        if (auto d = weak.lock()) d->DidFinishLaunchingWithOptions(application, options);
      });
  platform.main_loop->Run();
  // The delegate and what it owns (the framework) go before the application.
  application.delegate_ = nullptr;
  object.reset();
  delegate.reset();
  g_application.store(nullptr);
  return platform.exit_status;
}

}  // namespace vk::uikit
