/*
 * Maps address-book contacts to records made of maps and lists, and back, and checks records
 * before they are written. ContactToRecord builds a record, ApplyRecord writes one into a mutable
 * contact, and RecordFault finds the first thing wrong in one, descending into the birthday and
 * the lists. The checks are driven by the tables of the record format, while the two mappings
 * spell out the member names themselves, so a new member has to be added to each. ApplyRecord
 * passes over values of the wrong type without complaint, so problems are reported only if a check
 * runs first.
 */
#include "contacts/record.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "contacts/record_format.h"
#include "platform/contacts/labels.h"
#include "platform/foundation/closest_match.h"
#include "platform/foundation/log.h"
#include "platform/foundation/text.h"

namespace vk::contacts {
namespace {

// A member's text, or nothing when absent, null or not a text.
std::optional<std::string> Text(const Dynamic& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Null counts as absent, but a value of the wrong type counts as present; Text gives nothing for
// either.
bool Present(const Dynamic& map, const char* key) {
  auto it = map.find(key);
  return it != map.end() && !it->is_null();
}

// The integer a birthday member holds: a number, or a text holding one.
std::optional<long> IntegerValue(const Dynamic& v) {
  if (v.is_number_integer()) return v.get<long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound keeps the cast below within a 64-bit long, since converting a double that does not
    // fit is undefined. The cast drops the fraction, so 3.9 gives 3; strict input has such a
    // number refused in BirthdayFault.
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
    return static_cast<long>(d);
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    const char* begin = s.c_str();
    while (std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    // A blank text must be caught here: strtol would give 0 for it with nothing left over, which
    // looks like a valid number.
    if (*begin == '\0') return std::nullopt;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older value would be
    // taken for a failure.
    errno = 0;
    const long n = std::strtol(begin, &end, 10);
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    // Anything but spaces after the digits refuses the text: " 12 " gives 12 and "12th" gives
    // nothing.
    if (errno != 0 || *end != '\0') return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Turns three plain labels into the address book's own constants and passes all others on as
// custom labels. The comparison is exact, so "Mobile" stays as it is.
std::string PhoneLabel(const std::string& label) {
  if (label == "main") return kCNLabelPhoneNumberMain;
  if (label == "mobile") return kCNLabelPhoneNumberMobile;
  if (label == "iPhone") return kCNLabelPhoneNumberiPhone;
  return label;
}

// A map of two texts, built member by member (an initializer list copies
// every value once more).
Dynamic TwoTexts(const char* k1, std::string v1, const char* k2, std::string v2) {
  Dynamic o = Dynamic::object();
  o.emplace(k1, std::move(v1));
  o.emplace(k2, std::move(v2));
  return o;
}

// A missing label and an empty one are treated alike: both give the localized text of the
// fallback, which each list chooses for itself.
std::string LabelText(const std::optional<std::string>& label, const char* fallback) {
  if (label && !label->empty()) return LocalizedStringForLabel(*label);
  return LocalizedStringForLabel(fallback);
}

}  // namespace

// Names the keys that ContactToRecord reads, so the two must change together. The flags have to
// match the RecordOptions used later, because the note and the thumbnail are read only when those
// ask for them.
KeySet RecordKeys(bool notes, bool thumbnails) {
  KeySet k{ContactKey::kIdentifier,     ContactKey::kGivenName,       ContactKey::kFamilyName,
           ContactKey::kMiddleName,     ContactKey::kOrganizationName, ContactKey::kJobTitle,
           ContactKey::kBirthday,       ContactKey::kPhoneNumbers,    ContactKey::kEmailAddresses,
           ContactKey::kUrlAddresses,   ContactKey::kPostalAddresses,
           ContactKey::kInstantMessageAddresses, ContactKey::kImageDataAvailable};
  if (notes) k.Add(ContactKey::kNote);
  if (thumbnails) k.Add(ContactKey::kThumbnailImageData);
  return k;
}

// Empty texts are left out of the record, but the five lists are set even when empty, so a reader
// can tell "no phone numbers" without testing for the member.
Dynamic ContactToRecord(const CNContact& c, const RecordOptions& o) {
  Dynamic r = Dynamic::object();
  r["recordID"] = c.identifier();
  auto set_text = [&](const char* key, const std::string& v) {
    if (!v.empty()) r[key] = v;
  };
  set_text("givenName", c.given_name());
  set_text("familyName", c.family_name());
  set_text("middleName", c.middle_name());
  set_text("company", c.organization_name());
  set_text("jobTitle", c.job_title());
  if (o.notes) set_text("note", c.note());

  // A birthday needs both month and day; the year is optional. One with only a year is left out
  // altogether.
  if (const auto& b = c.birthday(); b && b->month && b->day) {
    Dynamic bd = Dynamic::object();
    if (b->year) bd["year"] = *b->year;
    bd["month"] = *b->month;
    bd["day"] = *b->day;
    r["birthday"] = std::move(bd);
  }

  Dynamic phones = Dynamic::array();
  for (const auto& v : c.phone_numbers()) {
    if (v.value.string_value.empty()) continue;
    phones.push_back(TwoTexts("label", LabelText(v.label, kCNLabelOther), "number", v.value.string_value));
  }
  r["phoneNumbers"] = std::move(phones);

  Dynamic urls = Dynamic::array();
  for (const auto& v : c.url_addresses()) {
    if (v.value.empty()) {
      SystemLog("ignoring blank url");
      continue;
    }
    urls.push_back(TwoTexts("label", LabelText(v.label, kCNLabelHome), "url", v.value));
  }
  r["urlAddresses"] = std::move(urls);

  Dynamic emails = Dynamic::array();
  for (const auto& v : c.email_addresses()) {
    if (v.value.empty()) {
      FrameworkLog(LogLevel::kInfo, "ignoring blank email");
      continue;
    }
    emails.push_back(TwoTexts("label", LabelText(v.label, kCNLabelOther), "email", v.value));
  }
  r["emailAddresses"] = std::move(emails);

  Dynamic postal = Dynamic::array();
  for (const auto& v : c.postal_addresses()) {
    const std::string label = v.label ? LocalizedStringForLabel(*v.label) : std::string();
    // Phones, URLs and emails get a fallback label, but a postal address without a label is
    // dropped.
    if (label.empty()) continue;
    Dynamic a = Dynamic::object();
    a["label"] = label;
    auto part = [&](const char* key, const std::string& value) {
      if (!value.empty()) a[key] = value;
    };
    part("street", v.value.street);
    part("city", v.value.city);
    part("state", v.value.state);
    // The state goes out under two names; ApplyRecord reads back only "state".
    part("region", v.value.state);
    part("postCode", v.value.postal_code);
    part("country", v.value.country);
    postal.push_back(std::move(a));
  }
  r["postalAddresses"] = std::move(postal);

  Dynamic ims = Dynamic::array();
  for (const auto& v : c.instant_message_addresses()) {
    if (v.value.username.empty()) {
      FrameworkLog(LogLevel::kInfo, "ignoring blank instant message address");
      continue;
    }
    const std::string service = v.value.service.empty() ? LocalizedStringForLabel(kCNLabelOther)
                                                         : LocalizedStringForService(v.value.service);
    ims.push_back(TwoTexts("username", v.value.username, "service", service));
  }
  r["imAddresses"] = std::move(ims);

  const bool has_image = c.image_data_available();
  r["hasThumbnail"] = has_image;
  if (o.thumbnails != nullptr) {
    std::string path;
    if (has_image) {
      const auto& data = c.thumbnail_image_data();
      // A contact can report an image while its thumbnail data is absent. That takes the same path
      // as a failed store: the problem is logged, the path stays empty and "hasThumbnail" remains
      // true.
      auto stored = data ? o.thumbnails->Store(c.identifier(), *data)
                         : Result<std::string>(Error{"", 0, "no thumbnail"});
      if (stored.ok()) {
        path = stored.value();
      } else {
        FrameworkLog(LogLevel::kInfo, "Unable to copy image");
      }
    }
    // Set even without a picture, so an empty text means that there is none, and an absent member
    // means that thumbnails were not asked for.
    r["thumbnailPath"] = std::move(path);
  }
  return r;
}

namespace {

// Text the address book cannot store as UTF-8: the script's strings arrive
// as WTF-8, an unpaired surrogate included.
constexpr const char* kNotUnicode = " is not valid Unicode text (an unpaired surrogate)";

// The words are chosen to end a sentence of the form "must be a text, not a number".
const char* KindOf(const Dynamic& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a Boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a text";
  if (v.is_array()) return "a list";
  return "a map";
}

// 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not by 400.
bool IsLeapYear(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Without a year February gets 29 days, so a birthday on 29 February can be given with the year
// left out. With one, 2023 gives 28 and 2024 gives 29. The month must already be known to lie from
// 1 to 12, because any other number would get 31.
long DaysInMonth(long month, std::optional<long> year) {
  switch (month) {
    case 2: return year && !IsLeapYear(*year) ? 28 : 29;
    case 4: case 6: case 9: case 11: return 30;
    default: return 31;
  }
}

// A text member: its type, its encoding and its length.
std::optional<std::string> TextFault(const Dynamic& v, const std::string& what, std::size_t limit) {
  if (!v.is_string()) return what + " must be a text, not " + KindOf(v);
  const std::string& text = v.get_ref<const std::string&>();
  if (!IsValidUtf8(text)) return what + kNotUnicode;
  // The limit counts bytes of UTF-8, not characters: "é" uses two of them.
  if (text.size() > limit) {
    return what + " is " + std::to_string(text.size()) + " bytes long; the limit is " +
           std::to_string(limit);
  }
  return std::nullopt;
}

// A label given that the format does not know, but that differs from one
// it does know only in case or, in a word of four letters or more, by one
// letter: the known one, which was most likely meant.
std::optional<std::string> MisspeltLabel(const std::string& label, const EntryFormat& format) {
  // The whole list is searched for an exact match first. Otherwise a known label could be reported
  // as a slip for another known one that differs by a letter.
  for (const char* known : format.labels) {
    if (label == known) return std::nullopt;
  }
  for (const char* known : format.labels) {
    // Exact matches have returned already, so a distance of 0 leaves a difference in case. If the
    // format knows "mobile", then "Mobile" is at distance 0 and "mobil" at 1, and both are
    // reported. One letter off in a shorter word is too easily a different word, so there only
    // case counts.
    const std::size_t d = EditDistance(label, known);
    if (d == 0 || (d == 1 && label.size() >= 4 && std::string(known).size() >= 4)) return known;
  }
  return std::nullopt;
}

// Works from the outside in: the map, then the member names for strict input, then the value of
// each member, and last the ranges. The month is checked before the day because the last valid day
// depends on it.
std::optional<std::string> BirthdayFault(const Dynamic& b, RecordInput input) {
  if (!b.is_object()) return std::string("\"birthday\" must be a map, not ") + KindOf(b);
  if (input == RecordInput::kStrict) {
    for (const auto& [key, value] : b.items()) {
      bool known = false;
      for (const char* k : BirthdayMembers()) known = known || key == k;
      if (!known) {
        return UnknownMember(key, "\"birthday\"",
                             std::vector<std::string>(BirthdayMembers().begin(), BirthdayMembers().end()));
      }
    }
  }
  // Filled by position and given names only by the binding below, so BirthdayMembers() must begin
  // with year, month and day in that order.
  std::optional<long> values[3];
  const char* const* names = BirthdayMembers().data();
  for (int i = 0; i < 3; ++i) {
    if (!Present(b, names[i])) continue;
    const Dynamic& v = b[names[i]];
    // A float without a fraction, such as 5.0, counts as an integer. Input that is not strict may
    // also give 5.7 or "5", because IntegerValue can make a number of either.
    const bool integer = v.is_number_integer() ||
                         (v.is_number_float() && std::isfinite(v.get<double>()) &&
                          std::trunc(v.get<double>()) == v.get<double>());
    values[i] = IntegerValue(v);
    if (!values[i] || (input == RecordInput::kStrict && !integer)) {
      // A number is shown itself, so that 5.7 can be seen to be the trouble; for other values the
      // kind is enough.
      return std::string("\"birthday\" member \"") + names[i] + "\" must be an integer, not " +
             (v.is_number() ? v.dump() : std::string(KindOf(v)));
    }
  }
  const auto& [year, month, day] = values;
  if (month && (*month < 1 || *month > 12)) {
    return "\"birthday\" member \"month\" must be from 1 to 12, got " + std::to_string(*month);
  }
  if (day) {
    // For 29 February 2023, last is 28 and the message reads "must be from 1 to 28 in month 2 of
    // 2023, got 29". Without a month, days up to 31 pass.
    const long last = month ? DaysInMonth(*month, year) : 31;
    if (*day < 1 || *day > last) {
      std::string of;
      if (month) of = " in month " + std::to_string(*month);
      if (month && *month == 2 && year) of += " of " + std::to_string(*year);
      return "\"birthday\" member \"day\" must be from 1 to " + std::to_string(last) + of +
             ", got " + std::to_string(*day);
    }
  }
  return std::nullopt;
}

// Checks the number of entries before walking them, so an overlong list is refused without a look
// at its contents. Messages give the position of an entry counted from 0.
std::optional<std::string> ListFault(const RecordMember& m, const Dynamic& list, RecordInput input) {
  const std::string name = std::string("\"") + m.name + "\"";
  if (!list.is_array()) return name + " must be a list, not " + KindOf(list);
  if (list.size() > m.limit) {
    return name + " has " + std::to_string(list.size()) + " entries; a contact holds at most " +
           std::to_string(m.limit);
  }
  const EntryFormat& format = m.entries;
  std::vector<std::string> known;
  for (const EntryMember& e : format.members) known.push_back(e.name);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string where = name + " entry " + std::to_string(i);
    const Dynamic& entry = list[i];
    if (!entry.is_object()) return where + " must be a map, not " + KindOf(entry);
    for (const auto& [key, value] : entry.items()) {
      const EntryMember* member = nullptr;
      for (const EntryMember& e : format.members) {
        if (key == e.name) member = &e;
      }
      if (member == nullptr) {
        // Strict input treats an unknown member as a mistake; other input has it skipped here, and
        // ApplyRecord does not read it.
        if (input == RecordInput::kStrict) return UnknownMember(key, where, known);
        continue;
      }
      // Null stands for absent. The test for the required member after this loop uses Present,
      // which sees null the same way, so a null there is still reported as missing.
      if (value.is_null()) continue;
      if (auto fault = TextFault(value, where + " member \"" + key + "\"", member->max_bytes)) {
        return fault;
      }
      // TextFault has found nothing wrong by now, so the value is known to be a valid text. Only
      // strict input is asked about a near miss; otherwise such a label is accepted as a custom
      // one.
      if (input == RecordInput::kStrict && key == format.label_member) {
        if (auto meant = MisspeltLabel(value.get<std::string>(), format)) {
          return where + ": " + format.label_member + " " + QuotedForMessage(value.get<std::string>()) +
                 " is not one the format knows; did you mean " + QuotedForMessage(*meant) +
                 "? (a label of your own must not look like a known one)";
        }
      }
    }
    // Only presence is tested, so an empty text satisfies the requirement.
    if (format.required != nullptr && !Present(entry, format.required)) {
      return where + " has no \"" + format.required + "\"";
    }
  }
  return std::nullopt;
}

}  // namespace

// Dumping as JSON adds the quotes and escapes control characters. The replace handler puts a
// substitute character for invalid UTF-8 where the default would throw, so names that have not
// been checked can be quoted too.
std::string QuotedForMessage(const std::string& text) {
  constexpr std::size_t kShown = 80;
  auto dump = [](const std::string& t) {
    return Dynamic(t).dump(-1, ' ', false, Dynamic::error_handler_t::replace);
  };
  if (text.size() <= kShown) return dump(text);
  // A byte of the form 10xxxxxx continues a character, so the cut moves back to where one starts.
  // If a three-byte character begins at byte 79, byte 80 is a continuation and the cut becomes 79,
  // leaving that character out whole.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return dump(text.substr(0, cut) + "...");
}

// Tries the table of aliases first, then the closest spelling, and lists the known members only
// when neither offers a suggestion.
std::string UnknownMember(const std::string& name, const std::string& where,
                          const std::vector<std::string>& known) {
  std::string out = "unknown member " + QuotedForMessage(name) + " in " + where;
  std::string closest;
  for (const auto& [alias, meant] : MemberAliases()) {
    // An alias counts only when it equals the name apart from case and its meaning is among the
    // members known here, so the advice does not name a member that this place would refuse. The
    // first hit stands.
    if (closest.empty() && name.size() == std::strlen(alias) && EditDistance(name, alias) == 0 &&
        std::find(known.begin(), known.end(), meant) != known.end()) {
      closest = meant;
    }
  }
  if (closest.empty()) closest = ClosestMatch(name, known);
  if (!closest.empty()) return out + "; did you mean " + QuotedForMessage(closest) + "?";
  std::string list;
  for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
  return out + " (its members are " + list + ")";
}

// Tests the encoding and then the length in bytes; an empty name passes.
std::optional<std::string> GroupNameFault(const std::string& name) {
  if (!IsValidUtf8(name)) return "Group name must be valid Unicode text (it holds an unpaired surrogate)";
  if (name.size() > kMaxGroupNameBytes) {
    return "Group name is " + std::to_string(name.size()) + " bytes long; the limit is " +
           std::to_string(kMaxGroupNameBytes);
  }
  return std::nullopt;
}

// Returns the first fault met, or nothing when the record passes. Strict input refuses unknown
// members, while script input lets both unknown and read-only ones through unchecked.
std::optional<std::string> RecordFault(const Dynamic& record, RecordInput input) {
  if (!record.is_object()) {
    return std::string("expected a map (a JSON object), not ") + KindOf(record);
  }
  std::vector<std::string> known;
  for (const RecordMember& m : ContactRecordMembers()) known.push_back(m.name);
  for (const auto& [key, value] : record.items()) {
    const RecordMember* m = FindRecordMember(key);
    if (m == nullptr) {
      if (input == RecordInput::kStrict) return UnknownMember(key, "the contact record", known);
      continue;
    }
    // Null is accepted for a known member of any type. It does not mean "leave as it is" for a
    // text: ApplyRecord empties the company when "company" is null.
    if (value.is_null()) continue;
    // The script's records come back with what reads put in them; writes
    // never use these.
    if (m->read_only && input == RecordInput::kScript) continue;
    std::optional<std::string> fault;
    // Read-only members get here only when the input is not the script's, and are then checked by
    // type like the rest.
    switch (m->type) {
      case MemberType::kText: fault = TextFault(value, "\"" + key + "\"", m->limit); break;
      case MemberType::kBoolean:
        if (!value.is_boolean()) fault = "\"" + key + "\" must be a Boolean, not " + KindOf(value);
        break;
      case MemberType::kBirthday: fault = BirthdayFault(value, input); break;
      case MemberType::kList: fault = ListFault(*m, value, input); break;
    }
    if (fault) return fault;
  }
  return std::nullopt;
}

// The check for records from the script, in its lenient form; the prefix makes the fault a
// complete message.
std::optional<std::string> ValidateRecord(const Dynamic& record) {
  if (auto fault = RecordFault(record, RecordInput::kScript)) return "Invalid contact record: " + *fault;
  return std::nullopt;
}

// Replaces rather than merges: a text or list missing from the record empties that field of the
// contact, so the record must hold whatever is to stay. The exceptions are an absent birthday or
// picture, which leaves the contact's own, and the note, which is written only when the options
// say so.
void ApplyRecord(const Dynamic& r, CNMutableContact& c, const MappingOptions& o) {
  c.set_given_name(Text(r, "givenName").value_or(""));
  c.set_family_name(Text(r, "familyName").value_or(""));
  c.set_middle_name(Text(r, "middleName").value_or(""));
  c.set_organization_name(Text(r, "company").value_or(""));
  c.set_job_title(Text(r, "jobTitle").value_or(""));
  if (o.notes) c.set_note(Text(r, "note").value_or(""));

  if (Present(r, "birthday") && r["birthday"].is_object()) {
    const Dynamic& b = r["birthday"];
    // Starting from the contact's own birthday keeps its year when the record gives only month and
    // day: 1980-05-01 with month 6 and day 2 becomes 1980-06-02.
    NSDateComponents comps = c.birthday().value_or(NSDateComponents{});
    if (Present(b, "month") && Present(b, "day")) {
      if (Present(b, "year")) comps.year = IntegerValue(b["year"]);
      comps.month = IntegerValue(b["month"]);
      comps.day = IntegerValue(b["day"]);
    }
    c.set_birthday(comps);
  }

  auto entries = [&](const char* name) -> const Dynamic& {
    // The lambda returns a reference, so the empty list must outlive the call; a local or
    // temporary array would leave it dangling.
    static const Dynamic kEmpty = Dynamic::array();
    auto it = r.find(name);
    return it != r.end() && it->is_array() ? *it : kEmpty;
  };

  std::vector<CNLabeledValue<CNPhoneNumber>> phones;
  for (const Dynamic& e : entries("phoneNumbers")) {
    auto label = Text(e, "label");
    // A phone without a label is kept as unlabelled, whereas the URL, email and postal lists drop
    // an entry that has none.
    phones.emplace_back(label ? std::optional<std::string>(PhoneLabel(*label)) : std::nullopt,
                        CNPhoneNumber{Text(e, "number").value_or("")}, o.identifiers);
  }
  c.set_phone_numbers(std::move(phones));

  auto labelled_texts = [&](const char* list, const char* value_key) {
    std::vector<CNLabeledValue<std::string>> out;
    for (const Dynamic& e : entries(list)) {
      auto label = Text(e, "label");
      auto value = Text(e, value_key);
      if (label && value) out.emplace_back(*label, *value, o.identifiers);
    }
    return out;
  };
  c.set_url_addresses(labelled_texts("urlAddresses", "url"));
  c.set_email_addresses(labelled_texts("emailAddresses", "email"));

  std::vector<CNLabeledValue<CNPostalAddress>> postal;
  for (const Dynamic& e : entries("postalAddresses")) {
    auto label = Text(e, "label");
    auto street = Text(e, "street");
    // Label and street are both needed, though either may be an empty text; the other parts
    // default to empty.
    if (!label || !street) continue;
    CNMutablePostalAddress a;
    a.street = *street;
    a.postal_code = Text(e, "postCode").value_or("");
    a.city = Text(e, "city").value_or("");
    a.country = Text(e, "country").value_or("");
    a.state = Text(e, "state").value_or("");
    postal.emplace_back(*label, a, o.identifiers);
  }
  c.set_postal_addresses(std::move(postal));

  std::vector<CNLabeledValue<CNInstantMessageAddress>> ims;
  for (const Dynamic& e : entries("imAddresses")) {
    auto service = Text(e, "service");
    auto username = Text(e, "username");
    if (service && username) {
      // All entries get one fixed label; ContactToRecord reports the service and leaves the label
      // out.
      ims.emplace_back("instantMessageAddress", CNInstantMessageAddress{*username, *service},
                       o.identifiers);
    }
  }
  c.set_instant_message_addresses(std::move(ims));

  // An absent or null member leaves the picture alone, and so does a path that the thumbnail store
  // recognizes as its own. Any other text replaces it, and one that yields no data, the empty text
  // among them, clears the picture.
  if (auto source = Text(r, "thumbnailPath")) {
    if (o.thumbnails == nullptr || !o.thumbnails->IsCachePath(*source)) {
      std::optional<std::string> data;
      if (o.load_image) data = o.load_image(*source);
      c.set_image_data(std::move(data));
    }
  }
}

}  // namespace vk::contacts
