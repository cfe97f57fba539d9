/*
 * Claims a directory for one test run through a marker file with two uses: its presence shows that
 * the directory may be emptied, and a lock on it keeps other runs out. Open checks the directory,
 * takes the lock and then empties it; Close removes the directory when only the marker is left;
 * the destructor closes the descriptor, which gives up the lock. Close does not test the lock, so
 * it belongs after an Open that answered nullopt.
 */
#include "device/test_runner/output_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "device/test_runner/flow_list.h"
#include "device/test_runner/test_runner.h"
#include "platform/foundation/file_system.h"

namespace vk::device::test_runner {

OutputDirectory::~OutputDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<int> OutputDirectory::Open(const std::string& dir, std::string& error) {
  dir_ = dir;
  FileSystem& fs = RealFileSystem();
  struct stat st;
  // lstat looks at a link itself, so a link to a directory is refused instead of its target being
  // emptied.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      error = "the output directory " + dir + " is " +
              (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory") +
              "; give a directory of its own with --output";
      return kExitTestUsage;
    }
    const std::vector<std::string> entries = fs.ListDirectory(dir);
    const bool ours = std::find(entries.begin(), entries.end(), kResultsMarker) != entries.end();
    if (!ours && !entries.empty()) {
      error = "the output directory " + dir +
              " holds files of something else; give a new or empty directory with --output";
      return kExitTestUsage;
    }
  } else if (Status s = fs.CreateDirectories(dir); !s.ok()) {
    error = "cannot create the output directory " + dir + ": " + s.error().description;
    return kExitTestUsage;
  }
  const std::string marker = JoinPath(dir, kResultsMarker);
  fd_ = ::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    error = "cannot write " + marker + ": " + std::strerror(errno);
    return kExitTestUsage;
  }
  // The lock must come before the emptying below, or the files of a run still going would be
  // removed. LOCK_NB fails at once instead of waiting for that run to end.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    error = "another test run uses the output directory " + dir +
            "; give each run a directory of its own with --output";
    return kExitOutputInUse;
  }
  // What an earlier run left is replaced.
  for (const std::string& name : fs.ListDirectory(dir)) {
    // The marker stays because the lock belongs to this very file; a new one under the same name
    // would not carry it.
    if (name == kResultsMarker) continue;
    if (Status s = fs.RemoveItem(JoinPath(dir, name)); !s.ok()) {
      error = "cannot empty the output directory: " + s.error().description;
      return kExitTestUsage;
    }
  }
  return std::nullopt;
}

void OutputDirectory::Close() {
  FileSystem& fs = RealFileSystem();
  const std::vector<std::string> entries = fs.ListDirectory(dir_);
  if (entries.size() == 1 && entries[0] == kResultsMarker) {
    (void)fs.RemoveItem(JoinPath(dir_, kResultsMarker));
    ::rmdir(dir_.c_str());
  }
}

}  // namespace vk::device::test_runner
