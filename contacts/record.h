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
#include <vector>

#include "contacts/record_format.h"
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

// Where a record to be written comes from. The script's methods take
// records as the operations do: members the format does not know are
// ignored, and a birthday's numbers may be texts. The host's own inputs
// (`device contacts import`, the user's `edit` and `save`) are strict: an
// unknown member, a non-integer birthday number and a label that looks like
// a misspelt known one are refused, naming the closest known member or label.
enum class RecordInput { kScript, kStrict };

// The first fault of `record` as a record to write, or nothing: a member of
// the wrong type (null stands for absent), text that is not valid Unicode, a
// text or list over its limit, a birthday out of range (month 1 to 12, day 1
// to the month's last: 29 in February without a year), a phone entry without
// "number"; and, kStrict, what is said above. See contacts/record_format.h.
std::optional<std::string> RecordFault(const Dynamic& record, RecordInput input);

// The script's check: "Invalid contact record: " and the fault.
std::optional<std::string> ValidateRecord(const Dynamic& record);

// What is wrong with a group name to be written: text that is not valid
// Unicode, or longer than kMaxGroupNameBytes; nothing when it is fine (an
// empty name is the caller's to judge).
std::optional<std::string> GroupNameFault(const std::string& name);

// A name or text from the input, quoted for a message: control bytes
// escaped, only the start of a long one.
std::string QuotedForMessage(const std::string& text);

// "unknown member "phone" in "phoneNumbers" entry 0; did you mean
// "number"?", or, when no known member is close, the list of them.
std::string UnknownMember(const std::string& name, const std::string& where,
                          const std::vector<std::string>& known);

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
