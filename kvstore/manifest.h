// The in-memory manifest: the keys the store holds and, for each, whether its
// value is inline (the value itself) or in the key's value file (null).
//
// Every member also keeps its own text as manifest.json holds it
// ("key":"value", escaped as WriteJson escapes). Writing the manifest after
// an operation then joins those texts: the cost of a write grows with the
// bytes of the file, not with escaping every key and value again, which is
// what makes one short multi-set on a store of many keys cost little more than
// the file write itself.
//
// Members are kept in a hash table: lookups are what multi-get does per key.
// The order of members in the file and in AllKeys() is the table's order,
// which JSON objects and the store's callers do not depend on.
//
// Not thread-safe; the store touches it only on its queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/foundation/json.h"

namespace vk::kvstore {

class Manifest {
 public:
  enum class Kind : std::uint8_t {
    kInline,  // the value is in the manifest
    kFile,    // the member is null: the value is in the key's value file
    kOther,   // any other JSON value: not written by this store, kept as it is
  };

  struct Member {
    Kind kind = Kind::kInline;
    std::string value;  // kInline: the value
    Dynamic other;      // kOther: the member as read
    std::string text;   // "key":member as written to the file
  };

  // The member of `key`, or null. The pointer is valid until the next change.
  const Member* Find(const std::string& key) const;

  void SetInline(const std::string& key, std::string_view value);
  void SetFile(const std::string& key);
  // Any JSON value; strings and null become kInline and kFile.
  void Set(const std::string& key, const Dynamic& member);
  // Returns whether `key` had a member.
  bool Erase(const std::string& key);
  void Clear();
  void Reserve(std::size_t members) { members_.reserve(members); }

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

  template <class F>
  void ForEachKey(F&& f) const {
    for (const auto& [key, member] : members_) f(key);
  }

  // The manifest file's text (compact JSON, as WriteJson writes an object),
  // appended to `out`.
  void AppendJson(std::string& out) const;

  // The manifest as a dynamic object.
  Dynamic ToDynamic() const;

 private:
  Member& Slot(const std::string& key);
  static void BeginText(Member& member, const std::string& key, std::size_t value_bytes);

  std::unordered_map<std::string, Member> members_;
  std::size_t text_bytes_ = 0;  // the members' texts together
};

// What parsing a manifest file's text gives.
struct ParsedManifest {
  enum class Outcome {
    kObject,      // `manifest` holds the members
    kUnparsable,  // `problem` is the parser's description of the error
    kNotObject,   // valid JSON of another type; `problem` is the type's name
  };
  Outcome outcome = Outcome::kObject;
  Manifest manifest;
  std::string problem;
};

// Parses a manifest file's text with simdjson, and with ParseJson where
// simdjson does not accept the text (so that what is accepted, the members'
// values and the error descriptions are always ParseJson's). Thread-safe.
ParsedManifest ParseManifestText(std::string_view text);

}  // namespace vk::kvstore
