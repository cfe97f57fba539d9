/*
 * Turns signals into readable data: the constructor blocks them and opens a signalfd, Wait polls
 * and drains it, and the destructor restores the thread's earlier mask.
 */
#include "device/test_runner/signal_watch.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>

namespace vk::device::test_runner {

SignalWatch::SignalWatch() {
  sigemptyset(&set_);
  for (int sig : {SIGCHLD, SIGINT, SIGTERM}) sigaddset(&set_, sig);
  // Blocking comes first, as an unblocked signal would get its usual handling instead of staying
  // pending for the descriptor.
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
}

SignalWatch::~SignalWatch() {
  if (fd_ >= 0) ::close(fd_);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

std::vector<int> SignalWatch::Wait(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(timeout.count(), 1 << 30)));
  std::vector<int> got;
  if (rc <= 0) return got;
  signalfd_siginfo info;
  while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != SIGCHLD) got.push_back(static_cast<int>(info.ssi_signo));
  }
  return got;
}

}  // namespace vk::device::test_runner
