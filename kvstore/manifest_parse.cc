// Parsing the manifest file's text (ParseManifestText, kvstore/manifest.h).
// A manifest of 100,000 keys is several megabytes and loading it is the first
// operation's latency, so it is parsed with simdjson; whatever simdjson does
// not accept is handed to ParseJson, so that what is accepted, the values and
// the error messages are always ParseJson's.
#include "kvstore/manifest.h"

#include <simdjson.h>

#include <cstdint>
#include <string>

namespace vk::kvstore {
namespace {

// The Dynamic that ParseJson gives for `element`: numbers keep nlohmann's
// types (unsigned for non-negative integers), and of two members with the
// same name the last one wins. Nesting is bounded by simdjson's depth limit.
Dynamic Convert(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
      Dynamic object = Dynamic::object();
      auto& members = object.get_ref<Dynamic::object_t&>();
      for (auto field : simdjson::dom::object(element)) {
        std::string key(field.key);
        // Members written by this store come in order; the hint makes each
        // insertion constant time.
        auto hint = members.end();
        if (!members.empty() && !(std::prev(hint)->first < key)) hint = members.lower_bound(key);
        if (hint != members.end() && hint->first == key) {
          hint->second = Convert(field.value);
        } else {
          members.emplace_hint(hint, std::move(key), Convert(field.value));
        }
      }
      return object;
    }
    case simdjson::dom::element_type::ARRAY: {
      Dynamic array = Dynamic::array();
      for (simdjson::dom::element item : simdjson::dom::array(element)) array.push_back(Convert(item));
      return array;
    }
    case simdjson::dom::element_type::STRING:
      return std::string(std::string_view(element));
    case simdjson::dom::element_type::INT64: {
      const std::int64_t v = std::int64_t(element);
      if (v >= 0) return static_cast<std::uint64_t>(v);
      return v;
    }
    case simdjson::dom::element_type::UINT64:
      return std::uint64_t(element);
    case simdjson::dom::element_type::DOUBLE:
      return double(element);
    case simdjson::dom::element_type::BOOL:
      return bool(element);
    case simdjson::dom::element_type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

namespace {

// Members are moved, not copied: a value nested deeper than simdjson takes
// (ParseJson has no depth limit) must not be walked recursively.
void ParsedObject(ParsedManifest& out, Dynamic value) {
  if (!value.is_object()) {
    out.outcome = ParsedManifest::Outcome::kNotObject;
    out.problem = value.type_name();
    return;
  }
  for (auto& [key, member] : value.get_ref<Dynamic::object_t&>()) {
    out.manifest.Set(key, std::move(member));
  }
}

}  // namespace

ParsedManifest ParseManifestText(std::string_view text) {
  ParsedManifest out;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) {
    auto general = ParseJson(text);  // what simdjson does not accept, as above
    if (!general.ok()) {
      out.outcome = ParsedManifest::Outcome::kUnparsable;
      out.problem = general.error().description;
    } else {
      ParsedObject(out, std::move(general.value()));
    }
    return out;
  }
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) {
    ParsedObject(out, Convert(root));
    return out;
  }
  for (auto field : object) {
    // Of two members with the same name the last one wins, as in ParseJson.
    switch (field.value.type()) {
      case simdjson::dom::element_type::STRING:
        out.manifest.LoadInline(std::string(field.key), std::string_view(field.value));
        break;
      case simdjson::dom::element_type::NULL_VALUE:
        out.manifest.LoadFile(std::string(field.key));
        break;
      default:
        out.manifest.Set(std::string(field.key), Convert(field.value));
    }
  }
  return out;
}

}  // namespace vk::kvstore
