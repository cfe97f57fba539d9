// `device kv dump|get|check`: the application's key-value store as it lies
// on disk.
#include <iostream>

#include "device/cli/command_line.h"
#include "device/cli/device_command_support.h"
#include "device/cli/device_commands.h"
#include "kvstore/check.h"
#include "platform/foundation/container.h"
#include "platform/foundation/json.h"

namespace vk::device {

// Registers the kv subcommands, which read one application's store straight from the device
// directory. Parsing only chooses the work: each callback puts a lambda in action_, which later
// receives the device directory and returns the exit status. The three actions share read_store,
// which finds the storage directory and fills a StorageReport, and differ in what they print from
// it. Only check with --prune takes the device lock and deletes files. The helper lambdas are
// captured by value because the actions run after this function has returned, while the options
// live in members of this object, which must therefore outlive the run.
void DeviceCommands::RegisterKeyValue(CLI::App& dev) {
  CLI::App* kv = dev.add_subcommand("kv", "read the application's key-value store on disk");
  kv->require_subcommand(1);
  kv->fallthrough();
  // The application's container and its storage directory in it.
  auto store_paths = [this](const std::string& dir) -> Result<std::pair<Container, std::string>> {
    auto config = DeviceConfig::Read(dir);
    if (!config.ok()) return config.error();
    // An application that is not installed ends here with an error, so a mistyped name is not
    // shown as an empty store.
    auto id = ChooseApp(dir, app_, /*must_be_installed=*/true);
    if (!id.ok()) return id.error();
    Container c{config.value().ContainerPath(id.value())};
    // The id names a directory of its own inside the container: com.veskora.app gives
    // com.veskora.app/KeyValueStorage_V1 under the application support directory. The path is
    // built before c is moved into the pair below.
    std::string sd = c.ApplicationSupportDirectory() + "/" + id.value() + "/KeyValueStorage_V1";
    return std::make_pair(std::move(c), std::move(sd));
  };
  auto store_dir = [store_paths](const std::string& dir) -> Result<std::string> {
    auto paths = store_paths(dir);
    if (!paths.ok()) return paths.error();
    return paths.value().second;
  };
  // Reads the store as it lies on disk (kvstore/check.h).
  auto read_store = [this, store_paths](const std::string& dir, kvstore::StorageReport& report) -> int {
    auto paths = store_paths(dir);
    // Callers take any nonzero result as the final exit status and leave the report unused.
    if (!paths.ok()) return Fail(paths.error().description);
    report = kvstore::ReadStorageDirectory(fs_, paths.value().second,
                                           paths.value().first.root);
    return 0;
  };
  CLI::App* dump = kv->add_subcommand("dump", "print every key and value as one JSON object");
  dump->fallthrough();
  AddAppOptions(dump, app_);
  dump->callback([this, read_store] {
    action_ = [read_store](const std::string& dir) {
      kvstore::StorageReport report;
      if (int rc = read_store(dir, report)) return rc;
      // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; the default
      // handler would throw in the middle of the command.
      std::cout << report.values.dump(2, ' ', false, Dynamic::error_handler_t::replace) << "\n";
      // Problems go to standard error so that standard output stays one JSON object. The readable
      // values are printed even when others failed, and only the status of 1 tells a script that
      // the dump is incomplete.
      for (const auto& p : report.problems) std::cerr << "veskora-host: " << p << "\n";
      return report.problems.empty() ? 0 : 1;
    };
  });
  CLI::App* get = kv->add_subcommand("get", "print the value of KEY");
  get->fallthrough();
  get->add_option("key", arg2_, "the key")->required();
  AddAppOptions(get, app_);
  get->callback([this, read_store] {
    action_ = [this, read_store](const std::string& dir) {
      kvstore::StorageReport report;
      if (int rc = read_store(dir, report)) return rc;
      const Dynamic& values = report.values;
      // Asked first, so that a key whose value is damaged is reported with its reason and not as a
      // key that was never stored.
      if (auto it = report.unreadable_keys.find(arg2_); it != report.unreadable_keys.end()) {
        return Fail("the value of \"" + arg2_ + "\" cannot be read: " + it->second);
      }
      // With a manifest that could not be read, a missing key proves nothing about what was
      // stored, so the manifest's problem is reported in place of "no value stored".
      if (!values.contains(arg2_) && !report.manifest_problem.empty()) {
        return Fail("the store cannot be read: " + report.manifest_problem);
      }
      // Presence is tested before the const index, which must not be used with a missing key, and
      // the type before get, which throws on anything but a string.
      if (!values.contains(arg2_) || !values[arg2_].is_string()) {
        return Fail("no value stored under \"" + arg2_ + "\"");
      }
      // The string is written as it is, without JSON quotes or escapes, unlike the output of dump.
      std::cout << values[arg2_].get<std::string>() << "\n";
      return 0;
    };
  });
  // A value file that no member names (left by a write interrupted between
  // the value file and the manifest, or before an old value file was
  // deleted) is listed apart: the store never reads it, so it is no problem.
  // Manifests the store kept aside because they failed to parse are listed,
  // and the value files they name are kept by --prune.
  CLI::App* check = kv->add_subcommand("check", "check that every stored value can be read");
  check->fallthrough();
  check->add_flag("--prune", prune_,
                  "delete the unreferenced value files and the files of interrupted writes "
                  "(holds the device: refused while the application runs on it)");
  check->add_flag("--json", json_, "print the findings as one JSON object");
  AddAppOptions(check, app_);
  check->callback([this, read_store, store_dir] {
    action_ = [this, read_store, store_dir](const std::string& dir) {
      kvstore::StorageReport report;
      if (int rc = read_store(dir, report)) return rc;
      // Only problems make the status 1 here. Unreferenced, interrupted, kept-aside and other
      // files are listed below without changing it.
      int status = report.problems.empty() ? 0 : 1;
      std::vector<std::string> removed, failures;
      // Declared outside the prune branch so that the hold lasts until the action returns, past
      // the printing of the results.
      std::optional<DeviceLock> lock;
      if (prune_) {
        // Pruning writes: not while the application runs on this device.
        if (auto failed = LockDevice(fs_, dir, "device kv check --prune", lock)) return *failed;
        removed = kvstore::PruneStorageDirectory(fs_, store_dir(dir).value(), report,
                                                 failures);
        for (const auto& f : failures) std::cerr << "veskora-host: cannot remove " << f << "\n";
        // A store without problems still ends with 1 when a file could not be removed.
        if (!failures.empty()) status = 1;
      }
      if (json_) {
        // The member "keys" is a number, while the other findings are lists of their entries.
        Dynamic out = {{"keys", report.values.size()},
                       {"problems", report.problems},
                       {"unreferencedValueFiles", report.unreferenced_value_files},
                       {"interruptedWriteFiles", report.interrupted_write_files},
                       {"keptAsideManifests", report.kept_aside_manifests},
                       {"keptAsideValueFiles", report.kept_aside_value_files},
                       {"otherFiles", report.other_files}};
        // Present only with --prune, so an empty list means that pruning found nothing it could
        // remove, and a missing member that no pruning was asked for.
        if (prune_) out["removed"] = removed;
        std::cout << out.dump(2, ' ', false, Dynamic::error_handler_t::replace) << "\n";
        return status;
      }
      // Here the problems are the result asked for, so they go to standard output, where dump uses
      // standard error.
      for (const auto& p : report.problems) std::cout << p << "\n";
      for (const auto& name : report.unreferenced_value_files) {
        std::cout << "unreferenced value file " << name << "\n";
      }
      for (const auto& name : report.interrupted_write_files) {
        std::cout << "interrupted write file " << name << "\n";
      }
      for (const auto& name : report.kept_aside_manifests) {
        std::cout << "kept-aside manifest " << name << "\n";
      }
      for (const auto& name : report.kept_aside_value_files) {
        std::cout << "value file " << name << " kept for a kept-aside manifest\n";
      }
      for (const auto& name : report.other_files) std::cout << "other file " << name << "\n";
      std::cout << CountOf(report.values.size(), "key") << ", "
                << CountOf(report.problems.size(), "problem") << ", "
                << CountOf(report.unreferenced_value_files.size(), "unreferenced value file")
                << "\n";
      if (prune_) {
        for (const auto& name : removed) std::cout << "removed " << name << "\n";
        std::cout << CountOf(removed.size(), "file") << " removed\n";
      }
      return status;
    };
  });
}

}  // namespace vk::device
