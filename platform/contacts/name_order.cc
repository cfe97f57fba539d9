/*
 * Decides from the scripts of a name's letters whether the family name comes first, and joins the
 * parts accordingly. FamilyNameFirst runs one scan over each part, with a shared flag that
 * remembers whether an East Asian letter was met; JoinedName uses its answer for both the order
 * and the separator.
 */
#include "platform/contacts/name_order.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

namespace vk {
namespace {

// Whether the letters of `text` are all of an East Asian script (true for a
// text with no letter); `any` is set when one is.
bool EastAsianLetters(std::string_view text, bool& any) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // Malformed bytes (negative c), digits, spaces and punctuation decide nothing; U8_NEXT has
    // already moved i past them.
    if (c < 0 || !u_isalpha(c)) continue;
    UErrorCode status = U_ZERO_ERROR;
    switch (uscript_getScript(c, &status)) {
      case USCRIPT_COMMON:
      case USCRIPT_INHERITED:
        continue;
      case USCRIPT_HAN:
      case USCRIPT_HIRAGANA:
      case USCRIPT_KATAKANA:
      case USCRIPT_KATAKANA_OR_HIRAGANA:
      case USCRIPT_HANGUL:
        any = true;
        continue;
      default:
        // One letter of another script settles it: "Ada" with "山田" is written given name first.
        return false;
    }
  }
  return true;
}

}  // namespace

bool FamilyNameFirst(std::string_view given, std::string_view middle, std::string_view family) {
  bool any = false;
  for (std::string_view part : {given, middle, family}) {
    if (!EastAsianLetters(part, any)) return false;
  }
  // Without this flag a name with no letters would count as family name first.
  return any;
}

std::string JoinedName(const std::string& given, const std::string& middle,
                       const std::string& family) {
  const bool family_first = FamilyNameFirst(given, middle, family);
  const std::string* const parts[] = {family_first ? &family : &given, &middle,
                                      family_first ? &given : &family};
  std::string name;
  for (const std::string* part : parts) {
    if (part->empty()) continue;
    // The space depends on what is already written, so an empty given or middle name leaves no
    // stray space.
    if (!name.empty() && !family_first) name += ' ';
    name += *part;
  }
  return name;
}

}  // namespace vk
