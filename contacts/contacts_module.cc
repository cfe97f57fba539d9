/*
 * Connects the contacts code to its two kinds of caller: a script runtime, which gets a module
 * whose calls pass straight to a bridge, and device tools, which work on the address book
 * directly. The tools that open the address book start from the same unrestricted environment and
 * adjust it before they construct a store. Import checks its input while gathering contacts,
 * groups and memberships in one save request, and executes that request as its last fallible step,
 * so a fault found earlier leaves nothing saved. The two listings first test that the database
 * file exists, then open the store read-only and turn what it enumerates into JSON.
 */
#include "contacts/contacts_module.h"

#include <map>
#include <optional>

#include "contacts/contacts_bridge.h"
#include "contacts/groups.h"
#include "contacts/record.h"
#include "platform/foundation/log.h"
#include "platform/foundation/text.h"
#include "platform/imageio/image_source.h"
#include "platform/photos/photo_library.h"

namespace vk::contacts {
namespace {

// Owns the platform queue on which access requests answer, and the bridge.
class ContactsNativeModule : public script::NativeModule {
 public:
  ContactsNativeModule(const script::ModuleContext& ctx, PermissionPrompter* prompter,
                       std::function<void(const std::string&)> terminate,
                       std::shared_ptr<ScreenPresenters> presenters)
      : platform_queue_(*ctx.scheduler, "contacts.platform") {
    // The environment carries the address of `platform_queue_`, which is already constructed here
    // because the initializer list runs before this body.
    BridgeEnvironment env;
    env.device_dir = ctx.device_dir;
    env.bundle = ctx.main_bundle;
    env.container = ctx.container;
    env.fs = ctx.fs;
    env.scheduler = ctx.scheduler;
    env.platform_queue = &platform_queue_;
    env.prompter = prompter;
    env.terminate = std::move(terminate);
    env.main_thread = ctx.main_thread;
    env.presenters = std::move(presenters);
    env.identifiers = ctx.identifiers;
    bridge_ = ContactsBridge::Create(std::move(env));
  }

  void ExportMethods(script::MethodTable& table) override { bridge_->ExportMethods(table); }
  void Invalidate() override { bridge_->Invalidate(); }

