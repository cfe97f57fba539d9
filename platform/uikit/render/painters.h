// Painters draw what one kind of controller shows; a renderer is handed
// them by kind, so a screen of another framework (the contact screen)
// brings its own painter and the renderer knows nothing of it.
//
// A Painters table is filled once at start-up and then only read: it may
// be shared by threads that draw at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/render/canvas.h"
#include "platform/uikit/scene.h"

namespace vk::uikit::render {

// How a presented controller covers what is below it.
enum class Presentation {
  kSheet,           // a card from below the status bar, over a dimmed screen
  kOverFullScreen,  // the painter draws on the whole screen (an alert)
};

class ScreenPainter {
 public:
  virtual ~ScreenPainter() = default;
  virtual Presentation presentation() const { return Presentation::kSheet; }
  // Draws `controller` filling `area` (its overlays are the canvas's).
  virtual void Paint(Canvas& canvas, const ControllerSnapshot& controller, Area area) const = 0;
};

class Painters {
 public:
  // The painters of the framework's own controllers: a plain controller's
  // view, the navigation controller with its bar, the alert.
  static Painters Standard();

  // Registers (or replaces) the painter of the controllers of `kind`.
  void Register(const std::string& kind, std::shared_ptr<const ScreenPainter> painter);
  // The painter of `kind`; a plain view's (its background colour) for a kind
  // nobody registered.
  const ScreenPainter& For(const std::string& kind) const;

 private:
  std::map<std::string, std::shared_ptr<const ScreenPainter>, std::less<>> painters_;
  std::shared_ptr<const ScreenPainter> fallback_;
};

// An alert's box in the middle of the screen: title, message and, below
// them, one button per row. For alerts and the permission prompt.
void PaintAlertBox(Canvas& canvas, const std::string& title, const std::string& message,
                   const std::vector<std::string>& buttons);

}  // namespace vk::uikit::render
