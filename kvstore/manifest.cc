#include "kvstore/manifest.h"

#include <iterator>
#include <utility>

namespace vk::kvstore {
namespace {

// Compaction also bounds the number of gaps, so that a write copies a
// bounded number of runs.
constexpr std::size_t kMaxGaps = 256;

}  // namespace

const Manifest::Member* Manifest::Find(const std::string& key) const {
  if (!indexed_) {
    // Building the index costs about as much per member as a lookup in the
    // tree: it is built once the lookups made without it come to an eighth
    // of the members, so a store read a little never pays for it.
    if (++tree_lookups_ * 8 < members_.size()) {
      auto it = members_.find(key);
      return it == members_.end() ? nullptr : &it->second;
    }
    index_.reserve(members_.size());
    for (const auto& [k, member] : members_) index_.emplace(k, &member);
    indexed_ = true;
  }
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : it->second;
}

Manifest::Member& Manifest::Slot(const std::string& key) {
  auto [it, inserted] = members_.try_emplace(key);
  if (inserted && indexed_) index_.emplace(it->first, &it->second);
  // A loaded member not rendered yet is rendered now, by the caller.
  if (!inserted && it->second.offset == kNotRendered) --pending_;
  return it->second;
}

Manifest::Member& Manifest::LoadSlot(std::string&& key) {
  // A manifest written by this store after a compaction lists its keys in
  // order: appending at the end then costs no search.
  Members::iterator it;
  bool inserted = true;
  if (members_.empty() || std::prev(members_.end())->first < key) {
    it = members_.emplace_hint(members_.end(), std::move(key), Member{});
  } else {
    std::tie(it, inserted) = members_.try_emplace(std::move(key));
  }
  if (inserted && indexed_) index_.emplace(it->first, &it->second);
  Member& member = it->second;
  if (inserted || member.offset != kNotRendered) {
    Forget(member);
    ++pending_;
  }
  return member;
}

void Manifest::RenderInto(std::string& text, const std::string& key, const Member& member) const {
  text.clear();
  text += ',';
  AppendJsonString(text, key);
  text += ':';
  switch (member.kind) {
    case Kind::kInline: AppendJsonString(text, member.value); break;
    case Kind::kFile: text += "null"; break;
    case Kind::kOther: vk::AppendJson(text, *member.other); break;
  }
}

void Manifest::Place(Member& member) {
  if (member.offset != kNotRendered && member.length == scratch_.size()) {
    arena_.replace(member.offset, member.length, scratch_);  // same length: in place
    return;
  }
  Forget(member);
  member.offset = arena_.size();
  member.length = scratch_.size();
  arena_ += scratch_;
}

void Manifest::Forget(Member& member) {
  if (member.offset == kNotRendered) return;
  AddGap(member.offset, member.length);
  member.offset = kNotRendered;
  member.length = 0;
}

void Manifest::AddGap(std::size_t offset, std::size_t length) {
  if (offset + length == arena_.size()) {
    // A gap at the end is no gap: the arena ends before it, and before any
    // gap that then ends there.
    arena_.resize(offset);
    while (!gaps_.empty()) {
      auto last = std::prev(gaps_.end());
      if (last->first + last->second != arena_.size()) break;
      arena_.resize(last->first);
      gap_bytes_ -= last->second;
      gaps_.erase(last);
    }
    return;
  }
  gap_bytes_ += length;
  auto next = gaps_.lower_bound(offset);
  if (next != gaps_.end() && offset + length == next->first) {
    length += next->second;
    next = gaps_.erase(next);
  }
  if (next != gaps_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      prev->second += length;
      return;
    }
  }
  gaps_.emplace_hint(next, offset, length);
}

void Manifest::Assign(const std::string& key, Kind kind, std::string_view value,
                      std::shared_ptr<const Dynamic> other) {
  Member& member = Slot(key);
  member.kind = kind;
  member.value.assign(value);
  member.other = std::move(other);
  RenderInto(scratch_, key, member);
  Place(member);
}

void Manifest::SetInline(const std::string& key, std::string_view value) {
  Assign(key, Kind::kInline, value, nullptr);
}

void Manifest::SetFile(const std::string& key) { Assign(key, Kind::kFile, {}, nullptr); }

void Manifest::Set(const std::string& key, Dynamic value) {
  if (value.is_string()) return SetInline(key, value.get_ref<const std::string&>());
  if (value.is_null()) return SetFile(key);
  Assign(key, Kind::kOther, {}, std::make_shared<const Dynamic>(std::move(value)));
}

void Manifest::Restore(const std::string& key, const Member* saved) {
  if (saved == nullptr) {
    Erase(key);
    return;
  }
  Assign(key, saved->kind, saved->value, saved->other);
}

void Manifest::LoadInline(std::string key, std::string_view value) {
  Member& member = LoadSlot(std::move(key));
  member.kind = Kind::kInline;
  member.value.assign(value);
  member.other.reset();
}

void Manifest::LoadFile(std::string key) {
  Member& member = LoadSlot(std::move(key));
  member.kind = Kind::kFile;
  member.value.clear();
  member.other.reset();
}

bool Manifest::Erase(const std::string& key) {
  auto it = members_.find(key);
  if (it == members_.end()) return false;
  if (it->second.offset == kNotRendered) {
    --pending_;
  } else {
    Forget(it->second);
  }
  if (indexed_) index_.erase(std::string_view(it->first));
  members_.erase(it);
  return true;
}

void Manifest::Clear() {
  index_.clear();
  indexed_ = false;
  tree_lookups_ = 0;
  members_.clear();
  std::string().swap(arena_);
  gaps_.clear();
  gap_bytes_ = 0;
  pending_ = 0;
}

void Manifest::RenderPending() {
  if (pending_ == 0) return;
  for (auto& [key, member] : members_) {
    if (member.offset != kNotRendered) continue;
    RenderInto(scratch_, key, member);
    Place(member);
  }
  pending_ = 0;
}

void Manifest::Compact() {
  std::string fresh;
  fresh.reserve(arena_.size() - gap_bytes_);
  for (auto& [key, member] : members_) {
    const std::size_t offset = fresh.size();
    fresh.append(arena_, member.offset, member.length);
    member.offset = offset;
  }
  arena_.swap(fresh);
  gaps_.clear();
  gap_bytes_ = 0;
}

void Manifest::AppendJson(std::string& out) {
  RenderPending();
  if (gap_bytes_ * 2 > arena_.size() || gaps_.size() > kMaxGaps) Compact();
  out.reserve(out.size() + arena_.size() - gap_bytes_ + 2);
  out += '{';
  bool first = true;
  // Every run starts with a member's text, whose first byte is its comma;
  // the first member of the object has none.
  auto run = [&](std::size_t from, std::size_t to) {
    if (from >= to) return;
    if (first) {
      ++from;
      first = false;
    }
    out.append(arena_, from, to - from);
  };
  std::size_t position = 0;
  for (const auto& [offset, length] : gaps_) {
    run(position, offset);
    position = offset + length;
  }
  run(position, arena_.size());
  out += '}';
}

Dynamic Manifest::ToDynamic() const {
  Dynamic object = Dynamic::object();
  for (const auto& [key, member] : members_) {
    switch (member.kind) {
      case Kind::kInline: object[key] = member.value; break;
      case Kind::kFile: object[key] = nullptr; break;
      case Kind::kOther: object[key] = *member.other; break;
    }
  }
  return object;
}

}  // namespace vk::kvstore
