#include "device/cli/device_commands.h"

#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "contacts/contacts_module.h"
#include "device/cli/command_line.h"
#include "kvstore/check.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/container.h"
#include "device/run/launch.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/device_lock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/text.h"

namespace vk::device {
namespace {

// Messages may quote what a file or an argument holds: control bytes are
// escaped before they reach the terminal.
int Fail(const std::string& message) {
  std::cerr << "veskora-host: " << EscapeControlBytes(message) << "\n";
  return 1;
}

// A command that writes holds the device lock while it runs. Answers the
// exit status of a failure to take it, or nothing.
std::optional<int> LockDevice(FileSystem& fs, const std::string& dir, const std::string& command,
                              std::optional<DeviceLock>& lock) {
  auto taken = DeviceLock::Acquire(fs, dir, "veskora-host " + command);
  if (!taken.ok()) {
    Fail(taken.error().description);
    return taken.error().code == kDeviceInUse ? kExitDeviceInUse : 1;
  }
  lock.emplace(std::move(taken.value()));
  return std::nullopt;
}

// Takes the device lock and creates what is missing of the device; answers
// the exit status of a failure, or nothing.
std::optional<int> OpenForWriting(FileSystem& fs, const std::string& dir,
                                  const std::string& command, std::optional<DeviceLock>& lock) {
  if (auto failed = LockDevice(fs, dir, command, lock)) return failed;
  auto config = DeviceConfig::Open(dir);
  if (!config.ok()) return Fail(config.error().description);
  return std::nullopt;
}

// A change of device.json under the lock.
int UpdateDevice(FileSystem& fs, const std::string& dir, const std::string& command,
                 const std::function<void(DeviceConfig&)>& change) {
  std::optional<DeviceLock> lock;
  if (auto failed = LockDevice(fs, dir, command, lock)) return *failed;
  auto updated = DeviceConfig::Update(dir, change);
  return updated.ok() ? 0 : Fail(updated.error().description);
}

// `path` without trailing "/" and "/." components: "dev/" and "dev/." name
// the directory "dev" itself, but the system follows a link "dev" to resolve
// them, so a link given that way would pass for the directory it points to.
std::string DirectoryItself(std::string path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    } else if (path.size() > 2 && path.compare(path.size() - 2, 2, "/.") == 0) {
      path.resize(path.size() - 2);
    } else {
      return path.empty() ? "/" : path;
    }
  }
}

// What a directory given as a device is, before anything in it is removed.
enum class DeviceKind { kMissing, kEmpty, kDevice };

// A device directory holds a device.json of ours: a JSON object whose
// members are all ones a device has. Its types are not checked: erasing is
// how a device whose settings went wrong is made usable again. A link is
// refused: what it points to is not the device's own.
Result<DeviceKind> CheckOwnDevice(const FileSystem& fs, const std::string& dir) {
  auto info = fs.Info(dir, Links::kNoFollow);
  if (!info.ok()) {
    if (IsNoSuchFile(info.error())) return DeviceKind::kMissing;
    return Error{kDeviceErrorDomain, 4, "cannot read " + dir + ": " + info.error().description};
  }
  if (info.value().kind == FileKind::kLink) {
    return Error{kDeviceErrorDomain, 4,
                 dir + " is a symbolic link; give the device directory itself. Nothing was removed."};
  }
  if (info.value().kind != FileKind::kDirectory) {
    return Error{kDeviceErrorDomain, 4, dir + " is not a directory. Nothing was removed."};
  }
  std::vector<std::string> entries = fs.ListDirectory(dir);
  std::erase(entries, std::string(DeviceLock::kFileName));
  if (entries.empty()) return DeviceKind::kEmpty;
  const std::string not_ours = dir + " is not a simulated device: ";
  auto bytes = fs.ReadFileAtMost(JoinPath(dir, "device.json"), 64 * 1024 * 1024);
  if (!bytes.ok()) {
    return Error{kDeviceErrorDomain, 4,
                 not_ours + "it holds no readable device.json (" + bytes.error().description +
                     "). Nothing was removed."};
  }
  auto json = ParseJson(bytes.value());
  static const std::set<std::string> kMembers = {"osVersion", "screen", "vendorIdentifiers",
                                                 "privacy", "limitedIds", "promptAnswers"};
  bool ours = json.ok() && json.value().is_object() && !json.value().empty();
  if (ours) {
    for (auto it = json.value().begin(); it != json.value().end(); ++it) {
      if (kMembers.count(it.key()) == 0) ours = false;
    }
  }
  if (!ours) {
    return Error{kDeviceErrorDomain, 4,
                 not_ours + "its device.json is not one a device writes. Nothing was removed."};
  }
  return DeviceKind::kDevice;
}

