// What a painter draws with: the picture being drawn, in points, with the
// fonts, the decoded pictures and the painters of the other screens.
//
// Threads: one picture is drawn on one thread.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <string>
#include <string_view>

#include "platform/uikit/render/fonts.h"
#include "platform/uikit/render/palette.h"
#include "platform/uikit/render/picture_cache.h"
#include "platform/uikit/scene.h"

namespace vk::uikit::render {

class Painters;

struct ScreenOptions {
  double width = 390;   // points
  double height = 844;  // points
  // Pixels per point: 2 or 3. Pictures are taken at 2 by default: a third
  // of a picture's cost is per pixel, and at 3 a run's pictures cost more
  // than the run itself on a small machine.
  int scale = 2;
  // The application's name, as the permission prompt names it.
  std::string application_name = "VeskoraApp";
  // The device's locale, for dates ("en_US").
  std::string locale = "en_US";
};

// What the status bar shows besides the fixed signal and battery.
struct StatusBar {
  std::string time = "12:00";  // the device's clock
};

struct Area {
  double x = 0, y = 0, w = 0, h = 0;
  double right() const { return x + w; }
  double bottom() const { return y + h; }
};

enum class Align { kStart, kCenter, kEnd };

struct TextStyle {
  double size = 17;
  Weight weight = Weight::kRegular;
  Color color = kLabel;
  Align align = Align::kStart;
  int max_lines = 0;  // 0: as many as the text needs; otherwise the rest is cut with "…"
};

// A text laid out for drawing. Valid while its canvas is.
class TextBlock {
 public:
  TextBlock(PangoLayout* layout, cairo_t* cr, Color color) : layout_(layout), cr_(cr), color_(color) {}
  ~TextBlock();
  TextBlock(TextBlock&& other) noexcept;
  TextBlock(const TextBlock&) = delete;
  TextBlock& operator=(const TextBlock&) = delete;
  TextBlock& operator=(TextBlock&&) = delete;

  double width() const;   // of the widest line
  double height() const;  // of every line
  // Draws the text with its top left at (x, y) of the width it was laid out in.
  void Draw(double x, double y) const;

 private:
  PangoLayout* layout_;
  cairo_t* cr_;
  Color color_;
};

class Canvas {
 public:
  Canvas(cairo_t* cr, FontSet& fonts, PictureCache& pictures, const Painters& painters,
         const ScreenOptions& screen)
      : cr_(cr), fonts_(fonts), pictures_(pictures), painters_(painters), screen_(screen) {}

  cairo_t* cr() const { return cr_; }
  const ScreenOptions& screen() const { return screen_; }
  Area bounds() const { return {0, 0, screen_.width, screen_.height}; }
  // The height of the status bar: the top of the screen that the
  // application's content keeps clear of.
  double SafeTop() const { return screen_.height >= 812 ? 47 : 20; }

  void Fill(Area a, Color c);
  // A rectangle with corners of radius `r` (the bottom ones square when
  // `bottom_corners` is false).
  void FillRounded(Area a, double r, Color c, bool bottom_corners = true);
  void FillCircle(double cx, double cy, double r, Color c);
  // Darkens the whole screen, as behind a sheet or an alert.
  void Dim(double alpha);
  // Keeps drawing inside `a` (rounded by `r`) until the matching Restore.
  void ClipTo(Area a, double r = 0, bool bottom_corners = true);
  void Restore();

  // `text` laid out `width` points wide (0: on one line, as wide as it is),
  // breaking lines between words and, in a word longer than the line,
  // between characters, without adding a hyphen. Invalid UTF-8 is replaced
  // and a very long text cut.
  TextBlock Lay(std::string_view text, double width, const TextStyle& style);
  // Lays out and draws; returns the height drawn.
  double DrawText(std::string_view text, double x, double y, double width, const TextStyle& style);
  // Draws one line of text centred vertically in `a`, aligned in its width.
  void DrawLine(std::string_view text, Area a, const TextStyle& style);

  // The encoded image `bytes` filling a circle of diameter `d` at (x, y),
  // cropped to it; false (nothing drawn) when it does not decode.
  bool DrawPictureInCircle(const std::string& bytes, double x, double y, double d);

  // Draws `controller` in `area` with the painter registered for its kind,
  // then the views reported over it (activity indicators).
  void PaintController(const ControllerSnapshot& controller, Area area);
  const Painters& painters() const { return painters_; }

 private:
  cairo_t* cr_;
  FontSet& fonts_;
  PictureCache& pictures_;
  const Painters& painters_;
  const ScreenOptions& screen_;
};

// A member of a dynamic value (null when `v` is no object or lacks it), and
// a string member as text ("" when it is no string).
const Dynamic& Member(const Dynamic& v, const char* key);
std::string Text(const Dynamic& v, const char* key);

}  // namespace vk::uikit::render
