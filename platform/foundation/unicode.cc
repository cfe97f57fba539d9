/*
 * Decodes UTF-8 and WTF-8 byte by byte. Utf8SequenceLength judges one sequence, and the three
 * functions that walk a string advance by the length it returns, skipping the call for ASCII. A
 * malformed byte ends validation, while conversion and counting step over that one byte and go on.
 */
#include "platform/foundation/unicode.h"

namespace vk {
namespace {

using Byte = unsigned char;

// Plain char may be signed; a byte such as C3 would then be negative and pass for ASCII in the <
// 0x80 tests.
Byte At(std::string_view s, std::size_t i) { return static_cast<Byte>(s[i]); }

bool IsContinuation(Byte b) { return (b & 0xC0) == 0x80; }

}  // namespace

// The lead byte is read before any length check, so i must be below s.size().
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, bool allow_surrogates) {
  const Byte b0 = At(s, i);
  const std::size_t left = s.size() - i;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return left >= 2 && IsContinuation(At(s, i + 1)) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const Byte b1 = At(s, i + 1);
    if (!IsContinuation(b1) || !IsContinuation(At(s, i + 2))) return 0;
    // E0 9F BF would give 0x7FF, which fits in two bytes.
    if (b0 == 0xE0 && b1 < 0xA0) return 0;                        // overlong
    if (b0 == 0xED && b1 >= 0xA0 && !allow_surrogates) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const Byte b1 = At(s, i + 1);
    if (!IsContinuation(b1) || !IsContinuation(At(s, i + 2)) || !IsContinuation(At(s, i + 3))) {
      return 0;
    }
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;  // continuation byte, C0/C1 or F5..FF
}

std::u16string Wtf8ToUtf16(std::string_view s) {
  std::u16string out;
  // No step yields more units than it takes bytes (four bytes make two units), so this is enough
  // room.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Byte b0 = At(s, i);
    if (b0 < 0x80) {
      out.push_back(static_cast<char16_t>(b0));
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i, /*allow_surrogates=*/true);
    if (n == 0) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    std::uint32_t c = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (At(s, i + k) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      // U+1F600 leaves F600 after the subtraction: the upper ten bits, 3D, give D83D and the lower
      // ten, 200, give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII.
    if (At(s, i) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i, false);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Has to take the same steps as Wtf8ToUtf16, or the count would no longer match the size of its
// result.
std::size_t Utf16Length(std::string_view s) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (At(s, i) < 0x80) {
      ++units;
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i, true);
    if (n == 0) {
      ++units;  // a malformed byte becomes one replacement character
      ++i;
      continue;
    }
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

}  // namespace vk
