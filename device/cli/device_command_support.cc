/*
 * Shared steps for commands that act on a simulated device's directory. Changing a device starts
 * with LockDevice, called directly or through OpenForWriting and UpdateDevice, and the lock rests
 * in an optional that must outlive the work. LockDevice and OpenForWriting answer nullopt to go
 * on, or an exit status whose message Fail has already printed. For removal, CheckOwnDevice judges
 * whether a directory is a device's own, and RemoveAndName deletes a path without asking that
 * question itself.
 */
#include "device/cli/device_command_support.h"

#include <iostream>
#include <set>
#include <utility>

#include "device/run/launch.h"
#include "platform/foundation/json.h"
#include "platform/foundation/text.h"

namespace vk::device {

// Messages may quote file names or file contents, so control bytes are escaped before they reach
// the terminal. The fixed result of 1 lets callers write `return Fail(...)`.
int Fail(const std::string& message) {
  std::cerr << "veskora-host: " << EscapeControlBytes(message) << "\n";
  return 1;
}

std::optional<int> LockDevice(FileSystem& fs, const std::string& dir, const std::string& command,
                              std::optional<DeviceLock>& lock) {
  auto taken = DeviceLock::Acquire(fs, dir, "veskora-host " + command);
  if (!taken.ok()) {
    Fail(taken.error().description);
    // A device in use has its own exit status, so a script can tell it from other failures.
    return taken.error().code == kDeviceInUse ? kExitDeviceInUse : 1;
  }
  lock.emplace(std::move(taken.value()));
  return std::nullopt;
}

std::optional<int> OpenForWriting(FileSystem& fs, const std::string& dir,
                                  const std::string& command, std::optional<DeviceLock>& lock) {
  // The configuration is opened only after the lock is held, and only to see that it can be; the
  // object is dropped. If that fails, the lock stays with the caller until its optional goes.
  if (auto failed = LockDevice(fs, dir, command, lock)) return failed;
  auto config = DeviceConfig::Open(dir);
  if (!config.ok()) return Fail(config.error().description);
  return std::nullopt;
}

int UpdateDevice(FileSystem& fs, const std::string& dir, const std::string& command,
                 const std::function<void(DeviceConfig&)>& change) {
  std::optional<DeviceLock> lock;
  if (auto failed = LockDevice(fs, dir, command, lock)) return *failed;
  auto updated = DeviceConfig::Update(dir, change);
  return updated.ok() ? 0 : Fail(updated.error().description);
}

// Strips trailing "/" and "/." until neither is left: "dev/./" becomes "dev/.", then "dev". This
// matters for a check that must not follow links, since "link/" names the link's target.
std::string DirectoryItself(std::string path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    } else if (path.size() > 2 && path.compare(path.size() - 2, 2, "/.") == 0) {
      path.resize(path.size() - 2);
    } else {
      return path.empty() ? "/" : path;
    }
  }
}

Result<DeviceKind> CheckOwnDevice(const FileSystem& fs, const std::string& dir) {
  auto info = fs.Info(dir, Links::kNoFollow);
  if (!info.ok()) {
    // A missing directory is an ordinary answer, not an error.
    if (IsNoSuchFile(info.error())) return DeviceKind::kMissing;
    return Error{kDeviceErrorDomain, 4, "cannot read " + dir + ": " + info.error().description};
  }
  if (info.value().kind == FileKind::kLink) {
    return Error{kDeviceErrorDomain, 4,
                 dir + " is a symbolic link; give the device directory itself. Nothing was removed."};
  }
  if (info.value().kind != FileKind::kDirectory) {
    return Error{kDeviceErrorDomain, 4, dir + " is not a directory. Nothing was removed."};
  }
  std::vector<std::string> entries = fs.ListDirectory(dir);
  // The lock file is not counted, so a directory holding nothing else is still empty.
  std::erase(entries, std::string(DeviceLock::kFileName));
  if (entries.empty()) return DeviceKind::kEmpty;
  const std::string not_ours = dir + " is not a simulated device: ";
  auto bytes = fs.ReadFileAtMost(JoinPath(dir, "device.json"), 64 * 1024 * 1024);
  if (!bytes.ok()) {
    return Error{kDeviceErrorDomain, 4,
                 not_ours + "it holds no readable device.json (" + bytes.error().description +
                     "). Nothing was removed."};
  }
  auto json = ParseJson(bytes.value());
  static const std::set<std::string> kMembers = {"osVersion", "screen", "vendorIdentifiers",
                                                 "privacy", "limitedIds", "promptAnswers"};
  // At least one member is needed and every one must be in kMembers, so {} is refused, and so is a
  // known member beside an unknown one. A member newly written to device.json has to be added to
  // the set, or real devices would be refused.
  bool ours = json.ok() && json.value().is_object() && !json.value().empty();
  if (ours) {
    for (auto it = json.value().begin(); it != json.value().end(); ++it) {
      if (kMembers.count(it.key()) == 0) ours = false;
    }
  }
  if (!ours) {
    return Error{kDeviceErrorDomain, 4,
                 not_ours + "its device.json is not one a device writes. Nothing was removed."};
  }
  return DeviceKind::kDevice;
}

Status RemoveAndName(FileSystem& fs, const std::string& path) {
  // Nothing is printed unless something was removed. Links are not followed, so a dangling link is
  // still found.
  if (!fs.Info(path, Links::kNoFollow).ok()) return Status::Ok();
  if (Status s = fs.RemoveItem(path); !s.ok()) return s;
  std::cout << "removed " << path << "\n";
  return Status::Ok();
}

}  // namespace vk::device
