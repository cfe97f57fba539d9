// What the application may see of the address book: the authorization
// status, the access request and its prompt, and the contacts a limited
// grant shares.
#include "platform/contacts/contact_store_parts.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/log.h"

namespace vk {

const char* const kMissingContactsUsageDescriptionMessage =
    "This app has crashed because it attempted to access privacy-sensitive data without a usage "
    "description. The app's Info.plist must contain an NSContactsUsageDescription key with a "
    "string value explaining to the user how the app uses this data.";

// Turns the stored privacy text into a status. Text that matches none of the four words, such as
// "notDetermined" or an empty one, ends as kNotDetermined, which Granted treats as no access.
CNAuthorizationStatus StatusFromText(const std::string& s, int os_major) {
  if (s == "authorized") return CNAuthorizationStatus::kAuthorized;
  if (s == "denied") return CNAuthorizationStatus::kDenied;
  if (s == "restricted") return CNAuthorizationStatus::kRestricted;
  // Limited access exists from OS 18 on; earlier versions grant it whole.
  if (s == "limited") {
    return os_major >= 18 ? CNAuthorizationStatus::kLimited : CNAuthorizationStatus::kAuthorized;
  }
  return CNAuthorizationStatus::kNotDetermined;
}

namespace {

bool Granted(CNAuthorizationStatus s) {
  return s == CNAuthorizationStatus::kAuthorized || s == CNAuthorizationStatus::kLimited;
}

}  // namespace

// Reads the device configuration at each call, so a changed setting shows without a new store. An
// unreadable configuration gives kNotDetermined here, whereas CheckAccess returns a data access
// error.
CNAuthorizationStatus CNContactStore::AuthorizationStatus() {
  auto config = DeviceConfig::Read(env_.device_dir);
  if (!config.ok()) return CNAuthorizationStatus::kNotDetermined;
  return StatusFromText(config.value().privacy(kContactsService), config.value().os_major_version());
}

// Works in a fixed order: a missing usage description terminates, a status already decided is
// answered, then a preset answer is used, then the prompter is asked. The paths after the first go
// through finish, which reads the status again instead of relying on the answer, so done hears
// what was really stored.
void CNContactStore::RequestAccess(OnceFunction<void(bool, std::optional<Error>)> done) {
  std::string usage;
  if (env_.main_bundle != nullptr) {
    const Dynamic& info = env_.main_bundle->InfoDictionary();
    auto it = info.find("NSContactsUsageDescription");
    // A value that is not a string is treated like a missing or empty one: the application is
    // terminated and done is not called.
    if (it != info.end() && it->is_string()) usage = it->get<std::string>();
  }
  if (usage.empty()) {
    env_.terminate(kMissingContactsUsageDescriptionMessage);
    return;
  }
  TaskRunnerHandle queue = env_.platform_queue;
  // Answers `done` on the platform queue from the status stored now.
  auto finish = [dir = env_.device_dir, queue](OnceFunction<void(bool, std::optional<Error>)> cb) {
    // Uses copies of the directory and queue, not the store, since the prompter's reply may come
    // after RequestAccess has returned.
    auto config = DeviceConfig::Read(dir);
    // A configuration that cannot be read counts as not granted, and so does a status still
    // undetermined, for instance because storing the answer failed.
    const bool granted =
        config.ok() &&
        Granted(StatusFromText(config.value().privacy(kContactsService), config.value().os_major_version()));
    OnceClosure task = [cb = std::move(cb), granted]() mutable {
      if (granted) {
        cb(true, std::nullopt);
      } else {
        cb(false, ContactsError(kCNErrorAuthorizationDenied));
      }
    };
    if (queue != nullptr) {
      queue->Post(std::move(task));
    } else {
      // Without a platform queue the callback runs right here, possibly before RequestAccess
      // returns.
      task();
    }
  };
  // Stores the user's answer while the status is still not determined.
  auto answer_into = [](DeviceConfig& c, const std::string& answer) {
    // Checked inside the update because the status may have changed since RequestAccess read it;
    // an answer already stored stands.
    if (c.privacy(kContactsService) != "notDetermined") return;
    if (answer == "grant") {
      c.set_privacy(kContactsService, "authorized");
    } else if (answer == "limit") {
      c.set_privacy(kContactsService, c.os_major_version() >= 18 ? "limited" : "authorized");
    } else {
      // Any text other than "grant" and "limit" is a denial.
      c.set_privacy(kContactsService, "denied");
    }
  };
  auto apply = [dir = env_.device_dir, answer_into](const std::string& answer) {
    auto updated = DeviceConfig::Update(dir, [&](DeviceConfig& c) { answer_into(c, answer); });
    if (!updated.ok()) {
      HostLog("system", LogLevel::kError,
              "cannot store the contacts permission answer: " + updated.error().description);
    }
  };

  auto config = DeviceConfig::Read(env_.device_dir);
  if (!config.ok() || config.value().privacy(kContactsService) != "notDetermined") {
    finish(std::move(done));
    return;
  }
  if (auto preset = config.value().prompt_answer(kContactsService)) {
    // The preset answer is used once: taken and applied in one update.
    auto updated = DeviceConfig::Update(env_.device_dir, [&](DeviceConfig& c) {
      c.set_prompt_answer(kContactsService, std::nullopt);
      answer_into(c, *preset);
    });
    if (!updated.ok()) {
      HostLog("system", LogLevel::kError,
              "cannot store the contacts permission answer: " + updated.error().description);
    }
    HostLog("scene", LogLevel::kInfo,
            "permission prompt contacts \"" + usage + "\" answered " + *preset + " (preset)");
    finish(std::move(done));
    return;
  }
  if (env_.prompter == nullptr) {
    HostLog("system", LogLevel::kWarning, "no one can answer the contacts permission prompt");
    // Nothing was stored, so while the status stays undetermined done gets false, and a later
    // request can still ask.
    finish(std::move(done));
    return;
  }
  env_.prompter->Ask(kContactsService, usage,
                     [apply, finish, done = std::move(done)](std::string answer) mutable {
                       apply(answer);
                       finish(std::move(done));
                     });
}

// Decides what a read may see: everything for an unrestricted store or a full grant, the listed
// identifiers for a limited one. An undetermined status is an error just like a denied one,
// because nothing here prompts the user.
Result<CNContactStore::Access> CNContactStore::CheckAccess() {
  Access a;
  if (env_.unrestricted) {
    a.all = true;
    return a;
  }
  auto config = DeviceConfig::Read(env_.device_dir);
  if (!config.ok()) return ContactsError(kCNErrorDataAccess, config.error().description);
  switch (StatusFromText(config.value().privacy(kContactsService), config.value().os_major_version())) {
    case CNAuthorizationStatus::kAuthorized:
      a.all = true;
      return a;
    case CNAuthorizationStatus::kLimited: {
      a.limited = true;
      for (auto& id : config.value().limited_ids(kContactsService)) a.visible.insert(id);
      return a;
    }
    default:
      return ContactsError(kCNErrorAuthorizationDenied);
  }
}

}  // namespace vk
