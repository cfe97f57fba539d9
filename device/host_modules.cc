#include "device/launch.h"
#include "platform/script/framework.h"

namespace vk::device {

void RegisterHostModules() {}

}  // namespace vk::device
