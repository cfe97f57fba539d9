#include "kvstore/manifest.h"

#include <utility>

namespace vk::kvstore {

const Manifest::Member* Manifest::Find(const std::string& key) const {
  auto it = members_.find(key);
  return it == members_.end() ? nullptr : &it->second;
}

Manifest::Member& Manifest::Slot(const std::string& key) {
  Member& member = members_[key];
  text_bytes_ -= member.text.size();
  return member;
}

void Manifest::BeginText(Member& member, const std::string& key, std::size_t value_bytes) {
  member.text.clear();
  member.text.reserve(key.size() + value_bytes + 8);
  AppendJsonString(member.text, key);
  member.text += ':';
}

void Manifest::SetInline(const std::string& key, std::string_view value) {
  Member& member = Slot(key);
  member.kind = Kind::kInline;
  member.value.assign(value);
  member.other = nullptr;
  BeginText(member, key, value.size());
  AppendJsonString(member.text, value);
  text_bytes_ += member.text.size();
}

void Manifest::SetFile(const std::string& key) {
  Member& member = Slot(key);
  member.kind = Kind::kFile;
  std::string().swap(member.value);
  member.other = nullptr;
  BeginText(member, key, 4);
  member.text += "null";
  text_bytes_ += member.text.size();
}

void Manifest::Set(const std::string& key, const Dynamic& value) {
  if (value.is_string()) return SetInline(key, value.get_ref<const std::string&>());
  if (value.is_null()) return SetFile(key);
  Member& member = Slot(key);
  member.kind = Kind::kOther;
  std::string().swap(member.value);
  member.other = value;
  BeginText(member, key, 16);
  vk::AppendJson(member.text, value);
  text_bytes_ += member.text.size();
}

bool Manifest::Erase(const std::string& key) {
  auto it = members_.find(key);
  if (it == members_.end()) return false;
  text_bytes_ -= it->second.text.size();
  members_.erase(it);
  return true;
}

void Manifest::Clear() {
  members_.clear();
  text_bytes_ = 0;
}

void Manifest::AppendJson(std::string& out) const {
  out.reserve(out.size() + text_bytes_ + members_.size() + 2);
  out += '{';
  bool first = true;
  for (const auto& [key, member] : members_) {
    if (!first) out += ',';
    first = false;
    out += member.text;
  }
  out += '}';
}

Dynamic Manifest::ToDynamic() const {
  Dynamic object = Dynamic::object();
  for (const auto& [key, member] : members_) {
    switch (member.kind) {
      case Kind::kInline: object[key] = member.value; break;
      case Kind::kFile: object[key] = nullptr; break;
      case Kind::kOther: object[key] = member.other; break;
    }
  }
  return object;
}

}  // namespace vk::kvstore
