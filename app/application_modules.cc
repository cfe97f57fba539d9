#include "app/application_modules.h"

#include "contacts/contacts_module.h"
#include "deviceid/device_identity.h"
#include "kvstore/module.h"
#include "platform/foundation/log.h"
#include "platform/script/factory.h"

namespace vk::app {
namespace {

// Where the contact screens are shown: the platform's screen (its key window
// and the framework's presenter in it) and the running application's
// delegate's window. Main thread.
class ApplicationPresenters : public contacts::ScreenPresenters {
 public:
  explicit ApplicationPresenters(std::shared_ptr<uikit::Scene> scene) : scene_(std::move(scene)) {}
  std::shared_ptr<uikit::UIViewController> FrameworkPresenter() override {
    return script::PresentedViewController(*scene_);
  }
  std::shared_ptr<uikit::UIWindow> KeyWindow() override { return scene_->key_window(); }
  std::shared_ptr<uikit::UIWindow> DelegateWindow() override {
    uikit::UIApplication* application = uikit::UIApplication::Shared();
    auto* delegate = application ? application->delegate() : nullptr;
    return delegate ? delegate->window() : nullptr;
  }

 private:
  std::shared_ptr<uikit::Scene> scene_;
};

}  // namespace

std::vector<script::ModuleDefinition> ApplicationModules(const uikit::Platform& platform) {
  return {kvstore::KeyValueStoreModule(), DeviceIdentityModule(),
          contacts::ContactsModule(
              platform.permission_prompter,
              // The system ends the application: the message goes to the
              // system log and the run ends with status 1.
              [terminate = platform.terminate](const std::string& message) {
                HostLog("system", LogLevel::kFatal, message);
                if (terminate) terminate(1);
              },
              std::make_shared<ApplicationPresenters>(platform.scene))};
}

}  // namespace vk::app
