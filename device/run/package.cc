/*
 * Reads the bundle identifier from a package's Info.plist through a chain of checks, from the
 * directory down to the characters of the identifier. The first check that fails returns an error
 * naming the path at fault, so later steps can rely on the earlier ones.
 */
#include "device/run/package.h"

#include <sys/stat.h>

#include "platform/foundation/bundle.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/device_lock.h"
#include "platform/foundation/file_system.h"

namespace vk::device {
namespace {

Error AppError(const std::string& text) { return Error{kDeviceErrorDomain, 4, text}; }

}  // namespace

Result<std::string> PackageBundleIdentifier(const std::string& package_dir) {
  if (!RealFileSystem().IsDirectory(package_dir)) {
    return AppError("the application package " + package_dir +
                    " does not exist or is not a directory");
  }
  const std::string plist = JoinPath(package_dir, "Info.plist");
  struct stat st;
  // Tested apart from ReadPlist so that an absent file gets a message saying what the file is for.
  if (::stat(plist.c_str(), &st) != 0) {
    return AppError(plist + " is missing: an application package names its bundle identifier "
                            "(CFBundleIdentifier) there");
  }
  auto info = ReadPlist(plist);
  if (!info.ok()) return AppError(plist + " cannot be read: " + info.error().description);
  if (!info.value().is_object()) return AppError(plist + " is not a dictionary");
  auto it = info.value().find("CFBundleIdentifier");
  if (it == info.value().end()) return AppError(plist + " has no CFBundleIdentifier");
  // Must precede the get below, which needs a string: an identifier written as the number 42 stops
  // here.
  if (!it->is_string()) return AppError(plist + ": CFBundleIdentifier must be a string");
  const std::string id = it->get<std::string>();
  if (!IsValidBundleIdentifier(id)) {
    return AppError(plist + ": the CFBundleIdentifier \"" + id +
                    "\" may hold only letters, digits, '-' and '.'");
  }
  return id;
}

}  // namespace vk::device
