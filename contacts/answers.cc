/*
 * Rejects the promises of the Contacts script methods, and holds one table of what each method
 * takes, answers and can fail with. A rejection takes its code and message from a shared Failure
 * object, with the call's own detail filled in. The table refers to the same Failure objects by
 * address, and the Markdown writer walks it to print a row for each failure with the methods that
 * list it. Nothing ties the two halves together at run time: Reject does not consult the table, so
 * a method that starts rejecting with another failure needs its entry here changed too.
 */
#include "contacts/answers.h"

#include <algorithm>

namespace vk::contacts {
namespace {

using namespace failures;  // NOLINT: the table below names them all

// Dynamically initialized, and read when the method table is first built, so that first call must
// not come from another file's static initializer, which could run before this vector is filled.
const std::vector<const Failure*> kStoreCheck = {&kStoreCheckDenied, &kStoreCheckUndetermined};

// Joins two lists in order, keeping duplicates. Both are taken by value, so the shared lists
// passed in stay unchanged while the copy of the first one grows.
std::vector<const Failure*> Plus(std::vector<const Failure*> a, std::vector<const Failure*> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Message(const Failure& failure) {
  const std::string message = failure.message;
  // An empty message marks a failure whose text is supplied at each rejection, so there is no
  // fixed text to quote; the missing quotation marks set this apart from a literal message.
  if (message.empty()) return "(varies)";
  return "\"" + message + "\"";
}

}  // namespace

// The detail has one of three uses, chosen by the failure's message: it is the whole message when
// that is empty, it replaces the first "{id}" when there is one, and otherwise it is ignored. With
// the detail "g7", a message "no {id} here" becomes "no g7 here".
void Reject(script::Promise& answer, const Failure& failure, const std::string& detail,
            std::optional<Error> underlying) {
  std::string message = failure.message;
  if (message.empty()) {
    message = detail;
  } else if (auto at = message.find("{id}"); at != std::string::npos) {
    // 4 is the length of "{id}". Only the first occurrence is replaced, and the inserted detail is
    // not searched again, so an identifier that itself contains "{id}" comes through as given.
    message.replace(at, 4, detail);
  }
  answer.Reject(failure.code, std::move(message), std::move(underlying));
}

// The platform error's description serves as the detail, so it shows in the message only when the
// failure's text is empty or has "{id}". The error itself is passed on in either case.
void Reject(script::Promise& answer, const Failure& failure, const Error& underlying) {
  Reject(answer, failure, underlying.description, underlying);
}

// Built on the first call, which C++ makes safe across threads, and never freed, so references and
// pointers into it stay valid until the process ends, even during static destruction.
const std::vector<MethodAnswer>& ContactsMethodAnswers() {
  static const auto* methods = [] {
    const auto list = Plus(kStoreCheck, {&kPlatformFailure});
    // Five failures: the argument, the two store checks, then access and platform. The order
    // within a list matters only to the generated document, which numbers nothing but lists
    // failures as they are first met.
    const auto read = Plus(Plus({&kInvalidArgument}, kStoreCheck), {&kAccessDenied, &kPlatformFailure});
    const auto search = std::vector<const Failure*>{&kInvalidArgument, &kPlatformFailure};
    const auto write = Plus(kStoreCheck, {&kInvalidArgument, &kPlatformFailure});
    const auto form = std::vector<const Failure*>{&kInvalidArgument, &kPlatformFailure,
                                                  &kScreenReplaced, &kScreenNotShown};
    // The screens that show an existing contact can fail in one way more than the new-contact
    // form, which has no contact to find. editExistingContact puts the store checks in front as
    // well, giving 2 + 1 + 4 = 7.
    const auto screen = Plus({&kNoContactForScreen}, form);
    const auto members = std::vector<const Failure*>{
        &kInvalidGroupId, &kInvalidContactIds, &kPermissionDenied, &kGroupFetchError,
        &kGroupNotFound,  &kContactFetchError, &kContactNotFound};
    // Entry order is visible too: it sets the order of method names within a row. An empty failure
    // list means the method appears in no row.
    return new std::vector<MethodAnswer>{
        {"listContacts", "", AnswerShape::kRecordsWithThumbnails,
         "every contact's record, with thumbnails", list},
        {"listContactsWithoutPhotos", "", AnswerShape::kRecords,
         "every contact's record, without thumbnails", list},
        {"countContacts", "", AnswerShape::kCount, "the number of contacts", list},
        {"getContact", "recordID", AnswerShape::kRecordOrNull,
         "the contact's record, without thumbnails; `null` when no contact has the identifier",
         read},
        {"getContactPhoto", "recordID", AnswerShape::kPathOrEmpty,
         "the path of the contact's thumbnail file; `\"\"` when it has no picture or no contact "
         "has the identifier",
         read},
        {"searchByName", "text", AnswerShape::kRecordsWithThumbnails,
         "the records, with thumbnails, of the contacts whose name matches (no access check)",
         search},
        {"searchByPhoneNumber", "text", AnswerShape::kRecordsWithThumbnails,
         "the records, with thumbnails, of the contacts with a matching number", search},
        {"searchByEmailAddress", "text", AnswerShape::kRecordsWithThumbnails,
         "the records, with thumbnails, of the contacts with a matching e-mail address", search},
        {"addContact", "record", AnswerShape::kRecord,
         "the new contact's record (with its `recordID`), without thumbnails", write},
        {"updateContact", "record (with recordID)", AnswerShape::kRecord,
         "the contact's record as saved, without thumbnails", write},
        {"deleteContact", "{recordID}", AnswerShape::kIdentifier, "the identifier text",
         {&kInvalidArgument, &kPlatformFailure}},
        {"checkPermission", "", AnswerShape::kPermissionWord,
         "a permission word (see below)", {}},
        {"editExistingContact", "{recordID, phoneNumbers}", AnswerShape::kScreenRecord,
         "appends the numbers, saves, shows the edit screen; once the person leaves it: Done "
         "answers the contact's record as the bridge saved it, the screen's own save the record "
         "it saved, cancel `null` (see Contact screens)",
         Plus(kStoreCheck, screen)},
        {"openExistingContact", "{recordID, backTitle}", AnswerShape::kScreenRecord,
         "shows the contact for editing; once the person leaves: the back button answers "
         "`null`, save the record it saved, cancel `null`",
         screen},
        {"viewExistingContact", "{recordID, backTitle}", AnswerShape::kScreenRecord,
         "shows the contact; once the person leaves: the back button answers `null`, save the "
         "record it saved, cancel `null`",
         screen},
        {"openNewContactForm", "record", AnswerShape::kScreenRecord,
         "shows the new-contact form filled from the record; once the person leaves: save "
         "answers the new contact's record, cancel `null`",
         form},
        {"requestPermission", "", AnswerShape::kPermissionWord,
         "a permission word; shows the prompt while not determined", {}},
        {"writePhoto", "a, b", AnswerShape::kAlwaysRejects, "always rejects: not implemented",
         {&kNotImplemented}},
        {"enableNotes", "flag: boolean", AnswerShape::kNothing,
         "nothing (`undefined`); records hold `note` and writes assign it while the flag is "
         "true",
         {}},
        {"listGroups", "", AnswerShape::kGroups, "every group as `{identifier, name}`",
         {&kGetGroupsError}},
        {"getGroup", "identifier", AnswerShape::kGroup, "the group `{identifier, name}`",
         Plus(Plus({&kInvalidGroupId}, kStoreCheck), {&kGetGroupError, &kGetGroupNotFound})},
        {"addGroup", "{name}", AnswerShape::kGroup, "the new group `{identifier, name}`",
         Plus(Plus({&kInvalidData, &kNameRequired, &kNameRefused}, kStoreCheck),
              {&kAddGroupError})},
        {"updateGroup", "identifier, {name}", AnswerShape::kGroup,
         "the group, renamed when `name` is a non-empty text (saved unchanged otherwise)",
         {&kInvalidGroupId, &kInvalidData, &kNameRefused, &kUpdateGroupError,
          &kUpdateGroupNotFound, &kUpdateGroupFailed}},
        {"deleteGroup", "identifier", AnswerShape::kTrue, "`true`",
         {&kInvalidGroupId, &kDeleteGroupError, &kDeleteGroupNotFound, &kDeleteGroupFailed}},
        {"listGroupMembers", "identifier", AnswerShape::kRecordsWithThumbnails,
         "the members' records, with thumbnails (`[]` when no group has the identifier)",
         Plus(Plus({&kInvalidGroupId}, kStoreCheck), {&kContactsInGroupError})},
        {"addGroupMembers", "identifier, recordIDs", AnswerShape::kTrue,
         "`true`; all of them are added or none", Plus(members, {&kAddContactsError})},
        {"removeGroupMembers", "identifier, recordIDs", AnswerShape::kTrue,
         "`true`; all of them are removed or none", Plus(members, {&kRemoveContactsError})},
    };
  }();
  return *methods;
}

// A linear search by exact, case-sensitive name; null when no entry matches. The pointer refers
// into the permanent table, so the caller must not free it.
const MethodAnswer* FindMethodAnswer(const std::string& name) {
  for (const MethodAnswer& m : ContactsMethodAnswers()) {
    if (name == m.method) return &m;
  }
  return nullptr;
}

std::string FailuresMarkdown() {
  // Each failure once, in the order the methods first name it.
  std::vector<const Failure*> all;
  // Failures are told apart by address, not by code or text, so two objects with the same code get
  // a row each. The first rows are the two store checks and kPlatformFailure from listContacts,
  // then kInvalidArgument and kAccessDenied from getContact.
  for (const MethodAnswer& m : ContactsMethodAnswers()) {
    for (const Failure* f : m.failures) {
      if (std::find(all.begin(), all.end(), f) == all.end()) all.push_back(f);
    }
  }
  std::string md =
      "\n### How Contacts methods fail\n\n"
      "Every rejection of a `Contacts` method is one of these (`error.code`, `error.message`; "
      "\"{id}\" stands for the identifier the call gave). With \"nativeError\" the platform's "
      "error comes along as `error.nativeError`.\n\n"
      "| Code | Message | When | nativeError | Methods |\n|---|---|---|---|---|\n";
  for (const Failure* f : all) {
    std::string methods;
    // Searches the table again for each failure. Every failure here came from some method's list,
    // so the Methods cell is never blank.
    for (const MethodAnswer& m : ContactsMethodAnswers()) {
      if (std::find(m.failures.begin(), m.failures.end(), f) != m.failures.end()) {
        methods += std::string(methods.empty() ? "" : ", ") + "`" + m.method + "`";
      }
    }
    // The cells must follow the five columns of the header above. Texts go in unescaped, so a
    // message or condition containing a vertical bar or a line break would break its row.
    md += std::string("| `") + f->code + "` | " + Message(*f) + " | " + f->when + " | " +
          (f->native_error ? "yes" : "") + " | " + methods + " |\n";
  }
  return md;
}

}  // namespace vk::contacts
