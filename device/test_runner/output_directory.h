// The output directory of a test run.
#pragma once

#include <optional>
#include <string>

namespace vk::device::test_runner {

// The output directory: created, or emptied when a run of ours left it,
// and held (an advisory lock on its marker file) for the whole run. Used by
// one thread.
class OutputDirectory {
 public:
  OutputDirectory() = default;
  ~OutputDirectory();
  OutputDirectory(const OutputDirectory&) = delete;
  OutputDirectory& operator=(const OutputDirectory&) = delete;

  // Answers an exit status on failure, with the message in `error`.
  std::optional<int> Open(const std::string& dir, std::string& error);

  // Removes the directory when nothing was kept in it.
  void Close();

 private:
  std::string dir_;
  int fd_ = -1;
};

}  // namespace vk::device::test_runner
