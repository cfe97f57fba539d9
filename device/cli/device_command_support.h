// What the device commands share: how they fail, how they hold the device
// while they write, and how they tell a device directory from anything
// else before removing from it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/device_config.h"
#include "platform/foundation/device_lock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/status.h"

namespace vk::device {

// Says `message` on standard error (control bytes escaped: messages may
// quote what a file or an argument holds); answers exit status 1.
int Fail(const std::string& message);

// A command that writes holds the device lock while it runs. Answers the
// exit status of a failure to take it, or nothing.
std::optional<int> LockDevice(FileSystem& fs, const std::string& dir, const std::string& command,
                              std::optional<DeviceLock>& lock);

// Takes the device lock and creates what is missing of the device; answers
// the exit status of a failure, or nothing.
std::optional<int> OpenForWriting(FileSystem& fs, const std::string& dir,
                                  const std::string& command, std::optional<DeviceLock>& lock);

// A change of device.json under the lock; answers the exit status.
int UpdateDevice(FileSystem& fs, const std::string& dir, const std::string& command,
                 const std::function<void(DeviceConfig&)>& change);

// `path` without trailing "/" and "/." components: "dev/" and "dev/." name
// the directory "dev" itself, but the system follows a link "dev" to resolve
// them, so a link given that way would pass for the directory it points to.
std::string DirectoryItself(std::string path);

// What a directory given as a device is, before anything in it is removed.
enum class DeviceKind { kMissing, kEmpty, kDevice };

// A device directory holds a device.json of ours: a JSON object whose
// members are all ones a device has. Its types are not checked: erasing is
// how a device whose settings went wrong is made usable again. A link is
// refused: what it points to is not the device's own.
Result<DeviceKind> CheckOwnDevice(const FileSystem& fs, const std::string& dir);

// Removes `path` (a link as a link) and says so on standard output.
Status RemoveAndName(FileSystem& fs, const std::string& path);

}  // namespace vk::device
