/*
 * Turns signals and terminal bytes into handler calls on one thread. The constructor starts that
 * thread only when both descriptors opened; Main then polls until the destructor writes to the
 * eventfd, joins and closes. Handlers run on the watcher's thread, so one that does not return
 * holds up the destructor.
 */
#include "device/run/host_input.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vk::device {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// SIGTERM is looked for first and wins when both are pending; the other stays pending. As the
// signal is already there, sigwait takes it without waiting.
int TakePendingTerminationSignal() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int sig : {SIGTERM, SIGINT}) {
    if (sigismember(&pending, sig) == 1) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      int taken = 0;
      sigwait(&one, &taken);
      return taken;
    }
  }
  return 0;
}

HostInput::HostInput(Handlers handlers, bool read_terminal)
    : handlers_(std::move(handlers)), read_terminal_(read_terminal) {
  const sigset_t set = TerminationSignals();
  // Non-blocking, so that the read loop in Main ends once the queued signals are drained.
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ok()) thread_ = std::thread([this] { Main(); });
}

HostInput::~HostInput() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HostInput::Main() {
  bool terminal_open = read_terminal_;
  std::string pending;
  for (;;) {
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Once input has ended it is left out of the poll, which would otherwise return at once every
    // time.
    const nfds_t n = terminal_open ? 3 : 2;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;  // stopped
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (handlers_.on_signal) handlers_.on_signal(static_cast<int>(info.ssi_signo));
      }
    }
    if (terminal_open && fds[2].revents != 0) {
      char buf[4096];
      const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // A last line without a line break is still delivered, before on_end.
        if (!pending.empty() && handlers_.on_line) handlers_.on_line(pending);
        terminal_open = false;
        if (handlers_.on_end) handlers_.on_end();
        continue;
      }
      pending.append(buf, static_cast<std::size_t>(got));
      // Reads need not end at a line break: "allow\nde" delivers "allow" and keeps "de" for the
      // next read.
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (handlers_.on_line) handlers_.on_line(line);
      }
    }
  }
}

}  // namespace vk::device
