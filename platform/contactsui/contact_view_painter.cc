/*
 * Paints the contact screen from its snapshot alone, without touching the live controller. Paint
 * turns the snapshot into a ContactCard and passes it to DrawViewing or DrawEditing, which move a
 * cursor y down the area, adding the height of each block they draw. Since nothing drawn later may
 * cover a text, a card's rows are measured before its background is filled, and the texts come
 * after. Drawing stops at the first block that would start below the area.
 */
#include "platform/contactsui/contact_view_painter.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "platform/contactsui/contact_card.h"

namespace vk::contactsui {
namespace {

using uikit::ControllerSnapshot;
using uikit::render::Align;
using uikit::render::Area;
using uikit::render::Canvas;
using uikit::render::Color;
using uikit::render::TextStyle;
using uikit::render::Weight;
namespace palette = uikit::render;

// Used twice over: from the screen's edge to a card, and from the card's edge to its text.
constexpr double kMargin = 16;
// The height of a name, add or delete row, and the least height of an editable one.
constexpr double kRowHeight = 44;
constexpr double kCardGap = 20;
constexpr double kEditLabelWidth = 96;

// The picture, or a grey disc with the initials, or with a person's outline
// when the contact has no name.
void DrawPicture(Canvas& canvas, const ControllerSnapshot& c, const ContactCard& card, double x,
                 double y, double d) {
  // A picture that cannot be drawn falls through to the disc, so the place is never left blank.
  if (card.picture && canvas.DrawPictureInCircle(*c.picture, x, y, d)) return;
  canvas.FillCircle(x + d / 2, y + d / 2, d / 2, palette::kMonogram);
  if (!card.initials.empty()) {
    // Kept apart by a zero-width non-joiner, so that two Arabic initials
    // are not joined into one word.
    std::string initials;
    for (const std::string& initial : card.initials) {
      initials += (initials.empty() ? "" : "\u200c") + initial;
    }
    // The text size follows the disc: a diameter of 100 gives initials of size 40.
    canvas.DrawLine(initials, {x, y, d, d}, {d * 0.4, Weight::kSemibold, palette::kWhite, Align::kCenter});
    return;
  }
  // Head and shoulders, cut by the circle.
  canvas.ClipTo({x, y, d, d}, d / 2);
  // With a diameter of 100, the head spans 19 to 57 from the top and the shoulders begin at 66,
  // leaving a gap of 9. The shoulders' circle reaches down to 138, past the disc, which is why the
  // clip is needed.
  canvas.FillCircle(x + d / 2, y + d * 0.38, d * 0.19, palette::kWhite);
  canvas.FillCircle(x + d / 2, y + d * 1.02, d * 0.36, palette::kWhite);
  // Ends the clip; otherwise everything drawn afterwards would be cut to the disc.
  canvas.Restore();
}

// The quick actions under a contact's name: message, call, video and mail,
// greyed when the contact has no number or no address for them.
double DrawActions(Canvas& canvas, const std::vector<CardAction>& actions, Area area, double y) {
  const double gap = 8, h = 58;
  // Four equal buttons with three gaps between the margins: an area 390 wide gives (390 - 32 - 24)
  // / 4 = 83.5 each.
  const double w = (area.w - 2 * kMargin - 3 * gap) / 4;
  cairo_t* cr = canvas.cr();
  // The icon is chosen by position, not by name, so the card must list its actions in the order
  // message, call, video, mail. A fifth would have no place in the row and is skipped.
  for (std::size_t i = 0; i < actions.size() && i < 4; ++i) {
    const double x = area.x + kMargin + static_cast<double>(i) * (w + gap);
    canvas.FillRounded({x, y, w, h}, 10, palette::kWhite);
    const Color color = actions[i].enabled ? palette::kTint : palette::kPlaceholder;
    const double cx = x + w / 2, cy = y + 20;
    cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
    switch (i) {
      case 0:  // a speech bubble
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        // Squeezes the circle of radius 10 into an oval 20 wide and 16 high. Cairo keeps the path
        // when the transform is restored, so the fill and the tail that follows use plain
        // coordinates again.
        cairo_scale(cr, 1, 0.8);
        cairo_arc(cr, 0, 0, 10, 0, 2 * std::numbers::pi);
        cairo_restore(cr);
        cairo_fill(cr);
        cairo_move_to(cr, cx - 7, cy + 4);
        cairo_line_to(cr, cx - 10, cy + 10);
        cairo_line_to(cr, cx - 2, cy + 7);
        cairo_fill(cr);
        break;
      case 1:  // a handset
        cairo_set_line_width(cr, 4.5);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        // Cairo's angles grow clockwise on a surface whose y points down, so this arc bends
        // through the lower left, joining the earpiece and the mouthpiece drawn next.
        cairo_arc(cr, cx + 6, cy - 6, 12, 0.62 * std::numbers::pi, 0.88 * std::numbers::pi);
        cairo_stroke(cr);
        canvas.FillRounded({cx - 9, cy - 10, 6, 7}, 2, color);
        canvas.FillRounded({cx + 2, cy + 3, 7, 6}, 2, color);
        break;
      case 2:  // a camera
        canvas.FillRounded({cx - 11, cy - 7, 15, 14}, 3, color);
        cairo_move_to(cr, cx + 5, cy - 1);
        cairo_line_to(cr, cx + 11, cy - 6);
        cairo_line_to(cr, cx + 11, cy + 6);
        cairo_line_to(cr, cx + 5, cy + 1);
        cairo_fill(cr);
        break;
      default:  // an envelope
        canvas.FillRounded({cx - 11, cy - 8, 22, 16}, 2.5, color);
        // The flap is drawn in white lines over the filled envelope, which stays in the button's
        // colour.
        cairo_set_source_rgba(cr, 1, 1, 1, 1);
        cairo_set_line_width(cr, 1.5);
        cairo_move_to(cr, cx - 10, cy - 7);
        cairo_line_to(cr, cx, cy + 1);
        cairo_line_to(cr, cx + 10, cy - 7);
        cairo_stroke(cr);
        break;
    }
    canvas.DrawLine(actions[i].name, {x, y + 36, w, 16}, {12, Weight::kRegular, color, Align::kCenter});
  }
  return h;
}

// A card of rows, each a small label over its value; returns its height.
double DrawViewCard(Canvas& canvas, const std::vector<CardRow>& rows, Area area, double y) {
  const double x = area.x + kMargin, w = area.w - 2 * kMargin;
  const double text_x = x + kMargin, text_w = w - 2 * kMargin;
  std::vector<std::pair<uikit::render::TextBlock, uikit::render::TextBlock>> laid;
  double h = 0;
  for (const CardRow& row : rows) {
    // Rows that would start below the area are neither laid out nor drawn, so a very long list
    // costs no more than what fits. The returned height covers the rows laid out.
    if (y + h > area.bottom()) break;
    auto label = canvas.Lay(row.label, text_w, {14, Weight::kRegular, palette::kLabel});
    auto value = canvas.Lay(row.value, text_w,
                            {17, Weight::kRegular, row.link ? palette::kTint : palette::kLabel,
                             Align::kStart, 4});
    // Must match the step of row_y below, or the rows drift from the card: a label of 17 and a
    // value of 20 make a row of 59.
    h += 10 + label.height() + 2 + value.height() + 10;
    laid.emplace_back(std::move(label), std::move(value));
  }
  canvas.FillRounded({x, y, w, h}, 10, palette::kWhite);
  double row_y = y;
  for (std::size_t i = 0; i < laid.size(); ++i) {
    const auto& [label, value] = laid[i];
    // Centred on the boundary between two rows, and run to the card's right edge; the first row
    // has none above it.
    if (i > 0) canvas.Fill({text_x, row_y - 0.25, w - kMargin, 0.5}, palette::kSeparator);
    label.Draw(text_x, row_y + 10);
    value.Draw(text_x, row_y + 12 + label.height());
    row_y += 10 + label.height() + 2 + value.height() + 10;
  }
  return h;
}

void DrawViewing(Canvas& canvas, const ControllerSnapshot& c, const ContactCard& card, Area area) {
  double y = area.y + 20;
  const double d = 100;
  DrawPicture(canvas, c, card, area.x + (area.w - d) / 2, y, d);
  y += d + 12;
  // Without a name no space is taken, and the subtitles move up.
  if (!card.name.empty()) {
    y += canvas.DrawText(card.name, area.x + kMargin, y, area.w - 2 * kMargin,
                         {30, Weight::kRegular, palette::kLabel, Align::kCenter, 2});
  }
  for (const std::string& line : card.subtitles) {
    y += canvas.DrawText(line, area.x + kMargin, y, area.w - 2 * kMargin,
                         {15, Weight::kRegular, palette::kSecondaryLabel, Align::kCenter, 1});
  }
  y += 16;
  if (!card.actions.empty()) y += DrawActions(canvas, card.actions, area, y) + kCardGap;
  for (const CardSection& section : card.sections) {
    // Leaves the whole function: the notes come after the sections and would be below the area
    // too.
    if (y > area.bottom()) return;
    y += DrawViewCard(canvas, section.rows, area, y) + kCardGap;
  }
  // The notes card is an ordinary card with a single row that is not a link; the card's `notes`
  // flag decides whether it appears, not the text.
  if (card.notes && y < area.bottom()) DrawViewCard(canvas, {{"Notes", card.note, false}}, area, y);
}

// A round button with a white bar: red to remove a field, green (with a
// cross) to add one.
void DrawEditButton(Canvas& canvas, double cx, double cy, bool add) {
  canvas.FillCircle(cx, cy, 11, add ? palette::kInsert : palette::kDelete);
  canvas.Fill({cx - 6, cy - 1, 12, 2}, palette::kWhite);
  // The upright bar crosses the level one at its middle, turning the minus into a plus.
  if (add) canvas.Fill({cx - 1, cy - 6, 2, 12}, palette::kWhite);
}

// One editable row: the remove button, the label with its chevron, a thin
// line and the value as a text field; returns its height.
double DrawEditRow(Canvas& canvas, const CardRow& row, double x, double w, double y) {
  // The button column takes 44, the label 96 and a gap 12, so the value starts 152 from the card's
  // edge. DrawEditing computes the same width on its own to measure rows; change both together, or
  // the rows and their card disagree.
  const double value_x = x + 44 + kEditLabelWidth + 12;
  const double value_w = x + w - kMargin - value_x;
  auto value = canvas.Lay(row.value, value_w, {17, Weight::kRegular, palette::kLabel, Align::kStart, 4});
  // A value 20 high still gets a row of 44, while one 60 high gets 82.
  const double h = std::max(kRowHeight, value.height() + 22);
  DrawEditButton(canvas, x + kMargin + 11, y + h / 2, false);
  const TextStyle label_style{15, Weight::kRegular, palette::kTint, Align::kStart};
  // A field without a label shows the word "label" in its place, and no chevron.
  const std::string label = row.label.empty() ? "label" : row.label;
  // Set in a box one row high at the top, so beside a tall value the label stays up while the
  // button and the value are centred.
  canvas.DrawLine(label, {x + 44, y, kEditLabelWidth, kRowHeight}, label_style);
  if (!row.label.empty()) {
    // The chevron is a sign beside the label, not part of its text.
    const double label_w = std::min(canvas.Lay(label, 0, label_style).width(), kEditLabelWidth - 10);
    canvas.DrawLine("\u203a", {x + 44 + label_w + 4, y, 10, kRowHeight}, label_style);
  }
  // Stands 8 before the value, at 144 from the card's edge. The chevron's box ends there at the
  // latest, as the label's width is capped at 86: 44 + 86 + 4 + 10.
  canvas.Fill({value_x - 8, y + 8, 0.5, h - 16}, palette::kSeparator);
  value.Draw(value_x, y + (h - value.height()) / 2);
  return h;
}

void DrawEditing(Canvas& canvas, const ControllerSnapshot& c, const ContactCard& card, Area area) {
  double y = area.y + 20;
  const double d = 100;
  DrawPicture(canvas, c, card, area.x + (area.w - d) / 2, y, d);
  y += d + 8;
  canvas.DrawLine(card.photo_button, {area.x, y, area.w, 22},
                  {15, Weight::kRegular, palette::kTint, Align::kCenter});
  y += 22 + 16;
  const double x = area.x + kMargin, w = area.w - 2 * kMargin;

  // The name: text fields showing their placeholder while empty.
  const auto& names = card.name_fields;
  // One card for all the name fields, each of fixed height: three fields make 132.
  canvas.FillRounded({x, y, w, kRowHeight * static_cast<double>(names.size())}, 10, palette::kWhite);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const double row_y = y + kRowHeight * static_cast<double>(i);
    if (i > 0) canvas.Fill({x + kMargin, row_y - 0.25, w - kMargin, 0.5}, palette::kSeparator);
    canvas.DrawLine(names[i].text, {x + kMargin, row_y, w - 2 * kMargin, kRowHeight},
                    {17, Weight::kRegular, names[i].placeholder ? palette::kPlaceholder : palette::kLabel});
  }
  y += kRowHeight * static_cast<double>(names.size()) + kCardGap;

