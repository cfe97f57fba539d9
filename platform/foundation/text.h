// Text files with encoding detection, as the platform reads them, and UTF-8 /
// UTF-16 helpers. Strings in this code base are UTF-8; a string that came from
// the script may hold an unpaired surrogate, encoded as its three-byte form
// (WTF-8), which is not valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/foundation/file_system.h"
#include "platform/foundation/status.h"

namespace vk {

// The platform's encoding numbers.
enum : unsigned long {
  kASCIIStringEncoding = 1,
  kUTF8StringEncoding = 4,
  kISOLatin1StringEncoding = 5,
  kUTF16StringEncoding = 10,
  kMacOSRomanStringEncoding = 30,
  kUTF16BigEndianStringEncoding = 0x90000100,
  kUTF16LittleEndianStringEncoding = 0x94000100,
  kUTF32StringEncoding = 0x8c000100,
};

// Detects the encoding of `bytes`: a byte-order mark EF BB BF means UTF-8,
// FE FF or FF FE UTF-16; otherwise bytes that are valid UTF-8 (plain ASCII
// included) are UTF-8, and anything else is sniffed (UTF-16 without a mark
// when it has the typical zero bytes, else Latin-1).
unsigned long DetectEncoding(std::string_view bytes);

struct TextFile {
  std::string text;        // UTF-8; for a UTF-8 file, the bytes unchanged (a BOM stays)
  unsigned long encoding;  // the detected encoding number
};

// Reads a text file and decodes it by its detected encoding.
Result<TextFile> ReadTextFile(const FileSystem& fs, const std::string& path);

// True when `s` is well-formed UTF-8 (no surrogate code points).
bool IsValidUtf8(std::string_view s);

// Length in UTF-16 code units of a UTF-8 (or WTF-8) string.
std::size_t Utf16Length(std::string_view s);

}  // namespace vk
