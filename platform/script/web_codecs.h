// Text and binary codecs of the web platform's globals (atob, btoa,
// TextEncoder, TextDecoder), on the script's UTF-16 strings. Pure functions,
// safe on any thread.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::script {

using Utf16View = std::basic_string_view<JSChar>;
using Utf16String = std::basic_string<JSChar>;

// btoa: base64 with padding of the bytes a "binary string" holds, one per
// code unit. Empty when a code unit is above 0xFF (the caller throws
// InvalidCharacterError).
std::optional<std::string> EncodeBase64(Utf16View binary);

// atob, the forgiving base64 decode: ASCII whitespace is ignored, padding is
// optional but must be right when present, the bits after the last whole
// byte are ignored. The bytes, one per code unit of the result; empty when
// the text is not base64.
std::optional<Utf16String> DecodeBase64(Utf16View text);

// UTF-16 to UTF-8 with each unpaired surrogate encoded as U+FFFD, as
// TextEncoder.encode does.
std::string EncodeUtf8(Utf16View text);

// TextEncoder.encodeInto: encodes whole characters of `text` from its start
// while they fit into `out`. `read` counts code units, `written` bytes.
struct EncodeIntoResult {
  std::size_t read = 0;
  std::size_t written = 0;
};
EncodeIntoResult EncodeUtf8Into(Utf16View text, std::span<std::uint8_t> out);

// The length of an incomplete UTF-8 sequence at the end of `bytes` (one that
// more bytes could complete), 0 to 3. A streaming decoder keeps those bytes
// for the next chunk.
std::size_t IncompleteUtf8Tail(std::span<const std::uint8_t> bytes);

// UTF-8 to UTF-16 as TextDecoder does: each maximal ill-formed subpart
// becomes U+FFFD, or, when `fatal`, the result is empty. A byte order mark is
// kept (the caller decides about it).
std::optional<Utf16String> DecodeUtf8(std::span<const std::uint8_t> bytes, bool fatal);

}  // namespace vk::script
