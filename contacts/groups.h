// The contacts bridge's eight group operations: list, get, add, update and
// delete groups, and list, add and remove a group's members.
//
// Every operation answers its Promise exactly once. Unlike the contact
// writes, a group operation reports each failure with a code and a message of
// its own, most with the platform's error attached (it reaches the script as
// error.nativeError):
//
//   permission_denied        Contacts permission denied                 add/remove members
//   get_groups_error         Failed to fetch groups                    list groups        +error
//   get_group_error          Failed to fetch group                     get group          +error
//   get_group_not_found      No group found with the given identifier  get group
//   invalid_data             Group data must be a dictionary           add/update group
//   invalid_name             Group name is required and must be a non-empty string   add group
//   add_group_error          the save error's description, else
//                            Unknown error adding group                add group          +error
//   update_group_error       Failed to fetch group                     update group       +error
//   update_group_not_found   No group found with the given identifier  update group
//   update_group_failed      Failed to update group                    update group       +error
//   delete_group_error       Failed to fetch group                     delete group       +error
//   delete_group_not_found   No group found with the given identifier  delete group
//   delete_group_failed      Failed to delete group                    delete group       +error
//   contacts_in_group_error  Failed to fetch contacts in group         list members       +error
//   group_fetch_error        Failed to fetch group                     add/remove members +error
//   group_not_found          No group found with the given identifier  add/remove members
//   contact_fetch_error      Failed to fetch contact with ID <id>      add/remove members +error
//   contact_not_found        No contact found with ID <id>             add/remove members
//   add_contacts_error       Failed to add contacts to group           add members        +error
//   remove_contacts_error    Failed to remove contacts from group      remove members     +error
//   invalid_group_id         Group identifier must be a string         every operation taking one
//   invalid_contact_ids      Contact identifiers must be a list of strings   add/remove members
//   invalid_name             Group name must be valid Unicode text (it holds an unpaired
//                            surrogate)                                add/update group
//
// The last three, and invalid_data for update group, answer arguments of
// the wrong kind (a number as group identifier, a list holding something
// other than texts, update data that is not a map, a name the address book
// cannot keep as UTF-8). Arguments are checked before anything else, so such
// a call reads and changes nothing. Get group,
// add group and list group members run the bridge's store check (its
// rejections are code "Error"); add group checks its map and name first.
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
