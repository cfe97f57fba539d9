// What the contact screen shows in each state, as the texts a person can
// check: the painter draws the same card.
#include "platform/contactsui/contact_card.h"

#include <gtest/gtest.h>

#include "platform/contacts/labels.h"
#include "platform/contactsui/contact_view_controller.h"

namespace vk::contactsui {
namespace {

// Leaves out the middle name, company, email and note on purpose-relevant fields: the expected
// lists below depend on these gaps as much as on the values set.
CNMutableContact Ada() {
  CNMutableContact ada;
  ada.set_given_name("Ada");
  ada.set_family_name("Lovelace");
  ada.set_job_title("Countess");
  ada.set_phone_numbers({{kCNLabelPhoneNumberMobile, CNPhoneNumber{"+44 20 7946 0001"}}});
  CNPostalAddress address;
  address.street = "12 St James's Square";
  address.city = "London";
  address.country = "United Kingdom";
  ada.set_postal_addresses({{kCNLabelHome, address}});
  ada.set_birthday(NSDateComponents{1815, 12, 10});
  return ada;
}

// Takes the texts from a snapshot the controller itself fills, so the test covers the controller's
// output and not a card put together by hand.
std::vector<std::string> TextsOf(const CNContactViewController& screen) {
  uikit::ControllerSnapshot s;
  screen.FillSnapshot(s);
  return s.texts;
}

// Follows one contact from viewing to editing, then checks the blank form. Lists are compared
// whole, so a missing, extra or misplaced text fails the test. When viewing, "mail" appears
// although Ada has no email address, because a disabled action still has its text.
TEST(ContactCard, HoldsEveryTextTheScreenDrawsInReadingOrder) {
  auto card = CNContactViewController::ForContact(Ada());
  EXPECT_EQ(TextsOf(*card),
            (std::vector<std::string>{"AL", "Ada Lovelace", "Countess", "message", "call", "video", "mail",
                                      "mobile", "+44 20 7946 0001", "home", "12 St James's Square",
                                      "London", "United Kingdom", "birthday", "December 10, 1815"}));
  // Editing replaces the full name with separate fields. "Company" is a placeholder here, while
  // "Countess" is the job title's value, and kinds of field without rows now show their add row.
  card->ToggleEditing();
  EXPECT_EQ(TextsOf(*card),
            (std::vector<std::string>{"AL", "Add Photo", "Ada", "Lovelace", "Company", "Countess",
                                      "mobile", "+44 20 7946 0001", "add phone", "add email", "add url",
                                      "home", "12 St James's Square", "London", "United Kingdom",
                                      "add address", "birthday", "December 10, 1815", "add birthday",
                                      "add instant message", "Notes", "Delete Contact"}));
  // With no name there are no initials, and a contact not yet stored has no "Delete Contact".
  // Middle name and job title are absent because they have no placeholder when empty.
  auto form = CNContactViewController::ForNewContact(std::nullopt);
  EXPECT_EQ(TextsOf(*form),
            (std::vector<std::string>{"Add Photo", "First name", "Last name", "Company", "add phone",
                                      "add email", "add url", "add address", "add birthday",
                                      "add instant message", "Notes"}));
}

TEST(ContactCard, PutsTheInitialsInTheNamesOrder) {
  struct Case {
    const char* given;
    const char* family;
    const char* initials;
  };
  // Covers both orders, a name with one part, which gives a single initial, and an empty name,
  // which gives none.
  const Case cases[] = {
      {"Ada", "Lovelace", "AL"},
      {"\u592a\u90ce", "\u5c71\u7530", "\u5c71\u592a"},  // 山田太郎: 山太
      {"\ubbfc\uc900", "\uae40", "\uae40\ubbfc"},          // 김민준: 김민
      {"Ada", "", "A"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    uikit::ControllerSnapshot s;
    // Only the two names are set: with no picture in the snapshot, CardOf computes the initials.
    s.content = {{"fields", {{"givenName", c.given}, {"familyName", c.family}}}};
    std::string initials;
    for (const std::string& i : CardOf(s).initials) initials += i;
    EXPECT_EQ(initials, c.initials) << c.given << " " << c.family;
  }
}

TEST(FormatBirthday, WritesTheDateAsTheLocaleDoes) {
  struct Case {
    Dynamic birthday;
    const char* locale;
    std::string text;
  };
  // February 29 without a year works because the date is placed in 2000, a leap year. The huge
  // year must be rejected before it is narrowed to 32 bits. The last three cases have a month that
  // is out of range, not a number, or missing, and each gives an empty text.
  const Case cases[] = {
      {{{"year", 1815}, {"month", 12}, {"day", 10}}, "en_US", "December 10, 1815"},
      {{{"month", 12}, {"day", 10}}, "en_US", "December 10"},
      {{{"month", 2}, {"day", 29}}, "en_US", "February 29"},
      {{{"year", 1815}, {"month", 12}, {"day", 10}}, "de_DE", "10. Dezember 1815"},
      {{{"year", 1815}, {"month", 12}, {"day", 10}}, "ja_JP", "1815\u5e7412\u670810\u65e5"},
      // A year the calendar cannot show is left out, as a missing one.
      {{{"year", 9223372036854775807LL}, {"month", 1}, {"day", 2}}, "en_US", "January 2"},
      {{{"year", 2001}, {"month", 13}, {"day", 1}}, "en_US", ""},
      {{{"year", 2001}, {"month", "x"}, {"day", 1}}, "en_US", ""},
      {{{"day", 1}}, "en_US", ""},
  };
  // The cases share one thread, so later en_US rows also exercise formats cached by earlier ones.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatBirthday(c.birthday, c.locale), c.text) << c.birthday.dump() << " " << c.locale;
  }
}

}  // namespace
}  // namespace vk::contactsui
