// `veskora-host device ...`: reads and changes the simulated device's state
// without launching the application.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>

#include "device/cli/app_choice.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/identifiers.h"
#include "platform/foundation/status.h"

namespace vk::device {

class DeviceCommands {
 public:
  // The commands reach the device's files through `fs`, which must outlive
  // this (a test's seam, to make one call fail).
  explicit DeviceCommands(FileSystem& fs = RealFileSystem()) : fs_(fs) {}

  // Adds the `device` command tree to `cli`.
  void Register(CLI::App& cli);
  // Runs the parsed command; returns the exit status.
  int Run(const std::string& device_dir);

 private:
  // The parts of the tree, in the order --help lists them.
  void RegisterSettings(CLI::App& dev);  // privacy, prompt-answer, os-version
  void RegisterApps(CLI::App& dev);      // apps, vendor-id, uninstall
  void RegisterErase(CLI::App& dev);
  void RegisterContacts(CLI::App& dev);  // contacts, photos
  void RegisterKeyValue(CLI::App& dev);  // kv
  // The identifiers --seed asks for (random without it), or the usage
  // error.
  Result<std::shared_ptr<IdentifierSource>> Identifiers() const;

  FileSystem& fs_;
  std::function<int(const std::string&)> action_;
  std::string arg1_, arg2_, ids_;
  AppChoice app_;
  bool prune_ = false;
  bool json_ = false;
  std::optional<std::string> seed_;  // --seed N of the commands that make identifiers
};

}  // namespace vk::device
