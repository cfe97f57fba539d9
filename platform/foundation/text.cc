#include "platform/foundation/text.h"

#include <cstdint>

namespace vk {
namespace {

using Byte = unsigned char;

Byte At(std::string_view s, std::size_t i) { return static_cast<Byte>(s[i]); }

bool IsContinuation(Byte b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at s[i], or 0. With `allow_surrogates`
// the three-byte forms of U+D800..U+DFFF (WTF-8) are accepted too.
std::size_t SequenceLength(std::string_view s, std::size_t i, bool allow_surrogates) {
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

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes UTF-16 (no mark) to UTF-8. With `strict`, an unpaired surrogate
// fails; otherwise it is kept in its three-byte form, as strings from the
// script keep it. An odd trailing byte always fails.
bool DecodeUtf16(std::string_view bytes, bool big_endian, bool strict, std::string* out) {
  if (bytes.size() % 2 != 0) return false;
  out->clear();
  out->reserve(bytes.size() * 3 / 2);
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const Byte a = At(bytes, i), b = At(bytes, i + 1);
    return big_endian ? (std::uint32_t{a} << 8 | b) : (std::uint32_t{b} << 8 | a);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 2 < bytes.size()) {
      std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(*out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF && strict) return false;
    AppendUtf8(*out, u);
  }
  return true;
}

// UTF-16 without a mark: text that is mostly ASCII has a zero in one byte of
// most code units, always the same one for the byte order.
unsigned long SniffUtf16(std::string_view bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return 0;
  std::size_t zero_even = 0, zero_odd = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    if (bytes[i] == 0) ++zero_even;
    if (bytes[i + 1] == 0) ++zero_odd;
  }
  const std::size_t units = bytes.size() / 2;
  std::string ignored;
  if (zero_odd * 4 >= units && zero_even == 0 && DecodeUtf16(bytes, false, true, &ignored)) {
    return kUTF16LittleEndianStringEncoding;
  }
  if (zero_even * 4 >= units && zero_odd == 0 && DecodeUtf16(bytes, true, true, &ignored)) {
    return kUTF16BigEndianStringEncoding;
  }
  return 0;
}

std::string FileName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

unsigned long DetectEncoding(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return kUTF8StringEncoding;
  if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFE\xFF" || bytes.substr(0, 2) == "\xFF\xFE")) {
    return kUTF16StringEncoding;
  }
  if (IsValidUtf8(bytes)) return kUTF8StringEncoding;
  if (unsigned long utf16 = SniffUtf16(bytes)) return utf16;
  return kISOLatin1StringEncoding;
}

Result<TextFile> ReadTextFile(const FileSystem& fs, const std::string& path) {
  auto bytes = fs.ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  std::string_view data = bytes.value();
  TextFile file{"", DetectEncoding(data)};
  bool decoded = true;
  switch (file.encoding) {
    case kUTF8StringEncoding:
      file.text = std::move(bytes.value());
      break;
    case kUTF16StringEncoding:  // the mark says the byte order and is dropped
      decoded = DecodeUtf16(data.substr(2), data[0] == '\xFE', false, &file.text);
      break;
    case kUTF16BigEndianStringEncoding:
      decoded = DecodeUtf16(data, true, false, &file.text);
      break;
    case kUTF16LittleEndianStringEncoding:
      decoded = DecodeUtf16(data, false, false, &file.text);
      break;
    default:  // Latin-1: every byte is the code point of the same number
      file.text.reserve(data.size() * 2);
      for (char c : data) AppendUtf8(file.text, static_cast<Byte>(c));
      break;
  }
  if (!decoded) {
    return Error{kCocoaErrorDomain, 261,
                 "The file \u201c" + FileName(path) +
                     "\u201d couldn\u2019t be opened using text encoding Unicode (UTF-16)."};
  }
  return file;
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII.
    if (At(s, i) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = SequenceLength(s, i, false);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t Utf16Length(std::string_view s) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (At(s, i) < 0x80) {
      ++units;
      ++i;
      continue;
    }
    std::size_t n = SequenceLength(s, i, true);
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
