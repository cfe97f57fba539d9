#include "contacts/groups.h"

#include <optional>
#include <utility>

#include "contacts/bridge_support.h"
#include "contacts/contacts_bridge.h"
#include "contacts/record.h"
#include "platform/foundation/text.h"

namespace vk::contacts {
namespace {

constexpr const char* kFetchGroupFailed = "Failed to fetch group";
// The address book keeps names as UTF-8, which a script text holding an
// unpaired surrogate has no form in.
constexpr const char* kNameNotUnicode = "Group name must be valid Unicode text (it holds an unpaired surrogate)";
constexpr const char* kNoSuchGroup = "No group found with the given identifier";

// The codes with which one operation reports finding its group.
struct LookupCodes {
  const char* failed;     // the query failed (with the underlying error)
  const char* not_found;  // no group has the identifier
};

// The group identifier argument, or nothing after rejecting `answer`.
std::optional<std::string> GroupIdentifier(const Dynamic& value, script::Promise& answer) {
  if (value.is_string()) return value.get<std::string>();
  answer.Reject("invalid_group_id", "Group identifier must be a string");
  return std::nullopt;
}

// The first group whose identifier is `identifier`, or nothing after
// rejecting `answer` with the operation's codes.
std::optional<CNGroup> FindGroup(CNContactStore& store, const std::string& identifier,
                                 const LookupCodes& codes, script::Promise& answer) {
  auto groups = store.GroupsMatchingPredicate(
      CNGroupPredicate{CNGroupPredicate::Kind::kIdentifiers, {identifier}, {}});
  if (!groups.ok()) {
    answer.Reject(codes.failed, kFetchGroupFailed, groups.error());
    return std::nullopt;
  }
  if (groups.value().empty()) {
    answer.Reject(codes.not_found, kNoSuchGroup);
    return std::nullopt;
  }
  return std::move(groups.value().front());
}

// Fills the one placeholder of a message with `text`.
std::string WithIdentifier(const char* message, const std::string& text) {
  return std::string(message) + text;
}

}  // namespace

Dynamic GroupRecord(const CNGroup& group) {
  Dynamic record = Dynamic::object();
  record["identifier"] = group.identifier;
  record["name"] = group.name;
  return record;
}

void GroupOperations::ListGroups(Promise answer) {
  Guarded(answer, [&] {
    auto groups = bridge_.SharedStore()->GroupsMatchingPredicate(std::nullopt);
    if (!groups.ok()) {
      answer.Reject("get_groups_error", "Failed to fetch groups", groups.error());
      return;
    }
    Dynamic records = Dynamic::array();
    for (const CNGroup& g : groups.value()) records.push_back(GroupRecord(g));
    answer.Resolve(std::move(records));
  });
}

void GroupOperations::GetGroup(const Dynamic& identifier, Promise answer) {
  Guarded(answer, [&] {
    auto id = GroupIdentifier(identifier, answer);
    if (!id) return;
    auto store = bridge_.StoreCheck(answer);
    if (!store) return;
    auto group = FindGroup(*store, *id, {"get_group_error", "get_group_not_found"}, answer);
    if (!group) return;
    answer.Resolve(GroupRecord(*group));
  });
}

void GroupOperations::AddGroup(const Dynamic& data, Promise answer) {
  Guarded(answer, [&] {
    if (!data.is_object()) {
      answer.Reject("invalid_data", "Group data must be a dictionary");
      return;
    }
    auto name = data.find("name");
    if (name == data.end() || !name->is_string() || name->get<std::string>().empty()) {
      answer.Reject("invalid_name", "Group name is required and must be a non-empty string");
      return;
    }
    if (!IsValidUtf8(name->get_ref<const std::string&>())) {
      answer.Reject("invalid_name", kNameNotUnicode);
      return;
    }
    auto store = bridge_.StoreCheck(answer);
    if (!store) return;
    CNMutableGroup group(bridge_.identifiers());
    group.set_name(name->get<std::string>());
    CNSaveRequest request;
    request.AddGroup(group, std::nullopt);  // the default container
    if (Status s = store->ExecuteSaveRequest(request); !s.ok()) {
      const std::string& description = s.error().description;
      answer.Reject("add_group_error", description.empty() ? "Unknown error adding group" : description,
                    s.error());
      return;
    }
    answer.Resolve(GroupRecord(group));
  });
}

void GroupOperations::UpdateGroup(const Dynamic& identifier, const Dynamic& data, Promise answer) {
  Guarded(answer, [&] {
    auto id = GroupIdentifier(identifier, answer);
    if (!id) return;
    if (!data.is_object()) {
      answer.Reject("invalid_data", "Group data must be a dictionary");
      return;
    }
    auto name = data.find("name");
    const bool renames = name != data.end() && name->is_string() && !name->get<std::string>().empty();
    if (renames && !IsValidUtf8(name->get_ref<const std::string&>())) {
      answer.Reject("invalid_name", kNameNotUnicode);
      return;
    }
    auto store = bridge_.SharedStore();
    auto found = FindGroup(*store, *id, {"update_group_error", "update_group_not_found"}, answer);
    if (!found) return;
    CNMutableGroup group(*found);
    // A missing, empty or non-text name keeps the group's name; the group is
    // saved all the same.
    if (renames) group.set_name(name->get<std::string>());
    CNSaveRequest request;
    request.UpdateGroup(group);
    if (Status s = store->ExecuteSaveRequest(request); !s.ok()) {
      answer.Reject("update_group_failed", "Failed to update group", s.error());
      return;
    }
    answer.Resolve(GroupRecord(group));
  });
}

void GroupOperations::DeleteGroup(const Dynamic& identifier, Promise answer) {
  Guarded(answer, [&] {
    auto id = GroupIdentifier(identifier, answer);
    if (!id) return;
    auto store = bridge_.SharedStore();
    auto group = FindGroup(*store, *id, {"delete_group_error", "delete_group_not_found"}, answer);
    if (!group) return;
    CNSaveRequest request;
    request.DeleteGroup(CNMutableGroup(*group));
    if (Status s = store->ExecuteSaveRequest(request); !s.ok()) {
      answer.Reject("delete_group_failed", "Failed to delete group", s.error());
      return;
    }
    answer.Resolve(true);
  });
}

// An identifier that names no group has no members: the answer is an empty
// list, as the in-group query finds nothing.
void GroupOperations::ListGroupMembers(const Dynamic& identifier, Promise answer) {
  Guarded(answer, [&] {
    auto id = GroupIdentifier(identifier, answer);
    if (!id) return;
    auto store = bridge_.StoreCheck(answer);
    if (!store) return;
    const bool notes = bridge_.notes_enabled();
    const RecordOptions options{notes, &bridge_.thumbnail_cache()};
    CNContactFetchRequest request{RecordKeys(notes, true), CNContactPredicate::InGroup(*id), true};
    Dynamic records = Dynamic::array();
    Status s = store->EnumerateContacts(request, [&](const CNContact& c, bool&) {
      records.push_back(ContactToRecord(c, options));
    });
    if (!s.ok()) {
      answer.Reject("contacts_in_group_error", "Failed to fetch contacts in group", s.error());
      return;
    }
    answer.Resolve(std::move(records));
  });
}

void GroupOperations::AddGroupMembers(const Dynamic& identifier, const Dynamic& contact_ids,
                                      Promise answer) {
  ChangeMembers(true, identifier, contact_ids, std::move(answer));
}

void GroupOperations::RemoveGroupMembers(const Dynamic& identifier, const Dynamic& contact_ids,
                                         Promise answer) {
  ChangeMembers(false, identifier, contact_ids, std::move(answer));
}

// Authorized, or limited from OS version 18 on (where the limited status
// exists; the store then sees only the contacts shared with the application).
bool GroupOperations::MembershipAccess(CNContactStore& store, Promise& answer) {
  const CNAuthorizationStatus status = store.AuthorizationStatus();
  if (status == CNAuthorizationStatus::kAuthorized ||
      (status == CNAuthorizationStatus::kLimited && OsMajorVersion(bridge_.env_.device_dir) >= 18)) {
    return true;
  }
  answer.Reject("permission_denied", "Contacts permission denied");
  return false;
}

void GroupOperations::ChangeMembers(bool add, const Dynamic& identifier, const Dynamic& contact_ids,
                                    Promise answer) {
  Guarded(answer, [&] {
    auto id = GroupIdentifier(identifier, answer);
    if (!id) return;
    bool texts = contact_ids.is_array();
    for (std::size_t i = 0; texts && i < contact_ids.size(); ++i) texts = contact_ids[i].is_string();
    if (!texts) {
      answer.Reject("invalid_contact_ids", "Contact identifiers must be a list of strings");
      return;
    }
    auto store = bridge_.SharedStore();
    if (!MembershipAccess(*store, answer)) return;
    auto group = FindGroup(*store, *id, {"group_fetch_error", "group_not_found"}, answer);
    if (!group) return;
    CNSaveRequest request;
    for (const Dynamic& value : contact_ids) {
      const std::string contact_id = value.get<std::string>();
      auto contact = store->UnifiedContactWithIdentifier(contact_id, KeySet{});
      if (!contact.ok()) {
        if (contact.error().code == kCNErrorRecordDoesNotExist) {
          answer.Reject("contact_not_found", WithIdentifier("No contact found with ID ", contact_id));
        } else {
          answer.Reject("contact_fetch_error",
                        WithIdentifier("Failed to fetch contact with ID ", contact_id), contact.error());
        }
        return;
      }
      if (add) {
        request.AddMember(contact.value(), *group);
      } else {
        request.RemoveMember(contact.value(), *group);
      }
    }
    if (Status s = store->ExecuteSaveRequest(request); !s.ok()) {
      if (add) {
        answer.Reject("add_contacts_error", "Failed to add contacts to group", s.error());
      } else {
        answer.Reject("remove_contacts_error", "Failed to remove contacts from group", s.error());
      }
      return;
    }
    answer.Resolve(true);
  });
}

void GroupOperations::ExportMethods(script::MethodTable& t, std::shared_ptr<ContactsBridge> bridge) {
  auto arg = [](const Dynamic& args, std::size_t i) {
    return args.is_array() && i < args.size() ? args[i] : Dynamic();
  };
  auto one = [&](const char* name, void (GroupOperations::*op)(const Dynamic&, Promise)) {
    t.AddPromise(name, 1, [bridge, op, arg](const Dynamic& args, Promise p) {
      (bridge->groups().*op)(arg(args, 0), std::move(p));
    });
  };
  auto two = [&](const char* name, void (GroupOperations::*op)(const Dynamic&, const Dynamic&, Promise)) {
    t.AddPromise(name, 2, [bridge, op, arg](const Dynamic& args, Promise p) {
      (bridge->groups().*op)(arg(args, 0), arg(args, 1), std::move(p));
    });
  };
  t.AddPromise("listGroups", 0, [bridge](const Dynamic&, Promise p) {
    bridge->groups().ListGroups(std::move(p));
  });
  one("getGroup", &GroupOperations::GetGroup);
  one("addGroup", &GroupOperations::AddGroup);
  two("updateGroup", &GroupOperations::UpdateGroup);
  one("deleteGroup", &GroupOperations::DeleteGroup);
  one("listGroupMembers", &GroupOperations::ListGroupMembers);
  two("addGroupMembers", &GroupOperations::AddGroupMembers);
  two("removeGroupMembers", &GroupOperations::RemoveGroupMembers);
}

}  // namespace vk::contacts
