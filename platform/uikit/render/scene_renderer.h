// Draws a scene snapshot as the phone's screen would show it, into a PNG
// image of the screen's size in pixels (points times the screen's scale).
//
// What is drawn, bottom to top: each window with its root controller, the
// controllers presented over it in order (each by the painter registered
// for its kind: a sheet over a dimmed screen, or an alert over the whole
// screen), the activity indicators over a controller's view, the status
// bar, the permission prompt and the home indicator. A controller whose
// presentation has not completed is not on screen yet, and neither is
// anything over it; one being dismissed still is.
//
// The same snapshot, options and status bar always give the same bytes:
// the fonts are fixed files (fonts.h), and the PNG carries no time or other
// varying chunk.
//
// Threads: a renderer is used by one thread at a time; separate renderers
// may run at once.
#pragma once

#include <memory>
#include <string>

#include "platform/foundation/status.h"
#include "platform/uikit/render/canvas.h"
#include "platform/uikit/render/fonts.h"
#include "platform/uikit/render/painters.h"
#include "platform/uikit/scene.h"

namespace vk::uikit::render {

class SceneRenderer {
 public:
  // Loads the fonts under `font_root`; an error names a font file that is
  // missing or unreadable.
  static Result<std::unique_ptr<SceneRenderer>> Create(Painters painters = Painters::Standard(),
                                                       const std::string& font_root = kDefaultFontRoot);
  ~SceneRenderer();
  SceneRenderer(const SceneRenderer&) = delete;
  SceneRenderer& operator=(const SceneRenderer&) = delete;

  // The scene as a PNG image of options.width x options.height points at
  // options.scale. An error for options outside 1..4096 points or a scale
  // other than 2 or 3.
  Result<std::string> RenderPng(const SceneSnapshot& scene, const ScreenOptions& options,
                                const StatusBar& status = {});

 private:
  struct Surface;
  SceneRenderer(Painters painters, std::unique_ptr<FontSet> fonts);
  Status Draw(const SceneSnapshot& scene, const ScreenOptions& options, const StatusBar& status);

  const Painters painters_;
  std::unique_ptr<FontSet> fonts_;
  PictureCache pictures_;
  // The last picture's surface, drawn over again by the next picture of
  // the same size (a new one would be cleared and faulted in each time).
  std::unique_ptr<Surface> surface_;
};

}  // namespace vk::uikit::render
