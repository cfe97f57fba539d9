/*
 * Builds the `device` command tree and runs the command that was parsed. Parsing and acting are
 * separate steps: a leaf command's callback only stores a lambda in action_, and Run later calls
 * it with the device directory, so the order is Register, parse, Run. The leaves share a few
 * string members as option targets, which works because one leaf is chosen per run. Actions that
 * change the configuration open it, apply the change and save it last; the int an action returns
 * is the process's exit status.
 */
#include "device/device_commands.h"

#include <iostream>
#include <sstream>

#include "contacts/contacts_module.h"
#include "kvstore/check.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/container.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/text.h"

#ifndef VK_SAMPLE_PACKAGE
#define VK_SAMPLE_PACKAGE "examples/VeskoraApp.app"
#endif

namespace vk::device {
namespace {

// Reports on standard error, which keeps standard output for a command's own result, and returns 1
// so that an action can end with `return Fail(...)`.
int Fail(const std::string& message) {
  std::cerr << "veskora-host: " << message << "\n";
  return 1;
}

Result<DeviceConfig> OpenDevice(const std::string& dir) { return DeviceConfig::Open(dir); }

// Resolves a package to the identifier under which the device keeps the container and vendor
// identifier. A missing identifier becomes an error here, so callers never pass an empty string on
// to ContainerPath or the vendor identifier calls.
Result<std::string> BundleIdOf(const std::string& package) {
  Result<Bundle> b = Bundle::Open(package);
  if (!b.ok()) return b.error();
  std::string id = b.value().BundleIdentifier();
  if (id.empty()) return Error{kCocoaErrorDomain, 4, package + "/Info.plist has no CFBundleIdentifier"};
  return id;
}

// Each row pairs a verb typed by the user with the status string that is stored for it. Register
// tests for the verb "limit" and `show` tests for the status "limited", so those spellings must
// change together.
const char* kStatuses[][2] = {{"grant", "authorized"},
                              {"deny", "denied"},
                              {"limit", "limited"},
                              {"restrict", "restricted"},
                              {"reset", "notDetermined"}};

}  // namespace

// The options keep references to this object's members and the callbacks capture `this`, so the
// object must stay alive and in place until parsing and Run are done.
void DeviceCommands::Register(CLI::App& cli, std::string& device_dir) {
  (void)device_dir;
  CLI::App* dev = cli.add_subcommand("device", "read or change the simulated device's state");
  // Naming `device` without a subcommand is a parse error. The fallthrough lets an option that a
  // subcommand does not know be matched against its parent, so parent options may also be written
  // after the subcommand.
  dev->require_subcommand(1);
  dev->fallthrough();
  // Must be set before the options below are added: capture_default_str records the value held at
  // that moment for the help text, and the value stays in force when --package is not given.
  package_ = VK_SAMPLE_PACKAGE;

  CLI::App* privacy = dev->add_subcommand("privacy", "the contacts authorization status");
  privacy->require_subcommand(1);
  privacy->fallthrough();
  for (auto& st : kStatuses) {
    // Copied into strings that the lambdas capture by value, because the loop variables are gone
    // by the time the callback and the action run.
    std::string verb = st[0], status = st[1];
    CLI::App* c = privacy->add_subcommand(verb, "set the contacts authorization status to " + status);
    c->fallthrough();
    c->add_option("service", arg1_, "the service (contacts)")->required()->check(CLI::IsMember({"contacts"}));
    if (verb == "limit") {
      c->add_option("--ids", ids_, "ID,...: the contacts the user shared (default: none)");
    }
    c->callback([this, verb, status] {
      action_ = [this, verb, status](const std::string& dir) {
        auto config = OpenDevice(dir);
        if (!config.ok()) return Fail(config.error().description);
        config.value().set_privacy(arg1_, status);
        // Only `limit` writes the list, and it replaces the whole list: without --ids, ids_ is
        // empty and an empty list is stored. Empty pieces are dropped and spaces are kept, so
        // "A1,,B2," gives A1 and B2, while "A1, B2" gives "A1" and " B2".
        if (verb == "limit") {
          std::vector<std::string> ids;
          std::stringstream ss(ids_);
          std::string id;
          while (std::getline(ss, id, ',')) {
            if (!id.empty()) ids.push_back(id);
          }
          config.value().set_limited_ids(arg1_, ids);
        }
        // Saved once after both setters, so the status and its list go out in the same save. A
        // failed save makes the command exit with 1.
        Status s = config.value().Save();
        return s.ok() ? 0 : Fail(s.error().description);
      };
    });
  }
  CLI::App* show = privacy->add_subcommand("show", "print each service's authorization status");
  show->fallthrough();
  show->callback([this] {
    action_ = [](const std::string& dir) {
      auto config = OpenDevice(dir);
      if (!config.ok()) return Fail(config.error().description);
      // The identifiers are printed only for the limited status, for example "contacts: limited
      // (shared: A1 B2)"; an empty list prints as "(shared:)".
      std::string status = config.value().privacy("contacts");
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
      auto config = OpenDevice(dir);
      if (!config.ok()) return Fail(config.error().description);
      // The answer is handed on as the verb itself, not translated into a status string as the
      // privacy commands do.
      config.value().set_prompt_answer("contacts", arg1_);
      Status s = config.value().Save();
      return s.ok() ? 0 : Fail(s.error().description);
    };
  });

  CLI::App* os = dev->add_subcommand("os-version", "the OS version the platform reports");
  os->fallthrough();
  os->add_option("version", arg1_, "X.Y")->required();
  os->callback([this] {
    action_ = [this](const std::string& dir) {
      int major = 0, minor = 0;
      char extra = 0;
      // sscanf returns how many items it converted, and the trailing %c exists to catch leftovers:
      // "9.3" converts two and passes, "9.3.1" converts three and "9" only one, so both are
      // refused. A major version of 0 is refused too. The test comes before the device is opened.
      if (std::sscanf(arg1_.c_str(), "%d.%d%c", &major, &minor, &extra) != 2 || major <= 0) {
        return Fail("the OS version must look like X.Y, got \"" + arg1_ + "\"");
      }
      auto config = OpenDevice(dir);
      if (!config.ok()) return Fail(config.error().description);
      config.value().set_os_version(arg1_);
      Status s = config.value().Save();
      return s.ok() ? 0 : Fail(s.error().description);
    };
  });

  CLI::App* vendor = dev->add_subcommand("vendor-id", "make the vendor identifier absent or new");
  vendor->fallthrough();
  vendor->add_option("what", arg1_, "none or reset")->required()->check(CLI::IsMember({"none", "reset"}));
  vendor->add_option("--package", package_, "the application package")->capture_default_str();
  vendor->callback([this] {
    action_ = [this](const std::string& dir) {
      // The package is resolved first, so a wrong --package ends the command before the device is
      // opened.
      auto id = BundleIdOf(package_);
      if (!id.ok()) return Fail(id.error().description);
      auto config = OpenDevice(dir);
      if (!config.ok()) return Fail(config.error().description);
      // The option's check admits only "none" and "reset", so the else branch means reset.
      if (arg1_ == "none") {
        config.value().SetVendorIdentifierNone(id.value());
      } else {
        config.value().ResetVendorIdentifier(id.value());
      }
      Status s = config.value().Save();
      return s.ok() ? 0 : Fail(s.error().description);
    };
  });

  CLI::App* uninstall = dev->add_subcommand(
      "uninstall", "remove the application's data container (the keychain stays)");
  uninstall->fallthrough();
  uninstall->add_option("--package", package_, "the application package")->capture_default_str();
  uninstall->callback([this] {
    action_ = [this](const std::string& dir) {
      auto id = BundleIdOf(package_);
      if (!id.ok()) return Fail(id.error().description);
      auto config = OpenDevice(dir);
      if (!config.ok()) return Fail(config.error().description);
      FileSystem& fs = RealFileSystem();
      std::string container = config.value().ContainerPath(id.value());
      // A container that does not exist is no error, so uninstalling twice succeeds. If the
      // removal fails, the action returns before the vendor identifier is reset or anything is
      // saved.
      if (fs.Exists(container)) {
        Status s = fs.RemoveItem(container);
        if (!s.ok()) return Fail(s.error().description);
      }
      // The device holds one application of its vendor: removing it resets
      // the vendor identifier.
      config.value().ResetVendorIdentifier(id.value());
      Status s = config.value().Save();
      return s.ok() ? 0 : Fail(s.error().description);
    };
  });

  CLI::App* erase = dev->add_subcommand("erase", "erase everything on the device");
  erase->fallthrough();
  erase->callback([this] {
    action_ = [](const std::string& dir) {
      FileSystem& fs = RealFileSystem();
      if (fs.Exists(dir)) {
        // Removes the entries inside the directory but keeps the directory itself. The first
        // failure stops the loop, and the entries removed before it stay removed.
        for (const std::string& name : fs.ListDirectory(dir)) {
          Status s = fs.RemoveItem(JoinPath(dir, name));
          if (!s.ok()) return Fail(s.error().description);
        }
      }
      // Opens the device again on the emptied directory; whether that succeeds decides the exit
      // status.
      auto config = OpenDevice(dir);
      return config.ok() ? 0 : Fail(config.error().description);
    };
  });

  RegisterContacts(*dev);

  CLI::App* kv = dev->add_subcommand("kv", "read the application's key-value store on disk");
  kv->require_subcommand(1);
  kv->fallthrough();
  // Declared once on `kv`; dump, get and check accept it after their own names through
  // fallthrough.
  kv->add_option("--package", package_, "the application package")->capture_default_str();
  // Only computes the path and does not check that it exists. For the identifier com.example.app
  // it ends in /com.example.app/KeyValueStorage_V1, below the container's application support
  // directory.
  auto store_dir = [this](const std::string& dir) -> Result<std::string> {
    auto id = BundleIdOf(package_);
    if (!id.ok()) return id.error();
    auto config = OpenDevice(dir);
    if (!config.ok()) return config.error();
    Container c{config.value().ContainerPath(id.value())};
    return c.ApplicationSupportDirectory() + "/" + id.value() + "/KeyValueStorage_V1";
  };
  // Reads the store as it lies on disk (kvstore/check.h).
  auto read_store = [store_dir](const std::string& dir, kvstore::StorageReport& report) -> int {
    auto sd = store_dir(dir);
    if (!sd.ok()) return Fail(sd.error().description);
    report = kvstore::ReadStorageDirectory(RealFileSystem(), sd.value());
    return 0;
  };
  CLI::App* dump = kv->add_subcommand("dump", "print every key and value as one JSON object");
  dump->fallthrough();
  dump->callback([this, read_store] {
    action_ = [read_store](const std::string& dir) {
      kvstore::StorageReport report;
      if (int rc = read_store(dir, report)) return rc;
      // With the default error handler, dump throws on a string that is not valid UTF-8; `replace`
      // prints a replacement character instead, so one damaged value does not stop the rest.
      std::cout << report.values.dump(2, ' ', false, Dynamic::error_handler_t::replace) << "\n";
      // Problems go to standard error, so standard output stays a single JSON object. The exit
      // status is still 1 although the readable values were printed.
      for (const auto& p : report.problems) std::cerr << "veskora-host: " << p << "\n";
      return report.problems.empty() ? 0 : 1;
    };
  });
  CLI::App* get = kv->add_subcommand("get", "print the value of KEY");
  get->fallthrough();
  get->add_option("key", arg2_, "the key")->required();
  get->callback([this, read_store] {
    action_ = [this, read_store](const std::string& dir) {
      kvstore::StorageReport report;
      if (int rc = read_store(dir, report)) return rc;
      const Dynamic& values = report.values;
      // The key must be tested first, since operator[] on a const object requires the key to
      // exist. A value that is not a string is reported like a missing one. Problems listed in the
      // report are not consulted, so they do not make `get` fail.
      if (!values.contains(arg2_) || !values[arg2_].is_string()) {
        return Fail("no value stored under \"" + arg2_ + "\"");
      }
      // Prints the raw string, without the quotes and escapes that `dump` gives it.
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
                  "(only while the application is not running on this device)");
  check->callback([this, read_store, store_dir] {
    action_ = [this, read_store, store_dir](const std::string& dir) {
      kvstore::StorageReport report;
      if (int rc = read_store(dir, report)) return rc;
      // Only the problems make the check fail; the other groups of files are listed for
      // information and leave the status at 0.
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
      std::cout << report.values.size() << " keys, " << report.problems.size() << " problems, "
                << report.unreferenced_value_files.size() << " unreferenced value files\n";
      int status = report.problems.empty() ? 0 : 1;
      // Pruning works from the report read above, so the listing and the summary line describe the
      // store before the removal. A file that cannot be removed turns the status to 1, but a
      // successful prune does not turn a status of 1 from problems back to 0.
      if (prune_) {
        std::vector<std::string> failures;
        const auto removed = kvstore::PruneStorageDirectory(
            RealFileSystem(), store_dir(dir).value(), report, failures);
        for (const auto& name : removed) std::cout << "removed " << name << "\n";
        for (const auto& f : failures) std::cerr << "veskora-host: cannot remove " << f << "\n";
        std::cout << removed.size() << " files removed\n";
        if (!failures.empty()) status = 1;
      }
      return status;
    };
  });
}

// Unlike the commands in Register, these actions do not open the configuration themselves; they
// pass the device directory to the functions in contacts::. They share arg1_ and action_ with the
// other leaves.
void DeviceCommands::RegisterContacts(CLI::App& dev) {
  CLI::App* contacts = dev.add_subcommand("contacts", "the device's address book");
  contacts->require_subcommand(1);
  contacts->fallthrough();
  CLI::App* import = contacts->add_subcommand(
      "import", "add the contact records of FILE (a JSON list in the bridge's record format)");
  import->fallthrough();
  import->add_option("file", arg1_, "the JSON file")->required();
  import->callback([this] {
    // The file must be readable, be valid JSON and hold a list before any record reaches the
    // import, so a malformed file adds nothing.
    action_ = [this](const std::string& dir) {
      auto text = RealFileSystem().ReadFile(arg1_);
      if (!text.ok()) return Fail(text.error().description);
      auto records = ParseJson(text.value());
      if (!records.ok()) return Fail(arg1_ + ": " + records.error().description);
      if (!records.value().is_array()) return Fail(arg1_ + ": expected a JSON list of contact records");
      Status s = contacts::ImportContactRecords(dir, records.value());
      if (!s.ok()) return Fail(s.error().description);
      // The count is the length of the list in the file, and 0 is possible.
      std::cerr << "imported " << records.value().size() << " contacts\n";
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

  CLI::App* photos = dev.add_subcommand("photos", "the device's photo library");
  photos->require_subcommand(1);
  photos->fallthrough();
  CLI::App* add = photos->add_subcommand("add", "add an image file; prints its assets-library:// URL");
  add->fallthrough();
  add->add_option("file", arg1_, "the image file")->required();
  add->callback([this] {
    action_ = [this](const std::string& dir) {
      auto url = contacts::AddPhotoToLibrary(dir, arg1_);
      if (!url.ok()) return Fail(url.error().description);
      // Standard output carries nothing but the URL, so a calling script can capture it directly.
      std::cout << url.value() << "\n";
      return 0;
    };
  });
}

// action_ is empty until a leaf's callback has run, and calling an empty std::function throws,
// hence the test first.
int DeviceCommands::Run(const std::string& device_dir) {
  if (!action_) return Fail("no command given (see --help)");
  return action_(device_dir);
}

}  // namespace vk::device
