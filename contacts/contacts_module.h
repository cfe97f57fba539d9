// The native module "Contacts" and the device tools over the same address
// book.
#pragma once

#include <string>

#include "platform/contacts/contact_store.h"
#include "platform/foundation/json.h"
#include "platform/foundation/status.h"
#include "platform/script/module.h"

namespace vk::contacts {

// The module definition. `prompter` answers the contacts permission prompt
// (the scripted user); it must outlive every module instance. Null: only the
// device's preset prompt answer can answer it.
script::ModuleDefinition ContactsModule(PermissionPrompter* prompter = nullptr);

// `device contacts import`: adds each record of `records` (a JSON list in the
// bridge's record format) to the device's address book, whatever the privacy
// setting, as one transaction. Every member is written, "note" included; a
// non-empty "recordID" becomes the new contact's identifier; "thumbnailPath"
// names an image file (any path, relative to the working directory).
Status ImportContactRecords(const std::string& device_dir, const Dynamic& records);

// `device contacts list`: every contact of the address book as a record, with
// "note", without "thumbnailPath".
Result<Dynamic> ListContactRecords(const std::string& device_dir);

// `device photos add`: copies an image file into the photo library and answers
// its assets-library:// URL.
Result<std::string> AddPhotoToLibrary(const std::string& device_dir, const std::string& file);

}  // namespace vk::contacts
