/*
 * Carries out the group operations that scripts call and answers each through its promise. An
 * operation checks its arguments, obtains a store from the bridge, finds the group where it needs
 * one, and then reads or executes a single save request. The helpers that return nothing or false
 * have already rejected the promise, so their callers must simply return; answering again would
 * settle it twice. Since changes are gathered before they are saved, an early return leaves the
 * address book as it was. The export step at the end binds script names to these methods and keeps
 * the bridge alive for them.
 */
#include "contacts/groups.h"

#include <optional>
#include <utility>

#include "contacts/answers.h"
#include "contacts/bridge_support.h"
#include "contacts/contacts_bridge.h"
#include "contacts/record.h"
#include "platform/foundation/text.h"

namespace vk::contacts {
namespace {

// The failures with which one operation reports finding its group.
struct LookupCodes {
  // Both members are references, so the failures passed in must outlive the lookup; the callers
  // here pass the constants in `failures`.
  const Failure& failed;     // the query failed (with the underlying error)
  const Failure& not_found;  // no group has the identifier
};

// The group identifier argument, or nothing after rejecting `answer`.
std::optional<std::string> GroupIdentifier(const Dynamic& value, script::Promise& answer) {
  // Only the type is checked. An empty text passes and is left to the query.
  if (value.is_string()) return value.get<std::string>();
  Reject(answer, failures::kInvalidGroupId);
  return std::nullopt;
}

// The first group whose identifier is `identifier`, or nothing after
// rejecting `answer` with the operation's codes.
std::optional<CNGroup> FindGroup(CNContactStore& store, const std::string& identifier,
                                 const LookupCodes& codes, script::Promise& answer) {
  // The query filters by a list of identifiers that holds just this one. An unknown identifier
  // shows up as an empty result, not as a query error, which is why the two cases have separate
  // codes.
  auto groups = store.GroupsMatchingPredicate(
      CNGroupPredicate{CNGroupPredicate::Kind::kIdentifiers, {identifier}, {}});
  if (!groups.ok()) {
    Reject(answer, codes.failed, groups.error());
    return std::nullopt;
  }
  // This test must precede `front()`, which is undefined on an empty list.
  if (groups.value().empty()) {
    Reject(answer, codes.not_found);
    return std::nullopt;
  }
  return std::move(groups.value().front());
}

}  // namespace

// The common shape of a group in answers; the device listing adds "members" to it.
Dynamic GroupRecord(const CNGroup& group) {
  Dynamic record = Dynamic::object();
  record["identifier"] = group.identifier;
  record["name"] = group.name;
  return record;
}

void GroupOperations::ListGroups(Promise answer) {
  // The body captures `answer` by reference, here and in the other operations, so `Guarded` has to
  // finish running it before the method returns.
  Guarded(answer, [&] {
    auto groups = bridge_.SharedStore()->GroupsMatchingPredicate(std::nullopt);
    if (!groups.ok()) {
      Reject(answer, failures::kGetGroupsError, groups.error());
      return;
    }
    Dynamic records = Dynamic::array();
    for (const CNGroup& g : groups.value()) records.push_back(GroupRecord(g));
    answer.Resolve(std::move(records));
  });
}

void GroupOperations::GetGroup(const Dynamic& identifier, Promise answer) {
  Guarded(answer, [&] {
    // The argument is judged before the store is asked for, so a wrong type is reported as such
    // whatever the state of access.
    auto id = GroupIdentifier(identifier, answer);
    if (!id) return;
    auto store = bridge_.StoreCheck(answer, "getGroup");
    if (!store) return;
    auto group = FindGroup(*store, *id, {failures::kGetGroupError, failures::kGetGroupNotFound}, answer);
    if (!group) return;
    answer.Resolve(GroupRecord(*group));
  });
}

void GroupOperations::AddGroup(const Dynamic& data, Promise answer) {
  Guarded(answer, [&] {
    if (!data.is_object()) {
      Reject(answer, failures::kInvalidData);
      return;
    }
    auto name = data.find("name");
    // The tests run from left to right, so the text is read only once the member is known to exist
    // and to be a text.
    if (name == data.end() || !name->is_string() || name->get<std::string>().empty()) {
      Reject(answer, failures::kNameRequired);
      return;
    }
    // A second check, for names that are present but not acceptable; its explanation goes to the
    // script with the rejection.
    if (auto fault = GroupNameFault(name->get_ref<const std::string&>())) {
      Reject(answer, failures::kNameRefused, *fault);
      return;
    }
    auto store = bridge_.StoreCheck(answer, "addGroup");
    if (!store) return;
    // The group has its identifier from construction on, so the answer after the save can be built
    // from this object without reading the group back.
    CNMutableGroup group(bridge_.identifiers());
    group.set_name(name->get<std::string>());
    CNSaveRequest request;
    request.AddGroup(group, std::nullopt);  // the default container
    if (Status s = store->ExecuteSaveRequest(request); !s.ok()) {
      const std::string& description = s.error().description;
      // An error without a description gets a fixed message, so the script does not receive an
      // empty one. The underlying error is passed along in both cases.
      Reject(answer, failures::kAddGroupError,
             description.empty() ? "Unknown error adding group" : description, s.error());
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
      Reject(answer, failures::kInvalidData);
      return;
    }
    auto name = data.find("name");
    // Decides once whether the name changes; both the check and the assignment below rely on it.
    // For example, {"name": "Team"} renames, while {"name": ""}, {"name": 5} and {} do not.
    const bool renames = name != data.end() && name->is_string() && !name->get<std::string>().empty();
    // The name check runs only for a rename. Otherwise the condition is an empty optional and no
    // fault is reported, so an unusable name is ignored instead of rejected.
    if (auto fault = renames ? GroupNameFault(name->get_ref<const std::string&>()) : std::nullopt) {
      Reject(answer, failures::kNameRefused, *fault);
      return;
    }
    auto store = bridge_.SharedStore();
    auto found =
        FindGroup(*store, *id, {failures::kUpdateGroupError, failures::kUpdateGroupNotFound}, answer);
    if (!found) return;
    // Made from the group that was found, so it carries the same identifier and the update applies
    // to that group. It also holds the old name, which is what gets saved and answered when there
    // is no rename.
    CNMutableGroup group(*found);
    // A missing, empty or non-text name keeps the group's name; the group is
    // saved all the same.
    if (renames) group.set_name(name->get<std::string>());
    CNSaveRequest request;
    request.UpdateGroup(group);
    if (Status s = store->ExecuteSaveRequest(request); !s.ok()) {
      // A failed save has its own code, apart from the one for a failed lookup, so a script can
      // tell at which step the update stopped.
      Reject(answer, failures::kUpdateGroupFailed, s.error());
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
    // Looking the group up first lets an unknown identifier be rejected as not found, before any
    // delete request is made.
    auto group =
        FindGroup(*store, *id, {failures::kDeleteGroupError, failures::kDeleteGroupNotFound}, answer);
    if (!group) return;
    CNSaveRequest request;
    request.DeleteGroup(CNMutableGroup(*group));
    if (Status s = store->ExecuteSaveRequest(request); !s.ok()) {
      Reject(answer, failures::kDeleteGroupFailed, s.error());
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
    auto store = bridge_.StoreCheck(answer, "listGroupMembers");
    if (!store) return;
    // Read once and used for both the keys and the record options. The two must agree, because a
    // note can be put into a record only if its key was fetched.
    const bool notes = bridge_.notes_enabled();
    const RecordOptions options{notes, &bridge_.thumbnail_cache()};
    CNContactFetchRequest request{RecordKeys(notes, true), CNContactPredicate::InGroup(*id), true};
    Dynamic records = Dynamic::array();
    Status s = store->EnumerateContacts(request, [&](const CNContact& c, bool&) {
      records.push_back(ContactToRecord(c, options));
    });
    // Records gathered before a failure are dropped; the script gets either the full list or a
    // rejection.
    if (!s.ok()) {
      Reject(answer, failures::kContactsInGroupError, s.error());
      return;
    }
    answer.Resolve(std::move(records));
  });
}

void GroupOperations::AddGroupMembers(const Dynamic& identifier, const Dynamic& contact_ids,
                                      Promise answer) {
  // Adding and removing share one path, so their argument checks, access rule and lookups stay the
  // same; the flag picks only the request call and the code for a failed save.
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
  // With the limited status, version 17 is rejected and version 18 passes. A status other than
  // these two is rejected on every version.
  if (status == CNAuthorizationStatus::kAuthorized ||
      (status == CNAuthorizationStatus::kLimited && OsMajorVersion(bridge_.env_.device_dir) >= 18)) {
    return true;
  }
  Reject(answer, failures::kPermissionDenied);
  return false;
}

void GroupOperations::ChangeMembers(bool add, const Dynamic& identifier, const Dynamic& contact_ids,
                                    Promise answer) {
  Guarded(answer, [&] {
    auto id = GroupIdentifier(identifier, answer);
    if (!id) return;
    // Starts as "is a list", and the loop runs only while the flag holds, so a value that is not a
    // list is never indexed. For ["a", 5, "b"] the flag turns false at index 1 and the loop ends.
    // An empty list passes, and a request without member changes is then saved.
    bool texts = contact_ids.is_array();
    for (std::size_t i = 0; texts && i < contact_ids.size(); ++i) texts = contact_ids[i].is_string();
    if (!texts) {
      Reject(answer, failures::kInvalidContactIds);
      return;
    }
    auto store = bridge_.SharedStore();
    // Access is checked before the group is looked up, so a script without access learns nothing
    // about whether the group exists.
    if (!MembershipAccess(*store, answer)) return;
    auto group = FindGroup(*store, *id, {failures::kGroupFetchError, failures::kGroupNotFound}, answer);
    if (!group) return;
    CNSaveRequest request;
    // Each contact is resolved before anything is saved. With ["a", "b"] where "b" is unknown, the
    // change for "a" is already in the request, but the return drops it, so neither contact
    // changes.
    for (const Dynamic& value : contact_ids) {
      const std::string contact_id = value.get<std::string>();
      auto contact = store->UnifiedContactWithIdentifier(contact_id, KeySet{});
      if (!contact.ok()) {
        // The rejection names the contact in both cases, but only a failure other than a missing
        // contact passes on the underlying error.
        if (contact.error().code == kCNErrorRecordDoesNotExist) {
          Reject(answer, failures::kContactNotFound, contact_id);
        } else {
          Reject(answer, failures::kContactFetchError, contact_id, contact.error());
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
      Reject(answer, add ? failures::kAddContactsError : failures::kRemoveContactsError, s.error());
      return;
    }
    answer.Resolve(true);
  });
}

void GroupOperations::ExportMethods(script::MethodTable& t, std::shared_ptr<ContactsBridge> bridge) {
  // A missing argument becomes a default `Dynamic` instead of an out-of-range read, so a call with
  // too few arguments still reaches the operation, whose own checks then answer it.
  auto arg = [](const Dynamic& args, std::size_t i) {
    return args.is_array() && i < args.size() ? args[i] : Dynamic();
  };
  auto one = [&](const char* name, void (GroupOperations::*op)(const Dynamic&, Promise)) {
    // The handler outlives this method, so it captures copies. Its copy of the shared pointer
    // keeps the bridge, and with it the group operations, alive as long as the handler exists.
    t.AddPromise(name, 1, [bridge, op, arg](const Dynamic& args, Promise p) {
      (bridge->groups().*op)(arg(args, 0), std::move(p));
    });
  };
  auto two = [&](const char* name, void (GroupOperations::*op)(const Dynamic&, const Dynamic&, Promise)) {
    // As for one argument, with the second taken from index 1. The number given to `AddPromise`
    // matches how many arguments the handler reads.
    t.AddPromise(name, 2, [bridge, op, arg](const Dynamic& args, Promise p) {
      (bridge->groups().*op)(arg(args, 0), arg(args, 1), std::move(p));
    });
  };
  // Registered directly because `ListGroups` takes no argument, so its signature fits neither
  // helper.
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
