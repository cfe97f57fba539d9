/*
 * Checks the formatter's full names against a table of name parts and expected results. Names
 * wholly in Han, Hangul or kana are expected family name first and unspaced, while Latin, Arabic
 * and mixed ones keep the given name first with spaces. The last rows cover the organization
 * fallback and a contact with no name at all.
 */
#include "platform/contacts/contact_formatter.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(ContactFormatter, WritesANameInTheOrderOfItsScript) {
  struct Case {
    const char* given;
    const char* middle;
    const char* family;
    const char* organization;
    const char* full;
  };
  const Case cases[] = {
      {"Ada", "", "Lovelace", "", "Ada Lovelace"},
      {"Ada", "Augusta", "Lovelace", "", "Ada Augusta Lovelace"},
      {"\u592a\u90ce", "", "\u5c71\u7530", "", "\u5c71\u7530\u592a\u90ce"},           // 山田太郎
      {"\u79c0\u82f1", "", "\u738b", "", "\u738b\u79c0\u82f1"},                        // 王秀英
      {"\ubbfc\uc900", "", "\uae40", "", "\uae40\ubbfc\uc900"},                        // 김민준
      {"\u30b1\u30fc\u30b3", "", "\u4f50\u85e4", "", "\u4f50\u85e4\u30b1\u30fc\u30b3"},  // 佐藤ケーコ: ー is common
      {"\u306f\u306a\u3053", "", "", "", "\u306f\u306a\u3053"},                        // はなこ alone
      // Mixed scripts and other scripts keep the given name first.
      {"Xiuying", "", "\u738b", "", "Xiuying \u738b"},
      {"\u0645\u062d\u0645\u062f", "", "\u0639\u0628\u062f \u0627\u0644\u0644\u0647", "",
       "\u0645\u062d\u0645\u062f \u0639\u0628\u062f \u0627\u0644\u0644\u0647"},
      {"", "", "", "Analytical Engines", "Analytical Engines"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    // A new contact has all keys available, so FullName cannot throw for one that was not fetched.
    CNMutableContact contact;
    contact.set_given_name(c.given);
    contact.set_middle_name(c.middle);
    contact.set_family_name(c.family);
    contact.set_organization_name(c.organization);
    // Copies the base part to pass a plain CNContact; the message names the failing row.
    EXPECT_EQ(CNContactFormatter::FullName(CNContact(contact)), c.full) << c.given << " " << c.family;
  }
}

}  // namespace
}  // namespace vk
