// `device privacy`, `device prompt-answer` and `device os-version`: the
// settings of device.json.
#include <cstdio>
#include <sstream>

#include <iostream>

#include "device/cli/command_line.h"
#include "device/cli/device_command_support.h"
#include "device/cli/device_commands.h"
#include "platform/foundation/json.h"

namespace vk::device {
namespace {

// Each pair is the verb typed and the status stored. RegisterSettings also compares the verb with
// "limit" to decide about --ids, so renaming that one needs a change there too.
const char* kStatuses[][2] = {{"grant", "authorized"},
                              {"deny", "denied"},
                              {"limit", "limited"},
                              {"restrict", "restricted"},
                              {"reset", "notDetermined"}};

}  // namespace

// Parsing changes no device: each callback only stores an action_, which does the work when called
// with the device directory. Several commands bind the same arg1_, so its meaning depends on the
// command parsed, and the actions read it through `this` when they run.
void DeviceCommands::RegisterSettings(CLI::App& dev) {
  CLI::App* privacy = dev.add_subcommand("privacy", "the contacts authorization status");
  privacy->require_subcommand(1);
  // Lets an option this command does not know be tried on its parent, so options of an outer
  // command may follow the verb.
  privacy->fallthrough();
  for (auto& st : kStatuses) {
    std::string verb = st[0], status = st[1];
    CLI::App* c = privacy->add_subcommand(verb, "set the contacts authorization status to " + status);
    c->fallthrough();
    c->add_option("service", arg1_, "the service (contacts)")->required()->check(CLI::IsMember({"contacts"}));
    if (verb == "limit") {
      c->add_option("--ids", ids_, "ID,...: the contacts the user shared (default: none)");
    }
    // The verb and status are captured by value because the loop's locals are gone by the time the
    // action runs.
    c->callback([this, verb, status] {
      action_ = [this, verb, status](const std::string& dir) {
        std::vector<std::string> ids;
        std::stringstream ss(ids_);
        std::string id;
        while (std::getline(ss, id, ',')) {
          // Empty pieces are dropped: "A,,B," gives A and B, and an absent --ids gives an empty
          // list, meaning that no contact is shared.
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
        // The key is present only for the limited status; readers of the JSON must expect it to be
        // missing otherwise.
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

  CLI::App* prompt = dev.add_subcommand("prompt-answer", "how the next permission prompt is answered");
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

  CLI::App* os = dev.add_subcommand("os-version", "the OS version the platform reports");
  os->fallthrough();
  os->add_option("version", arg1_, "X.Y")->required();
  os->callback([this] {
    action_ = [this](const std::string& dir) {
      int major = 0, minor = 0;
      char extra = 0;
      // Exactly two conversions must succeed. "17.4" gives 2 and is accepted; "17" gives 1;
      // "17.4.1" gives 3, because %c takes the second dot. The trailing %c is what catches text
      // after the minor number. The string is then stored as typed, not rebuilt from the numbers.
      if (std::sscanf(arg1_.c_str(), "%d.%d%c", &major, &minor, &extra) != 2 || major <= 0) {
        return UsageError("the OS version must look like X.Y, got \"" + arg1_ + "\"");
      }
      return UpdateDevice(fs_, dir, "device os-version",
                          [&](DeviceConfig& config) { config.set_os_version(arg1_); });
    };
  });
}

}  // namespace vk::device
