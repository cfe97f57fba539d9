// The one UTF-8 / WTF-8 / UTF-16 codec of the code base. Strings here are
// UTF-8; a string that came from the script may hold an unpaired surrogate,
// kept in its three-byte form (WTF-8, which is not valid UTF-8), so that every
// script string crosses whole and comes back the same.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

// Appends `cp` (at most U+10FFFF) as UTF-8; a surrogate code point
// (U+D800..U+DFFF) in its three-byte form.
inline void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline bool IsHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Appends `count` UTF-16 code units, the i-th given by `unit_at(i)`, as UTF-8:
// surrogate pairs combined. An unpaired surrogate is kept in its three-byte
// form (WTF-8), or, with `strict`, ends the work with false.
template <class UnitAt>
bool AppendUtf16(std::string& out, std::size_t count, const UnitAt& unit_at, bool strict = false) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t c = unit_at(i);
    if (IsHighSurrogate(c) && i + 1 < count) {
      const std::uint32_t low = unit_at(i + 1);
      if (IsLowSurrogate(low)) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (strict && c >= 0xD800 && c <= 0xDFFF) return false;
    AppendUtf8(out, c);
  }
  return true;
}

// UTF-16 code units (any 16-bit unit type) as WTF-8, into `out`, reusing its
// buffer.
template <class Unit>
void AssignWtf8(std::string& out, const Unit* units, std::size_t count) {
  out.clear();
  out.reserve(count);
  AppendUtf16(out, count, [units](std::size_t i) { return static_cast<std::uint32_t>(units[i]); });
}

template <class Unit>
std::string Utf16ToWtf8(const Unit* units, std::size_t count) {
  std::string out;
  AssignWtf8(out, units, count);
  return out;
}

// UTF-8 or WTF-8 to UTF-16 code units; each malformed byte (and a sequence cut
// short at the end) becomes U+FFFD.
std::u16string Wtf8ToUtf16(std::string_view s);

// Length of the well-formed UTF-8 sequence at s[i], or 0. With
// `allow_surrogates` the three-byte forms of U+D800..U+DFFF (WTF-8) count as
// well-formed too.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, bool allow_surrogates);

// True when `s` is well-formed UTF-8 (no surrogate code points).
bool IsValidUtf8(std::string_view s);

// Length in UTF-16 code units of a UTF-8 (or WTF-8) string; a malformed byte
// counts as one unit, the replacement character it becomes.
std::size_t Utf16Length(std::string_view s);

}  // namespace vk
