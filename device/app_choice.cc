/*
 * Works out which application a device command acts on, and reads a bundle identifier out of a
 * package directory. Parsing the command line fills an AppChoice, and ChooseApp later turns that
 * into one identifier: the value of --app, else the package's Info.plist, else the single
 * installed application. The installed applications are read from the device directory at each
 * call, so no state is kept between calls. Nothing here writes to the device, and failures come
 * back as errors whose text is meant for the user.
 */
#include "device/app_choice.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/foundation/bundle.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/device_lock.h"
#include "platform/foundation/file_system.h"

namespace vk::device {
namespace {

// The failures here share one domain and the code 4, so a caller can tell them apart only by their
// text.
Error AppError(const std::string& text) { return Error{kDeviceErrorDomain, 4, text}; }

std::string Listing(const std::vector<std::string>& apps) {
  std::string out;
  // The separator goes in front of every name but the first, while `out` is still empty: a and b
  // give "a, b".
  for (const std::string& id : apps) out += (out.empty() ? "" : ", ") + id;
  return out;
}

}  // namespace

// CLI11 stores the values when the command line is parsed, after this function has returned, so
// `choice` must still exist then.
void AddAppOptions(CLI::App* command, AppChoice& choice) {
  CLI::Option* app =
      command->add_option("--app", choice.app,
                          "the application's bundle identifier (default: the only application "
                          "installed on the device)")
          ->check(CLI::Validator(
              [](std::string& id) {
                // A CLI11 validator accepts with an empty string; other text rejects the argument
                // and becomes the parse error. A name such as ../etc is thus refused before it can
                // become part of a path.
                return IsValidBundleIdentifier(id)
                           ? std::string()
                           : "\"" + id + "\" is not a bundle identifier (letters, digits, '-' "
                                         "and '.')";
              },
              "BUNDLE_ID"));
  // The directory is not looked at during parsing. A wrong one is reported when ChooseApp reads
  // it.
  CLI::Option* package = command->add_option(
      "--package", choice.package, "the application's package directory (its Info.plist names it)");
  // Giving both options is a parse error, so the order in which ChooseApp tests them does not
  // decide between two given values.
  app->excludes(package);
  package->excludes(app);
}

// The checks run from the outside in (directory, file, format, key, type, characters), so the
// error names the first thing that is wrong.
Result<std::string> PackageBundleIdentifier(const std::string& package_dir) {
  if (!RealFileSystem().IsDirectory(package_dir)) {
    return AppError("the application package " + package_dir +
                    " does not exist or is not a directory");
  }
  const std::string plist = JoinPath(package_dir, "Info.plist");
  struct stat st;
  if (::stat(plist.c_str(), &st) != 0) {
    return AppError(plist + " is missing: an application package names its bundle identifier "
                            "(CFBundleIdentifier) there");
  }
  auto info = ReadPlist(plist);
  if (!info.ok()) return AppError(plist + " cannot be read: " + info.error().description);
  if (!info.value().is_object()) return AppError(plist + " is not a dictionary");
  auto it = info.value().find("CFBundleIdentifier");
  if (it == info.value().end()) return AppError(plist + " has no CFBundleIdentifier");
  if (!it->is_string()) return AppError(plist + ": CFBundleIdentifier must be a string");
  const std::string id = it->get<std::string>();
  // The same rule as for --app, because the identifier may name a directory under Containers/Data
  // whichever way it was given.
  if (!IsValidBundleIdentifier(id)) {
    return AppError(plist + ": the CFBundleIdentifier \"" + id +
                    "\" may hold only letters, digits, '-' and '.'");
  }
  return id;
}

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
  // Sorting keeps listings and error texts independent of the order in which the directory is
  // read.
  std::sort(apps.begin(), apps.end());
  return apps;
}

Result<std::string> ChooseApp(const std::string& device_dir, const AppChoice& choice,
                              bool must_be_installed) {
  // Read before the choice is examined, because the default, the installed check and the error
  // texts all use it.
  const std::vector<std::string> installed = InstalledApps(device_dir);
  std::string id;
  if (choice.app) {
    id = *choice.app;
  } else if (choice.package) {
    auto read = PackageBundleIdentifier(*choice.package);
    if (!read.ok()) return read.error();
    id = read.value();
  } else if (installed.size() == 1) {
    // This name comes from the installed list itself, so `must_be_installed` already holds.
    return installed.front();
  } else if (installed.empty()) {
    return AppError("no application is installed on the device " + device_dir +
                    "; launch one first, or name one with --app BUNDLE_ID or --package DIR");
  } else {
    return AppError("several applications are installed on the device (" + Listing(installed) +
                    "); name one with --app BUNDLE_ID or --package DIR");
  }
  // Without `must_be_installed` a named application passes even when it has no container.
  if (must_be_installed && std::find(installed.begin(), installed.end(), id) == installed.end()) {
    return AppError(id + " is not installed on the device " + device_dir +
                    (installed.empty() ? std::string(" (no application is)")
                                       : " (installed: " + Listing(installed) + ")"));
  }
  return id;
}

}  // namespace vk::device
