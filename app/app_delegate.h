// The application delegate. On did-finish-launching it builds the script
// framework around the framework delegate and the capability registry, starts
// the module "VeskoraApp" in a full-screen window, then configures the
// Firebase services. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/script_framework_delegate.h"
#include "platform/script/factory.h"
#include "platform/uikit/uikit.h"

namespace vk::app {

inline constexpr const char* kModuleName = "VeskoraApp";

class AppDelegate : public uikit::UIResponder, public uikit::UIApplicationDelegate {
 public:
  // The collaborators the launch sequence creates or calls; tests replace
  // them to observe the sequence.
  struct Seams {
    // The factory, made with the application's modules (see
    // ApplicationModules) on the application's platform.
    std::function<std::shared_ptr<script::Factory>(std::shared_ptr<ScriptFrameworkDelegate>,
                                                   uikit::Platform&)>
        make_factory;
    std::function<std::shared_ptr<script::DependencyProvider>()> make_dependency_provider;
    std::function<void(const uikit::Platform&)> configure_firebase;
  };
  static Seams DefaultSeams();

  AppDelegate();
  explicit AppDelegate(Seams seams);

  std::shared_ptr<uikit::UIWindow> window() const override { return window_; }
  void set_window(std::shared_ptr<uikit::UIWindow> window) { window_ = std::move(window); }

  // Runs the launch sequence and returns true.
  bool DidFinishLaunchingWithOptions(uikit::UIApplication& application,
                                     const std::optional<uikit::LaunchOptions>& options) override;

  // Kept for the life of the process once set; the factory holds its
  // delegate only weakly, so this is what keeps the delegate alive.
  std::shared_ptr<uikit::UIWindow> window_;
  std::shared_ptr<ScriptFrameworkDelegate> scriptFrameworkDelegate;
  std::shared_ptr<script::Factory> scriptFrameworkFactory;

 private:
  Seams seams_;
};

// Registers AppDelegate in the run-time as "VeskoraApp.AppDelegate".
void RegisterAppClasses();

// The process entry: hands control to the application loop on `platform`
// with AppDelegate as the delegate and returns its exit status.
int ApplicationMain(int argc, char** argv, uikit::Platform& platform);

}  // namespace vk::app
