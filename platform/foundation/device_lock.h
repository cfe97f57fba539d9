// One host per device: an advisory lock on the simulated device, held by a
// launch for its whole run and by every device tool that changes the device.
//
// The lock is an flock() on DEVICE/device.lock, opened close-on-exec, so the
// kernel releases it when its holder ends, however it ends. The holder writes
// its process id and command into the file; a second taker fails at once
// (never waits) and is told who holds the device.
//
// Within one process the lock is taken once: code that needs it while the
// process already holds it (a launch's modules writing device.json) goes on
// under the process's hold. HeldByThisProcess answers that.
//
// The device directory and its lock file are reached through the file-system
// seam handed to Acquire; the lock keeps no reference to the seam, only the
// FileLock it gave.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/file_system.h"
#include "platform/foundation/status.h"

namespace vk {

// The code of the error Acquire gives when another process holds the device
// (in kDeviceErrorDomain).
inline constexpr const char* kDeviceErrorDomain = "VeskoraDeviceErrorDomain";
inline constexpr long kDeviceInUse = 1;

class DeviceLock {
 public:
  // The name of the lock file in the device directory.
  static constexpr const char* kFileName = "device.lock";

  // Takes the lock of `device_dir`, creating the directory (and its parents)
  // and the lock file when missing. `command` is what the holder is doing,
  // shown to whoever finds the device taken. Fails with kDeviceInUse, naming
  // the holder, when another process (or another hold in this process)
  // has it.
  static Result<DeviceLock> Acquire(FileSystem& fs, const std::string& device_dir,
                                    const std::string& command);

  // True when this process holds the lock of `device_dir`.
  static bool HeldByThisProcess(const FileSystem& fs, const std::string& device_dir);

  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();  // releases the lock

 private:
  DeviceLock(std::unique_ptr<FileLock> file, std::uint64_t dev, std::uint64_t ino)
      : file_(std::move(file)), dev_(dev), ino_(ino) {}
  void Release();

  std::unique_ptr<FileLock> file_;
  std::uint64_t dev_ = 0, ino_ = 0;  // of the device directory
};

}  // namespace vk
