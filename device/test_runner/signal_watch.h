// The signals a test run hears: its children's ends and the termination
// signals it passes on to them.
#pragma once

#include <signal.h>

#include <chrono>
#include <vector>

namespace vk::device::test_runner {

// Blocks SIGCHLD (beside SIGINT and SIGTERM, which main() blocks) in the
// calling thread while alive, and hears the three on a signalfd. Used by the
// thread that made it.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Waits up to `timeout` (negative: no limit); answers the termination
  // signals that came (SIGCHLD only wakes).
  std::vector<int> Wait(std::chrono::milliseconds timeout);

 private:
  sigset_t set_, previous_;
  int fd_ = -1;
};

}  // namespace vk::device::test_runner
