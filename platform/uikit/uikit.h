// A minimal stand-in for the application framework: the process's simulated
// phone (Platform), the application object and its delegate, the main screen,
// and (in the headers included below) views, view controllers with
// presentation, windows and the scene they make up. Every change to the
// application's scene is reported on standard error under the source
// "scene".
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
#include "platform/uikit/geometry.h"
#include "platform/uikit/scene.h"
#include "platform/uikit/view.h"
#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"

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
  // Receives each line the script prints with console.log (without its
  // newline), on the script thread; empty: the lines go to standard output.
  std::function<void(const std::string&)> console;
  // The status UIApplicationMain returns; written by `terminate`.
  int exit_status = 0;
  // The phone's screen: the windows of the application and what they show.
  std::shared_ptr<Scene> scene = Scene::Create();
  // Where the run's new identifiers and random bytes come from (random, as
  // on a phone, unless the run is seeded).
  std::shared_ptr<IdentifierSource> identifiers = IdentifierSource::Random();
  // When set, the instant (milliseconds since the epoch) the script's Date
  // starts from under virtual time; otherwise the real time at the start.
  std::optional<double> start_time_ms;
};


class UIScreen {
 public:
  // The main screen's bounds, from the device.
  static Rect MainScreenBounds(const Platform& platform);
};

class UIResponder : public runtime::Object {};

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
  // The application's windows and what they show: the platform's screen.
  const std::shared_ptr<Scene>& scene() const { return platform_.scene; }

 private:
  friend int UIApplicationMain(int, char**, const char*, const char*, Platform&);
  Platform& platform_;
  UIApplicationDelegate* delegate_ = nullptr;
};

// Launch options the operating system hands to the next launch (set by the
// command line from --url / --launch-option before UIApplicationMain).
void SetPendingLaunchOptions(std::optional<LaunchOptions> options);

// Creates the application object on `platform` and, from the run-time class
// registry, the delegate named `delegate_class_name`; attaches the main run
// loop to the platform's scene and writes the scene's changes to standard
// error; delivers did-finish-launching on the main run loop and runs it on
// the calling thread until the platform terminates the run; then lets go of
// the delegate (and what it owns) and returns the exit status.
int UIApplicationMain(int argc, char** argv, const char* principal_class_name,
                      const char* delegate_class_name, Platform& platform);

// Writes one scene event to standard error ("scene info: ...").
void SceneEvent(const std::string& text);

}  // namespace vk::uikit
