// The contact record exchanged with the script, and its conversion to and
// from address-book contacts.
//
// Record conversion (ContactToRecord) reads only the keys RecordKeys names;
// field mapping (ApplyRecord) writes a record into a contact. A member that
// holds null is treated as absent. ValidateRecord checks the member types
// first so that mapping never meets a value of the wrong kind. Functions
// here have no state; they run on the caller's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "contacts/thumbnail_cache.h"
#include "platform/contacts/contact.h"
#include "platform/foundation/json.h"

namespace vk::contacts {

// The keys a read fetches: every property the conversion reads, plus the note
// while `notes` is on and the thumbnail data when `thumbnails` is on.
KeySet RecordKeys(bool notes, bool thumbnails);

struct RecordOptions {
  bool notes = false;
  // Set: the record is built with thumbnails ("thumbnailPath").
  ThumbnailCache* thumbnails = nullptr;
};

// Builds the record of `contact`. Throws ContactsException when a property
// it reads was not fetched.
Dynamic ContactToRecord(const CNContact& contact, const RecordOptions& options);

// Empty when `record` is a map whose members have the types of the record
// format (null standing for absent), otherwise a message naming the first
// fault. Phone entries must have "number".
std::optional<std::string> ValidateRecord(const Dynamic& record);

struct MappingOptions {
  bool notes = false;
  // Recognises the thumbnail cache's own files; may be null.
  const ThumbnailCache* thumbnails = nullptr;
  // Loads a picture from its source text; may be empty (no picture loads).
  std::function<std::optional<std::string>(const std::string& source)> load_image;
  // Makes the identifiers of new labelled values; null: random.
  IdentifierSource* identifiers = nullptr;
};

// Writes a validated record into `contact`. Throws ContactsException when the
// contact lacks a key the mapping must read (the birthday).
void ApplyRecord(const Dynamic& record, CNMutableContact& contact, const MappingOptions& options);

}  // namespace vk::contacts
