// The in-memory manifest: the keys the store holds and, for each, whether its
// value is inline (the value itself) or in the key's value file (null).
//
// The manifest file's text is kept up to date beside the members, in an
// arena: each member's text (,"key":member, escaped as WriteJson escapes)
// sits in one place of one buffer. A change renders only the members it
// touches: a text of the same length is overwritten where it is, any other
// is appended at the end and its old place becomes a gap. Writing the file
// copies the runs between the gaps, so the cost of a write grows with the
// bytes of the file and the number of gaps, not with rendering every member
// again; the arena is compacted once the gaps hold as many bytes as the
// members. Members read from a file are rendered at the first write, so that
// loading a large manifest does not pay for it.
//
// In the file, members stand in the arena's order (roughly the order of
// their last change), which JSON objects do not fix; ForEachKey and lookups
// use key order.
//
// Not thread-safe; the store touches it only on its queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

  static constexpr std::size_t kNotRendered = static_cast<std::size_t>(-1);

  struct Member {
    Kind kind = Kind::kInline;
    std::string value;  // kInline: the value
    // kOther: the member as read. Shared, so that copying a member (to undo
    // a change) never walks a value nested however deep.
    std::shared_ptr<const Dynamic> other;
    // Where the member's text is in the arena, or kNotRendered.
    std::size_t offset = kNotRendered;
    std::size_t length = 0;
  };

  Manifest() = default;
  Manifest(Manifest&&) = default;
  Manifest& operator=(Manifest&&) = default;

  // The member of `key`, or null. The pointer is valid until the next change.
  const Member* Find(const std::string& key) const;

  void SetInline(const std::string& key, std::string_view value);
  void SetFile(const std::string& key);
  // Any JSON value; strings and null become kInline and kFile. The value is
  // moved in, never copied: a member nested however deep costs no stack.
  void Set(const std::string& key, Dynamic member);
  // As SetInline and SetFile, for members read from the manifest file: they
  // are rendered at the next write.
  void LoadInline(std::string key, std::string_view value);
  void LoadFile(std::string key);
  // Gives `key` the kind and value of `saved` (a copy of a member found
  // earlier), or erases it when `saved` is null.
  void Restore(const std::string& key, const Member* saved);
  // Returns whether `key` had a member.
  bool Erase(const std::string& key);
  void Clear();

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

  template <class F>
  void ForEachKey(F&& f) const {
    for (const auto& [key, member] : members_) f(key);
  }

  // The manifest file's text (compact JSON, as WriteJson writes an object),
  // appended to `out`. Renders the members not rendered yet first.
  void AppendJson(std::string& out);

  // The manifest as a dynamic object (for tests; copies every member).
  Dynamic ToDynamic() const;

 private:
  using Members = std::map<std::string, Member, std::less<>>;

  Member& Slot(const std::string& key);
  Member& LoadSlot(std::string&& key);
  void Assign(const std::string& key, Kind kind, std::string_view value,
              std::shared_ptr<const Dynamic> other);
  // Puts the member's text (rendered into scratch_) into the arena.
  void Place(Member& member);
  void RenderInto(std::string& text, const std::string& key, const Member& member) const;
  void Forget(Member& member);  // its arena place becomes a gap
  void AddGap(std::size_t offset, std::size_t length);
  void RenderPending();
  void Compact();

  Members members_;
  // The members by key, for lookups that touch one or two places in memory
  // instead of a path down the tree. Built once enough lookups were made
  // (see Find), kept up to date from then on.
  mutable std::unordered_map<std::string_view, const Member*> index_;
  mutable bool indexed_ = false;
  mutable std::size_t tree_lookups_ = 0;  // made before the index was built
  std::string arena_;
  std::map<std::size_t, std::size_t> gaps_;  // offset -> length, not adjacent
  std::size_t gap_bytes_ = 0;
  std::size_t pending_ = 0;  // members not rendered
  std::string scratch_;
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
