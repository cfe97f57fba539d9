/*
 * Keeps the contact record's format as constant tables and turns the main one into Markdown.
 * ContactRecordMembers is the source for the rest: FindRecordMember searches it, and
 * RecordFormatMarkdown walks it twice, first for a row per member, then for a row per list with
 * its labels and needed members. The alias table refers to members by their text, so renaming a
 * member means changing it there too. Each table is built on first use and never changed or freed,
 * so references and pointers into it stay valid until the process ends.
 */
#include "contacts/record_format.h"

namespace vk::contacts {
namespace {

// These limits feed the table, but the closing paragraph of RecordFormatMarkdown spells the same
// numbers out by hand, so a change belongs in both places. The 255 characters promised there fit
// because UTF-8 takes at most 4 bytes a character: 255 * 4 = 1,020. kMaxGroupNameBytes in the
// header is a separate constant with the same value.
constexpr std::size_t kNameBytes = 1024;
constexpr std::size_t kNoteBytes = 65536;
constexpr std::size_t kIdentifierBytes = 256;
constexpr std::size_t kPathBytes = 4096;
constexpr std::size_t kEntries = 100;
// Doubles as the ordinary case in the Markdown: an entry member with another limit is printed as
// an exception to this one.
constexpr std::size_t kEntryTextBytes = 1024;
// RecordFormatMarkdown prints this number for every entry member whose limit is not
// kEntryTextBytes. A third limit would need its own text there.
constexpr std::size_t kUrlBytes = 2048;

// The switch has no default, so a compiler that checks enum switches can point out a new
// MemberType left without a text. The empty text after it is reached only by a value outside the
// enumerators.
const char* TypeText(const RecordMember& m) {
  switch (m.type) {
    case MemberType::kText: return "text";
    case MemberType::kBoolean: return "Boolean";
    case MemberType::kBirthday: return "map";
    case MemberType::kList: return "list of maps";
  }
  return "";
}

// Wraps a label in double quotes inside a Markdown code span, so mobile becomes `"mobile"` and a
// label with spaces, such as home fax, reads as one value.
std::string Quoted(const char* text) { return std::string("`\"") + text + "\"`"; }

// With `quote` off the words stay bare, as in "label and url". An empty list gives an empty text.
std::string Join(const std::vector<const char*>& words, const std::string& between,
                 bool quote = true) {
  std::string out;
  // An empty `out` marks the first word, which gets no separator before it. This relies on the
  // words not being empty, since an empty bare first word would leave the second without its
  // separator.
  for (const char* w : words) out += (out.empty() ? "" : between) + (quote ? Quoted(w) : w);
  return out;
}

// "1,024"
std::string Grouped(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three: 65536 gets it at i = 2, where 5 - 2 = 3. The test for i > 0 keeps 100 from becoming
    // ",100".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

// Rows are filled by position in the order of RecordMember's fields, with EntryFormat nested as
// members, label member, known labels, needed members and required member. The row order is the
// order of both Markdown tables. A limit of 0 on the Boolean and the birthday means that no size
// applies; the document leaves their limit cell blank.
const std::vector<RecordMember>& ContactRecordMembers() {
  static const auto* members = new std::vector<RecordMember>{
      {"recordID", MemberType::kText, kIdentifierBytes, {},
       "every record: the contact's identifier",
       "`updateContact`: names the contact to change; `deleteContact` and the screens take it "
       "too. Ignored when the script or a screen creates a contact; an imported contact gets it "
       "as its identifier when given"},
      {"givenName", MemberType::kText, kNameBytes, {}, "when the contact has one",
       "assigned; absent clears it"},
      {"familyName", MemberType::kText, kNameBytes, {}, "as `givenName`", "as `givenName`"},
      {"middleName", MemberType::kText, kNameBytes, {}, "as `givenName`", "as `givenName`"},
      {"company", MemberType::kText, kNameBytes, {}, "as `givenName` (the organization name)",
       "as `givenName`"},
      {"jobTitle", MemberType::kText, kNameBytes, {}, "as `givenName`", "as `givenName`"},
      {"note", MemberType::kText, kNoteBytes, {},
       "while the notes switch is on (`enableNotes(true)`), when the contact has one; "
       "`device contacts list` always",
       "while the notes switch is on: as `givenName`; otherwise the note is kept. Import and the "
       "user's edit always write it"},
      {"birthday", MemberType::kBirthday, 0, {},
       "when the contact's birthday has a month and a day: `{year, month, day}`, without "
       "`year` when it has none",
       "with `month` and `day`: sets them, and `year` when given (the contact's year stays "
       "otherwise); without both: the birthday stays. Absent: the birthday stays"},
      {"phoneNumbers", MemberType::kList, kEntries,
       {{{"label", kEntryTextBytes}, {"number", kEntryTextBytes}},
        "label",
        {"mobile", "iPhone", "main", "home", "work", "school", "other", "home fax", "work fax",
         "other fax", "pager"},
        {},
        "number"},
       "every record (empty when the contact has none); a number without a label reads as "
       "`\"other\"`",
       "replaces every phone number; absent removes them all. `\"main\"`, `\"mobile\"` and "
       "`\"iPhone\"` become the platform's labels, any other text is kept as it is; an entry "
       "without `label` is written without one"},
      {"urlAddresses", MemberType::kList, kEntries,
       {{{"label", kEntryTextBytes}, {"url", kUrlBytes}},
        "label",
        {"homepage", "home", "work", "school", "other"},
        {"label", "url"}},
       "every record; a URL without a label reads as `\"home\"`",
       "replaces every URL; absent removes them all; an entry without `label` or `url` is "
       "skipped"},
      {"emailAddresses", MemberType::kList, kEntries,
       {{{"label", kEntryTextBytes}, {"email", kEntryTextBytes}},
        "label",
        {"home", "work", "school", "iCloud", "other"},
        {"label", "email"}},
       "every record; an address without a label reads as `\"other\"`",
       "replaces every e-mail address, as `urlAddresses`"},
      {"postalAddresses", MemberType::kList, kEntries,
       {{{"label", kEntryTextBytes},
         {"street", kEntryTextBytes},
         {"city", kEntryTextBytes},
         {"state", kEntryTextBytes},
         {"region", kEntryTextBytes},
         {"postCode", kEntryTextBytes},
         {"country", kEntryTextBytes}},
        "label",
        {"home", "work", "school", "other"},
        {"label", "street"}},
       "every record; `region` carries the same text as `state`; an address without a label is "
       "left out",
       "replaces every postal address; an entry without `label` or `street` is skipped; "
       "`region` is not used (`state` is)"},
      {"imAddresses", MemberType::kList, kEntries,
       {{{"service", kEntryTextBytes}, {"username", kEntryTextBytes}},
        "service",
        {"AIM", "Facebook", "GaduGadu", "GoogleTalk", "ICQ", "Jabber", "MSN", "QQ", "Skype",
         "Yahoo"},
        {"service", "username"}},
       "every record; a service the platform does not name reads as `\"other\"`",
       "replaces every instant-message address; an entry without `service` or `username` is "
       "skipped"},
      {"hasThumbnail", MemberType::kBoolean, 0, {},
       "every record: whether the contact has a picture", "not used", /*read_only=*/true},
      {"thumbnailPath", MemberType::kText, kPathBytes, {},
       "records with thumbnails only: the path of the contact's thumbnail file, or `\"\"` when "
       "it has no picture",
       "the picture's source: an `assets-library://` URL of the photo library, an http(s) URL, "
       "an absolute file path or a file of the package; a path of the thumbnail cache keeps the "
       "picture; a source that gives no image removes it. Import: an image file"},
  };
  return *members;
}

// Compares the exact text, case included, so "GivenName" finds nothing, and neither does an alias
// such as "firstName". The returned pointer leads into the static table and must not be freed.
const RecordMember* FindRecordMember(const std::string& name) {
  for (const RecordMember& m : ContactRecordMembers()) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// The order of equal names matters. "phone" stands first for "phoneNumbers" and later for
// "number": in a record the first applies, while in a "phoneNumbers" entry, which has no member
// "phoneNumbers", the search goes on to the second. The second text of each pair has to match a
// member name exactly.
const std::vector<std::pair<const char*, const char*>>& MemberAliases() {
  static const auto* aliases = new std::vector<std::pair<const char*, const char*>>{
      {"id", "recordID"},
      {"identifier", "recordID"},
      {"firstName", "givenName"},
      {"lastName", "familyName"},
      {"surname", "familyName"},
      {"organizationName", "company"},
      {"organization", "company"},
      {"title", "jobTitle"},
      {"notes", "note"},
      {"birthDate", "birthday"},
      {"phone", "phoneNumbers"},
      {"phones", "phoneNumbers"},
      {"urls", "urlAddresses"},
      {"emails", "emailAddresses"},
      {"addresses", "postalAddresses"},
      {"instantMessageAddresses", "imAddresses"},
      {"hasImage", "hasThumbnail"},
      {"imageDataAvailable", "hasThumbnail"},
      {"image", "thumbnailPath"},
      {"picture", "thumbnailPath"},
      {"photo", "thumbnailPath"},
      // In list entries.
      {"type", "label"},
      {"phone", "number"},
      {"value", "number"},
      {"address", "email"},
      {"postalCode", "postCode"},
      {"zip", "postCode"},
      {"zipCode", "postCode"},
      {"province", "state"},
      {"user", "username"},
  };
  return *aliases;
}

// RecordFormatMarkdown writes these three names and their ranges by hand rather than from here, so
// a new part of a birthday has to be added to that text as well.
const std::vector<const char*>& BirthdayMembers() {
  static const auto* members = new std::vector<const char*>{"year", "month", "day"};
  return *members;
}

// Builds the text in one pass from top to bottom: introduction, member table, list table, then the
// closing rules and limits. Only the two tables' rows follow ContactRecordMembers; the prose
// around them is fixed text.
std::string RecordFormatMarkdown() {
  std::string md =
      "\n## Contact records\n\n"
      "A contact record is a map (a JSON object). The bridge answers records (`listContacts`, "
      "`getContact`, the searches, `addContact`, `updateContact`, `listGroupMembers` and the "
      "screens), and writes them into the address book (`addContact`, `updateContact`, "
      "`openNewContactForm`); `device contacts list` prints them and `device contacts import` "
      "takes a list of them; the user's `edit JSON` and `save JSON` take one and change only "
      "the members it holds. Records with thumbnails are those of `listContacts`, the searches, "
      "`listGroupMembers` and the screens' answers. A member that holds `null` counts as "
      "absent.\n\n"
      "| Member | Type | Read: which records hold it | Write: what a write does | Limit |\n"
      "|---|---|---|---|---|\n";
  for (const RecordMember& m : ContactRecordMembers()) {
    std::string type = TypeText(m);
    std::string limit = "";
    // The three branches complete the type and limit cells. The Boolean matches none of them, so
    // it keeps its plain type and a blank limit.
    if (m.type == MemberType::kBirthday) {
      type += " `{year, month, day}` of integers; `month` 1 to 12, `day` 1 to the month's last "
              "(29 in February without a year)";
    } else if (m.type == MemberType::kList) {
      // The braces come from the entry table itself, so phoneNumbers reads as `{label, number}`
      // and a new entry member shows up without a change here.
      std::vector<const char*> names;
      for (const EntryMember& e : m.entries.members) names.push_back(e.name);
      type += " `{" + Join(names, ", ", false) + "}` of texts";
      limit = Grouped(m.limit) + " entries";
    } else if (m.type == MemberType::kText) {
      limit = Grouped(m.limit) + " bytes";
    }
    // The `read` and `write` texts go into the row as they are. A vertical bar or a line break in
    // one of them would split the cell or end the row.
    md += std::string("| `") + m.name + "` | " + type + " | " + m.read + " | " + m.write + " | " +
          limit + " |\n";
  }
  md += "\nEach list entry is a map of texts; its kind (`label`, or `service` for "
        "`imAddresses`) is one of the labels below or a text of your own:\n\n"
        "| List | Kind member | Labels the format knows | Needed in an entry | Longest text |\n"
        "|---|---|---|---|---|\n";
  for (const RecordMember& m : ContactRecordMembers()) {
    if (m.type != MemberType::kList) continue;
    const EntryFormat& e = m.entries;
    std::vector<const char*> needed = e.needed;
    if (e.required != nullptr) needed.push_back(e.required);
    std::string longest;
    for (const EntryMember& em : e.members) {
      // Gathers the names whose limit is an exception, each followed by a space that later parts
      // it from the number. For urlAddresses the cell becomes "1,024 bytes (`url` 2,048)"; for a
      // list without exceptions it is just "1,024 bytes".
      if (em.max_bytes != kEntryTextBytes) longest += std::string("`") + em.name + "` ";
    }
    longest = longest.empty() ? Grouped(kEntryTextBytes) + " bytes"
                              : Grouped(kEntryTextBytes) + " bytes (" + longest + Grouped(kUrlBytes) +
                                    ")";
    // The fourth cell tells apart the two outcomes of a missing member: phoneNumbers has a
    // `required` one and reads "`number` (refused without it)", while urlAddresses has only
    // `needed` ones and reads "label and url (skipped without them)".
    md += std::string("| `") + m.name + "` | `" + e.label_member + "` | " + Join(e.labels, ", ") +
          " | " +
          (e.required != nullptr ? "`" + std::string(e.required) + "` (refused without it)"
                                 : Join(needed, " and ", false) + " (skipped without them)") +
          " | " + longest + " |\n";
  }
  md += "\nThe script's methods ignore members they do not know and take a birthday's numbers "
        "also as texts (`\"12\"`). `device contacts import` and the user's `edit` and `save` are "
        "strict: an unknown member, a member of the wrong type, and a label that differs from "
        "a known one only in case or by one letter (`\"Mobile\"`, `\"mobil\"`) are refused, "
        "naming the record, the member and the closest known one. Everywhere a record is "
        "written, a birthday out of range, a text over its limit and a list of more entries "
        "are refused (the script's methods reject with code `\"Error\"`).\n\n"
        "The limits keep what a phone's address book holds, with room to spare: names, company "
        "and job title 1,024 bytes of UTF-8 (255 characters in any script), the note 65,536 "
        "bytes, 100 entries in each list, 1,024 bytes for each text of an entry (an e-mail "
        "address has at most 254 characters) and 2,048 for a URL; a group name has a name's "
        "limit, 1,024 bytes.\n";
  return md;
}

}  // namespace vk::contacts
