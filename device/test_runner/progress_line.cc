/*
 * Redraws one status line in place with a carriage return and an erase sequence, and remembers in
 * shown_ whether it is on screen, so that Clear writes nothing when no line is up.
 */
#include "device/test_runner/progress_line.h"

#include <ostream>

#include "device/test_runner/test_report.h"

namespace vk::device::test_runner {

void ProgressLine::Draw(std::size_t done, std::size_t total, std::size_t running,
                        std::size_t failed, double seconds) {
  if (!enabled_) return;
  err_ << "\r\x1b[K[" << done << "/" << total << "] " << running << " running, " << failed
       << " failed, " << FormatSeconds(seconds) << std::flush;
  shown_ = true;
}

void ProgressLine::Clear() {
  if (!shown_) return;
  err_ << "\r\x1b[K" << std::flush;
  shown_ = false;
}

}  // namespace vk::device::test_runner
