#include "app/application_modules.h"

#include "contacts/contacts_module.h"
#include "deviceid/device_identity.h"
#include "kvstore/module.h"

namespace vk::app {

std::vector<script::ModuleDefinition> ApplicationModules(const uikit::Platform& platform) {
  return {kvstore::KeyValueStoreModule(), DeviceIdentityModule(),
          contacts::ContactsModule(platform.permission_prompter)};
}

}  // namespace vk::app
