// Running the real veskora-host from end-to-end tests.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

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
