// The native module "Contacts" and the device tools over the same address
// book.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "contacts/contact_screens.h"
#include "platform/contacts/contact_store.h"
#include "platform/foundation/json.h"
#include "platform/foundation/status.h"
#include "platform/script/module.h"

namespace vk::contacts {

// The module definition. `prompter` answers the contacts permission prompt
// (the scripted user); it must outlive every module instance. Null: only the
// device's preset prompt answer can answer it.
// `terminate`, when given, ends the application with the platform's message
// where the platform would end it (access requested without a usage
// description); otherwise the process aborts. `presenters` are the
// application's windows the contact screens are shown in; null: the screen
// operations reject.
script::ModuleDefinition ContactsModule(
    PermissionPrompter* prompter = nullptr,
    std::function<void(const std::string& message)> terminate = {},
    std::shared_ptr<ScreenPresenters> presenters = nullptr);

// What an import added.
struct ImportCounts {
  std::size_t contacts = 0;
  std::size_t groups = 0;
};

// `device contacts import`: adds what `content` holds to the device's address
// book, whatever the privacy setting, as one transaction (all or nothing).
// `content` is a JSON list of contact records in the bridge's record format,
// or a map {"contacts": [records], "groups": [groups]} (both members
// optional) where each group is {"name": text, "identifier": text,
// "members": [contact identifiers]} ("identifier" and "members" optional).
// Every record member is written, "note" included; a non-empty "recordID"
// becomes the new contact's identifier, as a group's "identifier" becomes
// the group's; "thumbnailPath" names an image file (any path, relative to the
// working directory). Members name contacts of the same file or of the
// address book. A fault is answered with an error naming the record or group.
// New identifiers come from `identifiers` (null: random).
Status ImportContactRecords(const std::string& device_dir, const Dynamic& content,
                            ImportCounts* counts = nullptr,
                            std::shared_ptr<IdentifierSource> identifiers = nullptr);

// `device contacts list`: every contact of the address book as a record, with
// "note", without "thumbnailPath".
Result<Dynamic> ListContactRecords(const std::string& device_dir);

// `device contacts groups`: every group of the address book, in its order, as
// {"identifier": ..., "name": ..., "members": [contact identifiers]}.
Result<Dynamic> ListGroupsWithMembers(const std::string& device_dir);

// `device photos add`: copies an image file into the photo library and answers
// its assets-library:// URL. The asset's identifier comes from `identifiers`
// (null: random).
Result<std::string> AddPhotoToLibrary(const std::string& device_dir, const std::string& file,
                                      std::shared_ptr<IdentifierSource> identifiers = nullptr);

}  // namespace vk::contacts
