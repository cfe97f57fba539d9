// Text files with encoding detection, as the platform reads them. The UTF-8 /
// UTF-16 codec they use is platform/foundation/unicode.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/foundation/file_system.h"
#include "platform/foundation/status.h"
#include "platform/foundation/unicode.h"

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

// `text` made safe to show on a terminal in one line: control characters
// (C0, DEL and the C1 range, which a terminal may take as commands) and bytes
// that are not UTF-8 are written as escapes (\n, \t, \r, \x1b, \u009b);
// everything else, and a backslash, stays as it is.
std::string EscapeControlBytes(std::string_view text);

}  // namespace vk
