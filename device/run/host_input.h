// What reaches a running host from outside: SIGINT and SIGTERM, and the
// person's actions typed on a terminal. One joinable thread waits for both
// (a signalfd, standard input and a wake-up eventfd in one poll) and hands
// them on; it is stopped and joined by the destructor, never detached.
//
// SIGINT and SIGTERM must be blocked in every thread of the process before
// any thread starts (BlockTerminationSignals, first thing in main), so that
// the kernel's default action never ends the process mid-write and only this
// watcher sees them.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace vk::device {

// Blocks SIGINT and SIGTERM in the calling thread; threads started later
// inherit the mask. Call before any thread starts.
void BlockTerminationSignals();

// A SIGINT or SIGTERM that arrived while blocked, taken from the pending
// set; 0 when none did. For commands that finish their work first.
int TakePendingTerminationSignal();

class HostInput {
 public:
  struct Handlers {
    // SIGINT or SIGTERM arrived (called for each one).
    std::function<void(int signal)> on_signal;
    // A line typed on the terminal (without its line break); only when
    // `read_terminal`.
    std::function<void(const std::string& line)> on_line;
    // The terminal's input ended.
    std::function<void()> on_end;
  };

  // Starts watching. With `read_terminal`, standard input is read too.
  HostInput(Handlers handlers, bool read_terminal);
  ~HostInput();
  HostInput(const HostInput&) = delete;
  HostInput& operator=(const HostInput&) = delete;

  // False when the watcher could not be set up (then signals stay pending).
  bool ok() const { return signal_fd_ >= 0 && wake_fd_ >= 0; }

 private:
  void Main();

  Handlers handlers_;
  bool read_terminal_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace vk::device
