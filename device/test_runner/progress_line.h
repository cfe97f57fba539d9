// The progress line a test run keeps on a terminal's standard error.
#pragma once

#include <cstddef>
#include <iosfwd>

namespace vk::device::test_runner {

// "[done/total] N running, N failed, time", redrawn in place; nothing when
// not enabled. Cleared before any other line is written. One thread.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}

  void Draw(std::size_t done, std::size_t total, std::size_t running, std::size_t failed,
            double seconds);
  void Clear();

 private:
  std::ostream& err_;
  const bool enabled_;
  bool shown_ = false;
};

}  // namespace vk::device::test_runner
