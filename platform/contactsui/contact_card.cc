/*
 * Turns the loosely typed content of a screen snapshot into a ContactCard, and a card into a flat
 * list of texts. CardOf reads fields through Member and Text, which answer null or "" for anything
 * missing or of the wrong type, so odd content gives an emptier card instead of an exception. It
 * fills the parts both modes share first, then branches into viewing, which drops empty sections,
 * or editing, which adds placeholders and buttons. CardTexts relies on those choices and skips
 * whatever is empty. The formats cached per thread in FormatBirthday are the only state that
 * changes between calls.
 */
#include "platform/contactsui/contact_card.h"

#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/utf8.h>

#include <map>
#include <memory>
#include <optional>

#include "platform/contacts/name_order.h"

namespace vk::contactsui {
namespace {

// Returns a reference either into `v` or to one shared null, so the result must not outlive `v`. A
// null result can be passed to Member again, which lets callers chain lookups without checks.
const Dynamic& Member(const Dynamic& v, const char* key) {
  static const Dynamic kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::string Text(const Dynamic& v, const char* key) {
  const Dynamic& m = Member(v, key);
  return m.is_string() ? m.get<std::string>() : "";
}

// Entries that are not objects are skipped, while an object without a label still makes a row,
// with "" as its label. `value_of` picks the text for the kind of field, so a row's value may be
// empty too.
template <class F>
std::vector<CardRow> RowsOf(const Dynamic& fields, const char* key, bool link, F value_of) {
  std::vector<CardRow> rows;
  const Dynamic& list = Member(fields, key);
  if (!list.is_array()) return rows;
  for (const auto& entry : list) {
    if (entry.is_object()) rows.push_back({Text(entry, "label"), value_of(entry), link});
  }
  return rows;
}

// An address as the card writes it: the street, then city, state and postal
// code on one line, then the country.
std::string AddressText(const Dynamic& e) {
  std::string city_line;
  for (const char* k : {"city", "state", "postCode"}) {
    std::string part = Text(e, k);
    if (part.empty()) continue;
    // Separators go in only between parts that exist: a city "Paris" with no state and the postal
    // code "75001" gives "Paris 75001".
    if (!city_line.empty()) city_line += ' ';
    city_line += part;
  }
  std::string out;
  for (const std::string& line : {Text(e, "street"), city_line, Text(e, "country")}) {
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Builds every section in screen order, including those without rows, because an edited card still
// needs their add rows. CardOf removes the empty ones when viewing.
std::vector<CardSection> Sections(const Dynamic& fields) {
  std::vector<CardSection> out;
  out.push_back({"add phone", RowsOf(fields, "phoneNumbers", true,
                                     [](const Dynamic& e) { return Text(e, "number"); })});
  out.push_back({"add email", RowsOf(fields, "emailAddresses", true,
                                     [](const Dynamic& e) { return Text(e, "email"); })});
  out.push_back({"add url", RowsOf(fields, "urlAddresses", true,
                                   [](const Dynamic& e) { return Text(e, "url"); })});
  out.push_back({"add address", RowsOf(fields, "postalAddresses", false, AddressText)});
  CardSection birthday{"add birthday", {}};
  if (const Dynamic& b = Member(fields, "birthday"); b.is_object()) {
    std::string date = FormatBirthday(b, kScreenLocale);
    // FormatBirthday answers "" for an impossible date, which then gets no row at all.
    if (!date.empty()) birthday.rows.push_back({"birthday", date, false});
  }
  out.push_back(std::move(birthday));
  out.push_back({"add instant message",
                 RowsOf(fields, "imAddresses", false, [](const Dynamic& e) {
                   std::string service = Text(e, "service");
                   return Text(e, "username") + (service.empty() ? "" : " (" + service + ")");
                 })});
  return out;
}

// The first character of `text` (a whole UTF-8 sequence), or "" when the
// text is empty or not UTF-8.
std::string FirstCharacter(const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t end = 0;
  UChar32 c = 0;
  if (length == 0) return "";
  // Moves `end` past one whole sequence, so the cut never splits a character: for "山田" it becomes
  // 3, and the first three bytes are "山".
  U8_NEXT(bytes, end, length, c);
  return c < 0 ? "" : text.substr(0, static_cast<std::size_t>(end));
}

// The monogram's initials: the first letters of the given and family names,
// in the order the name is written.
std::vector<std::string> Initials(const Dynamic& fields) {
  const std::string given_name = Text(fields, "givenName"), family_name = Text(fields, "familyName");
  std::string first = FirstCharacter(given_name), second = FirstCharacter(family_name);
  // The middle name gives no initial but takes part in the choice of order, so that the monogram
  // agrees with the order of the full name.
  if (FamilyNameFirst(given_name, Text(fields, "middleName"), family_name)) std::swap(first, second);
  std::vector<std::string> out;
  for (std::string* initial : {&first, &second}) {
    if (!initial->empty()) out.push_back(std::move(*initial));
  }
  return out;
}

}  // namespace

ContactCard CardOf(const uikit::ControllerSnapshot& screen) {
  ContactCard card;
  const Dynamic& content = screen.content;
  if (!content.is_object()) return card;
  const Dynamic& fields = Member(content, "fields");
  // Comparing with `true` makes a missing or non-boolean value count as false.
  card.new_contact = Member(content, "newContact") == true;
  card.editing = card.new_contact || Member(content, "editing") == true;
  card.picture = screen.picture != nullptr;
  if (!card.picture) card.initials = Initials(fields);
  card.sections = Sections(fields);
  card.note = Text(fields, "note");
  if (!card.editing) {
    card.name = Text(content, "name");
    for (const char* key : {"jobTitle", "company"}) {
      if (std::string line = Text(fields, key); !line.empty()) card.subtitles.push_back(line);
    }
    // The opposite default to the flags above: a missing value is null, which differs from false,
    // so actions are shown unless the content forbids them.
    if (Member(content, "allowsActions") != false) {
      const bool phone = Member(fields, "phoneNumbers").is_array();
      const bool email = Member(fields, "emailAddresses").is_array();
      // All four actions are listed whatever the contact holds; a missing field only leaves its
      // action disabled.
      card.actions = {{"message", phone}, {"call", phone}, {"video", phone}, {"mail", email}};
    }
    // Must stay on the viewing path: while editing, a section without rows still offers its add
    // row.
    std::erase_if(card.sections, [](const CardSection& s) { return s.rows.empty(); });
    card.notes = !card.note.empty();
    return card;
  }
  card.photo_button =
      Member(fields, "hasThumbnail") == true || card.picture ? "Edit" : "Add Photo";
  // The name's text fields, showing their placeholder while empty; the
  // middle name and job title only when they hold something.
  struct NameField {
    const char* key;
    const char* placeholder;
  };
  std::vector<NameField> names = {{"givenName", "First name"}};
  if (!Text(fields, "middleName").empty()) names.push_back({"middleName", "Middle name"});
  names.push_back({"familyName", "Last name"});
  names.push_back({"company", "Company"});
  if (!Text(fields, "jobTitle").empty()) names.push_back({"jobTitle", "Job title"});
  for (const NameField& f : names) {
    const std::string value = Text(fields, f.key);
    card.name_fields.push_back(value.empty() ? CardNameField{f.placeholder, true}
                                             : CardNameField{value, false});
  }
  card.notes = true;
  card.delete_button = !card.new_contact;
  return card;
}

// Each pass takes the piece up to the next break and drops it when empty: "a\n\nb" gives "a" and
// "b". With no break left, `end` is the text's size, so `start` goes one past it and the loop
// ends.
std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> CardTexts(const ContactCard& card) {
  std::vector<std::string> out;
  // Empty texts yield no lines, so parts the current mode leaves unset need no check below.
  auto add = [&out](const std::string& text) {
    for (std::string& line : TextLines(text)) out.push_back(std::move(line));
  };
  std::string initials;
  for (const std::string& initial : card.initials) initials += initial;
  add(initials);
  add(card.name);
  for (const std::string& s : card.subtitles) add(s);
  for (const CardAction& a : card.actions) add(a.name);
  add(card.photo_button);
  for (const CardNameField& f : card.name_fields) add(f.text);
  for (const CardSection& section : card.sections) {
    for (const CardRow& row : section.rows) {
      // An unlabelled row shows the word "label" while editing; when viewing it contributes its
      // value alone.
      add(row.label.empty() && card.editing ? "label" : row.label);
      add(row.value);
    }
    if (card.editing) add(section.add);
  }
  if (card.notes) {
    add("Notes");
    add(card.note);
  }
  if (card.delete_button) add("Delete Contact");
  return out;
}

std::string FormatBirthday(const Dynamic& birthday, const std::string& locale) {
  auto number = [&](const char* key) -> std::optional<long long> {
    const Dynamic& v = Member(birthday, key);
    if (!v.is_number_integer()) return std::nullopt;
    return v.get<long long>();
  };
  const auto month = number("month"), day = number("day");
  // Only a coarse range check: February 30 passes here and is refused later by the strict
  // calendar.
  if (!month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return "";
  // A year the calendar cannot show is left out, as a missing one is.
  const long long year = number("year").value_or(0);
  const bool has_year = year >= 1 && year <= 9999;
  // Making a format costs far more than using one: each thread keeps those
  // it made, by locale and pattern.
  thread_local std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> formats;
  // Dates with and without a year need different patterns, hence two keys per locale, such as
  // "en_US y" and "en_US". If making the format fails, the slot stays null and the next call tries
  // again.
  std::unique_ptr<icu::SimpleDateFormat>& format = formats[locale + (has_year ? " y" : "")];
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale loc(locale.c_str());
  if (!format) {
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(loc, status));
    if (U_FAILURE(status)) return "";
    const icu::UnicodeString pattern =
        generator->getBestPattern(has_year ? u"yMMMMd" : u"MMMMd", status);
    auto made = std::make_unique<icu::SimpleDateFormat>(pattern, loc, status);
    // The proleptic Gregorian calendar, in UTC.
    auto* calendar = new icu::GregorianCalendar(icu::TimeZone::getGMT()->clone(), loc, status);
    // Puts the change from the Julian calendar far before year 1. With ICU's default change in
    // 1582, earlier dates would be read by Julian rules.
    calendar->setGregorianChange(-8.64e15, status);
    // The format takes ownership of the calendar here, so it must not be deleted separately.
    made->adoptCalendar(calendar);
    if (U_FAILURE(status)) return "";
    format = std::move(made);
  }
  // The date at noon UTC; a birthday without a year is written from a leap
  // year, so February 29 stays.
  std::unique_ptr<icu::Calendar> calendar(format->getCalendar()->clone());
  calendar->clear();
  // A lenient calendar would roll February 30 of 2000 over to March 1; a strict one makes getTime
  // fail, and the result is "".
  calendar->setLenient(false);
  // ICU counts months from 0, so December goes in as 11. The narrowing casts cannot lose anything,
  // as all three values were range-checked above.
  calendar->set(static_cast<int32_t>(has_year ? year : 2000), static_cast<int32_t>(*month - 1),
                static_cast<int32_t>(*day), 12, 0, 0);
  const UDate when = calendar->getTime(status);
  if (U_FAILURE(status)) return "";
  icu::UnicodeString out;
  format->format(when, out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace vk::contactsui
