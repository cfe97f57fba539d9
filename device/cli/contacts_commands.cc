// `device contacts import|list|groups` and `device photos add`: the
// address book and the photo library.
#include <iostream>

#include "device/cli/command_line.h"
#include "device/cli/device_command_support.h"
#include "device/cli/device_commands.h"
#include "contacts/contacts_module.h"
#include "platform/foundation/json.h"

namespace vk::device {

// Parsing only chooses what to do: each leaf subcommand's callback stores a closure in action_,
// which takes the device directory as its argument when it is called. import and photos add both
// bind arg1_ and seed_, which works because require_subcommand lets one leaf be chosen per group.
void DeviceCommands::RegisterContacts(CLI::App& dev) {
  CLI::App* contacts = dev.add_subcommand("contacts", "the device's address book");
  contacts->require_subcommand(1);
  // With fallthrough, an option the subcommand does not know is handed to its parent, so options
  // of the outer commands may also be written after the inner ones.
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
      // The seed is checked before the lock is taken, so a bad one ends as a usage error with the
      // device directory untouched.
      auto identifiers = Identifiers();
      if (!identifiers.ok()) return UsageError(identifiers.error().description);
      // Declared outside the if so that the lock OpenForWriting puts here lives until the closure
      // returns, across reading, parsing and importing.
      std::optional<DeviceLock> lock;
      if (auto failed = OpenForWriting(fs_, dir, "device contacts import", lock)) return *failed;
      auto text = fs_.ReadFile(arg1_);
      if (!text.ok()) return Fail(text.error().description);
      auto content = ParseJson(text.value());
      if (!content.ok()) return Fail(arg1_ + ": " + content.error().description);
      // JSON that parses to a bare number or text stops here, before the import is called.
      if (!content.value().is_array() && !content.value().is_object()) {
        return Fail(arg1_ + ": expected a JSON list of contact records, or a map with \"contacts\" and \"groups\"");
      }
      contacts::ImportCounts counts;
      Status s = contacts::ImportContactRecords(dir, content.value(), &counts, identifiers.value());
      if (!s.ok()) return Fail(arg1_ + ": " + s.error().description);
      // The summary goes to stderr, which leaves stdout empty; groups are mentioned only when at
      // least one was imported.
      std::cerr << "imported " << CountOf(counts.contacts, "contact");
      if (counts.groups > 0) std::cerr << " and " << CountOf(counts.groups, "group");
      std::cerr << "\n";
      return 0;
    };
  });
  CLI::App* list = contacts->add_subcommand("list", "print the address book as a JSON list of records");
  list->fallthrough();
  list->callback([this] {
    // Listing takes no DeviceLock, unlike import.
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
      // The same order as import: seed, lock, then the change. The URL is the one thing printed to
      // stdout, so a script can capture it.
      std::optional<DeviceLock> lock;
      if (auto failed = OpenForWriting(fs_, dir, "device photos add", lock)) return *failed;
      auto url = contacts::AddPhotoToLibrary(dir, arg1_, identifiers.value());
      if (!url.ok()) return Fail(url.error().description);
      std::cout << url.value() << "\n";
      return 0;
    };
  });
}

}  // namespace vk::device
