/*
 * Starts a program by fork and exec with its streams redirected, then follows it to its end with
 * waitpid. Spawn prepares the arguments, files and a report pipe before forking; the child sends
 * its errno through that pipe if it cannot start the program, which lets the parent tell a failed
 * start from a running child. Wait and TryWait store the exit status once, and a stored status
 * stops further signals and waits, because the system may give a reaped pid to another process.
 */
#include "device/test_runner/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vk::device::test_runner {
namespace {

// Errors in this domain carry an errno value as their code.
constexpr const char* kProcessErrorDomain = "VeskoraProcessErrorDomain";

// Only async-signal-safe calls from here on: the child of a fork in a
// process that may have other threads.
[[noreturn]] void ChildFailed(int fd, int code) {
  (void)!::write(fd, &code, sizeof code);
  ::_exit(127);
}

}  // namespace

Result<ChildProcess> ChildProcess::Spawn(const SpawnRequest& request) {
  if (request.argv.empty()) return Error{kProcessErrorDomain, EINVAL, "no program to run"};
  // Everything the child needs is made before the fork.
  const std::string program = request.program.empty() ? request.argv[0] : request.program;
  std::vector<char*> argv;
  // execv wants non-const char pointers, so argv points into this copy; it must stay unchanged
  // until the exec.
  std::vector<std::string> args = request.argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link. O_CLOEXEC keeps these
  // descriptors out of the program, and out of other children the runner starts.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (request.append ? O_APPEND : O_TRUNC);
  const int out = ::open(request.stdout_file.c_str(), flags, 0644);
  if (out < 0) {
    return Error{kProcessErrorDomain, errno,
                 "cannot write " + request.stdout_file + ": " + std::strerror(errno)};
  }
  const int err = ::open(request.stderr_file.c_str(), flags, 0644);
  if (err < 0) {
    // Saved because close may overwrite errno.
    const int e = errno;
    ::close(out);
    return Error{kProcessErrorDomain, e, "cannot write " + request.stderr_file + ": " + std::strerror(e)};
  }
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The child reports a failure before exec on this pipe; exec closes it.
  int report[2] = {-1, -1};
  // If /dev/null could not be opened, pipe2 is not called, so errno still belongs to that open.
  if (in < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {out, err, in}) {
      if (fd >= 0) ::close(fd);
    }
    return Error{kProcessErrorDomain, e, std::string("cannot start a process: ") + std::strerror(e)};
  }
  // Read before the fork so the child can notice that it has been given a new parent.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) ChildFailed(report[1], errno);
    // 143 is 128 + 15, the status StatusOf gives for a child ended by SIGTERM.
    if (::getppid() != parent) ::_exit(143);  // the runner ended before prctl took effect
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    // exec resets caught signals but keeps ignored ones ignored, hence the explicit reset. It
    // precedes the unblocking, so no signal let through can run one of the runner's handlers in
    // the child.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Descriptors copied by dup2 lack close-on-exec, so they survive the exec while the originals
    // close.
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
      ChildFailed(report[1], errno);
    }
    ::execv(program.c_str(), argv.data());
    ChildFailed(report[1], errno);
  }
  const int fork_errno = errno;
  // The parent must close its write end, or the read below would never see the end of the pipe.
  for (int fd : {out, err, in, report[1]}) ::close(fd);
  if (pid < 0) {
    ::close(report[0]);
    return Error{kProcessErrorDomain, fork_errno,
                 std::string("cannot start a process: ") + std::strerror(fork_errno)};
  }
  // Also set here, so that the group exists before the first Signal whoever
  // runs first.
  ::setpgid(pid, pid);
  ChildProcess child(pid);
  int code = 0;
  ssize_t got;
  do {
    // Blocks until the child writes an errno or the pipe closes. A successful exec closes it with
    // nothing written, so got is 0.
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    // Reaps the child, which exits with 127 right after reporting.
    child.Wait();
    return Error{kProcessErrorDomain, code,
                 "cannot run " + request.argv[0] + ": " + std::strerror(code)};
  }
  return child;
}

// The source is left with pid -1, so its destructor neither kills nor waits.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    this->~ChildProcess();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    Signal(SIGKILL);
    Wait();
  }
}

void ChildProcess::Signal(int sig) {
  // A negative pid addresses the whole process group, so processes the child started in it get the
  // signal too.
  if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

int ChildProcess::StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // SIGKILL gives 128 + 9 = 137, the same as a program that exits with 137 itself.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

std::optional<int> ChildProcess::TryWait() {
  if (status_ || pid_ <= 0) return status_;
  int ws = 0;
  pid_t r;
  do {
    // Returns 0 while the child runs, which leaves status_ empty.
    r = ::waitpid(pid_, &ws, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = StatusOf(ws);
  else if (r < 0) status_ = 1;  // not our child any more: nothing to wait for
  return status_;
}

int ChildProcess::Wait() {
  if (status_ || pid_ <= 0) return status_.value_or(1);
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &ws, 0);
  } while (r < 0 && errno == EINTR);
  // A failed wait is stored as 1, so later calls return at once.
  status_ = r == pid_ ? StatusOf(ws) : 1;
  return *status_;
}

}  // namespace vk::device::test_runner
