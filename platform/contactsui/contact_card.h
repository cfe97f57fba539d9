// What the contact screen shows, read from its snapshot: the card of a
// contact, the same contact being edited, or the form for a new one, as the
// texts it holds in reading order. The painter draws a card and nothing
// else, and the texts a person can check on the screen are a card's texts:
// the picture and the checks read one description, so they cannot part.
//
// Pure functions of the snapshot; any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/uikit/scene.h"

namespace vk::contactsui {

// The device's locale: the screen writes dates in it.
inline constexpr const char* kScreenLocale = "en_US";

struct CardRow {
  std::string label;  // "mobile"; "" for a value without a label
  std::string value;  // may hold line breaks (an address, a note)
  bool link = false;  // drawn in the tint colour while viewing
};

// One kind of field: its rows and, while editing, the row that adds one.
struct CardSection {
  std::string add;  // "add phone"
  std::vector<CardRow> rows;
};

struct CardAction {
  std::string name;  // "call"
  bool enabled = false;
};

struct CardNameField {
  std::string text;  // the value, or the placeholder while it is empty
  bool placeholder = false;
};

struct ContactCard {
  bool editing = false;      // being edited, or the form for a new contact
  bool new_contact = false;
  bool picture = false;      // the contact's picture is shown
  // The initials on the monogram, in the name's order ("A", "L"; "山",
  // "太"); none when there is a picture, or no name (then a person's
  // outline is drawn). Their text is the two together ("AL").
  std::vector<std::string> initials;

  // Viewing: the name, what it is in (job title, company), the quick
  // actions (none when the screen allows none) and the fields.
  std::string name;
  std::vector<std::string> subtitles;
  std::vector<CardAction> actions;

  // Editing: the picture's button ("Edit", "Add Photo"), the name's text
  // fields, the fields with their add rows, and "Delete Contact" for an
  // existing contact.
  std::string photo_button;
  std::vector<CardNameField> name_fields;
  bool delete_button = false;

  // Both: one section per kind of field (viewing: those that have rows),
  // then the note ("Notes" over it; viewing, only when there is one).
  std::vector<CardSection> sections;
  bool notes = false;
  std::string note;
};

// The card a contact screen's snapshot shows (its content as
// CNContactViewController fills it in, and its picture).
ContactCard CardOf(const uikit::ControllerSnapshot& screen);

// Every text of `card` in reading order, a text of several lines as one
// text per line: what `expect text` finds on the screen.
std::vector<std::string> CardTexts(const ContactCard& card);

// The lines of `text` (split at line breaks), without empty ones.
std::vector<std::string> TextLines(const std::string& text);

// A birthday (year optional) as the locale writes a date: "December 10,
// 1815", or "December 10" without a year; empty when month or day is not
// a date.
std::string FormatBirthday(const Dynamic& birthday, const std::string& locale);

}  // namespace vk::contactsui
