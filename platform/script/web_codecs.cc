/*
 * Converts between the script's UTF-16 strings and base64 or UTF-8 bytes. The base64 pair treats
 * one code unit as one byte and hands the work to OpenSSL in parts, after its own checks of the
 * input. The UTF-8 encoders share CodePointAt, Utf8Length and PutUtf8, which must agree on the
 * size of a character because buffers are sized or checked before they are written. Decoding UTF-8
 * is left to ICU, while IncompleteUtf8Tail tells a streaming caller how many bytes to hold back.
 */
#include "platform/script/web_codecs.h"

#include <openssl/evp.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>

namespace vk::script {
namespace {

// DecodeUtf8 passes a JSChar buffer to ICU through a cast, which needs equal sizes.
static_assert(sizeof(JSChar) == sizeof(UChar), "engine and ICU code units have one size");

bool IsAsciiWhitespace(JSChar c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool IsBase64Char(JSChar c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool IsHighSurrogate(JSChar c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(JSChar c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The code point at text[i] and how many code units it takes; an unpaired
// surrogate is U+FFFD.
std::pair<char32_t, std::size_t> CodePointAt(Utf16View text, std::size_t i) {
  const JSChar c = text[i];
  if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
    // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    return {0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00), 2};
  }
  if (IsHighSurrogate(c) || IsLowSurrogate(c)) return {0xFFFD, 1};
  return {c, 1};
}

// Must match the branches of PutUtf8, or EncodeUtf8 would size its buffer wrongly.
std::size_t Utf8Length(char32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Writes without a bounds check, so the caller provides Utf8Length(cp) bytes, and returns the
// position after the last one. U+20AC becomes E2 82 AC.
std::uint8_t* PutUtf8(char32_t cp, std::uint8_t* out) {
  if (cp < 0x80) {
    *out++ = static_cast<std::uint8_t>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
    *out++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
    *out++ = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
    *out++ = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

std::optional<std::string> EncodeBase64(Utf16View binary) {
  std::string bytes(binary.size(), '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) {
    if (binary[i] > 0xFF) return std::nullopt;
    bytes[i] = static_cast<char>(binary[i]);
  }
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in parts of whole triples.
  constexpr std::size_t kPart = 3 * (1 << 20);
  // A part other than the last is a multiple of three bytes, so padding can appear only at the
  // very end of the joined output.
  for (std::size_t at = 0; at < bytes.size(); at += kPart) {
    const std::size_t n = std::min(kPart, bytes.size() - at);
    const std::size_t start = out.size();
    // Four characters for each started triple, plus one for the NUL EVP_EncodeBlock appends. Two
    // bytes need 4 + 1 = 5; the resize after the call drops the NUL again.
    out.resize(start + 4 * ((n + 2) / 3) + 1);
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
    out.resize(start + static_cast<std::size_t>(written));
  }
  return out;
}

std::optional<Utf16String> DecodeBase64(Utf16View text) {
  std::string data;
  data.reserve(text.size());
  for (JSChar c : text) {
    if (IsAsciiWhitespace(c)) continue;
    // Plain narrowing would turn U+0141 into 'A', so such units become a character outside the
    // alphabet.
    data.push_back(c < 0x80 ? static_cast<char>(c) : '\x01');  // non-ASCII: refused below
  }
  // Padding is removed only when it completes a group of four. "YQ=" keeps its '=' and fails the
  // alphabet check below.
  if (data.size() % 4 == 0 && !data.empty() && data.back() == '=') {
    data.pop_back();
    if (data.back() == '=') data.pop_back();
  }
  // One character left over holds six bits, too few for a byte.
  if (data.size() % 4 == 1) return std::nullopt;
  for (char c : data) {
    if (!IsBase64Char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // Whole quadruples for the decoder; the bytes the padding stands for are
  // dropped after.
  const std::size_t padding = (4 - data.size() % 4) % 4;
  // "YWI" becomes "YWI=", which decodes to three bytes; the last is dropped below and leaves "ab".
  data.append(padding, '=');
  std::string bytes(data.size() / 4 * 3, '\0');
  // EVP_DecodeBlock takes an int length: decode in parts of whole quadruples.
  constexpr std::size_t kPart = 4 * (1 << 20);
  for (std::size_t at = 0; at < data.size(); at += kPart) {
    const std::size_t n = std::min(kPart, data.size() - at);
    if (EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data() + at / 4 * 3),
                        reinterpret_cast<const unsigned char*>(data.data() + at),
                        static_cast<int>(n)) < 0) {
      return std::nullopt;
    }
  }
  bytes.resize(bytes.size() - padding);
  Utf16String out(bytes.size(), 0);
  // Going through unsigned char keeps byte 0xFF at 255 where char is signed.
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
  return out;
}

// Walks the text twice: once to add up the exact length, once to write, so the output is allocated
// once.
std::string EncodeUtf8(Utf16View text) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, units] = CodePointAt(text, i);
    length += Utf8Length(cp);
    i += units;
  }
  std::string out(length, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, units] = CodePointAt(text, i);
    p = PutUtf8(cp, p);
    i += units;
  }
  return out;
}

EncodeIntoResult EncodeUtf8Into(Utf16View text, std::span<std::uint8_t> out) {
  EncodeIntoResult r;
  while (r.read < text.size()) {
    auto [cp, units] = CodePointAt(text, r.read);
    const std::size_t n = Utf8Length(cp);
    // `written` never exceeds the size of `out`, so the subtraction can't wrap. The loop stops at
    // the first character that doesn't fit, even if a later one is shorter.
    if (out.size() - r.written < n) break;
    PutUtf8(cp, out.data() + r.written);
    r.written += n;
    r.read += units;
  }
  return r;
}

std::size_t IncompleteUtf8Tail(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  // An incomplete sequence has at most three bytes, since the longest complete one has four.
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const std::uint8_t lead = bytes[size - back];
    if (lead >= 0x80 && lead <= 0xBF) continue;  // a continuation byte: look further back
    const std::size_t needed = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    // For E2 82 the lead is found at back = 2 and needs 3, so two bytes are kept. A lone ASCII
    // byte needs 0 here and keeps nothing.
    if (needed <= back) return 0;  // not a lead byte, or its sequence is complete
    if (back >= 2) {
      // The second byte's range depends on the lead (no overlong forms, no
      // surrogates, nothing above U+10FFFF).
      const std::uint8_t second = bytes[size - back + 1];
      const std::uint8_t low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
      const std::uint8_t high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
      if (second < low || second > high) return 0;
    }
    return back;
  }
  // Reached for empty input, or when the bytes looked at are continuations without a lead.
  return 0;
}

std::optional<Utf16String> DecodeUtf8(std::span<const std::uint8_t> bytes, bool fatal) {
  Utf16String out;
  if (bytes.empty()) return out;
  // ICU takes 32-bit lengths; longer input gives an empty result even when not `fatal`.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  // Each byte gives at most one code unit.
  out.resize(bytes.size());
  int32_t length = 0;
  int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                       reinterpret_cast<const char*>(bytes.data()),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, &substitutions, &status);
  // ICU replaces ill-formed input and counts the replacements, so `fatal` is decided by the count.
  // Output that fills the buffer exactly raises a warning about the missing NUL, which U_FAILURE
  // doesn't treat as an error.
  if (U_FAILURE(status) || (fatal && substitutions > 0)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace vk::script
