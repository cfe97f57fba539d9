// Which application a device command acts on: named with --app BUNDLE_ID or
// --package DIR, or else the only application installed on the device. An
// application is installed when the device holds its data container
// (Containers/Data/BUNDLE_ID, made by its first launch).
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "device/run/package.h"
#include "platform/foundation/status.h"

namespace vk::device {

struct AppChoice {
  std::optional<std::string> app;      // --app BUNDLE_ID
  std::optional<std::string> package;  // --package DIR
};

// Adds --app and --package (mutually exclusive) to `command`.
void AddAppOptions(CLI::App* command, AppChoice& choice);

// The bundle identifiers of the applications installed on the device, sorted.
// Reads only; a device that does not exist has none.
std::vector<std::string> InstalledApps(const std::string& device_dir);

// The application `choice` names, or the only one installed. With
// `must_be_installed`, a named application must be installed too. Errors
// list the installed applications.
Result<std::string> ChooseApp(const std::string& device_dir, const AppChoice& choice,
                              bool must_be_installed);

}  // namespace vk::device
