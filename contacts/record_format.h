// The contact record's format, member by member: its type, the members and
// labels of its list entries, its size limits, and which records hold it and
// what a write does with it. Validation (contacts/record.h), the strict
// reading of the host's own files and the script interface document are all
// made from this one table, so they cannot disagree.
//
// Limits. A contact keeps what a phone's address book holds, with room to
// spare; beyond that a record is refused, never cut:
//  - names, company and job title: 1,024 bytes of UTF-8 each (255 characters
//    in any script; real names are far shorter);
//  - the note: 65,536 bytes (a long note; address books keep a few pages);
//  - each of the five lists: 100 entries (a contact has a handful of numbers
//    and addresses);
//  - each text of a list entry: 1,024 bytes (an e-mail address is at most
//    254, a phone number a few dozen), a URL 2,048 (what browsers keep);
//  - "recordID": 256 bytes (identifiers are a few dozen); "thumbnailPath":
//    4,096 (the longest path Linux opens).
// A group name has the names' limit.
//
// Thread-safe: constant tables only.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vk::contacts {

enum class MemberType { kText, kBoolean, kBirthday, kList };

// A text member of a list entry.
struct EntryMember {
  const char* name;
  std::size_t max_bytes;
};

// What a list's entries hold.
struct EntryFormat {
  std::vector<EntryMember> members;
  // The member naming the entry's kind ("label", or "service" for
  // instant-message addresses), and the kinds the format knows; any other
  // text is kept as a custom one.
  const char* label_member = nullptr;
  std::vector<const char*> labels;
  // Members without which a write skips the entry (or, for a member listed
  // in `required`, refuses the record).
  std::vector<const char*> needed;
  const char* required = nullptr;
};

struct RecordMember {
  const char* name;
  MemberType type;
  // Texts: the longest text, in bytes of UTF-8. Lists: the most entries.
  std::size_t limit;
  // Lists only.
  EntryFormat entries;
  // Read: which records hold it. Write: what a write does with it. For the
  // document.
  const char* read;
  const char* write;
  // A member records carry that writes never use ("hasThumbnail"): accepted
  // in a record given back, and ignored.
  bool read_only = false;
};

// Every member of a contact record, in the order of the document.
const std::vector<RecordMember>& ContactRecordMembers();

// The member named `name`, or null.
const RecordMember* FindRecordMember(const std::string& name);

// Names a member is often given by mistake (the platform's own names, other
// address books' and the scene's of earlier versions), each with the member
// meant: ("organizationName", "company"). One name may mean different
// members in a record and in a list entry ("phone"); the first whose meant
// member exists where the name was found applies.
const std::vector<std::pair<const char*, const char*>>& MemberAliases();

// The members of a "birthday" map.
const std::vector<const char*>& BirthdayMembers();

// The longest group name, in bytes of UTF-8.
inline constexpr std::size_t kMaxGroupNameBytes = 1024;

// The record format as Markdown: the members' table, the entries' labels and
// the limits. Part of the script interface document.
std::string RecordFormatMarkdown();

}  // namespace vk::contacts
