#include "device/launch.h"
#include "deviceid/device_identity.h"
#include "kvstore/module.h"
#include "platform/script/framework.h"

namespace vk::device {

void RegisterHostModules() {
  script::RegisterModule(kvstore::KeyValueStoreModule());
  script::RegisterModule(DeviceIdentityModule());
}

}  // namespace vk::device
