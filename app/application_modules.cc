#include "app/application_modules.h"

#include "contacts/contacts_module.h"
#include "deviceid/device_identity.h"
#include "kvstore/module.h"
#include "platform/foundation/log.h"

namespace vk::app {

std::vector<script::ModuleDefinition> ApplicationModules(const uikit::Platform& platform) {
  return {kvstore::KeyValueStoreModule(), DeviceIdentityModule(),
          contacts::ContactsModule(
              platform.permission_prompter,
              // The system ends the application: the message goes to the
              // system log and the run ends with status 1.
              [terminate = platform.terminate](const std::string& message) {
                HostLog("system", LogLevel::kFatal, message);
                if (terminate) terminate(1);
              })};
}

}  // namespace vk::app
