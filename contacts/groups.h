// The contacts bridge's eight group operations: list, get, add, update and
// delete groups, and list, add and remove a group's members.
//
// Every operation answers its Promise exactly once. Unlike the contact
// writes, a group operation reports each failure with a code and a message of
// its own, most with the platform's error attached (it reaches the script as
// error.nativeError): the failures and which operation gives each are the
// table of contacts/answers.h.
//
// Arguments of the wrong kind (a number as group identifier, a list holding
// something other than texts, update data that is not a map, a name the
// address book cannot keep: not valid Unicode, or over its limit) are
// answered with invalid_group_id, invalid_contact_ids, invalid_data and
// invalid_name. Arguments are checked before anything else, so such a call
// reads and changes nothing. Get group, add group and list group members run
// the bridge's store check (its rejections are code "Error"); add group
// checks its map and name first.
//
// Every group write is one save request executed last, after every check and
// fetch, so a rejected operation leaves the address book as it was.
//
// Threads: called on the bridge's operation queue, one at a time; each
// operation answers before it returns. Owned by its ContactsBridge, which
// outlives it.
#pragma once

#include <memory>
#include <string>

#include "platform/contacts/contact_store.h"
#include "platform/foundation/json.h"
#include "platform/script/module.h"

namespace vk::contacts {

class ContactsBridge;

class GroupOperations {
 public:
  using Promise = script::Promise;

  explicit GroupOperations(ContactsBridge& bridge) : bridge_(bridge) {}
  GroupOperations(const GroupOperations&) = delete;
  GroupOperations& operator=(const GroupOperations&) = delete;

  void ListGroups(Promise answer);
  void GetGroup(const Dynamic& identifier, Promise answer);
  void AddGroup(const Dynamic& data, Promise answer);
  void UpdateGroup(const Dynamic& identifier, const Dynamic& data, Promise answer);
  void DeleteGroup(const Dynamic& identifier, Promise answer);
  void ListGroupMembers(const Dynamic& identifier, Promise answer);
  void AddGroupMembers(const Dynamic& identifier, const Dynamic& contact_ids, Promise answer);
  void RemoveGroupMembers(const Dynamic& identifier, const Dynamic& contact_ids, Promise answer);

  // Registers the eight operations under their script names (listGroups,
  // getGroup, addGroup, updateGroup, deleteGroup, listGroupMembers,
  // addGroupMembers, removeGroupMembers); the table keeps `bridge` alive.
  static void ExportMethods(script::MethodTable& table, std::shared_ptr<ContactsBridge> bridge);

 private:
  // The membership access rule: true when the call may go on, otherwise the
  // answer is rejected with "permission_denied".
  bool MembershipAccess(CNContactStore& store, Promise& answer);
  void ChangeMembers(bool add, const Dynamic& identifier, const Dynamic& contact_ids,
                     Promise answer);

  ContactsBridge& bridge_;
};

// A group record: {"identifier": ..., "name": ...}.
Dynamic GroupRecord(const CNGroup& group);

}  // namespace vk::contacts
