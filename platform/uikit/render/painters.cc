/*
 * Draws the framework's own kinds of controller, and the alert box, on a canvas the caller
 * supplies. Painters maps the name of a kind to its painter; Standard fills the table and sets the
 * plain view painter as the fallback that For gives for unknown names. The navigation painter asks
 * the canvas to paint its last child in the space below the bar, then draws the bar itself.
 */
#include "platform/uikit/render/painters.h"

#include <algorithm>

namespace vk::uikit::render {
namespace {

constexpr double kBarHeight = 44;

// A plain controller: its view's background colour.
class ViewPainter : public ScreenPainter {
 public:
  void Paint(Canvas& canvas, const ControllerSnapshot& c, Area area) const override {
    canvas.Fill(area, NamedColor(c.background_color, kWhite));
  }
};

// The top controller of the stack below a bar with its title and the items
// the navigation controller shows (at most one on each side).
class NavigationPainter : public ScreenPainter {
 public:
  void Paint(Canvas& canvas, const ControllerSnapshot& nav, Area area) const override {
    const ControllerSnapshot* top = nav.children.empty() ? nullptr : &nav.children.back();
    // The navigation controller's own title is used when the stack is empty or its top controller
    // has none.
    const std::string& title = top && !top->title.empty() ? top->title : nav.title;
    // A bar at the top of the screen reaches up under the status bar.
    const double inset = std::max(0.0, canvas.SafeTop() - area.y);
    // With a safe top of 47, an area starting at 0 gets a bar of 47 + 44 = 91 points; one starting
    // at 57 is already below the status bar, so its inset is 0 and its bar 44.
    const double bar_h = inset + kBarHeight;
    const Area content{area.x, area.y + bar_h, area.w, area.h - bar_h};
    if (top) {
      canvas.PaintController(*top, content);
    } else {
      canvas.Fill(content, NamedColor(nav.background_color, kWhite));
    }
    // Filled after the content, so whatever the content draws above its own area is covered by the
    // bar.
    canvas.Fill({area.x, area.y, area.w, bar_h}, kBarBackground);
    canvas.Fill({area.x, area.y + bar_h - 0.5, area.w, 0.5}, kSeparator);
    const double bar_y = area.y + inset;
    if (!title.empty()) {
      canvas.DrawLine(title, {area.x + 90, bar_y, area.w - 180, kBarHeight},
                      {17, Weight::kSemibold, kLabel, Align::kCenter});
    }
    const BarButtonItemSnapshot* left = nullptr;
    const BarButtonItemSnapshot* right = nullptr;
    for (const auto& item : nav.bar_button_items) {
      // A placement other than "right" counts as left. The first item of each side is kept and
      // later ones are passed over.
      if (item.placement == "right") {
        if (!right) right = &item;
      } else if (!left) {
        left = &item;
      }
    }
    const double w = 110;
    for (const BarButtonItemSnapshot* item : {left, right}) {
      if (!item) continue;
      // The two pointers never name the same item, so comparing addresses is enough to tell the
      // side.
      const bool on_right = item == right;
      canvas.DrawLine(item->title,
                      {on_right ? area.right() - 16 - w : area.x + 16, bar_y, w, kBarHeight},
                      {17, item->style == "done" ? Weight::kSemibold : Weight::kRegular, kTint,
                       on_right ? Align::kEnd : Align::kStart});
    }
  }
};

// Draws over the whole screen, so it does its own dimming and ignores the area it is given; the
// box is centred by the canvas's bounds.
class AlertPainter : public ScreenPainter {
 public:
  Presentation presentation() const override { return Presentation::kOverFullScreen; }
  void Paint(Canvas& canvas, const ControllerSnapshot& c, Area) const override {
    canvas.Dim(0.2);
    PaintAlertBox(canvas, c.title, Text(c.content, "message"), {});
  }
};

}  // namespace

Painters Painters::Standard() {
  Painters p;
  // One object serves as both fallback and registered painter. Replacing the registration later
  // leaves the fallback as it is.
  p.fallback_ = std::make_shared<ViewPainter>();
  p.Register("UIViewController", p.fallback_);
  p.Register("UINavigationController", std::make_shared<NavigationPainter>());
  p.Register("UIAlertController", std::make_shared<AlertPainter>());
  return p;
}

// The painter must not be null, since For dereferences what it finds.
void Painters::Register(const std::string& kind, std::shared_ptr<const ScreenPainter> painter) {
  painters_[kind] = std::move(painter);
}

const ScreenPainter& Painters::For(const std::string& kind) const {
  auto it = painters_.find(kind);
  if (it != painters_.end()) return *it->second;
  // A table not made by Standard may have no fallback; the static painter lets it still return a
  // valid reference.
  if (!fallback_) {
    static const ViewPainter kPlain;
    return kPlain;
  }
  return *fallback_;
}

void PaintAlertBox(Canvas& canvas, const std::string& title, const std::string& message,
                   const std::vector<std::string>& buttons) {
  const double w = 270, pad = 16, text_w = w - 2 * pad;
  TextBlock title_text = canvas.Lay(title, text_w, {17, Weight::kSemibold, kLabel, Align::kCenter});
  TextBlock message_text = canvas.Lay(message, text_w, {13, Weight::kRegular, kLabel, Align::kCenter, 12});
  // An empty text counts as 0 high whatever its block measures, and is not drawn below.
  const double th = title.empty() ? 0 : title_text.height();
  const double mh = message.empty() ? 0 : message_text.height();
  // A title of 20 and a message of 32 give 19 + 20 + 4 + 32 + 19 = 94; two buttons add 88, so the
  // box is 182 high.
  const double text_h = 19 + th + (th > 0 && mh > 0 ? 4 : 0) + mh + 19;
  const double button_h = 44;
  const double h = text_h + button_h * static_cast<double>(buttons.size());
  const Area screen = canvas.bounds();
  // A box taller than the screen starts at the top edge, so its title stays in view and the rest
  // runs off the bottom.
  const double x = (screen.w - w) / 2, y = std::max(0.0, (screen.h - h) / 2);
  canvas.FillRounded({x, y, w, h}, 14, kAlertBackground);
  double ty = y + 19;
  if (th > 0) {
    title_text.Draw(x + pad, ty);
    // Must add the same gap as text_h does, or the message would not end 19 points above the first
    // button.
    ty += th + (mh > 0 ? 4 : 0);
  }
  if (mh > 0) message_text.Draw(x + pad, ty);
  double by = y + text_h;
  for (const std::string& button : buttons) {
    canvas.Fill({x, by, w, 0.5}, kSeparator);
    canvas.DrawLine(button, {x + pad, by, text_w, button_h}, {17, Weight::kRegular, kTint, Align::kCenter});
    by += button_h;
  }
}

}  // namespace vk::uikit::render
