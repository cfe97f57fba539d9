#include "platform/foundation/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "platform/foundation/file_system.h"

namespace vk {
namespace {

using DirId = std::pair<unsigned long long, unsigned long long>;  // st_dev, st_ino

std::mutex& HeldMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The device directories this process holds the lock of.
std::set<DirId>& Held() {
  static std::set<DirId>* held = new std::set<DirId>();
  return *held;
}

std::optional<DirId> DirectoryId(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

Error LockError(const std::string& device_dir, const std::string& what, int err) {
  return {kDeviceErrorDomain, 2,
          "cannot lock the device " + device_dir + ": " + what + " (" + std::strerror(err) + ")"};
}

// "process 1234 (veskora-host launch)" from what the holder wrote.
std::string DescribeHolder(int fd) {
  char buf[1024];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "another process";
  std::string text(buf, static_cast<std::size_t>(n));
  std::string pid, command;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (line.rfind("pid ", 0) == 0) pid = line.substr(4);
    if (line.rfind("command ", 0) == 0) command = line.substr(8);
    pos = end + 1;
  }
  if (pid.empty()) return "another process";
  return "process " + pid + (command.empty() ? "" : " (" + command + ")");
}

}  // namespace

Result<DeviceLock> DeviceLock::Acquire(const std::string& device_dir, const std::string& command) {
  if (Status s = RealFileSystem().CreateDirectories(device_dir); !s.ok()) {
    return Error{kDeviceErrorDomain, 2,
                 "cannot create the device " + device_dir + ": " + s.error().description};
  }
  int dir_fd = ::open(device_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return LockError(device_dir, "cannot open its directory", errno);
  struct stat dir_st;
  if (::fstat(dir_fd, &dir_st) != 0) {
    int err = errno;
    ::close(dir_fd);
    return LockError(device_dir, "cannot read its directory", err);
  }
  const DirId id{dir_st.st_dev, dir_st.st_ino};
  int fd = ::openat(dir_fd, kFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                    0644);
  const int open_err = errno;
  ::close(dir_fd);
  if (fd < 0) return LockError(device_dir, std::string("cannot open ") + kFileName, open_err);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{kDeviceErrorDomain, 2,
                 "cannot lock the device " + device_dir + ": " + kFileName +
                     " is not a regular file"};
  }

  std::lock_guard lock(HeldMutex());
  if (Held().count(id) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (Held().count(id) == 0 && err != EWOULDBLOCK) {
      ::close(fd);
      return LockError(device_dir, std::string("cannot lock ") + kFileName, err);
    }
    const std::string holder = DescribeHolder(fd);
    ::close(fd);
    return Error{kDeviceErrorDomain, kDeviceInUse,
                 "the device " + device_dir + " is in use by " + holder};
  }
  const std::string text =
      "pid " + std::to_string(::getpid()) + "\ncommand " + command + "\n";
  // What the file says is only shown to others; a failure to write it does
  // not weaken the lock.
  if (::ftruncate(fd, 0) == 0) {
    (void)!::pwrite(fd, text.data(), text.size(), 0);
  }
  Held().insert(id);
  return DeviceLock(fd, id.first, id.second);
}

bool DeviceLock::HeldByThisProcess(const std::string& device_dir) {
  const auto id = DirectoryId(device_dir);
  if (!id) return false;
  std::lock_guard lock(HeldMutex());
  return Held().count(*id) != 0;
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_) {}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

DeviceLock::~DeviceLock() { Release(); }

void DeviceLock::Release() {
  if (fd_ < 0) return;
  std::lock_guard lock(HeldMutex());
  Held().erase(DirId{dev_, ino_});
  (void)!::ftruncate(fd_, 0);
  ::close(fd_);  // releases the flock
  fd_ = -1;
}

}  // namespace vk
