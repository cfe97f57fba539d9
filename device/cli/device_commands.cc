/*
 * Builds the `device` command tree and runs the command chosen from it. A subcommand's callback,
 * as erase shows, only stores a function in action_; Run calls it later with the device directory,
 * so the order is Register, parse, Run.
 */
#include "device/cli/device_commands.h"

#include "device/cli/command_line.h"
#include "device/cli/device_command_support.h"

namespace vk::device {

void DeviceCommands::Register(CLI::App& cli) {
  CLI::App* dev = cli.add_subcommand("device", "read or change the simulated device's state");
  dev->require_subcommand(1);
  // Options unknown here go up to the parent, so `--device` may follow the subcommand.
  dev->fallthrough();
  dev->footer(
      "Commands that change the device hold it while they run; reading commands (privacy show, "
      "contacts list, kv dump|get|check without --prune) need no hold and create nothing; "
      "SIGINT or SIGTERM let a command finish first.\n\n" + ExitStatusHelp());

  RegisterSettings(*dev);
  RegisterApps(*dev);
  RegisterErase(*dev);
  RegisterContacts(*dev);
  RegisterKeyValue(*dev);
}

Result<std::shared_ptr<IdentifierSource>> DeviceCommands::Identifiers() const {
  if (!seed_) return IdentifierSource::Random();
  std::optional<std::uint64_t> seed = ParseSeed(*seed_);
  if (!seed) {
    return Error{kCocoaErrorDomain, 0,
                 "--seed takes a whole number from 0 to 18446744073709551615, not \"" + *seed_ + "\""};
  }
  return IdentifierSource::Seeded(*seed);
}

int DeviceCommands::Run(const std::string& device_dir) {
  // Calling an empty std::function would throw, so a missing command becomes status 1.
  if (!action_) return Fail("no command given (see --help)");
  return action_(device_dir);
}

}  // namespace vk::device
