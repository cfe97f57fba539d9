// Draws a scene snapshot as the phone's screen would show it, into a PNG
// image of the screen's size in pixels (points times the screen's scale).
//
// What is drawn, bottom to top: each window with its root controller's view
// (its background colour), the controllers presented over it in order (a
// controller presented as a sheet over a dimmed screen; a navigation
// controller's bar with its title and bar button items, plain or done; a
// contact screen's picture, name and fields as the contact holds them,
// marked for deletion while it is being edited; an alert with its title and
// message over a dimmed screen), the activity indicators over a
// controller's view, and the permission prompt over everything.
//
// The same snapshot and options always give the same bytes: the text is set
// in fonts loaded from fixed files through a font configuration of the
// renderer's own (the machine's font configuration plays no part), with
// antialiasing, hinting and subpixel order set explicitly, and the PNG
// carries no time or other varying chunk.
//
// Threads: a renderer is used by one thread at a time (its text layout
// objects are not shared between threads); separate renderers may run at
// once.
#pragma once

#include <memory>
#include <string>

#include "platform/foundation/status.h"
#include "platform/uikit/scene.h"

namespace vk::uikit::render {

// Where the fonts come from (the Debian package fonts-dejavu-core).
inline constexpr const char* kDefaultFontDirectory = "/usr/share/fonts/truetype/dejavu";
inline constexpr const char* kRegularFontFile = "DejaVuSans.ttf";
inline constexpr const char* kBoldFontFile = "DejaVuSans-Bold.ttf";

inline constexpr const char* kRenderErrorDomain = "VeskoraRenderErrorDomain";

struct ScreenOptions {
  double width = 390;   // points
  double height = 844;  // points
  // Pixels per point: 2 or 3. Pictures are taken at 2 by default: a third
  // of a picture's cost is per pixel, and at 3 a run's pictures cost more
  // than the run itself on a small machine.
  int scale = 2;
  // The application's name, as the permission prompt names it.
  std::string application_name = "VeskoraApp";
};

// Whether the font files are there to be loaded; an error names the first
// that is missing or unreadable. Cheap: for checking a request up front.
Status CheckFonts(const std::string& font_directory = kDefaultFontDirectory);

class SceneRenderer {
 public:
  // Loads the fonts from `font_directory`; an error names a font file that
  // is missing or unreadable.
  static Result<std::unique_ptr<SceneRenderer>> Create(
      const std::string& font_directory = kDefaultFontDirectory);
  ~SceneRenderer();
  SceneRenderer(const SceneRenderer&) = delete;
  SceneRenderer& operator=(const SceneRenderer&) = delete;

  // The scene as a PNG image of options.width x options.height points at
  // options.scale. An error for options outside 1..4096 points or a scale
  // other than 2 or 3.
  Result<std::string> RenderPng(const SceneSnapshot& scene, const ScreenOptions& options);

 private:
  struct Fonts;
  struct Canvas;
  explicit SceneRenderer(std::unique_ptr<Fonts> fonts);
  std::unique_ptr<Fonts> fonts_;
  // The last picture's surface, drawn over again by the next picture of
  // the same size (a new one would be cleared and faulted in each time).
  std::unique_ptr<Canvas> canvas_;
};

}  // namespace vk::uikit::render
