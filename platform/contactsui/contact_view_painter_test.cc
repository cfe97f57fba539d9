// The contact screen drawn in each of its states and for names in each
// script, compared with the reference pictures in testdata/ (see
// platform/uikit/render/test_reference_pictures.h).
#include "platform/contactsui/contact_view_painter.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/contacts/labels.h"
#include "platform/contactsui/contact_view_controller.h"
#include "platform/imageio/test_images.h"
#include "platform/uikit/render/test_reference_pictures.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vk::contactsui {
namespace {

using uikit::UIBarButtonItemStyle;
using uikit::UINavigationController;
using uikit::render::testing::Phone;

// Starts from the standard painters and adds the contact screen's own, the same registration a
// drawing program has to make. Each call builds a fresh set, so the tests share no painter state.
uikit::render::Painters ContactPainters() {
  auto painters = uikit::render::Painters::Standard();
  RegisterContactScreenPainter(painters);
  return painters;
}

// Fills several kinds of field and gives two phone numbers with different labels, so one picture
// covers repeated rows of a kind as well as single ones. The image data makes this contact the one
// with a picture; the contacts of ContactInEveryScript set none.
CNMutableContact Ada() {
  CNMutableContact ada;
  ada.set_given_name("Ada");
  ada.set_family_name("Lovelace");
  ada.set_organization_name("Analytical Engines");
  ada.set_phone_numbers({{kCNLabelPhoneNumberMobile, CNPhoneNumber{"+44 20 7946 0001"}},
                         {kCNLabelHome, CNPhoneNumber{"+44 20 7946 0002"}}});
  ada.set_email_addresses({{kCNLabelHome, std::string("ada@example.org")}});
  ada.set_birthday(NSDateComponents{1815, 12, 10});
  ada.set_image_data(imageio::TestImage("png", 64, 48, 0x60));
  return ada;
}

// The screen in a navigation controller, presented as the bridge presents
// it, with the item the bridge gives it.
std::shared_ptr<CNContactViewController> Show(Phone& phone, std::shared_ptr<CNContactViewController> screen,
                                              const char* item, UIBarButtonItemStyle style, bool left) {
  // A null `item` leaves both places of the navigation item alone, and then `style` and `left`
  // have no effect. Otherwise exactly one place is set, before the screen is presented.
  if (item && left) screen->navigation_item().left_bar_button_item = Phone::Item(item, style);
  if (item && !left) screen->navigation_item().back_bar_button_item = Phone::Item(item, style);
  phone.Present(UINavigationController::WithRootViewController(screen));
  // Handed back so that a case can go on driving the screen once it is up, as "editing" does with
  // ToggleEditing.
  return screen;
}

// One state of the screen. `name` serves twice: as it stands it names the reference picture, and
// without its hyphens it ends the test's name. `build` brings a new phone into the state to be
// drawn.
struct ScreenCase {
  const char* name;
  std::function<void(Phone&)> build;
};
// GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without it a
// failure would show the struct as raw bytes, since std::function has no printed form.
void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

class ContactScreenPictures : public ::testing::TestWithParam<ScreenCase> {};

// Each case gets its own Phone, so nothing presented by one state can show in the picture of
// another. The snapshot is taken only after `build` has returned, and therefore includes whatever
// the case did after presenting.
TEST_P(ContactScreenPictures, MatchTheStoredPicture) {
  Phone phone;
  GetParam().build(phone);
  uikit::render::testing::ExpectMatchesReference(phone.Snapshot(), ContactPainters(),
                                                 VK_CONTACT_TESTDATA, GetParam().name, {},
                                                 {"10:07"});
}

// A contact as the view screen shows it (the back item plain), as the edit
// screen shows it under its alert (Done on the left), while it is being
// edited (the open screen after its switch), and the new-contact form.
INSTANTIATE_TEST_SUITE_P(
    States, ContactScreenPictures,
    ::testing::Values(
        ScreenCase{"viewing",
                   [](Phone& p) {
                     // "Cancel" goes to the back item here because `left` is false.
                     Show(p, CNContactViewController::ForContact(Ada()), "Cancel",
                          UIBarButtonItemStyle::kPlain, false);
                   }},
        ScreenCase{"alert-over-card",
                   [](Phone& p) {
                     Show(p, CNContactViewController::ForContact(Ada()), "Done",
                          UIBarButtonItemStyle::kPlain, true);
                     // The alert comes after Show because it has to lie over a card that is
                     // already presented.
                     p.ShowAlert("Saved!", "Number added to contact");
                   }},
        ScreenCase{"editing",
                   [](Phone& p) {
                     // Editing is switched on after the presentation, so the picture shows an open
                     // screen that changed state and not one that was created in it.
                     Show(p, CNContactViewController::ForContact(Ada()), "Cancel",
                          UIBarButtonItemStyle::kDone, false)
                         ->ToggleEditing();
                   }},
        ScreenCase{"new-contact-form",
                   [](Phone& p) {
                     // Without a contact to start from the form is empty, and the null item means
                     // that Show adds no button of its own; the last two arguments are unused
                     // here.
                     Show(p, CNContactViewController::ForNewContact(std::nullopt), nullptr,
                          UIBarButtonItemStyle::kPlain, true);
                   }}),
    [](const auto& param_info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so
      // "alert-over-card" becomes "alertovercard". Two cases whose names differ only in hyphens
      // would collide.
      std::string name = param_info.param.name;
      std::erase(name, '-');
      return name;
    });

// The texts of one contact. `script` also names the test and, behind a prefix, the reference
// picture, so it must be unique and made of letters, digits or underscores.
struct Person {
  const char* script;
  const char* given;
  const char* family;
  const char* email;
  const char* street;
  const char* city;
  const char* note;
};

// Names, addresses and notes in every script the application's users write
// in, right-to-left ones included, and with emoji; long addresses break without a hyphen
// (an e-mail address must read as it is), and the KJ monogram's J stays on
// the line.
class ContactInEveryScript : public ::testing::TestWithParam<Person> {};

// Builds the same kinds of field for each person and changes only their texts, so a difference
// between two pictures comes from the script and the length of the text. No image is set, which
// leaves the card to draw a monogram from the name.
TEST_P(ContactInEveryScript, MatchesTheStoredPicture) {
  const Person& person = GetParam();
  CNMutableContact c;
  c.set_given_name(person.given);
  c.set_family_name(person.family);
  // The number is the same for every person; only the fields taken from `person` vary.
  c.set_phone_numbers({{kCNLabelPhoneNumberMobile, CNPhoneNumber{"+30 210 555 0147"}}});
  c.set_email_addresses({{kCNLabelWork, std::string(person.email)}});
  // Only the street and the city are filled in; the other parts of the address keep their
  // defaults.
  CNPostalAddress address;
  address.street = person.street;
  address.city = person.city;
  c.set_postal_addresses({{kCNLabelHome, address}});
  c.set_note(person.note);
  Phone phone;
  // Presented exactly as in the "viewing" case above.
  Show(phone, CNContactViewController::ForContact(c), "Cancel", UIBarButtonItemStyle::kPlain, false);
  // The prefix keeps these pictures apart from those of the screen states in the same directory:
  // "latin" is compared with "script-latin".
  uikit::render::testing::ExpectMatchesReference(phone.Snapshot(), ContactPainters(),
                                                 VK_CONTACT_TESTDATA,
                                                 std::string("script-") + person.script, {}, {"10:07"});
}

// A new script needs a row here and a reference picture named after it. The texts are written as
// escapes, which keeps this source in ASCII whatever the script.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ContactInEveryScript,
    ::testing::Values(
        Person{"latin", "Katherine", "Johnson",
               "katherine.coleman.goble.johnson@langley-research-center.example.org",
               "1 Langley Boulevard", "Hampton", "Computed the trajectory of Freedom 7."},
        Person{"cyrillic", "\u041f\u0451\u0442\u0440", "\u0427\u0430\u0439\u043a\u043e\u0432\u0441\u043a\u0438\u0439",
               "pyotr@example.ru", "\u0422\u0432\u0435\u0440\u0441\u043a\u0430\u044f \u0443\u043b\u0438\u0446\u0430, 13",
               "\u041c\u043e\u0441\u043a\u0432\u0430", "\u041a\u043e\u043c\u043f\u043e\u0437\u0438\u0442\u043e\u0440"},
        Person{"greek", "\u0393\u03b9\u03ce\u03c1\u03b3\u03bf\u03c2",
               "\u03a0\u03b1\u03c0\u03b1\u03b4\u03cc\u03c0\u03bf\u03c5\u03bb\u03bf\u03c2",
               "giorgos.papadopoulos.katsaros@panepistimio-athinon.example.gr",
               "\u039f\u03b4\u03cc\u03c2 \u0395\u03c1\u03bc\u03bf\u03cd 12", "\u0391\u03b8\u03ae\u03bd\u03b1",
               "\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1"},
        Person{"chinese", "\u79c0\u82f1", "\u738b", "wang.xiuying@example.cn",
               "\u671d\u9633\u533a\u5efa\u56fd\u8def 88 \u53f7", "\u5317\u4eac\u5e02", "\u8001\u540c\u5b66"},
        Person{"japanese", "\u82b1\u5b50", "\u5c71\u7530", "hanako.yamada@example.jp",
               "\u6e0b\u8c37\u533a\u9053\u7384\u5742 1-2-3", "\u6771\u4eac\u90fd",
               "\u3072\u3089\u304c\u306a\u3068\u30ab\u30bf\u30ab\u30ca"},
        Person{"korean", "\ubbfc\uc900", "\uae40", "minjun.kim@example.kr",
               "\uc138\uc885\ub300\ub85c 110", "\uc11c\uc6b8", "\ub300\ud559 \uce5c\uad6c"},
        Person{"arabic", "\u0645\u062d\u0645\u062f", "\u0639\u0628\u062f \u0627\u0644\u0644\u0647",
               "mohammed@example.sa", "\u0634\u0627\u0631\u0639 \u0627\u0644\u0645\u0644\u0643 \u0641\u0647\u062f",
               "\u0627\u0644\u0631\u064a\u0627\u0636", "\u0635\u062f\u064a\u0642 \u0642\u062f\u064a\u0645"},
        // Emoji in colour, from a family of their own.
        Person{"emoji", "Ada \U0001F469\u200D\U0001F4BB", "Lovelace", "ada@example.org",
               "12 St James's Square \U0001F3DB", "London", "Bernoulli numbers \U0001F9EE \U0001F389 \u2764\uFE0F"},
        Person{"hebrew", "\u05d3\u05d5\u05d3", "\u05db\u05d4\u05df", "david.cohen@example.il",
               "\u05e8\u05d7\u05d5\u05d1 \u05d4\u05e8\u05e6\u05dc 5", "\u05ea\u05dc \u05d0\u05d1\u05d9\u05d1",
               "\u05e9\u05db\u05df"}),
    [](const auto& param_info) { return std::string(param_info.param.script); });

}  // namespace
}  // namespace vk::contactsui
