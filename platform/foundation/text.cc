#include "platform/foundation/text.h"

#include <cstdint>

namespace vk {
namespace {

using Byte = unsigned char;

Byte At(std::string_view s, std::size_t i) { return static_cast<Byte>(s[i]); }

// Decodes UTF-16 (no mark) to UTF-8. With `strict`, an unpaired surrogate
// fails; otherwise it is kept in its three-byte form, as strings from the
// script keep it. An odd trailing byte always fails.
bool DecodeUtf16(std::string_view bytes, bool big_endian, bool strict, std::string* out) {
  if (bytes.size() % 2 != 0) return false;
  out->clear();
  out->reserve(bytes.size() * 3 / 2);
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const Byte a = At(bytes, 2 * i), b = At(bytes, 2 * i + 1);
    return big_endian ? (std::uint32_t{a} << 8 | b) : (std::uint32_t{b} << 8 | a);
  };
  return AppendUtf16(*out, bytes.size() / 2, unit, strict);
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

std::string EscapeControlBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Byte b = At(text, i);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b == '\n' || b == '\t' || b == '\r') {
      out += b == '\n' ? "\\n" : b == '\t' ? "\\t" : "\\r";
      ++i;
      continue;
    }
    const std::size_t n = b < 0x80 ? 0 : Utf8SequenceLength(text, i, false);
    if (n == 2 && b == 0xC2 && At(text, i + 1) < 0xA0) {  // U+0080..U+009F
      out += "\\u00";
      out.push_back(kHex[At(text, i + 1) >> 4]);
      out.push_back(kHex[At(text, i + 1) & 15]);
      i += 2;
      continue;
    }
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    out += "\\x";
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
    ++i;
  }
  return out;
}

}  // namespace vk
