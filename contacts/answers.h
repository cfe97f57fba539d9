// What each method of the Contacts module answers, and every failure it
// rejects with: the one table the operations reject from and the script
// interface document is made from.
//
// A failure is a code, a message and whether the platform's error comes
// with it (the script sees it as error.nativeError). The operations reject
// only through Reject() below with a failure of this table; a test keeps
// them from rejecting with any other code.
//
// Thread-safe: constant tables only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/status.h"
#include "platform/script/module.h"

namespace vk::contacts {

struct Failure {
  const char* code;
  // The message. "{id}" stands for the identifier the call gave; an empty
  // message varies with the case (`when` says how).
  const char* message;
  // When the failure happens, for the document.
  const char* when;
  // The platform's error comes with it.
  bool native_error = false;
};

namespace failures {

// The store check: no default container, because access is denied or
// restricted ("denied"), or was never granted ("undefined").
inline constexpr Failure kStoreCheckDenied{
    "Error", "denied", "the store check, when contacts access is denied or restricted"};
inline constexpr Failure kStoreCheckUndetermined{
    "Error", "undefined",
    "the store check, when contacts access was never requested (call `requestPermission` "
    "first; the host also logs a warning naming the call)"};
inline constexpr Failure kAccessDenied{
    "CONTACT_ACCESS_DENIED", "Contact access is not authorized.",
    "the access rule: access is denied or restricted (or limited before OS 18), or the person "
    "refused it at the prompt"};
inline constexpr Failure kInvalidArgument{
    "Error", "",
    "an argument of the wrong kind, a record the format refuses (the message names the member "
    "and the fault: \"Invalid contact record: ...\", \"Invalid argument: ...\")"};
inline constexpr Failure kPlatformFailure{
    "Error", "",
    "the address book failed: the platform's message (\"Record Does Not Exist\" for an "
    "identifier that names no contact, a failed save or read)"};
inline constexpr Failure kNotImplemented{"Error", "not implemented", "always"};
inline constexpr Failure kNoContactForScreen{
    "Error", "No contact found with ID {id}", "the identifier names no contact"};
inline constexpr Failure kScreenReplaced{
    "Error", "Another contact screen was opened before the user left this one",
    "another screen operation showed its screen while this one's was up"};
inline constexpr Failure kScreenNotShown{
    "Error", "",
    "the screen could not be shown: no window, or the presenter is busy (the message says which)"};

// The group operations' own codes.
inline constexpr Failure kPermissionDenied{
    "permission_denied", "Contacts permission denied",
    "the membership access rule: the status is neither authorized nor (OS 18 and later) limited"};
inline constexpr Failure kGetGroupsError{"get_groups_error", "Failed to fetch groups",
                                         "the groups could not be read", true};
inline constexpr Failure kGetGroupError{"get_group_error", "Failed to fetch group",
                                        "the group could not be read", true};
inline constexpr Failure kGetGroupNotFound{"get_group_not_found",
                                           "No group found with the given identifier",
                                           "no group has the identifier"};
inline constexpr Failure kInvalidData{"invalid_data", "Group data must be a dictionary",
                                      "the group data is not a map"};
inline constexpr Failure kNameRequired{"invalid_name",
                                       "Group name is required and must be a non-empty string",
                                       "`name` is missing, not a text, or empty"};
inline constexpr Failure kNameRefused{
    "invalid_name", "",
    "the name holds an unpaired surrogate, or is longer than 1,024 bytes (the message says "
    "which)"};
inline constexpr Failure kAddGroupError{
    "add_group_error", "",
    "the save failed: the platform's message, or \"Unknown error adding group\" without one",
    true};
inline constexpr Failure kUpdateGroupError{"update_group_error", "Failed to fetch group",
                                           "the group could not be read", true};
inline constexpr Failure kUpdateGroupNotFound{"update_group_not_found",
                                              "No group found with the given identifier",
                                              "no group has the identifier"};
inline constexpr Failure kUpdateGroupFailed{"update_group_failed", "Failed to update group",
                                            "the save failed", true};
inline constexpr Failure kDeleteGroupError{"delete_group_error", "Failed to fetch group",
                                           "the group could not be read", true};
inline constexpr Failure kDeleteGroupNotFound{"delete_group_not_found",
                                              "No group found with the given identifier",
                                              "no group has the identifier"};
inline constexpr Failure kDeleteGroupFailed{"delete_group_failed", "Failed to delete group",
                                            "the save failed", true};
inline constexpr Failure kContactsInGroupError{"contacts_in_group_error",
                                               "Failed to fetch contacts in group",
                                               "the members could not be read", true};
inline constexpr Failure kGroupFetchError{"group_fetch_error", "Failed to fetch group",
                                          "the group could not be read", true};
inline constexpr Failure kGroupNotFound{"group_not_found",
                                        "No group found with the given identifier",
                                        "no group has the identifier"};
inline constexpr Failure kContactFetchError{"contact_fetch_error",
                                            "Failed to fetch contact with ID {id}",
                                            "a contact could not be read; nothing is saved", true};
inline constexpr Failure kContactNotFound{"contact_not_found", "No contact found with ID {id}",
                                          "an identifier names no contact; nothing is saved"};
inline constexpr Failure kAddContactsError{"add_contacts_error", "Failed to add contacts to group",
                                           "the save failed", true};
inline constexpr Failure kRemoveContactsError{"remove_contacts_error",
                                              "Failed to remove contacts from group",
                                              "the save failed", true};
inline constexpr Failure kInvalidGroupId{"invalid_group_id", "Group identifier must be a string",
                                         "the group identifier is not a text"};
inline constexpr Failure kInvalidContactIds{"invalid_contact_ids",
                                            "Contact identifiers must be a list of strings",
                                            "the identifiers are not a list of texts"};

}  // namespace failures

// Rejects `answer` with `failure`: its message, "{id}" replaced by `detail`,
// or, for a failure whose message varies, `detail` as the message.
void Reject(script::Promise& answer, const Failure& failure, const std::string& detail = "",
            std::optional<Error> underlying = std::nullopt);
// As above, with the platform's error.
void Reject(script::Promise& answer, const Failure& failure, const Error& underlying);

// The kinds of answer a method gives, checked against the program by tests.
enum class AnswerShape {
  kRecords,                // a list of contact records without thumbnails
  kRecordsWithThumbnails,  // a list of contact records with thumbnails
  kCount,                  // an integer
  kRecordOrNull,           // a contact record without thumbnails, or null
  kPathOrEmpty,            // a path text, or ""
  kRecord,                 // a contact record without thumbnails
  kIdentifier,             // the identifier text given
  kPermissionWord,         // "authorized", "denied" or "undefined"
  kAlwaysRejects,
  kNothing,                // a method with no answer
  kScreenRecord,           // a contact record with thumbnails, or null
  kGroups,                 // a list of group records
  kGroup,                  // a group record
  kTrue,
};

struct MethodAnswer {
  const char* method;
  const char* arguments;
  AnswerShape shape;
  const char* answer;  // for the document
  std::vector<const Failure*> failures;
};

// Every method of the Contacts module, in the order it exports them.
const std::vector<MethodAnswer>& ContactsMethodAnswers();

// The method `name`, or null.
const MethodAnswer* FindMethodAnswer(const std::string& name);

// The failures as Markdown: one row per failure, with the methods that
// reject with it. Part of the script interface document.
std::string FailuresMarkdown();

}  // namespace vk::contacts
