/*
 * Implements the drawing calls painters use, on a cairo context with coordinates in points. Text
 * goes through Lay, which hands back a TextBlock that can be measured before it is drawn; DrawText
 * and DrawLine build on it. PaintController clips to an area, lets the painter registered for the
 * controller's kind draw through this same canvas, then puts running activity indicators on top.
 * Colour, path and clip live in the shared context, so each ClipTo needs its Restore.
 */
#include "platform/uikit/render/canvas.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/uikit/render/painters.h"

namespace vk::uikit::render {
namespace {

// Longest text laid out; more would not fit on the screen, and a huge text
// would only cost time.
constexpr std::size_t kMaxTextBytes = 2000;

void SetColor(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Traces the outline clockwise from the top right corner. cairo_arc joins the current point to the
// start of its arc, which draws the straight sides. The radius is held to half the shorter side:
// 15 on a 100 by 20 area becomes 10, a pill shape.
void RoundedPath(cairo_t* cr, Area a, double r, bool bottom_corners) {
  const double pi = std::numbers::pi;
  r = std::min({r, a.w / 2, a.h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, a.x + a.w - r, a.y + r, r, -pi / 2, 0);
  if (bottom_corners) {
    cairo_arc(cr, a.x + a.w - r, a.y + a.h - r, r, 0, pi / 2);
    cairo_arc(cr, a.x + r, a.y + a.h - r, r, pi / 2, pi);
  } else {
    cairo_line_to(cr, a.x + a.w, a.y + a.h);
    cairo_line_to(cr, a.x, a.y + a.h);
  }
  cairo_arc(cr, a.x + r, a.y + r, r, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

// A text made fit for layout: valid UTF-8 (invalid bytes replaced) and no
// longer than kMaxTextBytes (cut at a character boundary).
std::string Printable(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  if (out.size() > kMaxTextBytes) {
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to a byte that starts
    // one. If a three-byte character begins at 1999, byte 2000 is a continuation; the cut becomes
    // 1999 and the character is dropped whole.
    std::size_t cut = kMaxTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out.resize(cut);
    out += "\u2026";
  }
  return out;
}

void PaintIndicator(Canvas& canvas, const ViewSnapshot& v, Area area) {
  if (!v.animating) return;  // an indicator hides while it is stopped
  cairo_t* cr = canvas.cr();
  Area frame{area.x + v.frame.x, area.y + v.frame.y, v.frame.width, v.frame.height};
  if (!v.background_color.empty()) canvas.Fill(frame, NamedColor(v.background_color, kWhite));
  const bool large = v.style == "large";
  const double outer = large ? 18 : 9, inner = large ? 9 : 4.5, width = large ? 3.5 : 2;
  const double cx = frame.x + frame.w / 2, cy = frame.y + frame.h / 2;
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int i = 0; i < 8; ++i) {
    // The first spoke points straight up and the others follow clockwise, 45 degrees apart.
    // Opacity falls evenly from 1 at the first to 0.25 at the eighth.
    const double angle = -std::numbers::pi / 2 + i * std::numbers::pi / 4;
    Color spoke = kSpinner;
    spoke.a = 0.25 + 0.75 * (7 - i) / 7.0;
    SetColor(cr, spoke);
    cairo_move_to(cr, cx + inner * std::cos(angle), cy + inner * std::sin(angle));
    cairo_line_to(cr, cx + outer * std::cos(angle), cy + outer * std::sin(angle));
    cairo_stroke(cr);
  }
}

}  // namespace

// The reference points into `v`, so it must not outlive it. The shared null is never freed and
// stays valid until the process ends.
const Dynamic& Member(const Dynamic& v, const char* key) {
  static const Dynamic* const kNull = new Dynamic();
  if (!v.is_object()) return *kNull;
  auto it = v.find(key);
  return it == v.end() ? *kNull : *it;
}

std::string Text(const Dynamic& v, const char* key) {
  const Dynamic& m = Member(v, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

TextBlock::~TextBlock() {
  if (layout_) g_object_unref(layout_);
}

// The block owns one reference to its layout. Taking it leaves null behind, so the moved-from
// destructor releases nothing.
TextBlock::TextBlock(TextBlock&& other) noexcept
    : layout_(std::exchange(other.layout_, nullptr)), cr_(other.cr_), color_(other.color_) {}

double TextBlock::width() const {
  int w = 0, h = 0;
  pango_layout_get_size(layout_, &w, &h);
  return static_cast<double>(w) / PANGO_SCALE;
}

double TextBlock::height() const {
  int w = 0, h = 0;
  pango_layout_get_size(layout_, &w, &h);
  return static_cast<double>(h) / PANGO_SCALE;
}

void TextBlock::Draw(double x, double y) const {
  SetColor(cr_, color_);
  cairo_move_to(cr_, x, y);
  pango_cairo_show_layout(cr_, layout_);
}

void Canvas::Fill(Area a, Color c) {
  SetColor(cr_, c);
  cairo_rectangle(cr_, a.x, a.y, a.w, a.h);
  cairo_fill(cr_);
}

void Canvas::FillRounded(Area a, double r, Color c, bool bottom_corners) {
  SetColor(cr_, c);
  RoundedPath(cr_, a, r, bottom_corners);
  cairo_fill(cr_);
}

void Canvas::FillCircle(double cx, double cy, double r, Color c) {
  SetColor(cr_, c);
  // Without a new sub-path, a current point left by earlier drawing would be joined to the circle
  // by a line.
  cairo_new_sub_path(cr_);
  cairo_arc(cr_, cx, cy, r, 0, 2 * std::numbers::pi);
  cairo_fill(cr_);
}

void Canvas::Dim(double alpha) { Fill(bounds(), Hex(0, alpha)); }

// Clips only ever narrow: one set inside another keeps their intersection. The saved state also
// holds colour and line width, so Restore undoes changes to those as well.
void Canvas::ClipTo(Area a, double r, bool bottom_corners) {
  cairo_save(cr_);
  if (r > 0) {
    RoundedPath(cr_, a, r, bottom_corners);
  } else {
    cairo_rectangle(cr_, a.x, a.y, a.w, a.h);
  }
  cairo_clip(cr_);
}

void Canvas::Restore() { cairo_restore(cr_); }

TextBlock Canvas::Lay(std::string_view text, double width, const TextStyle& style) {
  PangoLayout* layout = pango_layout_new(fonts_.context());
  const std::string printable = Printable(text);
  pango_layout_set_text(layout, printable.c_str(), -1);
  pango_layout_set_font_description(layout, fonts_.Font(style.weight, style.size));
  // The screen's language runs left to right: a right-to-left text is
  // drawn right to left within a line aligned as every other.
  pango_layout_set_auto_dir(layout, FALSE);
  PangoAttrList* attrs = pango_attr_list_new();
  // Pango would otherwise show a hyphen where it breaks inside a word.
  pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
  // Without a width there is no wrapping, and the alignment is left unset.
  if (width > 0) {
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, style.align == Align::kCenter ? PANGO_ALIGN_CENTER
                                       : style.align == Align::kEnd  ? PANGO_ALIGN_RIGHT
                                                                     : PANGO_ALIGN_LEFT);
  }
  if (style.max_lines > 0) {
    // A negative height counts lines instead of units, per paragraph. Pango heeds it only when
    // ellipsizing is on and a width is set.
    pango_layout_set_height(layout, -style.max_lines);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  }
  return TextBlock(layout, cr_, style.color);
}

double Canvas::DrawText(std::string_view text, double x, double y, double width,
                        const TextStyle& style) {
  TextBlock block = Lay(text, width, style);
  block.Draw(x, y);
  return block.height();
}

void Canvas::DrawLine(std::string_view text, Area a, const TextStyle& style) {
  TextStyle one = style;
  one.max_lines = 1;
  TextBlock block = Lay(text, a.w, one);
  // Centres by the laid-out height: a 20 point line in a 44 point area starts 12 points down. A
  // line taller than the area sticks out equally above and below.
  block.Draw(a.x, a.y + (a.h - block.height()) / 2);
}

bool Canvas::DrawPictureInCircle(const std::string& bytes, double x, double y, double d) {
  cairo_surface_t* image = pictures_.Decoded(bytes);
  if (!image) return false;
  cairo_save(cr_);
  cairo_new_sub_path(cr_);
  cairo_arc(cr_, x + d / 2, y + d / 2, d / 2, 0, 2 * std::numbers::pi);
  cairo_clip(cr_);
  const double iw = cairo_image_surface_get_width(image);
  const double ih = cairo_image_surface_get_height(image);
  // For a 200 by 100 image and d = 50 the scale is 0.5, giving 100 by 50. The offset is then -25
  // across and 0 down, so the clip cuts 25 points from each side.
  const double s = d / std::min(iw, ih);  // fill the circle, cropping the longer side
  cairo_translate(cr_, x + (d - iw * s) / 2, y + (d - ih * s) / 2);
  cairo_scale(cr_, s, s);
  cairo_set_source_surface(cr_, image, 0, 0);
  // The filter belongs to the current source pattern, so it can be set only after the surface has
  // become the source.
  cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
  cairo_paint(cr_);
  cairo_restore(cr_);
  return true;
}

void Canvas::PaintController(const ControllerSnapshot& controller, Area area) {
  ClipTo(area);
  painters_.For(controller.kind).Paint(*this, controller, area);
  // Overlays come after the painter so that they lie on top, still within the clip. Those of other
  // kinds are skipped.
  for (const ViewSnapshot& v : controller.overlays) {
    if (v.kind == "UIActivityIndicatorView") PaintIndicator(*this, v, area);
  }
  Restore();
}

}  // namespace vk::uikit::render
