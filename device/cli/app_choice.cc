/*
 * Settles which application a device command acts on. AddAppOptions ties --app and --package to an
 * AppChoice, parsing fills it, and ChooseApp then combines it with the directories found under
 * Containers/Data. An explicit name wins over the default, and the default works only when exactly
 * one application is installed. The device is only read, and it is read afresh at each call.
 */
#include "device/cli/app_choice.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/foundation/bundle.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/device_lock.h"
#include "platform/foundation/file_system.h"

namespace vk::device {
namespace {

Error AppError(const std::string& text) { return Error{kDeviceErrorDomain, 4, text}; }

// Joins the names for the error texts below; an empty list gives an empty string, which is why
// ChooseApp words that case separately.
std::string Listing(const std::vector<std::string>& apps) {
  std::string out;
  for (const std::string& id : apps) out += (out.empty() ? "" : ", ") + id;
  return out;
}

}  // namespace

// The options keep references to the members of `choice`, so it has to live until the command line
// has been parsed.
void AddAppOptions(CLI::App* command, AppChoice& choice) {
  CLI::Option* app =
      command->add_option("--app", choice.app,
                          "the application's bundle identifier (default: the only application "
                          "installed on the device)")
          ->check(CLI::Validator(
              [](std::string& id) {
                // The empty string means accepted. Any other result stops the parse, so a
                // malformed identifier does not reach ChooseApp through --app.
                return IsValidBundleIdentifier(id)
                           ? std::string()
                           : "\"" + id + "\" is not a bundle identifier (letters, digits, '-' "
                                         "and '.')";
              },
              "BUNDLE_ID"));
  CLI::Option* package = command->add_option(
      "--package", choice.package, "the application's package directory (its Info.plist names it)");
  // With both options given, parsing fails, and at most one of the two members is set.
  app->excludes(package);
  package->excludes(app);
}

// A container counts by its name and kind alone; an empty directory with a valid name is an
// installed application.
std::vector<std::string> InstalledApps(const std::string& device_dir) {
  const std::string data = JoinPath(device_dir, "Containers/Data");
  std::vector<std::string> apps;
  for (const std::string& name : RealFileSystem().ListDirectory(data)) {
    struct stat st;
    // A link in place of a container is not an installed application.
    if (IsValidBundleIdentifier(name) && ::lstat(JoinPath(data, name).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      apps.push_back(name);
    }
  }
  std::sort(apps.begin(), apps.end());
  return apps;
}

Result<std::string> ChooseApp(const std::string& device_dir, const AppChoice& choice,
                              bool must_be_installed) {
  const std::vector<std::string> installed = InstalledApps(device_dir);
  std::string id;
  if (choice.app) {
    id = *choice.app;
  } else if (choice.package) {
    // A package that cannot be read ends the choice with its own error; there is no falling back
    // to the installed application.
    auto read = PackageBundleIdentifier(*choice.package);
    if (!read.ok()) return read.error();
    id = read.value();
  } else if (installed.size() == 1) {
    return installed.front();
  } else if (installed.empty()) {
    return AppError("no application is installed on the device " + device_dir +
                    "; launch one first, or name one with --app BUNDLE_ID or --package DIR");
  } else {
    return AppError("several applications are installed on the device (" + Listing(installed) +
                    "); name one with --app BUNDLE_ID or --package DIR");
  }
  // With only com.a installed, asking for com.b fails here and the text ends in "(installed:
  // com.a)".
  if (must_be_installed && std::find(installed.begin(), installed.end(), id) == installed.end()) {
    return AppError(id + " is not installed on the device " + device_dir +
                    (installed.empty() ? std::string(" (no application is)")
                                       : " (installed: " + Listing(installed) + ")"));
  }
  return id;
}

}  // namespace vk::device
