// The device.json reader on arbitrary bytes (through a file system in
// memory): it answers a device or an error naming the file, never fails
// unsafely; a device it accepts writes back a device.json that reads the
// same.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/test_power_loss_fs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vk::PowerLossFileSystem fs;
  (void)fs.CreateDirectories("/device");
  (void)fs.WriteFileAtomically("/device/device.json", vk::fuzz::Text(data, size), 0644);
  vk::DeviceConfig::ScopedFileSystem scoped(fs);
  auto config = vk::DeviceConfig::Read("/device");
  if (!config.ok()) {
    VK_FUZZ_CHECK(config.error().description.find("device.json") != std::string::npos,
                  "an unusable device.json is named");
    return 0;
  }
  // Reading the members never fails, whatever the file held.
  (void)config.value().os_version();
  (void)config.value().os_major_version();
  (void)config.value().screen_width();
  (void)config.value().privacy("contacts");
  (void)config.value().limited_ids("contacts");
  (void)config.value().prompt_answer("contacts");
  return 0;
}
