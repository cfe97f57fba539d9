// Running the real veskora-host from end-to-end tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/file_system.h"
#include "platform/foundation/test_temp_dir.h"

namespace vk::device::testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `veskora-host ARGS --device DEVICE`, keeping its output in `scratch`.
inline Outcome RunHost(const std::string& args, const std::string& device,
                       const std::string& scratch) {
  std::string cmd = std::string(VK_HOST_BINARY) + " " + args + " --device " + device + " >" +
                    scratch + "/out 2>" + scratch + "/err";
  Outcome r;
  int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = ReadWhole(scratch + "/out");
  r.err = ReadWhole(scratch + "/err");
  return r;
}

// Writes the package `pkg`: the sample's plists and a bundle that runs
// `body`, an async function body in which C is the Contacts module and say
// prints its arguments on a line; a failure it throws is printed as
// "failed CODE MESSAGE". Returns `pkg`.
#ifdef VK_SAMPLE_PACKAGE
inline std::string WriteContactsPackage(const std::string& pkg, const std::string& body) {
  auto& fs = vk::RealFileSystem();
  EXPECT_TRUE(fs.CreateDirectories(pkg).ok());
  for (const char* f : {"Info.plist", "GoogleService-Info.plist"}) {
    auto bytes = fs.ReadFile(std::string(VK_SAMPLE_PACKAGE) + "/" + f);
    EXPECT_TRUE(fs.WriteFileAtomically(pkg + "/" + f, bytes.value()).ok());
  }
  EXPECT_TRUE(fs.WriteFileAtomically(pkg + "/main.jsbundle", R"JS(
host.registerApplication('VeskoraApp', function () {
  const C = host.modules.Contacts;
  const say = function () { console.log(Array.prototype.join.call(arguments, ' ')); };
  (async function () {
)JS" + body + R"JS(
  })().catch(function (e) { say('failed', e.code, e.message); });
});
)JS").ok());
  return pkg;
}
#endif

// veskora-host running beside the test: its standard output is read line by
// line as it comes, its standard error goes to a file. Waits are bounded
// (a hung host fails the test instead of hanging it), never paced by time.
class HostProcess {
 public:
  HostProcess(const std::vector<std::string>& args, const std::string& err_file) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null >= 0) ::dup2(null, STDIN_FILENO);
      std::vector<char*> argv;
      std::string binary = VK_HOST_BINARY;
      argv.push_back(binary.data());
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_fd_ = fds[0];
  }
  ~HostProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }

  // Reads standard output until it holds `text`; false at the end of the
  // output or after `limit` without it.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) return false;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Reads the rest of the output and answers the exit status (128+N when a
  // signal ended it; -1 when it did not end within `limit`).
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    WaitFor("\x01never printed\x01", limit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 10);
    }
    waited_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  bool waited_ = false;
};

// A fixture with a scratch directory `dir` (removed afterwards) holding the
// simulated device `device` that Host runs against.
class HostTest : public ::testing::Test {
 protected:
  Outcome Host(const std::string& args) { return RunHost(args, device, dir); }

  vk::TestTempDir temp;
  const std::string dir = temp.path();
  const std::string device = dir + "/device";
};

}  // namespace vk::device::testing
