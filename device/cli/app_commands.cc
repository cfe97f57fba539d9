// `device apps`, `device vendor-id` and `device uninstall`: the
// applications installed on the device.
#include <iostream>

#include "device/cli/command_line.h"
#include "device/cli/device_command_support.h"
#include "device/cli/device_commands.h"
#include "platform/foundation/json.h"

namespace vk::device {

void DeviceCommands::RegisterApps(CLI::App& dev) {
  CLI::App* apps = dev.add_subcommand(
      "apps", "list the applications installed on the device (those with a data container)");
  apps->fallthrough();
  apps->add_flag("--json", json_,
                 "print a JSON list of {\"bundleIdentifier\": ..., \"container\": ...}");
  apps->callback([this] {
    action_ = [this](const std::string& dir) {
      const std::vector<std::string> installed = InstalledApps(dir);
      if (json_) {
        Dynamic out = Dynamic::array();
        for (const std::string& id : installed) {
          out.push_back({{"bundleIdentifier", id},
                         {"container", JoinPath(dir, "Containers/Data/" + id)}});
        }
        std::cout << out.dump(2) << "\n";
      } else {
        for (const std::string& id : installed) std::cout << id << "\n";
      }
      return 0;
    };
  });

  CLI::App* vendor = dev.add_subcommand("vendor-id", "make the vendor identifier absent or new");
  vendor->fallthrough();
  vendor->add_option("what", arg1_, "none or reset")->required()->check(CLI::IsMember({"none", "reset"}));
  AddAppOptions(vendor, app_);
  vendor->callback([this] {
    action_ = [this](const std::string& dir) {
      auto id = ChooseApp(dir, app_, /*must_be_installed=*/false);
      if (!id.ok()) return Fail(id.error().description);
      return UpdateDevice(fs_, dir, "device vendor-id", [&](DeviceConfig& config) {
        if (arg1_ == "none") {
          config.SetVendorIdentifierNone(id.value());
        } else {
          config.ResetVendorIdentifier(id.value());
        }
      });
    };
  });

  CLI::App* uninstall = dev.add_subcommand(
      "uninstall",
      "remove the application's data container (the keychain stays); refuses a directory that "
      "is not a device, and names what it removed");
  uninstall->fallthrough();
  AddAppOptions(uninstall, app_);
  uninstall->callback([this] {
    action_ = [this](const std::string& given) {
      const std::string dir = DirectoryItself(given);
      auto kind = CheckOwnDevice(fs_, dir);
      if (!kind.ok()) return Fail(kind.error().description);
      if (kind.value() != DeviceKind::kDevice) {
        std::cerr << "veskora-host: there is no device at " << dir << "; nothing to remove\n";
        return 0;
      }
      // A named application is uninstalled whatever lies in place of its
      // container (a link too); without a name, only a real container counts.
      auto id = ChooseApp(dir, app_, /*must_be_installed=*/false);
      if (!id.ok()) return Fail(id.error().description);
      std::optional<DeviceLock> lock;
      if (auto failed = LockDevice(fs_, dir, "device uninstall", lock)) return *failed;
      // The container is removed as it lies: a link in its place is removed,
      // never what it points to.
      const std::string container = JoinPath(dir, "Containers/Data/" + id.value());
      if (!fs_.Info(container, Links::kNoFollow).ok()) {
        std::cerr << "veskora-host: " << id.value()
                  << " has no data container on the device; nothing to remove\n";
      }
      if (Status s = RemoveAndName(fs_, container); !s.ok()) return Fail(s.error().description);
      // The device holds one application of its vendor: removing it resets
      // the vendor identifier.
      auto updated = DeviceConfig::Update(
          dir, [&](DeviceConfig& config) { config.ResetVendorIdentifier(id.value()); });
      return updated.ok() ? 0 : Fail(updated.error().description);
    };
  });
}

}  // namespace vk::device
