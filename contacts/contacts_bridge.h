// The contacts bridge: the operations the script calls on the module
// "Contacts" (records, searches, writes and permission here; the screen
// operations are ContactScreens', the group operations GroupOperations' in
// contacts/groups.h).
//
// Threads: operations are called on the framework's shared module queue, one
// at a time. The access rule and request permission continue on the
// platform queue where the access request answers. The notes switch is an
// atomic flag, so every thread reads it safely. Every operation answers its
// Promise exactly once; platform failures raised inside an operation
// (ContactsException, or any other exception) reject it with code "Error" and
// the failure's reason. Held in a shared_ptr: continuations keep it alive.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "contacts/contact_screens.h"
#include "contacts/groups.h"
#include "contacts/image_source.h"
#include "contacts/record.h"
#include "contacts/thumbnail_cache.h"
#include "platform/contacts/contact_store.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/container.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
#include "platform/photos/photo_library.h"
#include "platform/script/module.h"

namespace vk::contacts {

struct BridgeEnvironment {
  std::string device_dir;
  const Bundle* bundle = nullptr;
  Container container;
  FileSystem* fs = nullptr;
  Scheduler* scheduler = nullptr;
  TaskRunnerHandle platform_queue;  // where access requests answer
  PermissionPrompter* prompter = nullptr;
  // Ends the application with the platform's message (see
  // ContactStoreEnvironment::terminate); empty: the store's default.
  std::function<void(const std::string& message)> terminate;
  HttpFetcher* http = nullptr;  // null: a CurlHttpFetcher of the bridge's own
  // Makes a contact store (tests substitute one that fails). Default: a
  // CNContactStore over the device.
  std::function<std::shared_ptr<CNContactStore>(ContactStoreEnvironment)> make_store;
  // The main thread, where the contact screens run, and where they are
  // presented from. Without them the screen operations reject.
  TaskRunnerHandle main_thread;
  std::shared_ptr<ScreenPresenters> presenters;
  // Makes the identifiers of new contacts, groups and values; null: random.
  std::shared_ptr<IdentifierSource> identifiers = nullptr;
};

class ContactsBridge : public std::enable_shared_from_this<ContactsBridge> {
 public:
  using Promise = script::Promise;

  static std::shared_ptr<ContactsBridge> Create(BridgeEnvironment env);

  void ListContacts(Promise answer);
  void ListContactsWithoutPhotos(Promise answer);
  void CountContacts(Promise answer);
  void GetContact(const Dynamic& identifier, Promise answer);
  void GetContactPhoto(const Dynamic& identifier, Promise answer);
  void SearchByName(const Dynamic& text, Promise answer);
  void SearchByPhoneNumber(const Dynamic& text, Promise answer);
  void SearchByEmailAddress(const Dynamic& text, Promise answer);
  void AddContact(const Dynamic& record, Promise answer);
  void UpdateContact(const Dynamic& record, Promise answer);
  void DeleteContact(const Dynamic& argument, Promise answer);
  void CheckPermission(Promise answer);
  void RequestPermission(Promise answer);
  void WritePhoto(Promise answer);
  void EnableNotes(const Dynamic& flag);

  // The contact screens' operations, actions and state.
  ContactScreens& screens() { return *screens_; }

  // The framework drops the module (a reload, the end of the run): ends the
  // screens' work. Any thread.
  void Invalidate();

  // Registers the operations above under their script names.
  void ExportMethods(script::MethodTable& table);

  bool notes_enabled() const { return notes_.load(); }
  ThumbnailCache& thumbnail_cache() { return cache_; }
  GroupOperations& groups() { return groups_; }

  // Where new identifiers come from; null: random.
  IdentifierSource* identifiers() const { return env_.identifiers.get(); }

  // The shared contact store, created on first use.
  std::shared_ptr<CNContactStore> SharedStore();

 private:
  friend class GroupOperations;  // uses the store check and the device
  friend class ContactScreens;
  explicit ContactsBridge(BridgeEnvironment env);

  ContactStoreEnvironment StoreEnvironment() const;
  std::shared_ptr<CNContactStore> NewStore();
  // The store check: the shared store, or null after rejecting `answer`.
  // `call` is the script's name of the operation: when access was never
  // requested, a warning (once per call) names it and requestPermission.
  std::shared_ptr<CNContactStore> StoreCheck(Promise& answer, const char* call);
  // Logs `text` as a warning the first time `call` asks for it.
  void WarnOnce(const char* call, const std::string& text);
  using ReadFn = void (*)(ContactsBridge* self, const std::shared_ptr<CNContactStore>& store,
                          const std::string& id, Promise& answer);
  void ReadContact(const Dynamic& identifier, const char* call, Promise answer, ReadFn read);
  // The access rule: runs `next` with the answer when access is allowed
  // (possibly later, on the platform queue), otherwise rejects.
  void AccessRule(CNContactStore& store, Promise answer, OnceFunction<void(Promise)> next);
  void List(bool thumbnails, bool count_only, const char* call, Promise answer);
  void Search(const Dynamic& text, int kind, Promise answer);
  MappingOptions Mapping() const;

  BridgeEnvironment env_;
  std::unique_ptr<HttpFetcher> own_http_;
  PhotoLibrary photos_;
  ThumbnailCache cache_;
  ImageLoader loader_;
  std::atomic<bool> notes_{false};
  std::mutex store_mu_;  // guards shared_store_ and warned_
  std::shared_ptr<CNContactStore> shared_store_;
  std::set<std::string> warned_;
  GroupOperations groups_{*this};
  std::unique_ptr<ContactScreens> screens_;
};

// The permission word of a status: "authorized", "denied" or "undefined".
const char* PermissionWord(CNAuthorizationStatus status);

}  // namespace vk::contacts
