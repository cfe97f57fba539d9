// `veskora-host device ...`: reads and changes the simulated device's state
// without launching the application.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "device/app_choice.h"

namespace vk::device {

class DeviceCommands {
 public:
  // Adds the `device` command tree to `cli`.
  void Register(CLI::App& cli, std::string& device_dir);
  // Runs the parsed command; returns the exit status.
  int Run(const std::string& device_dir);

 private:
  void RegisterContacts(CLI::App& dev);

  std::function<int(const std::string&)> action_;
  std::string arg1_, arg2_, ids_;
  AppChoice app_;
  bool prune_ = false;
  bool json_ = false;
};

}  // namespace vk::device
