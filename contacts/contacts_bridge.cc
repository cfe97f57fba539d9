/*
 * Turns script calls on contacts into work on a contact store and settles each call's promise with
 * records, an identifier, a path, a word or a rejection. ExportMethods binds the script names.
 * Listing and writes go from StoreCheck to the store and back through ContactToRecord, while
 * single reads also pass AccessRule, which may finish later on another queue. The operations share
 * one lazily made store, the thumbnail cache and the notes flag. A bridge must already be owned by
 * a shared_ptr when methods are exported or a contact is read, because both call shared_from_this.
 */
#include "contacts/contacts_bridge.h"

#include "contacts/answers.h"
#include "contacts/bridge_support.h"
#include "platform/foundation/log.h"

namespace vk::contacts {
namespace {

// Handed to Search as a plain int, since the header declares the parameter that way. Search tests
// for the first two values and treats the rest as an email search, so a new kind needs its own
// branch there.
enum SearchKind { kByName, kByPhone, kByEmail };

}  // namespace

// Limited access falls into the default together with not determined, so a script can be told
// "undefined" while AccessRule still lets its reads through on OS 18.
const char* PermissionWord(CNAuthorizationStatus status) {
  switch (status) {
    case CNAuthorizationStatus::kAuthorized: return "authorized";
    case CNAuthorizationStatus::kRestricted:
    case CNAuthorizationStatus::kDenied: return "denied";
    default: return "undefined";
  }
}

// The constructor is private, which rules out make_shared. The preload starts only once the
// shared_ptr owns the object, because shared_from_this works from that point on and not inside the
// constructor.
std::shared_ptr<ContactsBridge> ContactsBridge::Create(BridgeEnvironment env) {
  auto bridge = std::shared_ptr<ContactsBridge>(new ContactsBridge(std::move(env)));
  bridge->screens_->SchedulePreload();
  return bridge;
}

void ContactsBridge::Invalidate() { screens_->Invalidate(); }

// Members are initialised in the order the class declares them, and these initialisers depend on
// it: env_ is read by the later ones, and loader_ takes the address of photos_ and the pointer
// held by own_http_. With env_.http set, own_http_ stays null and the loader uses the given
// fetcher; with it null, the loader gets the bridge's own.
ContactsBridge::ContactsBridge(BridgeEnvironment env)
    : env_(std::move(env)),
      own_http_(env_.http == nullptr ? std::make_unique<CurlHttpFetcher>() : nullptr),
      photos_(env_.device_dir, RealFileSystem(), env_.identifiers),
      cache_(env_.fs != nullptr ? *env_.fs : RealFileSystem(), env_.container.CachesDirectory()),
      loader_(ImageLoader::Options{env_.fs != nullptr ? env_.fs : &RealFileSystem(), env_.bundle,
                                   env_.container.root, &photos_,
                                   env_.http != nullptr ? env_.http : own_http_.get(),
                                   env_.scheduler, false}),
      screens_(std::make_unique<ContactScreens>(*this, env_.scheduler, env_.main_thread,
                                                env_.presenters)) {
  // This runs after the initialisers, which is why cache_ and loader_ each choose the fallback for
  // themselves. From here on env_.fs is not null.
  if (env_.fs == nullptr) env_.fs = &RealFileSystem();
}

ContactStoreEnvironment ContactsBridge::StoreEnvironment() const {
  ContactStoreEnvironment e;
  e.device_dir = env_.device_dir;
  e.main_bundle = env_.bundle;
  e.platform_queue = env_.platform_queue;
  e.prompter = env_.prompter;
  // An empty function is not copied, because the assignment would replace whatever default
  // ContactStoreEnvironment holds.
  if (env_.terminate) e.terminate = env_.terminate;
  e.identifiers = env_.identifiers;
  return e;
}

// Nothing is remembered here: each call asks the factory or builds a store afresh, and SharedStore
// is the one that keeps its result.
std::shared_ptr<CNContactStore> ContactsBridge::NewStore() {
  if (env_.make_store) return env_.make_store(StoreEnvironment());
  return std::make_shared<CNContactStore>(StoreEnvironment());
}

// The lock is held while the store is made, so two first callers get the same one. The mutex is
// not recursive, so a make_store factory that called SharedStore or WarnOnce would deadlock.
std::shared_ptr<CNContactStore> ContactsBridge::SharedStore() {
  std::lock_guard lock(store_mu_);
  if (!shared_store_) shared_store_ = NewStore();
  return shared_store_;
}

// The container identifier decides whether the store can be used; the status is read only after
// that fails, to pick the rejection. On null the answer is already settled, so callers must return
// without touching it.
std::shared_ptr<CNContactStore> ContactsBridge::StoreCheck(Promise& answer, const char* call) {
  auto store = SharedStore();
  if (store->DefaultContainerIdentifier()) return store;
  FrameworkLog(LogLevel::kInfo, "warn - no contact store container id");
  const CNAuthorizationStatus status = store->AuthorizationStatus();
  // Any status other than these two that arrives without a container, limited included, counts as
  // undefined.
  const bool denied =
      status == CNAuthorizationStatus::kRestricted || status == CNAuthorizationStatus::kDenied;
  // The script only sees "denied" or "undefined": say once per call what to
  // do about it.
  if (!denied) {
    // Three listContacts calls before permission give three rejections but one warning; a
    // following addContact then logs a warning of its own.
    WarnOnce(call, std::string("Contacts.") + call +
                       " was refused with \"undefined\": contacts access was never requested; "
                       "call Contacts.requestPermission() first and go on once it answers "
                       "\"authorized\"");
  }
  Reject(answer, denied ? failures::kStoreCheckDenied : failures::kStoreCheckUndetermined);
  return nullptr;
}

// The insert reports false for a name already in the set. The lock is released before logging, so
// a log sink that reaches back into SharedStore does not block on store_mu_.
void ContactsBridge::WarnOnce(const char* call, const std::string& text) {
  {
    std::lock_guard lock(store_mu_);
    if (!warned_.insert(call).second) return;
  }
  FrameworkLog(LogLevel::kWarning, text);
}

// On OS 18 and later the limited status goes ahead (the store shows only the
// contacts shared with the application; any other identifier reads as no
// contact); denied and restricted are rejected like before OS 18.
void ContactsBridge::AccessRule(CNContactStore& store, Promise answer,
                                OnceFunction<void(Promise)> next) {
  // One path settles the answer: it is moved on to next, moved into the access request, or
  // rejected at the end, where the breaks lead.
  switch (store.AuthorizationStatus()) {
    case CNAuthorizationStatus::kAuthorized:
      next(std::move(answer));
      return;
    case CNAuthorizationStatus::kNotDetermined:
      // The request may answer after this function has returned, so the answer and the next step
      // move into the callback, which is mutable so that they can be moved out again. The granted
      // flag alone decides; the error is ignored.
      store.RequestAccess([answer = std::move(answer), next = std::move(next)](
                              bool granted, std::optional<Error>) mutable {
        if (granted) {
          next(std::move(answer));
        } else {
          Reject(answer, failures::kAccessDenied);
        }
      });
      return;
    case CNAuthorizationStatus::kLimited:
      // With limited access, major version 17 breaks out to the rejection and 18 goes ahead.
      if (OsMajorVersion(env_.device_dir) >= 18) {
        next(std::move(answer));
        return;
      }
      break;
    default:
      break;
  }
  Reject(answer, failures::kAccessDenied);
}

// The loader callback holds a plain this and the cache is passed by address, so the options must
// not outlive the bridge. AddContact and UpdateContact use them up within the call.
MappingOptions ContactsBridge::Mapping() const {
  return MappingOptions{notes_.load(), &cache_,
                        [this](const std::string& source) { return loader_.Load(source); },
                        env_.identifiers.get()};
}

// The promise is resolved only after the whole enumeration succeeds. If it fails at the third
// contact, the two records already gathered are dropped and the script gets the rejection alone.
void ContactsBridge::List(bool thumbnails, bool count_only, const char* call, Promise answer) {
  Guarded(answer, [&] {
    auto store = StoreCheck(answer, call);
    if (!store) return;
    // Another thread may flip the flag during the call. Reading it once keeps the fetched keys and
    // the converted fields in agreement.
    const bool notes = notes_.load();
    CNContactFetchRequest request{RecordKeys(notes, thumbnails), std::nullopt, true};
    const RecordOptions options{notes, thumbnails ? &cache_ : nullptr};
    Dynamic records = Dynamic::array();
    std::int64_t count = 0;
    // The stop flag is left alone, so every contact is visited. Counting follows the same route
    // and merely skips building records.
    Status s = store->EnumerateContacts(request, [&](const CNContact& c, bool&) {
      ++count;
      if (!count_only) records.push_back(ContactToRecord(c, options));
    });
    if (!s.ok()) {
      Reject(answer, failures::kPlatformFailure, s.error().description);
      return;
    }
    answer.Resolve(count_only ? Dynamic(count) : std::move(records));
  });
}

void ContactsBridge::ListContacts(Promise answer) {
  List(true, false, "listContacts", std::move(answer));
}
void ContactsBridge::ListContactsWithoutPhotos(Promise answer) {
  List(false, false, "listContactsWithoutPhotos", std::move(answer));
}
void ContactsBridge::CountContacts(Promise answer) {
  List(false, true, "countContacts", std::move(answer));
}

// The common start of get contact and get contact photo: the identifier
// must be a text; then the store check and the access rule; `read` runs as
// guarded steps once access is settled.
void ContactsBridge::ReadContact(const Dynamic& identifier, const char* call, Promise answer,
                                 ReadFn read) {
  Guarded(answer, [&] {
    // Checked before the store is touched, so a wrong type is reported as an invalid argument
    // whatever the permission is.
    if (!identifier.is_string()) {
      Reject(answer, failures::kInvalidArgument, "Invalid contact identifier: expected a text");
      return;
    }
    // A store without a container id is rejected here, before AccessRule has a chance to ask the
    // user for access.
    auto store = StoreCheck(answer, call);
    if (!store) return;
    // The continuation can outlive this call, so it owns the bridge, the store and a copy of the
    // identifier. It needs a Guarded of its own because the outer one may have returned by then
    // and would no longer catch what read throws.
    AccessRule(*store, std::move(answer),
               [self = shared_from_this(), store, id = identifier.get<std::string>(),
                read](Promise p) { Guarded(p, [&] { read(self.get(), store, id, p); }); });
  });
}

void ContactsBridge::GetContact(const Dynamic& identifier, Promise answer) {
  // ReadFn is a plain function pointer, so this lambda can capture nothing and reaches the bridge
  // through self.
  ReadContact(identifier, "getContact", std::move(answer),
              [](ContactsBridge* self, const std::shared_ptr<CNContactStore>& store,
                 const std::string& id, Promise& p) {
                const bool notes = self->notes_.load();
                auto c = store->UnifiedContactWithIdentifier(id, RecordKeys(notes, false));
                if (!c.ok()) {
                  // A lookup that finds nothing is a normal answer, null; other errors reject.
                  if (c.error().code == kCNErrorRecordDoesNotExist) {
                    p.Resolve(nullptr);
                  } else {
                    Reject(p, failures::kPlatformFailure, c.error().description);
                  }
                  return;
                }
                p.Resolve(ContactToRecord(c.value(), RecordOptions{notes, nullptr}));
              });
}

void ContactsBridge::GetContactPhoto(const Dynamic& identifier, Promise answer) {
  ReadContact(identifier, "getContactPhoto", std::move(answer),
              [](ContactsBridge* self, const std::shared_ptr<CNContactStore>& store,
                 const std::string& id, Promise& p) {
                // A file this bridge wrote or checked is answered as it is;
                // any other (left by an earlier run, and possibly cut short
                // by a power loss) is checked against the contact first.
                if (auto cached = self->cache_.VerifiedPath(id)) {
                  p.Resolve(*cached);
                  return;
                }
                // These two keys are enough to tell whether there is a picture and to copy its
                // thumbnail.
                auto c = store->UnifiedContactWithIdentifier(
                    id, KeySet{ContactKey::kImageDataAvailable, ContactKey::kThumbnailImageData});
                if (!c.ok()) {
                  if (c.error().code == kCNErrorRecordDoesNotExist) {
                    // A missing contact gives an empty text here, not null as in GetContact, so a
                    // resolved answer is always text.
                    p.Resolve("");
                  } else {
                    Reject(p, failures::kPlatformFailure, c.error().description);
                  }
                  return;
                }
                std::string path;
                if (c.value().image_data_available()) {
                  const auto& data = c.value().thumbnail_image_data();
                  // A picture without thumbnail data becomes a failed result, so it shares the
                  // logged branch with a failed cache write. Both still resolve, with an empty
                  // path.
                  auto stored = data ? self->cache_.Store(id, *data)
                                     : Result<std::string>(Error{"", 0, "no thumbnail"});
                  if (stored.ok()) {
                    path = stored.value();
                  } else {
                    FrameworkLog(LogLevel::kInfo, "Unable to copy image");
                  }
                }
                p.Resolve(path);
              });
}

// Works on a store of its own and skips StoreCheck, so a refusal by the store surfaces as a failed
// fetch with the store's description. No match resolves to an empty array.
void ContactsBridge::Search(const Dynamic& text, int kind, Promise answer) {
  Guarded(answer, [&] {
    if (!text.is_string()) {
      Reject(answer, failures::kInvalidArgument, "Invalid search text: expected a text");
      return;
    }
    const std::string t = text.get<std::string>();
    auto store = NewStore();
    const CNContactPredicate predicate =
        kind == kByName    ? CNContactPredicate::MatchingName(t)
        : kind == kByPhone ? CNContactPredicate::MatchingPhoneNumber(CNPhoneNumber{t})
                           : CNContactPredicate::MatchingEmailAddress(t);
    const bool notes = notes_.load();
    auto found = store->UnifiedContactsMatchingPredicate(predicate, RecordKeys(notes, true));
    if (!found.ok()) {
      Reject(answer, failures::kPlatformFailure, found.error().description);
      return;
    }
    Dynamic records = Dynamic::array();
    for (const CNContact& c : found.value()) {
      records.push_back(ContactToRecord(c, RecordOptions{notes, &cache_}));
    }
    answer.Resolve(std::move(records));
  });
}

void ContactsBridge::SearchByName(const Dynamic& t, Promise a) { Search(t, kByName, std::move(a)); }
void ContactsBridge::SearchByPhoneNumber(const Dynamic& t, Promise a) { Search(t, kByPhone, std::move(a)); }
void ContactsBridge::SearchByEmailAddress(const Dynamic& t, Promise a) { Search(t, kByEmail, std::move(a)); }

// The record is validated before a contact is built from it. The answer is made from the same
// object that was saved, so the script gets the identifier of the new contact without a second
// fetch.
void ContactsBridge::AddContact(const Dynamic& record, Promise answer) {
  Guarded(answer, [&] {
    auto store = StoreCheck(answer, "addContact");
    if (!store) return;
    if (auto fault = ValidateRecord(record)) {
      Reject(answer, failures::kInvalidArgument, *fault);
      return;
    }
    CNMutableContact contact(env_.identifiers.get());
    ApplyRecord(record, contact, Mapping());
    CNSaveRequest request;
    request.AddContact(contact, std::nullopt);
    if (Status s = store->ExecuteSaveRequest(request); !s.ok()) {
      Reject(answer, failures::kPlatformFailure, s.error().description);
      return;
    }
    answer.Resolve(ContactToRecord(contact, RecordOptions{notes_.load(), nullptr}));
  });
}

// Reads the stored contact, applies the record to a mutable copy and saves that copy. Nothing
// reaches the store until the save request runs, so earlier failures leave the contact as it was.
void ContactsBridge::UpdateContact(const Dynamic& record, Promise answer) {
  Guarded(answer, [&] {
    auto store = StoreCheck(answer, "updateContact");
    if (!store) return;
    if (auto fault = ValidateRecord(record)) {
      Reject(answer, failures::kInvalidArgument, *fault);
      return;
    }
    auto id = record.find("recordID");
    if (id == record.end() || !id->is_string() || id->get<std::string>().empty()) {
      Reject(answer, failures::kInvalidArgument, "Invalid contact record: \"recordID\" is required");
      return;
    }
    const bool notes = notes_.load();
    KeySet keys = RecordKeys(notes, true);
    // The full image is fetched besides the keys of a listing, so the copy that is edited and
    // saved carries the picture too.
    keys.Add(ContactKey::kImageData);
    auto fetched = store->UnifiedContactWithIdentifier(id->get<std::string>(), keys);
    // Unlike in GetContact, an unknown identifier is a failure here, since there is nothing to
    // update.
    if (!fetched.ok()) {
      Reject(answer, failures::kPlatformFailure, fetched.error().description);
      return;
    }
    CNMutableContact contact = fetched.value().MutableCopy();
    ApplyRecord(record, contact, Mapping());
    CNSaveRequest request;
    request.UpdateContact(contact);
    if (Status s = store->ExecuteSaveRequest(request); !s.ok()) {
      Reject(answer, failures::kPlatformFailure, s.error().description);
      return;
    }
    // A new picture makes the cached thumbnail stale; the next read with
    // thumbnails writes it again.
    auto source = record.find("thumbnailPath");
    // A record written back as it was listed carries the cache's own path and keeps the file; a
    // path elsewhere, such as a freshly picked image, removes it. This follows the save, so a
    // failed save leaves the cached file in place.
    if (source != record.end() && source->is_string() && !cache_.IsCachePath(source->get<std::string>())) {
      cache_.Remove(contact.identifier());
    }
    answer.Resolve(ContactToRecord(contact, RecordOptions{notes, nullptr}));
  });
}

void ContactsBridge::DeleteContact(const Dynamic& argument, Promise answer) {
  Guarded(answer, [&] {
    // The map lookup happens only for a map. For other values the is_object test below ends the
    // condition first.
    auto id = argument.is_object() ? argument.find("recordID") : argument.end();
    if (!argument.is_object() || id == argument.end() || !id->is_string()) {
      Reject(answer, failures::kInvalidArgument, "Invalid argument: expected a map with \"recordID\"");
      return;
    }
    const std::string identifier = id->get<std::string>();
    auto store = SharedStore();
    // No keys are requested because the delete needs only the contact itself. The fetch also turns
    // an unknown identifier into a rejection before a save is attempted.
    auto fetched = store->UnifiedContactWithIdentifier(identifier, KeySet{});
    if (!fetched.ok()) {
      Reject(answer, failures::kPlatformFailure, fetched.error().description);
      return;
    }
    CNSaveRequest request;
    request.DeleteContact(fetched.value().MutableCopy());
    if (Status s = store->ExecuteSaveRequest(request); !s.ok()) {
      Reject(answer, failures::kPlatformFailure, s.error().description);
      return;
    }
    // Reached only after a successful save, so a contact that could not be deleted keeps its
    // thumbnail.
    cache_.Remove(identifier);
    answer.Resolve(identifier);
  });
}

// Skips StoreCheck, so a denied permission is a resolved word and not a rejection.
void ContactsBridge::CheckPermission(Promise answer) {
  Guarded(answer, [&] { answer.Resolve(PermissionWord(SharedStore()->AuthorizationStatus())); });
}

void ContactsBridge::RequestPermission(Promise answer) {
  Guarded(answer, [&] {
    auto store = NewStore();
    // The callback holds the store so that it can read the status again once the user has decided.
    // The word comes from that status and not from the granted flag.
    store->RequestAccess([store, answer = std::move(answer)](bool, std::optional<Error>) mutable {
      Guarded(answer, [&] { answer.Resolve(PermissionWord(store->AuthorizationStatus())); });
    });
  });
}

void ContactsBridge::WritePhoto(Promise answer) { Reject(answer, failures::kNotImplemented); }

// Zero turns notes off and other numbers turn them on; a text such as "yes" is logged and leaves
// the flag unchanged. Later calls see the new value, while one in progress may keep the value it
// has read.
void ContactsBridge::EnableNotes(const Dynamic& flag) {
  if (flag.is_boolean()) {
    notes_.store(flag.get<bool>());
  } else if (flag.is_number()) {
    notes_.store(flag.get<double>() != 0);
  } else if (flag.is_null()) {
    notes_.store(false);
  } else {
    FrameworkLog(LogLevel::kInfo, "enableNotes: ignoring a value that is not a Boolean");
  }
}

void ContactsBridge::ExportMethods(script::MethodTable& t) {
  // The table keeps the bridge alive for as long as the framework holds it.
  std::shared_ptr<ContactsBridge> bridge = shared_from_this();
  auto promise0 = [&](const char* name, void (ContactsBridge::*op)(Promise)) {
    t.AddPromise(name, 0, [bridge, op](const Dynamic&, Promise p) {
      ((*bridge).*op)(std::move(p));
    });
  };
  // A call without arguments passes a default Dynamic instead of reading past the end, so
  // getContact() ends in the operation's own type check and rejects with its message.
  auto promise1 = [&](const char* name, void (ContactsBridge::*op)(const Dynamic&, Promise)) {
    t.AddPromise(name, 1, [bridge, op](const Dynamic& args, Promise p) {
      ((*bridge).*op)(args.is_array() && !args.empty() ? args[0] : Dynamic(), std::move(p));
    });
  };
  promise0("listContacts", &ContactsBridge::ListContacts);
  promise0("listContactsWithoutPhotos", &ContactsBridge::ListContactsWithoutPhotos);
  promise0("countContacts", &ContactsBridge::CountContacts);
  promise1("getContact", &ContactsBridge::GetContact);
  promise1("getContactPhoto", &ContactsBridge::GetContactPhoto);
  promise1("searchByName", &ContactsBridge::SearchByName);
  promise1("searchByPhoneNumber", &ContactsBridge::SearchByPhoneNumber);
  promise1("searchByEmailAddress", &ContactsBridge::SearchByEmailAddress);
  promise1("addContact", &ContactsBridge::AddContact);
  promise1("updateContact", &ContactsBridge::UpdateContact);
  promise1("deleteContact", &ContactsBridge::DeleteContact);
  promise0("checkPermission", &ContactsBridge::CheckPermission);
  // Stores the member pointer and looks up the screens object at each call through the captured
  // bridge.
  auto screen = [&](const char* name, void (ContactScreens::*op)(const Dynamic&, Promise)) {
    t.AddPromise(name, 1, [bridge, op](const Dynamic& args, Promise p) {
      (bridge->screens().*op)(args.is_array() && !args.empty() ? args[0] : Dynamic(), std::move(p));
    });
  };
  screen("editExistingContact", &ContactScreens::EditExistingContact);
  screen("openExistingContact", &ContactScreens::OpenExistingContact);
  screen("viewExistingContact", &ContactScreens::ViewExistingContact);
  screen("openNewContactForm", &ContactScreens::OpenNewContactForm);
  promise0("requestPermission", &ContactsBridge::RequestPermission);
  t.AddPromise("writePhoto", 2, [bridge](const Dynamic&, Promise p) {
    bridge->WritePhoto(std::move(p));
  });
  t.AddVoid("enableNotes", 1, [bridge](const Dynamic& args) {
    bridge->EnableNotes(args.is_array() && !args.empty() ? args[0] : Dynamic());
  });
  GroupOperations::ExportMethods(t, bridge);
}

}  // namespace vk::contacts
