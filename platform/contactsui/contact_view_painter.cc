#include "platform/contactsui/contact_view_painter.h"

#include <glib.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace vk::contactsui {
namespace {

using uikit::ControllerSnapshot;
using uikit::render::Align;
using uikit::render::Area;
using uikit::render::Canvas;
using uikit::render::Color;
using uikit::render::NavigationBar;
using uikit::render::TextStyle;
using uikit::render::Weight;
using uikit::render::Member;
using uikit::render::Text;
namespace palette = uikit::render;

constexpr double kMargin = 16;
constexpr double kRowHeight = 44;
constexpr double kCardGap = 20;
constexpr double kEditLabelWidth = 96;

struct Row {
  std::string label;
  std::string value;
  bool link = false;  // drawn in the tint colour when viewing
};

// One kind of field: its rows and, while editing, the row that adds one.
struct Section {
  const char* add;  // "add phone"
  std::vector<Row> rows;
};

template <class F>
std::vector<Row> RowsOf(const Dynamic& fields, const char* key, bool link, F value_of) {
  std::vector<Row> rows;
  const Dynamic& list = Member(fields, key);
  if (!list.is_array()) return rows;
  for (const auto& entry : list) {
    if (entry.is_object()) rows.push_back({Text(entry, "label"), value_of(entry), link});
  }
  return rows;
}

std::string AddressText(const Dynamic& e) {
  std::string city_line;
  for (const char* k : {"city", "state", "postCode"}) {
    std::string part = Text(e, k);
    if (part.empty()) continue;
    if (!city_line.empty()) city_line += ' ';
    city_line += part;
  }
  std::string out;
  for (const std::string& line : {Text(e, "street"), city_line, Text(e, "country")}) {
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::vector<Section> Sections(const Dynamic& fields, const std::string& locale) {
  std::vector<Section> out;
  out.push_back({"add phone", RowsOf(fields, "phoneNumbers", true,
                                     [](const Dynamic& e) { return Text(e, "number"); })});
  out.push_back({"add email", RowsOf(fields, "emailAddresses", true,
                                     [](const Dynamic& e) { return Text(e, "email"); })});
  out.push_back({"add url", RowsOf(fields, "urlAddresses", true,
                                   [](const Dynamic& e) { return Text(e, "url"); })});
  out.push_back({"add address", RowsOf(fields, "postalAddresses", false, AddressText)});
  Section birthday{"add birthday", {}};
  if (const Dynamic& b = Member(fields, "birthday"); b.is_object()) {
    std::string date = FormatBirthday(b, locale);
    if (!date.empty()) birthday.rows.push_back({"birthday", date, false});
  }
  out.push_back(std::move(birthday));
  out.push_back({"add instant message",
                 RowsOf(fields, "imAddresses", false, [](const Dynamic& e) {
                   std::string service = Text(e, "service");
                   return Text(e, "username") + (service.empty() ? "" : " (" + service + ")");
                 })});
  return out;
}

// The first character of `text` (a whole UTF-8 sequence), or "".
std::string FirstCharacter(const std::string& text) {
  if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return "";
  }
  const char* next = g_utf8_next_char(text.c_str());
  return text.substr(0, static_cast<std::size_t>(next - text.c_str()));
}

// The picture, or a grey disc with the initials, or with a person's outline
// when the contact has no name.
void DrawPicture(Canvas& canvas, const ControllerSnapshot& c, double x, double y, double d) {
  if (c.picture && canvas.DrawPictureInCircle(*c.picture, x, y, d)) return;
  canvas.FillCircle(x + d / 2, y + d / 2, d / 2, palette::kMonogram);
  const Dynamic& fields = Member(c.content, "fields");
  // Kept apart by a zero-width non-joiner, so that two Arabic initials are
  // not joined into one word.
  const std::string given = FirstCharacter(Text(fields, "givenName"));
  const std::string family = FirstCharacter(Text(fields, "familyName"));
  const std::string initials = given.empty() || family.empty() ? given + family
                                                               : given + "\u200c" + family;
  if (!initials.empty()) {
    canvas.DrawLine(initials, {x, y, d, d}, {d * 0.4, Weight::kSemibold, palette::kWhite, Align::kCenter});
    return;
  }
  // Head and shoulders, cut by the circle.
  canvas.ClipTo({x, y, d, d}, d / 2);
  canvas.FillCircle(x + d / 2, y + d * 0.38, d * 0.19, palette::kWhite);
  canvas.FillCircle(x + d / 2, y + d * 1.02, d * 0.36, palette::kWhite);
  canvas.Restore();
}

// The quick actions under a contact's name: message, call, video and mail,
// greyed when the contact has no number or no address for them.
double DrawActions(Canvas& canvas, const Dynamic& fields, Area area, double y) {
  const bool phone = Member(fields, "phoneNumbers").is_array();
  const bool email = Member(fields, "emailAddresses").is_array();
  const double gap = 8, h = 58;
  const double w = (area.w - 2 * kMargin - 3 * gap) / 4;
  struct Action {
    const char* name;
    bool enabled;
  };
  const Action actions[] = {{"message", phone}, {"call", phone}, {"video", phone}, {"mail", email}};
  cairo_t* cr = canvas.cr();
  for (int i = 0; i < 4; ++i) {
    const double x = area.x + kMargin + i * (w + gap);
    canvas.FillRounded({x, y, w, h}, 10, palette::kWhite);
    const Color color = actions[i].enabled ? palette::kTint : palette::kPlaceholder;
    const double cx = x + w / 2, cy = y + 20;
    cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
    switch (i) {
      case 0:  // a speech bubble
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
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
double DrawViewCard(Canvas& canvas, const std::vector<Row>& rows, Area area, double y) {
  const double x = area.x + kMargin, w = area.w - 2 * kMargin;
  const double text_x = x + kMargin, text_w = w - 2 * kMargin;
  std::vector<std::pair<uikit::render::TextBlock, uikit::render::TextBlock>> laid;
  double h = 0;
  for (const Row& row : rows) {
    if (y + h > area.bottom()) break;
    auto label = canvas.Lay(row.label, text_w, {14, Weight::kRegular, palette::kLabel});
    auto value = canvas.Lay(row.value, text_w,
                            {17, Weight::kRegular, row.link ? palette::kTint : palette::kLabel,
                             Align::kStart, 4});
    h += 10 + label.height() + 2 + value.height() + 10;
    laid.emplace_back(std::move(label), std::move(value));
  }
  canvas.FillRounded({x, y, w, h}, 10, palette::kWhite);
  double row_y = y;
  for (std::size_t i = 0; i < laid.size(); ++i) {
    const auto& [label, value] = laid[i];
    if (i > 0) canvas.Fill({text_x, row_y - 0.25, w - kMargin, 0.5}, palette::kSeparator);
    label.Draw(text_x, row_y + 10);
    value.Draw(text_x, row_y + 12 + label.height());
    row_y += 10 + label.height() + 2 + value.height() + 10;
  }
  return h;
}

void DrawViewing(Canvas& canvas, const ControllerSnapshot& c, Area area) {
  const Dynamic& content = c.content;
  const Dynamic& fields = Member(content, "fields");
  const std::string& locale = canvas.screen().locale;
  double y = area.y + 20;
  const double d = 100;
  DrawPicture(canvas, c, area.x + (area.w - d) / 2, y, d);
  y += d + 12;
  if (std::string name = Text(content, "name"); !name.empty()) {
    y += canvas.DrawText(name, area.x + kMargin, y, area.w - 2 * kMargin,
                         {30, Weight::kRegular, palette::kLabel, Align::kCenter, 2});
  }
  for (const char* key : {"jobTitle", "company"}) {
    std::string line = Text(fields, key);
    if (line.empty()) continue;
    y += canvas.DrawText(line, area.x + kMargin, y, area.w - 2 * kMargin,
                         {15, Weight::kRegular, palette::kSecondaryLabel, Align::kCenter, 1});
  }
  y += 16;
  if (Member(content, "allowsActions") != false) y += DrawActions(canvas, fields, area, y) + kCardGap;
  for (const Section& section : Sections(fields, locale)) {
    if (section.rows.empty()) continue;
    if (y > area.bottom()) return;
    y += DrawViewCard(canvas, section.rows, area, y) + kCardGap;
  }
  if (std::string note = Text(fields, "note"); !note.empty() && y < area.bottom()) {
    DrawViewCard(canvas, {{"Notes", note, false}}, area, y);
  }
}

// A round button with a white bar: red to remove a field, green (with a
// cross) to add one.
void DrawEditButton(Canvas& canvas, double cx, double cy, bool add) {
  canvas.FillCircle(cx, cy, 11, add ? palette::kInsert : palette::kDelete);
  canvas.Fill({cx - 6, cy - 1, 12, 2}, palette::kWhite);
  if (add) canvas.Fill({cx - 1, cy - 6, 2, 12}, palette::kWhite);
}

// One editable row: the remove button, the label with its chevron, a thin
// line and the value as a text field; returns its height.
double DrawEditRow(Canvas& canvas, const Row& row, double x, double w, double y) {
  const double value_x = x + 44 + kEditLabelWidth + 12;
  const double value_w = x + w - kMargin - value_x;
  auto value = canvas.Lay(row.value, value_w, {17, Weight::kRegular, palette::kLabel, Align::kStart, 4});
  const double h = std::max(kRowHeight, value.height() + 22);
  DrawEditButton(canvas, x + kMargin + 11, y + h / 2, false);
  canvas.DrawLine(row.label.empty() ? "label" : row.label + " \u203a",
                  {x + 44, y, kEditLabelWidth, kRowHeight},
                  {15, Weight::kRegular, palette::kTint, Align::kStart});
  canvas.Fill({value_x - 8, y + 8, 0.5, h - 16}, palette::kSeparator);
  value.Draw(value_x, y + (h - value.height()) / 2);
  return h;
}

void DrawEditing(Canvas& canvas, const ControllerSnapshot& c, Area area) {
  const Dynamic& content = c.content;
  const Dynamic& fields = Member(content, "fields");
  const bool new_contact = Member(content, "newContact") == true;
  double y = area.y + 20;
  const double d = 100;
  DrawPicture(canvas, c, area.x + (area.w - d) / 2, y, d);
  y += d + 8;
  const bool has_picture = Member(fields, "hasThumbnail") == true || c.picture != nullptr;
  canvas.DrawLine(has_picture ? "Edit" : "Add Photo", {area.x, y, area.w, 22},
                  {15, Weight::kRegular, palette::kTint, Align::kCenter});
  y += 22 + 16;
  const double x = area.x + kMargin, w = area.w - 2 * kMargin;

  // The name: text fields showing their placeholder while empty.
  struct NameField {
    const char* key;
    const char* placeholder;
  };
  std::vector<NameField> names = {{"givenName", "First name"}};
  if (!Text(fields, "middleName").empty()) names.push_back({"middleName", "Middle name"});
  names.push_back({"familyName", "Last name"});
  names.push_back({"company", "Company"});
  if (!Text(fields, "jobTitle").empty()) names.push_back({"jobTitle", "Job title"});
  canvas.FillRounded({x, y, w, kRowHeight * static_cast<double>(names.size())}, 10, palette::kWhite);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const double row_y = y + kRowHeight * static_cast<double>(i);
    if (i > 0) canvas.Fill({x + kMargin, row_y - 0.25, w - kMargin, 0.5}, palette::kSeparator);
    const std::string value = Text(fields, names[i].key);
    canvas.DrawLine(value.empty() ? names[i].placeholder : value,
                    {x + kMargin, row_y, w - 2 * kMargin, kRowHeight},
                    {17, Weight::kRegular, value.empty() ? palette::kPlaceholder : palette::kLabel});
  }
  y += kRowHeight * static_cast<double>(names.size()) + kCardGap;

  for (const Section& section : Sections(fields, canvas.screen().locale)) {
    if (y > area.bottom()) return;
    // Measured first, so the card goes under its rows.
    std::vector<double> heights;
    double h = 0;
    for (const Row& row : section.rows) {
      if (y + h > area.bottom()) break;
      const double value_w = w - kMargin - (44 + kEditLabelWidth + 12);
      const double rh = std::max(
          kRowHeight,
          canvas.Lay(row.value, value_w, {17, Weight::kRegular, palette::kLabel, Align::kStart, 4}).height() + 22);
      heights.push_back(rh);
      h += rh;
    }
    h += kRowHeight;  // the row that adds one
    canvas.FillRounded({x, y, w, h}, 10, palette::kWhite);
    double row_y = y;
    for (std::size_t i = 0; i < heights.size(); ++i) {
      DrawEditRow(canvas, section.rows[i], x, w, row_y);
      row_y += heights[i];
      canvas.Fill({x + 44, row_y - 0.25, w - 44, 0.5}, palette::kSeparator);
    }
    DrawEditButton(canvas, x + kMargin + 11, row_y + kRowHeight / 2, true);
    canvas.DrawLine(section.add, {x + 44, row_y, w - 60, kRowHeight},
                    {17, Weight::kRegular, palette::kLabel});
    y += h + kCardGap;
  }
  if (y > area.bottom()) return;
  // Notes: a text field under its title.
  const std::string note = Text(fields, "note");
  auto note_text = canvas.Lay(note, w - 2 * kMargin, {17, Weight::kRegular, palette::kLabel, Align::kStart, 6});
  const double note_h = std::max(88.0, 36 + note_text.height() + 12);
  canvas.FillRounded({x, y, w, note_h}, 10, palette::kWhite);
  canvas.DrawLine("Notes", {x + kMargin, y + 6, w - 2 * kMargin, 26},
                  {14, Weight::kRegular, palette::kLabel});
  if (!note.empty()) note_text.Draw(x + kMargin, y + 36);
  y += note_h + kCardGap;
  if (!new_contact && y < area.bottom()) {
    canvas.FillRounded({x, y, w, kRowHeight}, 10, palette::kWhite);
    canvas.DrawLine("Delete Contact", {x + kMargin, y, w - 2 * kMargin, kRowHeight},
                    {17, Weight::kRegular, palette::kDelete});
  }
}

class ContactScreenPainter : public uikit::render::ScreenPainter {
 public:
  // Viewing, the screen shows the items it was given and, when it allows
  // editing and was given no right item, its own Edit. Editing or filling
  // in a new contact, its own Cancel and Done take the bar, with the title
  // "New Contact" on the form.
  NavigationBar Bar(const ControllerSnapshot& c, NavigationBar given) const override {
    const bool new_contact = Member(c.content, "newContact") == true;
    const bool editing = Member(c.content, "editing") == true;
    if (new_contact || editing) {
      return {new_contact ? "New Contact" : given.title,
              {{"Cancel", "plain", "left"}, {"Done", "done", "right"}}};
    }
    bool right = false;
    for (const auto& item : given.items) right = right || item.placement == "right";
    if (!right && Member(c.content, "allowsEditing") != false) {
      given.items.push_back({"Edit", "plain", "right"});
    }
    return given;
  }

  void Paint(Canvas& canvas, const ControllerSnapshot& c, Area area) const override {
    canvas.Fill(area, palette::kGroupedBackground);
    if (!c.content.is_object()) return;
    if (Member(c.content, "editing") == true || Member(c.content, "newContact") == true) {
      DrawEditing(canvas, c, area);
    } else {
      DrawViewing(canvas, c, area);
    }
  }
};

}  // namespace

void RegisterContactScreenPainter(uikit::render::Painters& painters) {
  painters.Register("CNContactViewController", std::make_shared<ContactScreenPainter>());
}

std::string FormatBirthday(const Dynamic& birthday, const std::string& locale) {
  auto number = [&](const char* key) -> std::optional<long long> {
    const Dynamic& v = Member(birthday, key);
    if (!v.is_number_integer()) return std::nullopt;
    return v.get<long long>();
  };
  const auto month = number("month"), day = number("day");
  if (!month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return "";
  // A year the calendar cannot show is left out, as a missing one is.
  const long long year = number("year").value_or(0);
  const bool has_year = year >= 1 && year <= 9999;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale loc(locale.c_str());
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(loc, status));
  if (U_FAILURE(status)) return "";
  const icu::UnicodeString pattern =
      generator->getBestPattern(has_year ? u"yMMMMd" : u"MMMMd", status);
  icu::SimpleDateFormat format(pattern, loc, status);
  if (U_FAILURE(status)) return "";
  // The date in the proleptic Gregorian calendar, at noon UTC; a birthday
  // without a year is written from a leap year, so February 29 stays.
  auto* calendar = new icu::GregorianCalendar(icu::TimeZone::getGMT()->clone(), loc, status);
  calendar->setGregorianChange(-8.64e15, status);
  calendar->clear();
  calendar->set(static_cast<int32_t>(has_year ? year : 2000), static_cast<int32_t>(*month - 1),
                static_cast<int32_t>(*day), 12, 0, 0);
  calendar->setLenient(false);
  const UDate when = calendar->getTime(status);
  format.adoptCalendar(calendar);
  if (U_FAILURE(status)) return "";
  icu::UnicodeString out;
  format.format(when, out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace vk::contactsui
