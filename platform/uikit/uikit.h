// A minimal stand-in for the application framework: the process's simulated
// phone (Platform), the application object and its delegate, the main screen,
// views, view controllers with presentation, and windows. Every scene change
// is reported on standard error under the source "scene".
//
// Threading: views, view controllers and windows are used on the main thread
// only (the main run loop); Platform is set up before UIApplicationMain and
// read-only afterwards. The platform is handed to UIApplicationMain; the
// application object keeps it for the run, and everything that needs it is
// given it from there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/container.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/permission_prompter.h"
#include "platform/foundation/runtime.h"

namespace vk::uikit {

// The simulated phone this process runs on.
struct Platform {
  Scheduler* scheduler = nullptr;
  RunLoop* main_loop = nullptr;
  FileSystem* fs = nullptr;
  const Bundle* main_bundle = nullptr;
  std::string device_dir;
  Container container;
  double screen_width = 390;
  double screen_height = 844;
  // The person answering permission prompts; null when no one can (then
  // only an answer preset on the device answers them). Outlives the run.
  PermissionPrompter* permission_prompter = nullptr;
  // Ends the run with `status` (UIApplicationMain then returns it). Safe from
  // any thread; the first call wins.
  std::function<void(int status)> terminate;
  // The application's script failed (an uncaught exception or an unhandled
  // promise rejection, already logged); called on the script thread. Empty:
  // the run goes on.
  std::function<void()> script_failed;
  // The status UIApplicationMain returns; written by `terminate`.
  int exit_status = 0;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
std::string Describe(const Rect& r);

class UIScreen {
 public:
  // The main screen's bounds, from the device.
  static Rect MainScreenBounds(const Platform& platform);
};

class UIResponder : public runtime::Object {};

class UIView {
 public:
  virtual ~UIView() = default;
  std::string background_color;
  int tag = 0;
  std::string kind = "UIView";
};

class UIViewController : public std::enable_shared_from_this<UIViewController> {
 public:
  virtual ~UIViewController() = default;
  std::shared_ptr<UIView> view = std::make_shared<UIView>();
  std::string title;

  // Presents `vc` over this controller and reports it.
  void PresentViewController(std::shared_ptr<UIViewController> vc, bool animated,
                             std::function<void()> completion = nullptr);
  // Dismisses the controller presented by this one (or this one, when it has
  // no presented controller, from its presenter).
  void DismissViewController(bool animated, std::function<void()> completion = nullptr);

  std::shared_ptr<UIViewController> presented() const { return presented_; }
  std::shared_ptr<UIViewController> presenting() const { return presenting_.lock(); }
  bool being_dismissed() const { return being_dismissed_; }
  virtual std::string Describe() const { return "UIViewController"; }

 private:
  std::shared_ptr<UIViewController> presented_;
  std::weak_ptr<UIViewController> presenting_;
  bool being_dismissed_ = false;
};

class UIWindow {
 public:
  explicit UIWindow(Rect frame);
  const Rect& frame() const { return frame_; }
  void set_root_view_controller(std::shared_ptr<UIViewController> vc);
  std::shared_ptr<UIViewController> root_view_controller() const { return root_; }
  void MakeKeyAndVisible();
  bool is_key() const { return key_; }

  // The key window of the application, if any.
  static std::shared_ptr<UIWindow> KeyWindow();

 private:
  Rect frame_;
  std::shared_ptr<UIViewController> root_;
  bool key_ = false;
};

class UIApplication;

// Launch options keyed by their string names.
using LaunchOptions = std::map<std::string, Dynamic>;

inline constexpr const char* kLaunchOptionsURLKey = "UIApplicationLaunchOptionsURLKey";
inline constexpr const char* kLaunchOptionsSourceApplicationKey =
    "UIApplicationLaunchOptionsSourceApplicationKey";

// The application delegate protocol: only what the host implements.
class UIApplicationDelegate {
 public:
  virtual ~UIApplicationDelegate() = default;
  virtual bool DidFinishLaunchingWithOptions(UIApplication& application,
                                             const std::optional<LaunchOptions>& options) = 0;
  virtual std::shared_ptr<UIWindow> window() const = 0;
};

// The application object of a run: made by UIApplicationMain, it keeps the
// platform the run is on.
class UIApplication {
 public:
  explicit UIApplication(Platform& platform) : platform_(platform) {}
  UIApplication(const UIApplication&) = delete;
  UIApplication& operator=(const UIApplication&) = delete;

  // The application of the run in progress, or null outside
  // UIApplicationMain.
  static UIApplication* Shared();
  UIApplicationDelegate* delegate() const { return delegate_; }
  Platform& platform() const { return platform_; }

 private:
  friend int UIApplicationMain(int, char**, const char*, const char*, Platform&);
  Platform& platform_;
  UIApplicationDelegate* delegate_ = nullptr;
};

// Launch options the operating system hands to the next launch (set by the
// command line from --url / --launch-option before UIApplicationMain).
void SetPendingLaunchOptions(std::optional<LaunchOptions> options);

// Creates the application object on `platform` and, from the run-time class
// registry, the delegate named `delegate_class_name`; delivers
// did-finish-launching on the main run loop and runs it on the calling thread
// until the platform terminates the run; then lets go of the delegate (and
// what it owns) and returns the exit status.
int UIApplicationMain(int argc, char** argv, const char* principal_class_name,
                      const char* delegate_class_name, Platform& platform);

// Writes one scene event to standard error ("scene info: ...").
void SceneEvent(const std::string& text);

}  // namespace vk::uikit
