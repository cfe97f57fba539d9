// An application package as the device sees it before a launch: the bundle
// identifier its Info.plist names.
#pragma once

#include <string>

#include "platform/foundation/status.h"

namespace vk::device {

// The bundle identifier of the package at `package_dir`, read from its
// Info.plist; an error names what is wrong (no such package, Info.plist
// missing, not a property list, no or a malformed CFBundleIdentifier).
Result<std::string> PackageBundleIdentifier(const std::string& package_dir);

}  // namespace vk::device
