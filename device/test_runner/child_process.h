// A child process of the test runner: a veskora-host command run with its
// standard output and standard error going to files and standard input from
// /dev/null.
//
// Each child leads a process group of its own, so that a terminal's SIGINT
// reaches the runner alone and the runner decides what its children get
// (one signal each, never two: a second signal ends a launch at once). A
// child is sent SIGTERM when the thread that started it ends (the runner
// killed, even with SIGKILL), so that no child outlives its runner. It
// starts with every signal unblocked and at its default action, whatever
// the runner blocks.
//
// Threads: a ChildProcess is used by the thread that started it (the
// parent-death signal follows that thread). Not copyable; the destructor
// kills (SIGKILL) and reaps a child still running, so none is left behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/status.h"

namespace vk::device::test_runner {

struct SpawnRequest {
  // The program run (default: argv[0]); "/proc/self/exe" runs the very file
  // this process runs, even when it has been replaced or removed meanwhile.
  std::string program;
  std::vector<std::string> argv;
  std::string stdout_file;
  std::string stderr_file;
  bool append = false;  // append to the files instead of replacing them
};

class ChildProcess {
 public:
  static Result<ChildProcess> Spawn(const SpawnRequest& request);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Sends `sig` to the child's process group; nothing once it has ended.
  void Signal(int sig);
  // The exit status once the child has ended (128+N after signal N),
  // reaping it; nothing while it runs. Never blocks.
  std::optional<int> TryWait();
  // Waits for the child to end; answers its exit status.
  int Wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  static int StatusOf(int wait_status);

  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace vk::device::test_runner
