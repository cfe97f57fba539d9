/*
 * Maps stored label constants to English display texts by scanning small constant tables, and
 * hands back any string it does not find unchanged.
 */
#include "platform/contacts/labels.h"

#include <array>
#include <string_view>
#include <utility>

namespace vk {

std::string LocalizedStringForLabel(const std::string& label) {
  // The array's size is written out, so a new pair needs the count of 14 raised with it.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTexts{{
      {"_$!<Home>!$_", "home"},
      {"_$!<Work>!$_", "work"},
      {"_$!<Other>!$_", "other"},
      {"_$!<School>!$_", "school"},
      {"_$!<Mobile>!$_", "mobile"},
      {"_$!<Main>!$_", "main"},
      {"iPhone", "iPhone"},
      {"_$!<HomeFAX>!$_", "home fax"},
      {"_$!<WorkFAX>!$_", "work fax"},
      {"_$!<OtherFAX>!$_", "other fax"},
      {"_$!<Pager>!$_", "pager"},
      {"_$!<HomePage>!$_", "homepage"},
      {"iCloud", "iCloud"},
      {"_$!<Anniversary>!$_", "anniversary"},
  }};
  for (const auto& [raw, text] : kTexts) {
    // The whole string must match, case included: "_$!<Home>!$_" gives "home", while a custom
    // "Home" falls through and keeps its spelling.
    if (raw == label) return std::string(text);
  }
  return label;
}

std::string LocalizedStringForService(const std::string& service) {
  static constexpr std::array<std::string_view, 10> kServices{
      "AIM", "Facebook", "GaduGadu", "GoogleTalk", "ICQ", "Jabber", "MSN", "QQ", "Skype", "Yahoo"};
  for (std::string_view s : kServices) {
    if (s == service) return std::string(s);
  }
  return service;
}

}  // namespace vk
