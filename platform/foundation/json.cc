#include "platform/foundation/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vk {
namespace {

void AppendInteger(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUnsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The shortest text that reads back as the same double. JSON has no text for
// NaN or infinity; they are written as null rather than failing.
void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Bytes that need an escape: control characters, '"', '\\' and '/'.
constexpr bool NeedsEscapeSlow(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '/';
}

struct EscapeTable {
  bool needs[256];
  constexpr EscapeTable() : needs() {
    for (int c = 0; c < 256; ++c) needs[c] = NeedsEscapeSlow(static_cast<unsigned char>(c));
  }
};
constexpr EscapeTable kEscapeTable;

// One table load per byte: manifests of many keys are megabytes of strings.
inline bool NeedsEscape(unsigned char c) { return kEscapeTable.needs[c]; }

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // Copy the run of bytes that need no escape in one append.
    const char* run = p;
    while (p < end && !NeedsEscape(static_cast<unsigned char>(*p))) ++p;
    out.append(run, static_cast<std::size_t>(p - run));  // pointer and length: no temporary
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out += '"';
}

// Writes a scalar, or the opening of a container and returns true when the
// container has members to write.
bool AppendScalarOrOpen(std::string& out, const Dynamic& v) {
  switch (v.type()) {
    case Dynamic::value_t::null:
    case Dynamic::value_t::discarded:
      out += "null";
      return false;
    case Dynamic::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return false;
    case Dynamic::value_t::number_integer:
      AppendInteger(out, v.get<std::int64_t>());
      return false;
    case Dynamic::value_t::number_unsigned:
      AppendUnsigned(out, v.get<std::uint64_t>());
      return false;
    case Dynamic::value_t::number_float:
      AppendDouble(out, v.get<double>());
      return false;
    case Dynamic::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return false;
    case Dynamic::value_t::binary: {  // not produced by our code; bytes as numbers
      out += '[';
      bool first = true;
      for (std::uint8_t b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        AppendUnsigned(out, b);
      }
      out += ']';
      return false;
    }
    case Dynamic::value_t::array:
      out += '[';
      break;
    case Dynamic::value_t::object:
      out += '{';
      break;
  }
  if (v.empty()) {
    out += v.is_array() ? ']' : '}';
    return false;
  }
  return true;
}

// Walks the value with an explicit stack, so that deeply nested input (which
// the parser accepts) cannot overflow the thread's stack.
void AppendValue(std::string& out, const Dynamic& root) {
  struct Frame {
    const Dynamic* container;
    Dynamic::const_iterator next;
  };
  std::vector<Frame> stack;
  if (AppendScalarOrOpen(out, root)) stack.push_back({&root, root.cbegin()});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Dynamic& container = *top.container;
    if (top.next == container.cend()) {
      out += container.is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (top.next != container.cbegin()) out += ',';
    if (container.is_object()) {
      AppendString(out, top.next.key());
      out += ':';
    }
    const Dynamic& child = *top.next;
    ++top.next;
    // push_back may move the frames; `top` is not used after it.
    if (AppendScalarOrOpen(out, child)) stack.push_back({&child, child.cbegin()});
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) { AppendString(out, s); }

std::string WriteJson(const Dynamic& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

void AppendJson(std::string& out, const Dynamic& value) { AppendValue(out, value); }

Result<Dynamic> ParseJson(std::string_view text) {
  try {
    return Dynamic::parse(text.begin(), text.end());
  } catch (const Dynamic::parse_error& e) {
    // `byte` counts from 1 and names the byte where reading stopped.
    const std::size_t stop = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < stop; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    const bool at_end = stop >= text.size() ||
                        text.find_first_not_of(" \t\r\n", stop) == std::string_view::npos;
    std::string detail = at_end ? "Unexpected end of file" : "Invalid value";
    return Error{kCocoaErrorDomain, 3840,
                 "The data couldn\u2019t be read because it isn\u2019t in the correct format. (" +
                     detail + " around line " + std::to_string(line) + ", column " +
                     std::to_string(column) + ".)"};
  } catch (const Dynamic::exception& e) {
    return Error{kCocoaErrorDomain, 3840,
                 std::string("The data couldn\u2019t be read because it isn\u2019t in the "
                             "correct format. (") +
                     e.what() + ")"};
  }
}

std::string DescribeDynamic(const Dynamic& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "<null>";
  return WriteJson(value);
}

}  // namespace vk
