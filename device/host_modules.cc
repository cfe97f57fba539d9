/*
 * Hands the script framework three modules: key-value storage, device identity and contacts. Only
 * the contacts module is given the prompter.
 */
#include "contacts/contacts_module.h"
#include "device/launch.h"
#include "device/prompter.h"
#include "deviceid/device_identity.h"
#include "kvstore/module.h"
#include "platform/script/framework.h"

namespace vk::device {

void RegisterHostModules(UserPrompter* prompter) {
  script::RegisterModule(kvstore::KeyValueStoreModule());
  script::RegisterModule(DeviceIdentityModule());
  script::RegisterModule(contacts::ContactsModule(prompter));
}

}  // namespace vk::device
