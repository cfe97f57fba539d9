// The device's address book and the store through which an application reads
// and writes it.
//
// The address book is an SQLite database in DEVICE/AddressBook/. Every
// CNContactStore opens its own connection on first use; SQLite serialises
// writers between connections and processes (busy timeout 5 s). The store's
// view follows the device's privacy setting for "contacts", read from
// device.json at each call:
//  - authorized: everything;
//  - limited: only the contacts the user shared and those the application
//    created (created ones are added to the shared list);
//  - not determined, restricted, denied: fetches and saves fail with
//    CNErrorDomain 100 and there is no default container.
// A store built with `unrestricted` (device tools) ignores privacy.
//
// Threads: one CNContactStore may be used from any thread; calls are
// serialised by an internal mutex. Errors are returned as values; only
// property-not-fetched failures are raised (see contact.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/contacts/contact.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/closure.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/permission_prompter.h"
#include "platform/foundation/status.h"

struct sqlite3;

namespace vk {
namespace sql {
class StatementCache;
}

enum class CNAuthorizationStatus : int {
  kNotDetermined = 0,
  kRestricted = 1,
  kDenied = 2,
  kAuthorized = 3,
  kLimited = 4,
};

// What a store needs from the device and the application.
struct ContactStoreEnvironment {
  std::string device_dir;
  // The application package (its NSContactsUsageDescription). May be null for
  // device tools, which never request access.
  const Bundle* main_bundle = nullptr;
  // Where access-request completions run (a platform thread, not the
  // caller's), held by its handle: a completion that comes after the queue
  // is gone is dropped. Null runs them on the thread that settled the
  // request.
  TaskRunnerHandle platform_queue;
  PermissionPrompter* prompter = nullptr;
  // Ends the application with a message. Default: logs it as fatal to the
  // system log and aborts.
  std::function<void(const std::string& message)> terminate;
  // Device tools: full access whatever the privacy setting, and no limited
  // list bookkeeping.
  bool unrestricted = false;
  // Device tools that only read: the database is opened read-only and is
  // neither created nor changed (a device without one reads as empty).
  bool read_only = false;
  // Makes the default container's identifier when the address book is
  // created; null: random.
  std::shared_ptr<IdentifierSource> identifiers = nullptr;
};

// The message with which the application ends when it requests contacts
// access without NSContactsUsageDescription in its Info.plist.
extern const char* const kMissingContactsUsageDescriptionMessage;

struct CNContactPredicate {
  enum class Kind { kIdentifiers, kName, kPhoneNumber, kEmailAddress, kInGroup, kInContainer };
  Kind kind;
  std::vector<std::string> identifiers;  // kIdentifiers
  std::string text;  // name, e-mail address, phone number, group or container id

  static CNContactPredicate WithIdentifiers(std::vector<std::string> ids);
  // Every word of `name` begins a word of the contact's given, middle or
  // family name, caselessly in every script (see caseless.h).
  static CNContactPredicate MatchingName(std::string name);
  // Same digits, or, with at least 7 digits each, one ends with the other
  // (country-code prefixes).
  static CNContactPredicate MatchingPhoneNumber(const CNPhoneNumber& number);
  // Equal e-mail address, caselessly in every script (see caseless.h).
  static CNContactPredicate MatchingEmailAddress(std::string email);
  static CNContactPredicate InGroup(std::string group_id);
  static CNContactPredicate InContainer(std::string container_id);
};

struct CNGroupPredicate {
  enum class Kind { kIdentifiers, kInContainer };
  Kind kind;
  std::vector<std::string> identifiers;
  std::string container_id;
};

struct CNContactFetchRequest {
  KeySet keys_to_fetch;
  std::optional<CNContactPredicate> predicate;  // absent: every contact
  bool unify_results = true;  // the stand-in links no contacts: same result
};

// A batch of changes executed as one transaction: all or nothing. Contacts
// and groups are copied in when added to the request.
class CNSaveRequest {
 public:
  void AddContact(const CNMutableContact& contact, std::optional<std::string> container_id);
  void UpdateContact(const CNMutableContact& contact);
  void DeleteContact(const CNMutableContact& contact);
  void AddGroup(const CNMutableGroup& group, std::optional<std::string> container_id);
  void UpdateGroup(const CNMutableGroup& group);
  void DeleteGroup(const CNMutableGroup& group);
  void AddMember(const CNContact& contact, const CNGroup& group);
  void RemoveMember(const CNContact& contact, const CNGroup& group);

  struct Op {
    enum class Kind {
      kAddContact, kUpdateContact, kDeleteContact, kAddGroup, kUpdateGroup, kDeleteGroup,
      kAddMember, kRemoveMember
    };
    Kind kind;
    std::optional<CNMutableContact> contact;
    std::optional<CNMutableGroup> group;
    std::optional<std::string> container_id;
  };
  const std::vector<Op>& ops() const { return ops_; }

 private:
  std::vector<Op> ops_;
};

class CNContactStore {
 public:
  explicit CNContactStore(ContactStoreEnvironment env);
  virtual ~CNContactStore();
  CNContactStore(const CNContactStore&) = delete;
  CNContactStore& operator=(const CNContactStore&) = delete;

  // The device's contacts authorization status for the application.
  virtual CNAuthorizationStatus AuthorizationStatus();

  // Requests contacts access. While the status is not determined the
  // permission prompt is shown (or answered by the device's preset answer,
  // consumed once) and its answer is stored; otherwise the stored decision
  // answers without a prompt. `done` runs once on the platform queue with
  // (true, none) when access is authorized or limited, else (false, error 100).
  // Without NSContactsUsageDescription the application is terminated.
  virtual void RequestAccess(OnceFunction<void(bool granted, std::optional<Error> error)> done);

  // Absent unless access is authorized or limited.
  virtual std::optional<std::string> DefaultContainerIdentifier();

  // Error 200 when no visible contact has that identifier.
  virtual Result<CNContact> UnifiedContactWithIdentifier(const std::string& identifier,
                                                         const KeySet& keys);
  virtual Result<std::vector<CNContact>> UnifiedContactsMatchingPredicate(
      const CNContactPredicate& predicate, const KeySet& keys);
  // Calls `each` for every matching contact in the address book's order
  // until it sets `stop`. An error ends the enumeration part-way.
  virtual Status EnumerateContacts(const CNContactFetchRequest& request,
                                   const std::function<void(const CNContact&, bool& stop)>& each);
  // Absent predicate: every group.
  virtual Result<std::vector<CNGroup>> GroupsMatchingPredicate(
      const std::optional<CNGroupPredicate>& predicate);

  virtual Status ExecuteSaveRequest(const CNSaveRequest& request);

  struct Connection;  // an open connection to the address book

 protected:
  const ContactStoreEnvironment& env() const { return env_; }

 private:
  struct Access;
  Result<Access> CheckAccess();
  Result<sqlite3*> Db();
  Result<std::vector<std::int64_t>> MatchingRows(const Access& access,
                                                 const std::optional<CNContactPredicate>& p);

  ContactStoreEnvironment env_;
  std::mutex mu_;
  // The store's connection, opened on first use (or taken over from a store
  // of the same address book that went) and kept for the next store when
  // this one goes; db_ and statements_ are its parts.
  std::unique_ptr<Connection> connection_;
  sqlite3* db_ = nullptr;
  sql::StatementCache* statements_ = nullptr;
};

// Opens (creating when missing) the address book database of a device and
// returns its path; for tools and tests.
Result<std::string> AddressBookPath(const std::string& device_dir);

}  // namespace vk
