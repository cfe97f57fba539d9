/*
 * Gives a device directory one holder at a time, using two records: a process-wide set of held
 * directories and a lock on the file inside the directory. Acquire looks in the set, then locks
 * the file, leaves a note about the holder and adds the directory to the set; Release undoes this.
 * Directories are identified by device and inode, so two spellings of one path count as the same
 * device.
 */
#include "platform/foundation/device_lock.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

namespace vk {
namespace {

using DirId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// Allocated and not deleted, so a DeviceLock destroyed during static destruction still finds it.
// It guards the set returned by Held().
std::mutex& HeldMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The device directories this process holds the lock of.
std::set<DirId>& Held() {
  static std::set<DirId>* held = new std::set<DirId>();
  return *held;
}

std::optional<DirId> DirectoryId(const FileSystem& fs, const std::string& dir) {
  auto info = fs.Info(dir);
  if (!info.ok() || info.value().kind != FileKind::kDirectory) return std::nullopt;
  return DirId{info.value().device, info.value().inode};
}

Error LockError(const std::string& device_dir, const Error& why) {
  return {kDeviceErrorDomain, 2, "cannot lock the device " + device_dir + ": " + why.description};
}

// "process 1234 (veskora-host launch)" from what the holder wrote.
std::string DescribeHolder(const FileSystem& fs, const std::string& lock_path) {
  auto text = fs.ReadFileAtMost(lock_path, 4096);
  // The note can be empty for a moment, between a holder's locking the file and writing to it.
  if (!text.ok() || text.value().empty()) return "another process";
  std::string pid, command;
  std::size_t pos = 0;
  const std::string& t = text.value();
  while (pos < t.size()) {
    std::size_t end = t.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then becomes size + 1 and the
    // loop stops.
    if (end == std::string::npos) end = t.size();
    const std::string line = t.substr(pos, end - pos);
    if (line.rfind("pid ", 0) == 0) pid = line.substr(4);
    if (line.rfind("command ", 0) == 0) command = line.substr(8);
    pos = end + 1;
  }
  if (pid.empty()) return "another process";
  return "process " + pid + (command.empty() ? "" : " (" + command + ")");
}

}  // namespace

Result<DeviceLock> DeviceLock::Acquire(FileSystem& fs, const std::string& device_dir,
                                       const std::string& command) {
  if (Status s = fs.CreateDirectories(device_dir); !s.ok()) {
    return Error{kDeviceErrorDomain, 2,
                 "cannot create the device " + device_dir + ": " + s.error().description};
  }
  const auto id = DirectoryId(fs, device_dir);
  if (!id) {
    return Error{kDeviceErrorDomain, 2,
                 "cannot lock the device " + device_dir + ": it is not a directory"};
  }
  const std::string path = JoinPath(device_dir, kFileName);

  // Kept from the look-up to the insertion, so two threads cannot both find the directory free.
  std::lock_guard lock(HeldMutex());
  if (Held().count(*id) != 0) {
    return Error{kDeviceErrorDomain, kDeviceInUse,
                 "the device " + device_dir + " is in use by " + DescribeHolder(fs, path)};
  }
  auto taken = fs.LockFile(path);
  if (!taken.ok()) {
    if (!IsLockedElsewhere(taken.error())) return LockError(device_dir, taken.error());
    return Error{kDeviceErrorDomain, kDeviceInUse,
                 "the device " + device_dir + " is in use by " + DescribeHolder(fs, path)};
  }
  // What the file says is only shown to others; a failure to write it does
  // not weaken the lock.
  (void)taken.value()->SetContent("pid " + std::to_string(::getpid()) + "\ncommand " + command +
                                  "\n");
  // Done after the file lock is won, so a failed attempt leaves no entry behind.
  Held().insert(*id);
  return DeviceLock(std::move(taken.value()), id->first, id->second);
}

bool DeviceLock::HeldByThisProcess(const FileSystem& fs, const std::string& device_dir) {
  const auto id = DirectoryId(fs, device_dir);
  if (!id) return false;
  std::lock_guard lock(HeldMutex());
  return Held().count(*id) != 0;
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : file_(std::move(other.file_)), dev_(other.dev_), ino_(other.ino_) {}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    // The old hold must go through Release: replacing file_ alone would leave its directory in the
    // set, and this process could not take it again.
    Release();
    file_ = std::move(other.file_);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

DeviceLock::~DeviceLock() { Release(); }

void DeviceLock::Release() {
  if (!file_) return;
  std::lock_guard lock(HeldMutex());
  Held().erase(DirId{dev_, ino_});
  (void)file_->SetContent("");
  // Comes after the note is emptied: once the lock is free another process may write its own note,
  // which a later clearing would wipe.
  file_.reset();  // releases the lock
}

}  // namespace vk
