/*
 * Keeps a constant table of the contact screens and turns it into documentation. ScreenKindOf
 * looks up one entry by operation name, and ScreensMarkdown walks the same table twice, once for
 * how each screen looks and once for what the person's actions do on it. The cell texts are copied
 * into the Markdown unescaped, so a table text must hold no pipe character and no line break, or
 * its row falls apart.
 */
#include "contacts/screen_kinds.h"

#include <cstdlib>

namespace vk::contacts {
namespace {

using uikit::UIBarButtonItemStyle;

// Shared by all four entries, so a change of wording here changes the `cancel` cell of every row.
constexpr const char* kCancelCompletes =
    "the screen completes without a contact: it is dismissed and the operation answers `null`";
// Used by the three entries that show an existing contact; the new-contact form has its own text,
// because editing it saves nothing.
constexpr const char* kEditSaves =
    "changes the members the JSON holds and saves the contact; the screen stays";
constexpr const char* kSaveCompletes =
    "changes the members the JSON holds, saves the contact and completes: the screen is "
    "dismissed and the operation answers the saved contact's record, with thumbnails";
constexpr const char* kBackAnswersNull =
    "the back button dismisses the screen and the operation answers `null`";

}  // namespace

const std::vector<ScreenKind>& ContactScreenKinds() {
  // Built on the first call, which the language makes safe between threads, and never deleted, so
  // references into the table stay valid until the process ends. Entries are filled by position in
  // the field order of ScreenKind: most fields are plain strings, so two swapped texts still
  // compile and only show up as wrong cells.
  static const auto* kinds = new std::vector<ScreenKind>{
      {"editExistingContact", "contact",
       "the contact with the numbers appended and saved, editing allowed, under the alert "
       "\"Saved!\" / \"Number added to contact\", which goes away after 3 s",
       "the screen the framework shows",
       {{"Done", BarPlacement::kLeft, UIBarButtonItemStyle::kPlain, ScreenAction::kDone}},
       "Done dismisses the screens and the operation answers the contact's record as the bridge "
       "saved it (the numbers appended, with thumbnails; what the person changed since is not "
       "in it)",
       kCancelCompletes, kEditSaves, kSaveCompletes},
      {"openExistingContact", "contact",
       "the contact, switched to editing after 0.1 s; an activity indicator covers it for its "
       "first 0.5 s (actions wait for it to go)",
       "the key window's topmost screen",
       {{"Cancel", BarPlacement::kBack, UIBarButtonItemStyle::kDone, ScreenAction::kBack}},
       "while the screen is editing, its own Cancel leaves editing (its Done saves and leaves); "
       "then the back button dismisses the screen and the operation answers `null`",
       kCancelCompletes, kEditSaves, kSaveCompletes},
      {"viewExistingContact", "contact", "the contact", "the screen the framework shows",
       {{"Cancel", BarPlacement::kBack, UIBarButtonItemStyle::kPlain, ScreenAction::kBack}},
       kBackAnswersNull, kCancelCompletes, kEditSaves, kSaveCompletes},
      {"openNewContactForm", "new-contact",
       "the form for a new contact, filled from the record, titled \"New Contact\"",
       "the screen the framework shows", {},
       "the form's own Cancel is `cancel` and its Done is `save`", kCancelCompletes,
       "changes the form; nothing is saved until `save`",
       "saves the new contact and completes: the form is dismissed and the operation answers "
       "the new contact's record, with thumbnails"},
  };
  return *kinds;
}

// Compares whole names, case included, and returns a reference into the permanent table that the
// caller may keep. The result cannot express "not found", so a name from outside must be checked
// before it gets here.
const ScreenKind& ScreenKindOf(const std::string& operation) {
  for (const ScreenKind& k : ContactScreenKinds()) {
    if (operation == k.operation) return k;
  }
  std::abort();  // a programming error: every screen operation is in the table
}

const char* PlacementName(BarPlacement placement) {
  // Everything but kLeft reads as "back", so a further placement would need its own case here.
  return placement == BarPlacement::kLeft ? "left" : "back";
}

std::string ScreensMarkdown() {
  // The introduction is fixed text, including the word "four" and the description of the buttons;
  // a change to the table does not update it.
  std::string md =
      "\n## Contact screens\n\n"
      "The four screen operations show a contact screen in a navigation controller and answer "
      "once the person leaves it. The bar buttons listed here are the bridge's; everything else "
      "on the screen is the platform's. A back button shows the call's `backTitle` when given.\n\n"
      "The screen places buttons of its own as the phone does, and each answers `tap TITLE` and "
      "`expect button TITLE`: showing a contact that may be edited, \"Edit\" on the right, which "
      "switches to editing; while editing, \"Cancel\" on the left, which leaves editing without "
      "saving, and \"Done\" on the right, which saves the contact and leaves editing (both in "
      "place of the bridge's buttons, which show again afterwards); on the new-contact form, "
      "\"Cancel\" and \"Done\". Every text the screen draws (the name as written, in family-name "
      "order for Chinese, Japanese and Korean names; labels; values; the birthday as the card "
      "writes it) answers `expect text`.\n\n"
      "| Operation | Screen (`expect screen`) | Shows | Presented from | Bar buttons |\n"
      "|---|---|---|---|---|\n";
  for (const ScreenKind& k : ContactScreenKinds()) {
    std::string buttons;
    for (const ScreenButton& b : k.buttons) {
      // The separator is empty before the first button and a comma afterwards. It is wrapped in
      // std::string because two character pointers cannot be joined with +. For
      // editExistingContact the result is "Done" in quotes, then in brackets "left", a comma and
      // the style's name.
      buttons += std::string(buttons.empty() ? "" : ", ") + "\"" + b.title + "\" (" +
                 PlacementName(b.placement) + ", " + uikit::StyleName(b.style) + ")";
    }
    // Five cells, in the order of the header above. The form for a new contact lists no buttons,
    // so its last cell reads "none".
    md += std::string("| `") + k.operation + "` | `" + k.kind + "` | " + k.shows + " | " +
          k.presented_from + " | " + (buttons.empty() ? "none" : buttons) + " |\n";
  }
  // The leading newline leaves an empty line after the last row, which ends the first table;
  // without it this sentence would be taken as another row.
  md += "\nWhat the person's actions (`--user`) do on each:\n\n"
        "| Operation | `tap TITLE` | `cancel` | `edit JSON` | `save [JSON]` |\n"
        "|---|---|---|---|---|\n";
  for (const ScreenKind& k : ContactScreenKinds()) {
    // The cells must follow the header's order: tap, cancel, edit, save.
    md += std::string("| `") + k.operation + "` | " + k.on_tap + " | " + k.on_cancel + " | " +
          k.on_edit + " | " + k.on_save + " |\n";
  }
  md += "\nAn action waits while the screen is moving, covered by an alert or an activity "
        "indicator, or while the permission prompt is up. A screen operation that shows its "
        "screen while another's is up rejects the earlier call (see the failures above); the "
        "earlier screen stays.\n";
  return md;
}

}  // namespace vk::contacts
