/*
 * Builds two texts about the native methods that the application modules export to scripts: a
 * plain listing and a Markdown reference. Both begin by creating the modules on a throwaway device
 * and copying their method tables, so names, kinds and argument counts come from the modules
 * themselves; the wording for arguments and answers is kept by hand in a table keyed by
 * "Module.method". The Markdown path first checks that this table covers what the modules export
 * and returns an error if it does not, which lets the rendering look entries up without a
 * fallback. The plain listing needs no check, since it prints no descriptions.
 */
#include "device/script_api.h"

#include <stdlib.h>

#include <map>
#include <set>
#include <vector>

#include "app/application_modules.h"
#include "contacts/contacts_bridge.h"
#include "platform/foundation/device_lock.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
#include "platform/script/script_globals.h"
#include "platform/uikit/uikit.h"

namespace vk::device {
namespace {

// Both strings go unescaped into Markdown table cells, so a | inside one would split its row into
// extra columns.
struct Described {
  const char* arguments;
  const char* answer;
};

// What each exported method takes and answers, by "Module.method".
const std::map<std::string, Described>& Descriptions() {
  // Built on the first call and never freed, so the returned reference stays valid even during
  // static destruction. A key written twice is no error: the map silently keeps one entry.
  static const auto* d = new std::map<std::string, Described>{
      {"KeyValueStore.multiGet", {"keys: string[]", "(errors, [[key, value or null], ...])"}},
      {"KeyValueStore.multiSet", {"entries: [[key, value], ...] (strings)", "(errors)"}},
      {"KeyValueStore.multiMerge",
       {"entries: [[key, JSON text], ...]", "(errors): each value deep-merged into the stored JSON"}},
      {"KeyValueStore.multiRemove", {"keys: string[]", "(errors)"}},
      {"KeyValueStore.clear", {"", "(error): removes every key"}},
      {"KeyValueStore.getAllKeys", {"", "(error, keys)"}},
      {"DeviceIdentity.getIdentifierSync", {"", "the identifier (UUID text)"}},
      {"DeviceIdentity.getIdentifier", {"", "the identifier (UUID text)"}},
      {"DeviceIdentity.rederiveIdentifier", {"", "the identifier, derived anew"}},
      {"Contacts.listContacts", {"", "contact records, thumbnails included"}},
      {"Contacts.listContactsWithoutPhotos", {"", "contact records without thumbnails"}},
      {"Contacts.countContacts", {"", "the number of contacts"}},
      {"Contacts.getContact", {"recordID", "the contact record, or null"}},
      {"Contacts.getContactPhoto", {"recordID", "the path of its full-size picture, or null"}},
      {"Contacts.searchByName", {"text", "matching contact records"}},
      {"Contacts.searchByPhoneNumber", {"text", "matching contact records"}},
      {"Contacts.searchByEmailAddress", {"text", "matching contact records"}},
      {"Contacts.addContact", {"record", "the record as stored, with its recordID"}},
      {"Contacts.updateContact", {"record (with recordID)", "the record as stored"}},
      {"Contacts.deleteContact", {"{recordID}", "null"}},
      {"Contacts.checkPermission", {"", "a permission word (see below)"}},
      {"Contacts.requestPermission",
       {"", "a permission word; shows the prompt while not determined"}},
      {"Contacts.writePhoto", {"a, b", "rejects: not supported"}},
      {"Contacts.enableNotes", {"flag: boolean", "nothing (undefined)"}},
      {"Contacts.editExistingContact",
       {"{recordID, ...}", "the contact shown on the edit screen, once it is left"}},
      {"Contacts.openExistingContact",
       {"{recordID, ...}", "the contact shown, once its screen is left"}},
      {"Contacts.viewExistingContact",
       {"{recordID, ...}", "the contact shown, once its screen is left"}},
      {"Contacts.openNewContactForm", {"record", "the new contact, or null when cancelled"}},
      {"Contacts.listGroups", {"", "groups [{identifier, name}]"}},
      {"Contacts.getGroup", {"identifier", "the group, or null"}},
      {"Contacts.addGroup", {"{name}", "the new group"}},
      {"Contacts.updateGroup", {"identifier, {name}", "the group renamed"}},
      {"Contacts.deleteGroup", {"identifier", "null"}},
      {"Contacts.listGroupMembers", {"identifier", "the members' contact records"}},
      {"Contacts.addGroupMembers", {"identifier, recordIDs", "null"}},
      {"Contacts.removeGroupMembers", {"identifier, recordIDs", "null"}},
  };
  return *d;
}

// These words also head the "How methods answer" list in ScriptApiMarkdown, so a changed or new
// word has to go there too. The switch has no default, which lets a compiler warn here about a
// kind that was added without a name.
const char* KindName(script::MethodTable::Kind kind) {
  switch (kind) {
    case script::MethodTable::Kind::kPromise: return "promise";
    case script::MethodTable::Kind::kCallback: return "callback";
    case script::MethodTable::Kind::kSync: return "synchronous";
    case script::MethodTable::Kind::kVoid: return "no answer";
  }
  return "";
}

// One module's share of the result, holding its own copy of the methods: the module and its table
// are gone by the time the texts are made.
struct ModuleMethods {
  std::string name;
  std::vector<script::MethodTable::Method> methods;
};

// Each module's method table, from instances made on a scratch device that
// is removed afterwards.
Result<std::vector<ModuleMethods>> ExportedMethods() {
  // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a pointer
  // to a literal. From then on scratch holds the path of the new directory.
  char scratch[] = "/tmp/veskora-api-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) {
    return Error{kDeviceErrorDomain, 1, "cannot make a scratch directory in /tmp"};
  }
  std::vector<ModuleMethods> out;
  {
    // The inner block ends the life of everything made for the scratch device before its directory
    // is removed. The queue is declared after the scheduler it uses, so it is destroyed first.
    Scheduler scheduler(Scheduler::Mode::kVirtualManual);
    SerialQueue queue(scheduler, "modules");
    uikit::Platform platform;
    script::ModuleContext context;
    context.scheduler = &scheduler;
    // One queue stands in for both the main thread and the shared module queue, so whatever the
    // modules post to either runs in a single order.
    context.main_thread = &queue;
    context.shared_module_queue = &queue;
    context.fs = &RealFileSystem();
    context.device_dir = scratch;
    // The container lies below the scratch directory, so the one removal at the end covers it as
    // well.
    context.container = Container{std::string(scratch) + "/Containers/Data/com.example.api"};
    for (const script::ModuleDefinition& definition : app::ApplicationModules(platform)) {
      std::unique_ptr<script::NativeModule> module = definition.create(context);
      // A definition that creates no module is passed over: it gets no lines in the listing and no
      // section in the Markdown.
      if (!module) continue;
      script::MethodTable table;
      module->ExportMethods(table);
      out.push_back({definition.name, table.methods()});
      // Comes after the table has been copied and before the module is destroyed at the end of
      // this iteration.
      module->Invalidate();
    }
    // Runs what creating and invalidating the modules left queued, while the scheduler, queue and
    // platform still exist.
    scheduler.RunUntilIdle();
  }
  (void)RealFileSystem().RemoveItem(scratch);
  // The outcome of the removal is ignored, so a directory left behind in /tmp does not fail the
  // call.
  return out;
}

// Every exported method must be described: the message names those that
// are not. (A description of a method no table exports is not shown.)
Status CheckDescribed(const std::vector<ModuleMethods>& modules) {
  std::string missing;
  for (const ModuleMethods& m : modules) {
    for (const auto& method : m.methods) {
      const std::string name = m.name + "." + method.name;
      // Gathers all the gaps before failing, so one run names them together. Each name brings its
      // own leading space: two gaps A.x and B.y end the message with "script_api.cc: A.x B.y".
      if (Descriptions().count(name) == 0) missing += " " + name;
    }
  }
  if (missing.empty()) return Status::Ok();
  return Error{kDeviceErrorDomain, 1,
               "methods exported without a description in device/script_api.cc:" + missing};
}

}  // namespace

