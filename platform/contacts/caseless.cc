/*
 * Folds text to a caseless form and matches name queries against it. CaselessForm does the
 * folding, and CaselessEquals and NameQuery compare against its output. Each has a byte-by-byte
 * path for ASCII input and otherwise goes through ICU, and the two paths must agree. A NameQuery
 * folds its words once, then each Matches call marks the words it finds in found_, part by part.
 */
#include "platform/contacts/caseless.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace vk {
namespace {

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The range from tab to carriage return is 9 to 13. With the space, these are the ASCII characters
// ForEachWord also splits at, so both matching paths see the same words.
bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The code point at byte `i` of `s` (U+FFFD for an invalid sequence), and
// the index after it.
UChar32 CodePointAt(std::string_view s, std::size_t& i) {
  UChar32 c;
  int32_t at = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return c < 0 ? 0xFFFD : c;
}

bool IsCombiningMark(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

// Calls `word(begin, end)` for each run of non-white-space in `s`.
template <class F>
void ForEachWord(std::string_view s, F&& word) {
  std::size_t i = 0, begin = 0;
  bool in_word = false;
  while (i < s.size()) {
    const std::size_t at = i;
    const bool space = u_isUWhiteSpace(CodePointAt(s, i));
    if (space && in_word) word(begin, at);
    if (!space && !in_word) begin = at;
    in_word = !space;
  }
  if (in_word) word(begin, s.size());
}

}  // namespace

std::string CaselessForm(std::string_view utf8) {
  if (IsAscii(utf8)) {
    std::string out(utf8);
    for (char& c : out) c = AsciiLower(c);
    return out;
  }
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // Decomposing first lets folding see the same sequence however an accent was stored, and
  // composing afterwards gives equal texts equal bytes. If ICU reports an error the text is still
  // case folded, but may be left unnormalised.
  if (U_SUCCESS(status)) text = nfd->normalize(text, status);
  text.foldCase(U_FOLD_CASE_DEFAULT);
  if (U_SUCCESS(status)) text = nfc->normalize(text, status);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// `folded` must already be a caseless form: a capital in it would never equal a lowered byte.
// Folding ASCII keeps its length, which is why differing sizes settle the answer.
bool CaselessEquals(std::string_view text, std::string_view folded) {
  if (!IsAscii(text)) return CaselessForm(text) == folded;
  if (text.size() != folded.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (AsciiLower(text[i]) != folded[i]) return false;
  }
  return true;
}

NameQuery::NameQuery(std::string_view text) {
  const std::string folded = CaselessForm(text);
  // Splitting happens after folding, and the words are copied because `folded` is local.
  ForEachWord(folded, [&](std::size_t b, std::size_t e) { words_.push_back(folded.substr(b, e - b)); });
}

bool NameQuery::Matches(std::span<const std::string_view> parts) {
  // Needed because all_of over no words is true, which would make an empty query match every name.
  if (words_.empty()) return false;
  found_.assign(words_.size(), 0);
  auto all_found = [&] { return std::all_of(found_.begin(), found_.end(), [](char f) { return f != 0; }); };
  // Marks add up across parts, so "ann smi" matches given name "Anna" with family name "Smith".
  for (std::string_view part : parts) {
    MarkWordsBegunIn(part);
    if (all_found()) return true;
  }
  return false;
}

void NameQuery::MarkWordsBegunIn(std::string_view part) {
  if (!IsAscii(part)) {
    MarkWordsBegunInFolded(CaselessForm(part));
    return;
  }
  // An ASCII word's caseless form is its lower case, so a query word that is
  // not ASCII begins none of them; the comparison below fails on its first
  // byte of 0x80 or more.
  std::size_t i = 0;
  while (i < part.size()) {
    while (i < part.size() && IsAsciiSpace(part[i])) ++i;
    const std::size_t begin = i;
    while (i < part.size() && !IsAsciiSpace(part[i])) ++i;
    const std::size_t length = i - begin;
    if (length == 0) break;
    // One name word may satisfy several query words: "Anna" marks both "an" and "ann".
    for (std::size_t q = 0; q < words_.size(); ++q) {
      const std::string& w = words_[q];
      if (found_[q] != 0 || w.size() > length) continue;
      std::size_t k = 0;
      while (k < w.size() && AsciiLower(part[begin + k]) == w[k]) ++k;
      if (k == w.size()) found_[q] = 1;
    }
  }
}

void NameQuery::MarkWordsBegunInFolded(std::string_view folded) {
  ForEachWord(folded, [&](std::size_t b, std::size_t e) {
    for (std::size_t q = 0; q < words_.size(); ++q) {
      const std::string& w = words_[q];
      // The size test keeps the comparison inside this word, so a query word cannot run on into
      // the next one.
      if (found_[q] != 0 || w.size() > e - b || folded.compare(b, w.size(), w) != 0) continue;
      std::size_t next = b + w.size();
      // Composition leaves some marks separate. An x followed by U+0301 stays two code points, so
      // the query "x" matches its first byte but is refused here.
      if (next < e && IsCombiningMark(CodePointAt(folded, next))) continue;
      found_[q] = 1;
    }
  });
}

}  // namespace vk