  for (const CardSection& section : card.sections) {
    if (y > area.bottom()) return;
    // Measured first, so the card goes under its rows.
    std::vector<double> heights;
    double h = 0;
    for (const CardRow& row : section.rows) {
      if (y + h > area.bottom()) break;
      const double value_w = w - kMargin - (44 + kEditLabelWidth + 12);
      // The same formula as in DrawEditRow; the height is worked out here first because the card's
      // background must be filled before its rows are drawn.
      const double rh = std::max(
          kRowHeight,
          canvas.Lay(row.value, value_w, {17, Weight::kRegular, palette::kLabel, Align::kStart, 4}).height() + 22);
      heights.push_back(rh);
      h += rh;
    }
    // Counted even for a section with no rows, which is then a card 44 high that offers just the
    // add button.
    h += kRowHeight;  // the row that adds one
    canvas.FillRounded({x, y, w, h}, 10, palette::kWhite);
    double row_y = y;
    // Goes by the measured heights, which may be fewer than the section's rows when the measuring
    // stopped at the bottom of the area.
    for (std::size_t i = 0; i < heights.size(); ++i) {
      DrawEditRow(canvas, section.rows[i], x, w, row_y);
      row_y += heights[i];
      // Drawn below each row, the last included, because the add row follows it.
      canvas.Fill({x + 44, row_y - 0.25, w - 44, 0.5}, palette::kSeparator);
    }
    DrawEditButton(canvas, x + kMargin + 11, row_y + kRowHeight / 2, true);
    canvas.DrawLine(section.add, {x + 44, row_y, w - 60, kRowHeight},
                    {17, Weight::kRegular, palette::kLabel});
    y += h + kCardGap;
  }
  if (y > area.bottom()) return;
  // Notes: a text field under its title.
  auto note_text = canvas.Lay(card.note, w - 2 * kMargin, {17, Weight::kRegular, palette::kLabel, Align::kStart, 6});
  // The title takes 36 above the text and 12 is left below: a text 60 high gives 108, while an
  // empty note keeps the least height of 88.
  const double note_h = std::max(88.0, 36 + note_text.height() + 12);
  canvas.FillRounded({x, y, w, note_h}, 10, palette::kWhite);
  canvas.DrawLine("Notes", {x + kMargin, y + 6, w - 2 * kMargin, 26},
                  {14, Weight::kRegular, palette::kLabel});
  if (!card.note.empty()) note_text.Draw(x + kMargin, y + 36);
  y += note_h + kCardGap;
  if (card.delete_button && y < area.bottom()) {
    canvas.FillRounded({x, y, w, kRowHeight}, 10, palette::kWhite);
    canvas.DrawLine("Delete Contact", {x + kMargin, y, w - 2 * kMargin, kRowHeight},
                    {17, Weight::kRegular, palette::kDelete});
  }
}

// Draws the card the screen's snapshot describes (contact_card.h); the
// navigation bar shows the items the screen shows (its own included).
class ContactScreenPainter : public uikit::render::ScreenPainter {
 public:
  void Paint(Canvas& canvas, const ControllerSnapshot& c, Area area) const override {
    // Filled before anything else, so a snapshot without content still shows an empty screen in
    // the right colour.
    canvas.Fill(area, palette::kGroupedBackground);
    if (!c.content.is_object()) return;
    const ContactCard card = CardOf(c);
    if (card.editing) {
      DrawEditing(canvas, c, card, area);
    } else {
      DrawViewing(canvas, c, card, area);
    }
  }
};

}  // namespace

void RegisterContactScreenPainter(uikit::render::Painters& painters) {
  // The key is the string that CNContactViewController::kind() answers; the two must stay the
  // same.
  painters.Register("CNContactViewController", std::make_shared<ContactScreenPainter>());
}

}  // namespace vk::contactsui
