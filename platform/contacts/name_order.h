// The order in which a name's parts are written: family name first for
// Chinese, Japanese and Korean names, given name first for the others, as
// the platform's name formatter writes them. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vk {

// Whether a name is written family name first, as Chinese, Japanese and
// Korean names are: every letter of its parts is Han, Hiragana, Katakana or
// Hangul (signs common to several scripts, such as the prolonged sound
// mark, do not count), and it has at least one. Such a name is written
// family, middle, given name with no space between them ("山田太郎"); any
// other is given, middle, family name joined by spaces ("Ada Lovelace").
bool FamilyNameFirst(std::string_view given, std::string_view middle, std::string_view family);

// The parts of a name joined in the order FamilyNameFirst gives; empty parts
// are left out.
std::string JoinedName(const std::string& given, const std::string& middle,
                       const std::string& family);

}  // namespace vk
