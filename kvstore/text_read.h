// Fast paths for the store's text: reading a file as UTF-8 text with one read
// and one vectorised check, and the UTF-16 length of text known to be valid
// UTF-8. Both give exactly what the foundation's general functions give
// (ReadTextFile, IsValidUtf8, Utf16Length); they only skip work for the
// common case of a valid UTF-8 file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/foundation/file_system.h"
#include "platform/foundation/shared_text.h"
#include "platform/foundation/status.h"
#include "platform/foundation/text.h"

namespace vk::kvstore {

struct StoreTextFile {
  SharedText text;         // as ReadTextFile decodes it
  unsigned long encoding;  // the detected encoding number, as ReadTextFile gives it
  bool valid_utf8;         // encoding is UTF-8 and `text` is valid UTF-8
  std::size_t utf16_length = 0;  // of `text`, when valid_utf8
};

// What ReadTextFile(fs, path) gives, plus whether the text is valid UTF-8 and
// its UTF-16 length. Reads the file once, and checks each part of it as it
// is read (FileSystem::ReadFileInParts).
// With `follow_last_link` false, a path that is itself a symbolic link is
// not read (FileSystem::ReadFileInPartsNotFollowingLink).
Result<StoreTextFile> ReadStoreTextFile(FileSystem& fs, const std::string& path,
                                        bool follow_last_link = true);

// The number of bytes at the start of `s` that are ASCII, vectorised.
std::size_t AsciiPrefixLength(std::string_view s);
// Where the ASCII bytes at the end of `s` begin (s.size() when the last byte
// is not ASCII), vectorised.
std::size_t AsciiSuffixStart(std::string_view s);

// IsValidUtf8(s), vectorised.
bool IsValidUtf8Fast(std::string_view s);

// Utf16Length(s) for `s` that is valid UTF-8, vectorised where the processor
// allows.
std::size_t Utf16LengthOfValidUtf8(std::string_view s);

}  // namespace vk::kvstore
