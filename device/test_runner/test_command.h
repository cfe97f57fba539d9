// The `veskora-host test` command: its options, and running the flows or
// merging reports as they ask.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "device/test_runner/merge_reports.h"
#include "device/test_runner/test_runner.h"

namespace vk::device::test_runner {

class TestCommand {
 public:
  // Adds the `test` command to `cli`.
  void Register(CLI::App& cli);
  bool parsed() const { return command_ != nullptr && command_->parsed(); }
  // Runs the parsed command with `host_binary` as the veskora-host of the
  // flows; answers the exit status.
  int Run(const std::string& host_binary);

 private:
  CLI::App* command_ = nullptr;
  RunOptions options_;
  std::vector<std::string> paths_;
  bool merge_ = false;
  int jobs_ = 0;
  std::string shard_;
  bool no_pictures_ = false;
};

// The processors this process may run on.
int ProcessorCount();

}  // namespace vk::device::test_runner