// Gives one line per method, in the order of the modules and of their tables. A kVoid method f of
// module M with one argument becomes "M.f no answer 1"; its kind is two words, so splitting on
// spaces yields one field more than for the other kinds.
Result<std::string> ScriptApiListing() {
  auto modules = ExportedMethods();
  if (!modules.ok()) return modules.error();
  std::string out;
  for (const ModuleMethods& m : modules.value()) {
    for (const auto& method : m.methods) {
      out += m.name + "." + method.name + " " + KindName(method.kind) + " " +
             std::to_string(method.argc) + "\n";
    }
  }
  return out;
}

Result<std::string> ScriptApiMarkdown() {
  auto modules = ExportedMethods();
  if (!modules.ok()) return modules.error();
  // Has to pass before the tables are rendered: the at() lookup below throws std::out_of_range for
  // a method without a description.
  if (Status s = CheckDescribed(modules.value()); !s.ok()) return s.error();
  std::string md =
      "# The script interface\n\n"
      "Generated by `veskora-host modules --markdown` from the modules' method tables; do not "
      "edit by hand.\n\n"
      "A bundle (`main.jsbundle`, plain JavaScript) finds these globals:\n\n" +
      script::ScriptGlobalsMarkdown() + "\n" + script::ScriptValuesMarkdown() +
      "How methods answer:\n\n"
      "- **promise**: returns a `Promise`; a rejection is an `Error` with `message`, `code` "
      "and, when the platform gave one, `nativeError` `{domain, code, message}`.\n"
      "- **callback**: takes a function as its last argument and calls it once with the "
      "answer's elements as arguments; a failure is one argument `{message, code}`.\n"
      "- **synchronous**: returns the value directly; a failure throws an `Error`.\n"
      "- **no answer**: returns `undefined`.\n\n"
      "A call with the wrong number of arguments (the callback not counted) throws a "
      "`TypeError` and the method is not called.\n";
  for (const ModuleMethods& m : modules.value()) {
    md += "\n## " + m.name + "\n\n| Method | Kind | Arguments | Answer |\n|---|---|---|---|\n";
    for (const auto& method : m.methods) {
      // Cannot throw here, because CheckDescribed has found this same name for the same list of
      // modules.
      const Described& d = Descriptions().at(m.name + "." + method.name);
      // The exported argument count, not the description, decides on "none". A method with argc 1
      // whose description leaves the arguments empty gets a blank cell, and one with argc 0 shows
      // "none" whatever its description says.
      md += "| `" + method.name + "` | " + KindName(method.kind) + " | " +
            (method.argc == 0 ? std::string("none") : std::string(d.arguments)) + " | " +
            d.answer + " |\n";
    }
  }
  md += "\n## Permission words\n\n"
        "What `Contacts.checkPermission` and `requestPermission` answer for each contacts "
        "authorization status, and the command that sets it:\n\n"
        "| Command | Status (`device privacy show`) | Script answer |\n|---|---|---|\n";
  // The commands and status words are written by hand, while the script answer comes from
  // contacts::PermissionWord and so follows the code. A new authorization status needs a row here
  // to appear in the table.
  const struct {
    const char* command;
    const char* status;
    CNAuthorizationStatus value;
  } statuses[] = {
      {"device privacy grant contacts", "authorized", CNAuthorizationStatus::kAuthorized},
      {"device privacy limit contacts [--ids ID,...]", "limited", CNAuthorizationStatus::kLimited},
      {"device privacy deny contacts", "denied", CNAuthorizationStatus::kDenied},
      {"device privacy restrict contacts", "restricted", CNAuthorizationStatus::kRestricted},
      {"device privacy reset contacts", "notDetermined", CNAuthorizationStatus::kNotDetermined},
  };
  for (const auto& s : statuses) {
    // The chain starts from a std::string because two string literals or char pointers cannot be
    // joined with +.
    md += std::string("| `") + s.command + "` | `" + s.status + "` | `\"" +
          contacts::PermissionWord(s.value) + "\"` |\n";
  }
  return md;
}

}  // namespace vk::device