 private:
  // Declared before `bridge_` so that it is destroyed after it: the module lets go of its bridge
  // while the queue the bridge points to still exists.
  SerialQueue platform_queue_;
  std::shared_ptr<ContactsBridge> bridge_;
};

// The store reads its environment at construction, so callers set what differs, such as
// `identifiers` or `read_only`, on the returned value before they build a `CNContactStore` from
// it.
ContactStoreEnvironment ToolEnvironment(const std::string& device_dir) {
  ContactStoreEnvironment env;
  env.device_dir = device_dir;
  env.unrestricted = true;
  return env;
}

}  // namespace

script::ModuleDefinition ContactsModule(PermissionPrompter* prompter,
                                        std::function<void(const std::string&)> terminate,
                                        std::shared_ptr<ScreenPresenters> presenters) {
  script::ModuleDefinition def;
  def.name = "Contacts";
  def.requires_main_queue_setup = true;
  // The arguments are captured by value because `create` runs after this function has returned.
  // Each call hands copies to a new module, so a later module gets the same terminate function and
  // presenters as the first. `prompter` is copied only as a pointer.
  def.create = [prompter, terminate, presenters](
                   const script::ModuleContext& ctx) -> std::unique_ptr<script::NativeModule> {
    return std::make_unique<ContactsNativeModule>(ctx, prompter, terminate, presenters);
  };
  return def;
}

namespace {

Error ImportError(const std::string& text) {
  return Error{kContactsErrorDomain, kCNErrorValidationTypeMismatch, text};
}

// Adds the quotes only; quotes inside `text` are not escaped.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Reads the optional member `key`, which must be a non-empty text when
// present, into `out`; answers what is wrong with it, if anything.
std::optional<std::string> OptionalIdentifierFault(const Dynamic& map, const char* key, std::string& out) {
  auto it = map.find(key);
  // An explicit null counts as absent. In both cases `out` keeps the value the caller gave it, so
  // a caller that starts with an empty text can tell from it whether an identifier was given.
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (!it->is_string() || it->get<std::string>().empty()) {
    return Quoted(key) + " must be a non-empty text";
  }
  out = it->get<std::string>();
  return std::nullopt;
}

}  // namespace

Status ImportContactRecords(const std::string& device_dir, const Dynamic& content,
                            ImportCounts* counts, std::shared_ptr<IdentifierSource> identifiers) {
  // An empty list for `records` or `groups` to point to when that part is absent, so the loops and
  // counts below need no null test. It is static, so the pointers stay valid throughout the call.
  static const Dynamic kNone = Dynamic::array();
  const Dynamic* records = &content;
  const Dynamic* groups = &kNone;
  if (content.is_object()) {
    // An unknown key is refused rather than skipped, so a misspelt "group" gives an error instead
    // of an import without its groups. A null "contacts" or "groups" is refused too, as it is not
    // a list.
    for (const auto& [key, value] : content.items()) {
      if (key != "contacts" && key != "groups") {
        return ImportError(UnknownMember(key, "the file's map", {"contacts", "groups"}));
      }
      if (!value.is_array()) return ImportError(Quoted(key) + " must be a list");
    }
    // `content` is const, so indexing cannot create an absent member; `contains` has to decide
    // first.
    records = content.contains("contacts") ? &content["contacts"] : &kNone;
    groups = content.contains("groups") ? &content["groups"] : &kNone;
  } else if (!content.is_array()) {
    return Error{kCocoaErrorDomain, 3840,
                 "the contacts file must hold a JSON list of records, or a map with \"contacts\" and "
                 "\"groups\""};
  }
  ContactStoreEnvironment env = ToolEnvironment(device_dir);
  env.identifiers = identifiers;
  CNContactStore store(env);
  // The callback turns a picture path into image bytes. An empty path gives nothing silently,
  // while an unreadable picture is logged and also gives nothing, so the callback itself has no
  // way to stop the import.
  MappingOptions mapping{true, nullptr, [&](const std::string& path) -> std::optional<std::string> {
                           if (path.empty()) return std::nullopt;
                           // As for the application: an image that decodes,
                           // within the one size cap.
                           auto bytes = imageio::ReadImageFile(RealFileSystem(), path);
                           if (!bytes.ok()) {
                             SystemLog("the picture is not used: " + bytes.error().description);
                             return std::nullopt;
                           }
                           return std::move(bytes.value());
                         }};
  CNSaveRequest request;
  std::map<std::string, CNMutableContact> imported;  // by identifier, for group members
  for (std::size_t i = 0; i < records->size(); ++i) {
    const Dynamic& record = (*records)[i];
    // Checked before the record is mapped, so the code below can call `find` on it as a map. The
    // index in the message counts from zero: a fault in the third record reads "contact record 2",
    // followed by its recordID when that is a text.
    if (auto fault = RecordFault(record, RecordInput::kStrict)) {
      std::string which = "contact record " + std::to_string(i);
      // The faulty record may not be a map at all, so `find` is used only on an object; otherwise
      // `id` equals `end()` and the message carries the index alone.
      if (auto id = record.is_object() ? record.find("recordID") : record.end();
          id != record.end() && id->is_string()) {
        which += " (" + QuotedForMessage(id->get<std::string>()) + ")";
      }
      return ImportError(which + ": " + *fault);
    }
    auto id = record.find("recordID");
    // An absent, null or empty recordID leads to a new identifier made through `identifiers`.
    CNMutableContact contact =
        id != record.end() && id->is_string() && !id->get<std::string>().empty()
            ? CNMutableContact::WithIdentifier(id->get<std::string>())
            : CNMutableContact(identifiers.get());
    ApplyRecord(record, contact, mapping);
    // This only queues the contact. Nothing reaches the address book until the request is executed
    // after both loops.
    request.AddContact(contact, std::nullopt);
    // Keyed by the contact's own identifier, generated or given. When two records share an
    // identifier, the later one takes the entry and is the one a group's "members" will refer to.
    imported.insert_or_assign(contact.identifier(), contact);
  }
  // Groups come after all the contacts, so a group can name any contact of the same input,
  // wherever it stands in the list.
  for (std::size_t i = 0; i < groups->size(); ++i) {
    const Dynamic& entry = (*groups)[i];
    const std::string where = "group " + std::to_string(i);
    if (!entry.is_object()) return ImportError(where + ": expected a map");
    for (const auto& [key, value] : entry.items()) {
      if (key != "name" && key != "identifier" && key != "members") {
        return ImportError(UnknownMember(key, where, {"name", "identifier", "members"}));
      }
    }
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string() || name->get<std::string>().empty()) {
      return ImportError(where + ": \"name\" must be a non-empty text");
    }
    if (auto fault = GroupNameFault(name->get_ref<const std::string&>())) {
      return ImportError(where + ": " + *fault);
    }
    CNMutableGroup group(identifiers.get());
    std::string identifier;
    if (auto fault = OptionalIdentifierFault(entry, "identifier", identifier)) {
      return ImportError(where + ": " + *fault);
    }
    // An empty `identifier` here means that none was given, since an empty text was refused just
    // above. The empty name is a placeholder that the next statement replaces.
    if (!identifier.empty()) group = CNMutableGroup(CNGroup{identifier, ""});
    group.set_name(name->get<std::string>());
    request.AddGroup(group, std::nullopt);
    auto members = entry.find("members");
    // The group is already in the request at this point, so one without members is still added.
    // Unlike the outer lists, "members" may be null.
    if (members == entry.end() || members->is_null()) continue;
    if (!members->is_array()) return ImportError(where + ": \"members\" must be a list of contact identifiers");
    for (const Dynamic& member : *members) {
      if (!member.is_string()) {
        return ImportError(where + ": \"members\" must be a list of contact identifiers");
      }
      const std::string contact_id = member.get<std::string>();
      // Contacts of this import are looked up first because they are not saved yet, so the store
      // could not find them. A contact in both places is therefore taken from the import.
      if (auto it = imported.find(contact_id); it != imported.end()) {
        request.AddMember(it->second, group);
        continue;
      }
      // The empty key set asks for no contact properties; the contact serves only to name the
      // member.
      auto existing = store.UnifiedContactWithIdentifier(contact_id, KeySet{});
      if (!existing.ok()) {
        // Only a missing contact becomes a message about the input. Other store failures are
        // returned unchanged, so their code and domain survive.
        if (existing.error().code != kCNErrorRecordDoesNotExist) return existing.error();
        return ImportError(where + " (" + Quoted(group.name) + "): no contact has the identifier " +
                           Quoted(contact_id));
      }
      request.AddMember(existing.value(), group);
    }
  }
  if (Status s = store.ExecuteSaveRequest(request); !s.ok()) return s;
  // Written only after the save succeeded, so a failed import leaves the caller's counts as they
  // were. A plain list of three records gives 3 contacts and 0 groups.
  if (counts != nullptr) *counts = ImportCounts{records->size(), groups->size()};
  return Status::Ok();
}

