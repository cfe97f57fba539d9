// `device erase`: everything on the device, and only what is the device's own.
#include <iostream>

#include "device/cli/command_line.h"
#include "device/cli/device_command_support.h"
#include "device/cli/device_commands.h"

namespace vk::device {

void DeviceCommands::RegisterErase(CLI::App& dev) {
  CLI::App* erase = dev.add_subcommand(
      "erase",
      "erase everything on the device; refuses a directory that is not a device, removes only "
      "the device's own entries (never following links) and names them");
  erase->fallthrough();
  erase->callback([this] {
    action_ = [this](const std::string& given) {
      // Checked before anything is written: a foreign directory is left
      // exactly as it was.
      const std::string dir = DirectoryItself(given);
      auto kind = CheckOwnDevice(fs_, dir);
      if (!kind.ok()) return Fail(kind.error().description);
      std::optional<DeviceLock> lock;
      if (auto failed = LockDevice(fs_, dir, "device erase", lock)) return *failed;
      if (kind.value() == DeviceKind::kDevice) {
        // device.json goes last, so that an erase cut short still leaves a
        // directory recognisable as a device.
        std::vector<std::string> own;
        for (const std::string& name : DeviceLayoutEntries()) {
          if (name != "device.json" && name != DeviceLock::kFileName) own.push_back(name);
        }
        for (const std::string& name : fs_.ListDirectory(dir)) {
          if (name.rfind(".device.json.tmp-", 0) == 0) own.push_back(name);
        }
        own.push_back("device.json");
        for (const std::string& name : own) {
          if (Status s = RemoveAndName(fs_, JoinPath(dir, name)); !s.ok()) {
            return Fail(s.error().description);
          }
        }
        for (const std::string& name : fs_.ListDirectory(dir)) {
          if (name != DeviceLock::kFileName) {
            std::cerr << "veskora-host: kept " << JoinPath(dir, name)
                      << " (not the device's own)\n";
          }
        }
      }
      auto config = DeviceConfig::Open(dir);
      return config.ok() ? 0 : Fail(config.error().description);
    };
  });
}

}  // namespace vk::device