// Removes `path` (a link as a link) and says so.
Status RemoveAndName(FileSystem& fs, const std::string& path) {
  if (!fs.Info(path, Links::kNoFollow).ok()) return Status::Ok();
  if (Status s = fs.RemoveItem(path); !s.ok()) return s;
  std::cout << "removed " << path << "\n";
  return Status::Ok();
}

const char* kStatuses[][2] = {{"grant", "authorized"},
                              {"deny", "denied"},
                              {"limit", "limited"},
                              {"restrict", "restricted"},
                              {"reset", "notDetermined"}};

}  // namespace

void DeviceCommands::Register(CLI::App& cli, std::string& device_dir) {
  (void)device_dir;
  CLI::App* dev = cli.add_subcommand("device", "read or change the simulated device's state");
  dev->require_subcommand(1);
  dev->fallthrough();
  dev->footer(
      "Commands that change the device hold it while they run; reading commands (privacy show, "
      "contacts list, kv dump|get|check without --prune) need no hold and create nothing; "
      "SIGINT or SIGTERM let a command finish first.\n\n" + ExitStatusHelp());

  CLI::App* privacy = dev->add_subcommand("privacy", "the contacts authorization status");
  privacy->require_subcommand(1);
  privacy->fallthrough();
  for (auto& st : kStatuses) {
    std::string verb = st[0], status = st[1];
    CLI::App* c = privacy->add_subcommand(verb, "set the contacts authorization status to " + status);
    c->fallthrough();
    c->add_option("service", arg1_, "the service (contacts)")->required()->check(CLI::IsMember({"contacts"}));
    if (verb == "limit") {
      c->add_option("--ids", ids_, "ID,...: the contacts the user shared (default: none)");
    }
    c->callback([this, verb, status] {
      action_ = [this, verb, status](const std::string& dir) {
        std::vector<std::string> ids;
        std::stringstream ss(ids_);
        std::string id;
        while (std::getline(ss, id, ',')) {
          if (!id.empty()) ids.push_back(id);
        }
        return UpdateDevice(fs_, dir, "device privacy " + verb, [&](DeviceConfig& config) {
          config.set_privacy(arg1_, status);
          if (verb == "limit") config.set_limited_ids(arg1_, ids);
        });
      };
    });
  }
  CLI::App* show = privacy->add_subcommand("show", "print each service's authorization status");
  show->fallthrough();
  show->add_flag("--json", json_,
                 "print {\"contacts\": {\"status\": ..., \"sharedIds\": [...]}} instead");
  show->callback([this] {
    action_ = [this](const std::string& dir) {
      auto config = DeviceConfig::Read(dir);
      if (!config.ok()) return Fail(config.error().description);
      std::string status = config.value().privacy("contacts");
      if (json_) {
        Dynamic contacts = {{"status", status}};
        if (status == "limited") contacts["sharedIds"] = config.value().limited_ids("contacts");
        std::cout << Dynamic{{"contacts", contacts}}.dump(2) << "\n";
        return 0;
      }
      std::cout << "contacts: " << status;
      if (status == "limited") {
        std::cout << " (shared:";
        for (const auto& id : config.value().limited_ids("contacts")) std::cout << " " << id;
        std::cout << ")";
      }
      std::cout << "\n";
      return 0;
    };
  });

  CLI::App* prompt = dev->add_subcommand("prompt-answer", "how the next permission prompt is answered");
  prompt->fallthrough();
  prompt->add_option("answer", arg1_, "grant, deny or limit")
      ->required()
      ->check(CLI::IsMember({"grant", "deny", "limit"}));
  prompt->callback([this] {
    action_ = [this](const std::string& dir) {
      return UpdateDevice(fs_, dir, "device prompt-answer",
                          [&](DeviceConfig& config) { config.set_prompt_answer("contacts", arg1_); });
    };
  });

  CLI::App* os = dev->add_subcommand("os-version", "the OS version the platform reports");
  os->fallthrough();
  os->add_option("version", arg1_, "X.Y")->required();
  os->callback([this] {
    action_ = [this](const std::string& dir) {
      int major = 0, minor = 0;
      char extra = 0;
      if (std::sscanf(arg1_.c_str(), "%d.%d%c", &major, &minor, &extra) != 2 || major <= 0) {
        return UsageError("the OS version must look like X.Y, got \"" + arg1_ + "\"");
      }
      return UpdateDevice(fs_, dir, "device os-version",
                          [&](DeviceConfig& config) { config.set_os_version(arg1_); });
    };
  });

  CLI::App* apps = dev->add_subcommand(
      "apps", "list the applications installed on the device (those with a data container)");
  apps->fallthrough();
  apps->add_flag("--json", json_,
                 "print a JSON list of {\"bundleIdentifier\": ..., \"container\": ...}");
  apps->callback([this] {
    action_ = [this](const std::string& dir) {
      const std::vector<std::string> installed = InstalledApps(dir);
      if (json_) {
        Dynamic out = Dynamic::array();
        for (const std::string& id : installed) {
          out.push_back({{"bundleIdentifier", id},
                         {"container", JoinPath(dir, "Containers/Data/" + id)}});
        }
        std::cout << out.dump(2) << "\n";
      } else {
        for (const std::string& id : installed) std::cout << id << "\n";
      }
      return 0;
    };
  });

  CLI::App* vendor = dev->add_subcommand("vendor-id", "make the vendor identifier absent or new");
  vendor->fallthrough();
  vendor->add_option("what", arg1_, "none or reset")->required()->check(CLI::IsMember({"none", "reset"}));
  AddAppOptions(vendor, app_);
  vendor->callback([this] {
    action_ = [this](const std::string& dir) {
      auto id = ChooseApp(dir, app_, /*must_be_installed=*/false);
      if (!id.ok()) return Fail(id.error().description);
      return UpdateDevice(fs_, dir, "device vendor-id", [&](DeviceConfig& config) {
        if (arg1_ == "none") {
          config.SetVendorIdentifierNone(id.value());
        } else {
          config.ResetVendorIdentifier(id.value());
        }
      });
    };
  });

  CLI::App* uninstall = dev->add_subcommand(
      "uninstall",
      "remove the application's data container (the keychain stays); refuses a directory that "
      "is not a device, and names what it removed");
  uninstall->fallthrough();
  AddAppOptions(uninstall, app_);
  uninstall->callback([this] {
    action_ = [this](const std::string& given) {
      const std::string dir = DirectoryItself(given);
      auto kind = CheckOwnDevice(fs_, dir);
      if (!kind.ok()) return Fail(kind.error().description);
      if (kind.value() != DeviceKind::kDevice) {
        std::cerr << "veskora-host: there is no device at " << dir << "; nothing to remove\n";
        return 0;
      }
      // A named application is uninstalled whatever lies in place of its
      // container (a link too); without a name, only a real container counts.
      auto id = ChooseApp(dir, app_, /*must_be_installed=*/false);
      if (!id.ok()) return Fail(id.error().description);
      std::optional<DeviceLock> lock;
      if (auto failed = LockDevice(fs_, dir, "device uninstall", lock)) return *failed;
      // The container is removed as it lies: a link in its place is removed,
      // never what it points to.
      const std::string container = JoinPath(dir, "Containers/Data/" + id.value());
      if (!fs_.Info(container, Links::kNoFollow).ok()) {
        std::cerr << "veskora-host: " << id.value()
                  << " has no data container on the device; nothing to remove\n";
      }
      if (Status s = RemoveAndName(fs_, container); !s.ok()) return Fail(s.error().description);
      // The device holds one application of its vendor: removing it resets
      // the vendor identifier.
      auto updated = DeviceConfig::Update(
          dir, [&](DeviceConfig& config) { config.ResetVendorIdentifier(id.value()); });
      return updated.ok() ? 0 : Fail(updated.error().description);
    };
  });

  CLI::App* erase = dev->add_subcommand(
      "erase",
      "erase everything on the device; refuses a directory that is not a device, removes only "
      "the device's own entries (never following links) and names them");
  erase->fallthrough();
  erase->callback([this] {
    action_ = [this](const std::string& given) {
      // Checked before anything is written: a foreign directory is left
      // exactly as it was.
      const std::string dir = DirectoryItself(given);
      auto kind = CheckOwnDevice(fs_, dir);
      if (!kind.ok()) return Fail(kind.error().description);
      std::optional<DeviceLock> lock;
      if (auto failed = LockDevice(fs_, dir, "device erase", lock)) return *failed;
      if (kind.value() == DeviceKind::kDevice) {
        // device.json goes last, so that an erase cut short still leaves a
        // directory recognisable as a device.
        std::vector<std::string> own;
        for (const std::string& name : DeviceLayoutEntries()) {
          if (name != "device.json" && name != DeviceLock::kFileName) own.push_back(name);
        }
        for (const std::string& name : fs_.ListDirectory(dir)) {
          if (name.rfind(".device.json.tmp-", 0) == 0) own.push_back(name);
        }
        own.push_back("device.json");
        for (const std::string& name : own) {
          if (Status s = RemoveAndName(fs_, JoinPath(dir, name)); !s.ok()) {
            return Fail(s.error().description);
          }
        }
        for (const std::string& name : fs_.ListDirectory(dir)) {
          if (name != DeviceLock::kFileName) {
            std::cerr << "veskora-host: kept " << JoinPath(dir, name)
                      << " (not the device's own)\n";
          }
        }
      }
      auto config = DeviceConfig::Open(dir);
      return config.ok() ? 0 : Fail(config.error().description);
    };
  });

  RegisterContacts(*dev);

  CLI::App* kv = dev->add_subcommand("kv", "read the application's key-value store on disk");
  kv->require_subcommand(1);
  kv->fallthrough();
  // The application's container and its storage directory in it.
  auto store_paths = [this](const std::string& dir) -> Result<std::pair<Container, std::string>> {
    auto config = DeviceConfig::Read(dir);
    if (!config.ok()) return config.error();
    auto id = ChooseApp(dir, app_, /*must_be_installed=*/true);
    if (!id.ok()) return id.error();
    Container c{config.value().ContainerPath(id.value())};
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
      std::cout << report.values.dump(2, ' ', false, Dynamic::error_handler_t::replace) << "\n";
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
      if (auto it = report.unreadable_keys.find(arg2_); it != report.unreadable_keys.end()) {
        return Fail("the value of \"" + arg2_ + "\" cannot be read: " + it->second);
      }
      if (!values.contains(arg2_) && !report.manifest_problem.empty()) {
        return Fail("the store cannot be read: " + report.manifest_problem);
      }
      if (!values.contains(arg2_) || !values[arg2_].is_string()) {
        return Fail("no value stored under \"" + arg2_ + "\"");
      }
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
      int status = report.problems.empty() ? 0 : 1;
      std::vector<std::string> removed, failures;
      std::optional<DeviceLock> lock;
      if (prune_) {
        // Pruning writes: not while the application runs on this device.
        if (auto failed = LockDevice(fs_, dir, "device kv check --prune", lock)) return *failed;
        removed = kvstore::PruneStorageDirectory(fs_, store_dir(dir).value(), report,
                                                 failures);
        for (const auto& f : failures) std::cerr << "veskora-host: cannot remove " << f << "\n";
        if (!failures.empty()) status = 1;
      }
      if (json_) {
        Dynamic out = {{"keys", report.values.size()},
                       {"problems", report.problems},
                       {"unreferencedValueFiles", report.unreferenced_value_files},
                       {"interruptedWriteFiles", report.interrupted_write_files},
                       {"keptAsideManifests", report.kept_aside_manifests},
                       {"keptAsideValueFiles", report.kept_aside_value_files},
                       {"otherFiles", report.other_files}};
        if (prune_) out["removed"] = removed;
        std::cout << out.dump(2, ' ', false, Dynamic::error_handler_t::replace) << "\n";
        return status;
      }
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

void DeviceCommands::RegisterContacts(CLI::App& dev) {
  CLI::App* contacts = dev.add_subcommand("contacts", "the device's address book");
  contacts->require_subcommand(1);
  contacts->fallthrough();
  CLI::App* import = contacts->add_subcommand(
      "import",
      "add the contacts and groups of FILE: a JSON list of contact records (the format is "
      "\"Contact records\" in docs/script-api.md; an unknown member, a wrong type or label, a "
      "text over its limit or a birthday out of range is refused and nothing is imported), or "
      "{\"contacts\": [records], \"groups\": [{\"name\": NAME, \"identifier\": ID, "
      "\"members\": [record IDs]}]}");
  import->fallthrough();
  import->add_option("file", arg1_, "the JSON file")->required();
  import->add_option("--seed", seed_,
                     "derive the identifiers of the new contacts, groups and values from N "
                     "(the same file on a fresh device gives the same identifiers)")
      ->type_name("N");
  import->callback([this] {
    action_ = [this](const std::string& dir) {
      auto identifiers = Identifiers();
      if (!identifiers.ok()) return UsageError(identifiers.error().description);
      std::optional<DeviceLock> lock;
      if (auto failed = OpenForWriting(fs_, dir, "device contacts import", lock)) return *failed;
      auto text = fs_.ReadFile(arg1_);
      if (!text.ok()) return Fail(text.error().description);
      auto content = ParseJson(text.value());
      if (!content.ok()) return Fail(arg1_ + ": " + content.error().description);
      if (!content.value().is_array() && !content.value().is_object()) {
        return Fail(arg1_ + ": expected a JSON list of contact records, or a map with \"contacts\" and \"groups\"");
      }
      contacts::ImportCounts counts;
      Status s = contacts::ImportContactRecords(dir, content.value(), &counts, identifiers.value());
      if (!s.ok()) return Fail(arg1_ + ": " + s.error().description);
      std::cerr << "imported " << CountOf(counts.contacts, "contact");
      if (counts.groups > 0) std::cerr << " and " << CountOf(counts.groups, "group");
      std::cerr << "\n";
      return 0;
    };
  });
  CLI::App* list = contacts->add_subcommand("list", "print the address book as a JSON list of records");
  list->fallthrough();
  list->callback([this] {
    action_ = [](const std::string& dir) {
      auto records = contacts::ListContactRecords(dir);
      if (!records.ok()) return Fail(records.error().description);
      std::cout << records.value().dump(2, ' ', false, Dynamic::error_handler_t::replace) << "\n";
      return 0;
    };
  });
  CLI::App* groups = contacts->add_subcommand(
      "groups", "print the address book's groups with their members' record IDs as a JSON list");
  groups->fallthrough();
  groups->callback([this] {
    action_ = [](const std::string& dir) {
      auto found = contacts::ListGroupsWithMembers(dir);
      if (!found.ok()) return Fail(found.error().description);
      std::cout << found.value().dump(2, ' ', false, Dynamic::error_handler_t::replace) << "\n";
      return 0;
    };
  });

  CLI::App* photos = dev.add_subcommand("photos", "the device's photo library");
  photos->require_subcommand(1);
  photos->fallthrough();
  CLI::App* add = photos->add_subcommand("add", "add an image file; prints its assets-library:// URL");
  add->fallthrough();
  add->add_option("file", arg1_, "the image file")->required();
  add->add_option("--seed", seed_, "derive the new asset's identifier from N")->type_name("N");
  add->callback([this] {
    action_ = [this](const std::string& dir) {
      auto identifiers = Identifiers();
      if (!identifiers.ok()) return UsageError(identifiers.error().description);
      std::optional<DeviceLock> lock;
      if (auto failed = OpenForWriting(fs_, dir, "device photos add", lock)) return *failed;
      auto url = contacts::AddPhotoToLibrary(dir, arg1_, identifiers.value());
      if (!url.ok()) return Fail(url.error().description);
      std::cout << url.value() << "\n";
      return 0;
    };
  });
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
  if (!action_) return Fail("no command given (see --help)");
  return action_(device_dir);
}

}  // namespace vk::device
