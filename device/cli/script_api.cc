/*
 * Builds two texts from the native modules' own method tables: a plain listing and a Markdown
 * document. Both begin in ExportedMethods, which creates the modules on a throwaway device, reads
 * their tables and returns plain copies, so that nothing later touches a live module. The Markdown
 * path then passes CheckDescribed before it writes a row, because the row loop dereferences each
 * method's description unconditionally. Descriptions come from the map here or, for Contacts, from
 * the contacts tables; DescriptionOf joins the two sources.
 */
#include "device/cli/script_api.h"

#include <stdlib.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "app/application_modules.h"
#include "contacts/answers.h"
#include "contacts/contacts_bridge.h"
#include "contacts/record_format.h"
#include "contacts/screen_kinds.h"
#include "platform/foundation/device_lock.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
#include "platform/script/script_globals.h"
#include "platform/uikit/uikit.h"

namespace vk::device {
namespace {

// Holds borrowed pointers, not copies, so the text must outlive it. The map below supplies string
// literals; for Contacts the pointers are taken from that module's own table.
struct Described {
  const char* arguments;
  const char* answer;
};

// What each exported method takes and answers, by "Module.method"; the
// Contacts module's come from its own table (contacts/answers.h).
const std::map<std::string, Described>& Descriptions() {
  // Allocated once and not deleted, so references into it stay valid until the process ends, even
  // while other statics are destroyed.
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
  };
  return *d;
}

// The words appear in both texts, and script_api_test.cc parses them: "no answer" is the one kind
// with a space, and the test treats it specially. Another kind of two words would upset its
// reading of the listing.
const char* KindName(script::MethodTable::Kind kind) {
  switch (kind) {
    case script::MethodTable::Kind::kPromise: return "promise";
    case script::MethodTable::Kind::kCallback: return "callback";
    case script::MethodTable::Kind::kSync: return "synchronous";
    case script::MethodTable::Kind::kVoid: return "no answer";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so that a
  // compiler can warn when a new kind lacks a word.
  return "";
}

// Owns its name and method list, so it remains usable after the module and its MethodTable are
// destroyed.
struct ModuleMethods {
  std::string name;
  std::vector<script::MethodTable::Method> methods;
};

// Each module's method table, from instances made on a scratch device that
// is removed afterwards.
Result<std::vector<ModuleMethods>> ExportedMethods() {
  // A writable array rather than a pointer to a literal, because mkdtemp overwrites the six X in
  // place with the name it chose.
  char scratch[] = "/tmp/veskora-api-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) {
    return Error{kDeviceErrorDomain, 1, "cannot make a scratch directory in /tmp"};
  }
  std::vector<ModuleMethods> out;
  {
    // The inner block closes before the directory is removed, so these objects no longer exist by
    // then. They are destroyed in reverse order: the queue goes before the scheduler it was built
    // on.
    Scheduler scheduler(Scheduler::Mode::kVirtualManual);
    SerialQueue queue(scheduler, "modules");
    uikit::Platform platform;
    script::ModuleContext context;
    context.scheduler = &scheduler;
    context.main_thread = &queue;
    context.shared_module_queue = &queue;
    context.fs = &RealFileSystem();
    context.device_dir = scratch;
    context.container = Container{std::string(scratch) + "/Containers/Data/com.example.api"};
    for (const script::ModuleDefinition& definition : app::ApplicationModules(platform)) {
      std::unique_ptr<script::NativeModule> module = definition.create(context);
      // A definition that yields no module is left out of both texts. If that were Contacts,
      // CheckDescribed would report its whole answer table as left over.
      if (!module) continue;
      script::MethodTable table;
      module->ExportMethods(table);
      out.push_back({definition.name, table.methods()});
      // Comes after the table is copied and before the unique_ptr destroys the module at the end
      // of this iteration.
      module->Invalidate();
    }
    // Runs what the modules left on the scheduler while the queue, the platform and the scratch
    // directory still exist.
    scheduler.RunUntilIdle();
  }
  (void)RealFileSystem().RemoveItem(scratch);
  return out;
}

std::optional<Described> DescriptionOf(const std::string& module, const std::string& method) {
  // Contacts does not fall back to the map, so an entry for it in Descriptions() would have no
  // effect.
  if (module == "Contacts") {
    const contacts::MethodAnswer* a = contacts::FindMethodAnswer(method);
    if (a == nullptr) return std::nullopt;
    return Described{a->arguments, a->answer};
  }
  auto it = Descriptions().find(module + "." + method);
  if (it == Descriptions().end()) return std::nullopt;
  return it->second;
}

// Every exported method must be described, and the Contacts tables must
// describe only exported methods (each screen operation among them): the
// message names what is missing or left over.
Status CheckDescribed(const std::vector<ModuleMethods>& modules) {
  std::string missing, stale;
  std::set<std::string> contacts_methods;
  for (const ModuleMethods& m : modules) {
    for (const auto& method : m.methods) {
      if (m.name == "Contacts") contacts_methods.insert(method.name);
      // The leading space both separates the names and follows the colon of the message: an
      // undescribed KeyValueStore.foo gives "methods exported without a description:
      // KeyValueStore.foo".
      if (!DescriptionOf(m.name, method.name)) missing += " " + m.name + "." + method.name;
    }
  }
  for (const contacts::MethodAnswer& a : contacts::ContactsMethodAnswers()) {
    if (contacts_methods.count(a.method) == 0) stale += std::string(" ") + a.method;
    const bool screen = a.shape == contacts::AnswerShape::kScreenRecord;
    bool listed = false;
    for (const contacts::ScreenKind& k : contacts::ContactScreenKinds()) {
      listed = listed || std::string(k.operation) == a.method;
    }
    // Disagreement counts in both directions: a method answering with a screen record that no
    // screen kind lists, and a listed operation whose answer has another shape.
    if (screen != listed) stale += std::string(" ") + a.method + " (screen table)";
  }
  if (missing.empty() && stale.empty()) return Status::Ok();
  std::string message;
  if (!missing.empty()) message += "methods exported without a description:" + missing;
  if (!stale.empty()) {
    message += std::string(message.empty() ? "" : "; ") +
               "contacts/answers.h or contacts/screen_kinds.h describe what is not exported:" + stale;
  }
  return Error{kDeviceErrorDomain, 1, message};
}

}  // namespace

