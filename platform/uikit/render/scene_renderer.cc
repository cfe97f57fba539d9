/*
 * Renders a snapshot of a scene to PNG bytes. Create loads the fonts and opens them early;
 * RenderPng checks the screen's size and scale, makes or reuses the pixel surface, calls Draw and
 * encodes the result. Draw paints the windows in order, then the status bar, a permission prompt
 * and the home indicator, each over what is already there. Fonts, decoded pictures and the surface
 * are kept between calls, so one renderer serves one call at a time.
 */
#include "platform/uikit/render/scene_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "platform/uikit/render/png_encoder.h"

namespace vk::uikit::render {

// Owns one cairo surface and releases it when reset or destroyed. It must not be copied, as two
// copies would release the same surface.
struct SceneRenderer::Surface {
  cairo_surface_t* surface = nullptr;
  ~Surface() {
    if (surface) cairo_surface_destroy(surface);
  }
};

namespace {

// The colour drawn so far at point (x, y) of `surface`, drawn at `scale`.
Color ColorAt(cairo_surface_t* surface, int scale, double x, double y) {
  // Cairo may hold drawing back; the flush brings the pixel memory up to date before it is read
  // directly.
  cairo_surface_flush(surface);
  // Turns points into pixels: x = 8 at scale 3 reads column 24. A point outside the surface reads
  // the nearest edge pixel.
  const int px = std::clamp(static_cast<int>(x * scale), 0, cairo_image_surface_get_width(surface) - 1);
  const int py = std::clamp(static_cast<int>(y * scale), 0, cairo_image_surface_get_height(surface) - 1);
  const unsigned char* row =
      cairo_image_surface_get_data(surface) + static_cast<std::ptrdiff_t>(py) * cairo_image_surface_get_stride(surface);
  // The top byte of an RGB24 pixel is unused and may hold anything, so it is masked off.
  return Hex(reinterpret_cast<const std::uint32_t*>(row)[px] & 0xffffff);
}

// A window: its root controller, then what is presented over it.
void DrawWindow(Canvas& canvas, const WindowSnapshot& window) {
  const Area area{window.frame.x, window.frame.y, window.frame.width, window.frame.height};
  for (std::size_t i = 0; i < window.controllers.size(); ++i) {
    const ControllerSnapshot& c = window.controllers[i];
    // Stops rather than skips: later controllers in the list are presented over this one, so they
    // are not shown either.
    if (c.transition == "presenting") break;  // not on screen until its presentation completes
    // The root fills the window whatever its painter's presentation says.
    if (i == 0 || canvas.painters().For(c.kind).presentation() == Presentation::kOverFullScreen) {
      canvas.PaintController(c, area);
      continue;
    }
    // Dimmed before the clip is set, so that the dimming is not confined to the card.
    canvas.Dim(0.3);
    const double top = area.y + canvas.SafeTop() + 10;
    // With a safe top of 47 in a window 844 high at y = 0, the card starts at 57 and is 787 high.
    const Area sheet{area.x, top, area.w, area.bottom() - top};
    canvas.ClipTo(sheet, 10, /*bottom_corners=*/false);
    canvas.PaintController(c, sheet);
    // Ends the clip; otherwise the next controller would be cut to this card.
    canvas.Restore();
  }
}

// The time on the left; signal, Wi-Fi and a full battery on the right.
void DrawStatusBar(Canvas& canvas, const StatusBar& status, Color color) {
  cairo_t* cr = canvas.cr();
  const double h = canvas.SafeTop();
  // The row's middle is fixed at 25 under a tall safe area and halfway down a lower one: 20 gives
  // 10.
  const double mid = h >= 47 ? 25 : h / 2;
  canvas.DrawLine(status.time, {16, mid - 12, 72, 24}, {17, Weight::kSemibold, color, Align::kCenter});
  const double right = canvas.screen().width;
  // Signal: four bars of rising height.
  for (int i = 0; i < 4; ++i) {
    // Heights are 4, 6.5, 9 and 11.5. Subtracting the height from a common base line makes the
    // bars end level at mid + 5.5.
    const double bh = 4 + 2.5 * i;
    canvas.FillRounded({right - 97 + i * 4.5, mid + 5.5 - bh, 3, bh}, 1, color);
  }
  // Wi-Fi: a dot and two arcs.
  const double wx = right - 67, wy = mid + 5.5;
  cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
  cairo_set_line_width(cr, 2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (double r : {5.5, 9.5}) {
    // Without a new sub-path cairo would join the arc by a line to any current point left on the
    // path.
    cairo_new_sub_path(cr);
    // Cairo's y axis points down, so -135 to -45 degrees is the quarter circle above the centre.
    cairo_arc(cr, wx, wy, r, -3 * std::numbers::pi / 4, -std::numbers::pi / 4);
    cairo_stroke(cr);
  }
  canvas.FillCircle(wx, wy - 1.2, 1.6, color);
  // Battery: an outline, the charge and the terminal.
  const Area battery{right - 51, mid - 6, 25, 12};
  Color outline = color;
  outline.a = 0.4;
  cairo_set_source_rgba(cr, outline.r, outline.g, outline.b, outline.a);
  cairo_set_line_width(cr, 1);
  cairo_new_sub_path(cr);
  // A stroke lies half on each side of its path; moving in by half its 1-point width keeps it
  // within the battery's box.
  cairo_rectangle(cr, battery.x + 0.5, battery.y + 0.5, battery.w - 1, battery.h - 1);
  cairo_stroke(cr);
  canvas.FillRounded({battery.x + 2, battery.y + 2, battery.w - 4, battery.h - 4}, 1.5, color);
  canvas.FillRounded({battery.right() + 1, battery.y + 4, 1.5, 4}, 0.7, outline);
}

}  // namespace

Result<std::unique_ptr<SceneRenderer>> SceneRenderer::Create(Painters painters,
                                                             const std::string& font_root) {
  auto fonts = FontSet::Load(font_root);
  if (!fonts.ok()) return fonts.error();
  std::unique_ptr<SceneRenderer> renderer(
      new SceneRenderer(std::move(painters), std::move(fonts.value())));
  // Opens every face now (a text in each, drawn small): the first picture
  // then costs what every other does.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
  cairo_t* cr = cairo_create(surface);
  pango_cairo_update_context(cr, renderer->fonts_->context());
  // Uses the renderer's own font set, so the faces opened here are those Draw will use; the tiny
  // surface is thrown away.
  Canvas canvas(cr, *renderer->fonts_, renderer->pictures_, renderer->painters_, ScreenOptions{});
  for (Weight weight : {Weight::kRegular, Weight::kSemibold, Weight::kBold}) {
    canvas.DrawText("Aa 0 \u0416\u03a9 \u05d0 \u0639 \u738b\u3042\ud55c", 0, 0, 0, {17, weight});
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return renderer;
}

SceneRenderer::SceneRenderer(Painters painters, std::unique_ptr<FontSet> fonts)
    : painters_(std::move(painters)), fonts_(std::move(fonts)) {}
SceneRenderer::~SceneRenderer() = default;

// Needs surface_ to be there with the pixel size of the screen; RenderPng sees to both before
// calling.
Status SceneRenderer::Draw(const SceneSnapshot& scene, const ScreenOptions& screen,
                           const StatusBar& status) {
  cairo_surface_t* surface = surface_->surface;
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, screen.scale, screen.scale);
  // Must follow cairo_scale, because it copies the current transformation into the Pango context.
  pango_cairo_update_context(cr, fonts_->context());
  Canvas canvas(cr, *fonts_, pictures_, painters_, screen);
  // The surface may still hold the last picture, so it is covered entirely before anything else is
  // drawn.
  canvas.Fill(canvas.bounds(), kBlack);
  for (const auto& window : scene.windows) DrawWindow(canvas, window);
  // The status bar and the home indicator contrast with what is below them.
  auto contrast = [&](double x, double y) {
    return IsDark(ColorAt(surface, screen.scale, x, y)) ? kWhite : kBlack;
  };
  // The colour is sampled after the windows are drawn and before the bar covers the spot. A prompt
  // comes later and so dims the status bar as well.
  DrawStatusBar(canvas, status, contrast(8, canvas.SafeTop() / 2));
  if (scene.prompt) {
    canvas.Dim(0.2);
    const std::string what =
        scene.prompt->service == "contacts" ? "Your Contacts" : scene.prompt->service;
    PaintAlertBox(canvas, "\u201c" + screen.application_name + "\u201d Would Like to Access " + what,
                  scene.prompt->usage_description, scene.prompt->buttons);
  }
  if (screen.height >= 812) {
    // On a screen of 390 by 844 the bar runs from x = 128 to 262 and from y = 831 to 836; its
    // colour is judged 3 points above it.
    const Area bar{screen.width / 2 - 67, screen.height - 13, 134, 5};
    canvas.FillRounded(bar, 2.5, contrast(bar.x + bar.w / 2, bar.y - 3));
  }
  // A cairo context keeps its first error and ignores later drawing, so one check here covers all
  // the steps. It has to be read before the context is destroyed.
  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  if (drawn != CAIRO_STATUS_SUCCESS) {
    return Error{kRenderErrorDomain, 4,
                 std::string("cannot draw the scene: ") + cairo_status_to_string(drawn)};
  }
  cairo_surface_flush(surface);
  return Status::Ok();
}

Result<std::string> SceneRenderer::RenderPng(const SceneSnapshot& scene,
                                             const ScreenOptions& screen, const StatusBar& status) {
  // Written as a negated range so that NaN is refused too: each comparison with it is false.
  if (!(screen.width >= 1 && screen.width <= 4096 && screen.height >= 1 &&
        screen.height <= 4096)) {
    return Error{kRenderErrorDomain, 3, "the screen must be 1 to 4096 points wide and high"};
  }
  if (screen.scale != 2 && screen.scale != 3) {
    return Error{kRenderErrorDomain, 3, "the screen's scale must be 2 or 3"};
  }
  // Rounds to whole pixels: 375.5 points at scale 3 are 1126.5, so 1127. The limits above keep a
  // side to at most 4096 * 3 = 12288.
  const int w = static_cast<int>(std::lround(screen.width * screen.scale));
  const int h = static_cast<int>(std::lround(screen.height * screen.scale));
  // Reuse goes by pixels, not points: widths of 390 at scale 2 and 260 at scale 3 are both 780.
  if (!surface_ || cairo_image_surface_get_width(surface_->surface) != w ||
      cairo_image_surface_get_height(surface_->surface) != h) {
    // The old surface is released first, so the two are not held at once. If the new one fails,
    // surface_ stays null and the next call tries again.
    surface_.reset();
    cairo_surface_t* created = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    if (cairo_surface_status(created) != CAIRO_STATUS_SUCCESS) {
      // On failure cairo returns an error object and not null, so it is still handed back.
      cairo_surface_destroy(created);
      return Error{kRenderErrorDomain, 4, "cannot make a surface for the picture"};
    }
    surface_ = std::make_unique<Surface>();
    surface_->surface = created;
  }
  if (Status s = Draw(scene, screen, status); !s.ok()) {
    // An error can stay with a cairo surface, so it is dropped and the next call starts with a new
    // one.
    surface_.reset();
    return s.error();
  }
  return EncodePng(surface_->surface);
}

}  // namespace vk::uikit::render