Result<Dynamic> ListContactRecords(const std::string& device_dir) {
  Dynamic out = Dynamic::array();
  // Listing changes nothing: a device without an address book has none.
  if (!RealFileSystem().Exists(device_dir + "/AddressBook/AddressBook.sqlitedb")) return out;
  ContactStoreEnvironment env = ToolEnvironment(device_dir);
  env.read_only = true;
  CNContactStore store(env);
  // The keys fetched must cover what `ContactToRecord` is asked for below: notes are on in both,
  // and thumbnails are off in both, with a null cache.
  CNContactFetchRequest request{RecordKeys(true, false), std::nullopt, true};
  Status s = store.EnumerateContacts(request, [&](const CNContact& c, bool&) {
    out.push_back(ContactToRecord(c, RecordOptions{true, nullptr}));
  });
  // A failure part of the way through discards the records gathered so far; the caller gets the
  // error, not a shorter list.
  if (!s.ok()) return s.error();
  return out;
}

Result<Dynamic> ListGroupsWithMembers(const std::string& device_dir) {
  Dynamic out = Dynamic::array();
  // As the contacts listing: nothing is created or changed.
  if (!RealFileSystem().Exists(device_dir + "/AddressBook/AddressBook.sqlitedb")) return out;
  ContactStoreEnvironment env = ToolEnvironment(device_dir);
  env.read_only = true;
  CNContactStore store(env);
  // No predicate means no filter, so the query covers all groups.
  auto groups = store.GroupsMatchingPredicate(std::nullopt);
  if (!groups.ok()) return groups.error();
  for (const CNGroup& g : groups.value()) {
    Dynamic members = Dynamic::array();
    // Membership is read with one query per group, and without properties because only identifiers
    // are listed. A group without contacts keeps its empty "members" list, and a failure for one
    // group fails the whole listing.
    CNContactFetchRequest request{KeySet{}, CNContactPredicate::InGroup(g.identifier), true};
    Status s = store.EnumerateContacts(request, [&](const CNContact& c, bool&) {
      members.push_back(c.identifier());
    });
    if (!s.ok()) return s.error();
    Dynamic entry = GroupRecord(g);
    entry["members"] = std::move(members);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::string> AddPhotoToLibrary(const std::string& device_dir, const std::string& file,
                                      std::shared_ptr<IdentifierSource> identifiers) {
  // The library object lives only for this call, and the result of `AddImageFile`, error included,
  // is returned as it is.
  return PhotoLibrary(device_dir, RealFileSystem(), std::move(identifiers)).AddImageFile(file);
}

}  // namespace vk::contacts