// Does not call CheckDescribed, so the listing still works while a newly exported method has no
// description.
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
  // Must precede the module loop, which relies on each method having a description.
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
      "`TypeError` and the method is not called. So does an argument with no plain-data form "
      "(a function, a symbol, a cyclic object, one nested deeper than 1,000 levels). "
      "Arguments are read when the method is called: an exception thrown meanwhile (by a "
      "getter or a proxy) is thrown on from the call, for every kind of method "
      "(a promise method throws it rather than rejecting), and the method is not called, so "
      "nothing is written.\n";
  for (const ModuleMethods& m : modules.value()) {
    // The test finds a module by this heading standing on a line of its own, and a method by its
    // first two cells, so a change of layout here needs the same change there.
    md += "\n## " + m.name + "\n\n| Method | Kind | Arguments | Answer |\n|---|---|---|---|\n";
    for (const auto& method : m.methods) {
      // The optional holds a value here, since CheckDescribed has already returned an error for a
      // method without one.
      const Described d = *DescriptionOf(m.name, method.name);
      // With an argc of 0 the arguments cell reads "none", whatever the description says.
      md += "| `" + method.name + "` | " + KindName(method.kind) + " | " +
            (method.argc == 0 ? std::string("none") : std::string(d.arguments)) + " | " +
            d.answer + " |\n";
    }
    // Added before the next heading, so the failures belong to the Contacts section.
    if (m.name == "Contacts") md += contacts::FailuresMarkdown();
  }
  md += "\n## Permission words\n\n"
        "What `Contacts.checkPermission` and `requestPermission` answer for each contacts "
        "authorization status, and the command that sets it:\n\n"
        "| Command | Status (`device privacy show`) | Script answer |\n|---|---|---|\n";
  // The verbs and status names repeat kStatuses in settings_commands.cc and must be changed
  // together with it. The script's word is not typed here but asked of PermissionWord, so that
  // column follows the code.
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
    md += std::string("| `") + s.command + "` | `" + s.status + "` | `\"" +
          contacts::PermissionWord(s.value) + "\"` |\n";
  }
  md += contacts::RecordFormatMarkdown();
  md += contacts::ScreensMarkdown();
  return md;
}

}  // namespace vk::device
