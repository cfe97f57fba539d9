// I/O errors at the file-system seam of user defaults, device.json and the
// device lock: every
// open, write, sync, rename, delete and directory creation fails in turn,
// once and for good, with ENOSPC, EIO and EACCES. The failure reaches the
// caller, no temporary file is left, the file on disk holds the old content
// (or, when only the directory's flush after the rename failed, the new one,
// reported as a failure all the same), and all works once the fault clears.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/foundation/bundle.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/device_lock.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_countdown_fs.h"
#include "platform/foundation/test_io_sweep.h"
#include "platform/foundation/test_temp_dir.h"
#include "platform/foundation/user_defaults.h"

namespace vk {
namespace {

using testing::RunCountdownSweep;
using testing::SweepFault;

// Names in `dir` left by an interrupted atomic write.
std::vector<std::string> TemporaryFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : RealFileSystem().ListDirectory(dir)) {
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

class IoErrorTest : public ::testing::Test {
 protected:
  TestTempDir tmp_;
  CountdownFileSystem fs_;
  ScopedLogSink quiet_{[](std::string_view, LogLevel, std::string_view) {}};
};

TEST_F(IoErrorTest, UserDefaultsKeepTheOldFileAndSaveOnceTheFaultClears) {
  const std::string dir = tmp_.Path("Library/Preferences");
  const std::string path = JoinPath(dir, "com.example.plist");
  const Dynamic old_values = {{"a", "old"}, {"keep", "k"}};
  const Dynamic new_values = {{"a", "new"}, {"keep", "k"}};
  std::unique_ptr<PlistUserDefaults> defaults;
  bool saved = false;
  auto on_disk = [&] {
    auto read = ReadPlist(path);
    return read.ok() ? read.value() : Dynamic("<unreadable>");
  };
  const int runs = RunCountdownSweep(
      fs_,
      [&] {
        (void)RealFileSystem().RemoveItem(tmp_.Path("Library"));
        ASSERT_TRUE(RealFileSystem().CreateDirectories(dir).ok());
        ASSERT_TRUE(WritePlist(path, old_values).ok());
      },
      [&] {
        defaults = std::make_unique<PlistUserDefaults>(path, fs_);
        defaults->SetString("a", "new");
        saved = defaults->Synchronize();
      },
      [&](const SweepFault& fault) {
        EXPECT_TRUE(TemporaryFiles(dir).empty());
        const Dynamic disk = on_disk();
        if (saved) {
          EXPECT_EQ(disk, new_values);
        } else {
          EXPECT_TRUE(disk == old_values || disk == new_values) << disk;
        }
        // Only a failed read is retried within the save; every other failed
        // call fails the save.
        if (fault.fired && fault.name.rfind("open", 0) != 0) {
          EXPECT_FALSE(saved);
        }
      },
      [&](const SweepFault&) {
        EXPECT_TRUE(defaults->Synchronize());
        EXPECT_EQ(on_disk(), new_values);
        EXPECT_EQ(PlistUserDefaults(path, fs_).StringForKey("keep"), "k");
      });
  std::printf("I/O-error sweep, user defaults: %d faulty runs\n", runs);
}

TEST_F(IoErrorTest, DeviceJsonKeepsTheOldSettingsAndUpdatesOnceTheFaultClears) {
  const std::string dir = tmp_.Path("device");
  Result<DeviceConfig> updated = Error{};
  auto os_on_disk = [&] {
    auto read = DeviceConfig::Read(dir);
    return read.ok() ? read.value().os_version() : "<unreadable: " + read.error().description;
  };
  const int runs = RunCountdownSweep(
      fs_,
      [&] {
        (void)RealFileSystem().RemoveItem(dir);
        ASSERT_TRUE(DeviceConfig::Open(dir).ok());
        ASSERT_TRUE(DeviceConfig::Update(dir, [](DeviceConfig& c) { c.set_os_version("17.0"); }).ok());
      },
      [&] {
        DeviceConfig::ScopedFileSystem scoped(fs_);
        updated = DeviceConfig::Update(dir, [](DeviceConfig& c) { c.set_os_version("18.2"); });
      },
      [&](const SweepFault& fault) {
        EXPECT_TRUE(TemporaryFiles(dir).empty());
        const std::string os = os_on_disk();
        if (updated.ok()) {
          EXPECT_EQ(os, "18.2");
        } else {
          EXPECT_TRUE(os == "17.0" || os == "18.2") << os;
          EXPECT_FALSE(updated.error().description.empty());
        }
        if (fault.fired) {
          EXPECT_FALSE(updated.ok());
        }
      },
      [&](const SweepFault&) {
        DeviceConfig::ScopedFileSystem scoped(fs_);
        EXPECT_TRUE(DeviceConfig::Update(dir, [](DeviceConfig& c) { c.set_os_version("18.2"); }).ok());
        EXPECT_EQ(os_on_disk(), "18.2");
      });
  std::printf("I/O-error sweep, device.json: %d faulty runs\n", runs);
}

// The lock is taken whole or not at all: a failure to make the device or to
// open its lock file is an error of its own (never "in use"), leaves the
// device unheld, and the next attempt takes it.
TEST_F(IoErrorTest, DeviceLockFailsWithoutHoldingAndIsTakenOnceTheFaultClears) {
  const std::string dir = tmp_.Path("a/device");
  std::optional<Result<DeviceLock>> taken;
  const int runs = RunCountdownSweep(
      fs_,
      [&] {
        taken.reset();
        (void)RealFileSystem().RemoveItem(tmp_.Path("a"));
      },
      [&] { taken.emplace(DeviceLock::Acquire(fs_, dir, "sweep")); },
      [&](const SweepFault& fault) {
        if (fault.fired) {
          ASSERT_FALSE(taken->ok());
          EXPECT_NE(taken->error().code, kDeviceInUse) << taken->error().description;
          EXPECT_FALSE(DeviceLock::HeldByThisProcess(fs_, dir));
        } else {
          EXPECT_TRUE(taken->ok());
        }
        taken.reset();
      },
      [&](const SweepFault&) {
        auto again = DeviceLock::Acquire(fs_, dir, "after the fault");
        ASSERT_TRUE(again.ok()) << again.error().description;
        EXPECT_TRUE(DeviceLock::HeldByThisProcess(fs_, dir));
        auto holder = RealFileSystem().ReadFile(JoinPath(dir, DeviceLock::kFileName));
        EXPECT_EQ(holder.ok() ? holder.value() : "",
                  "pid " + std::to_string(::getpid()) + "\ncommand after the fault\n");
      });
  EXPECT_GT(runs, 0);
  std::printf("I/O-error sweep, device lock: %d faulty runs\n", runs);
}

}  // namespace
}  // namespace vk
