// For tests: a phone's scene built as the host builds it, and the check of
// a rendered picture against a reference picture kept beside the test.
//
// Comparison: the decoded pixels must match the reference within 2 levels
// per colour channel. To regenerate the references after an intended
// change of the drawing, run the test once with VK_UPDATE_REFERENCE_IMAGES=1
// and look at the pictures before committing. A picture that differs is
// written as render-actual-NAME.png in the working directory.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/foundation/file_system.h"
#include "platform/uikit/render/scene_renderer.h"
#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"

namespace vk::uikit::render::testing {

struct Pixels {
  int width = 0, height = 0, channels = 0, stride = 0;
  std::string data;
};

inline Pixels DecodePng(const std::string& png) {
  Pixels out;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
    out.width = gdk_pixbuf_get_width(p);
    out.height = gdk_pixbuf_get_height(p);
    out.channels = gdk_pixbuf_get_n_channels(p);
    out.stride = gdk_pixbuf_get_rowstride(p);
    out.data.assign(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(p)),
                    gdk_pixbuf_get_byte_length(p));
  }
  g_object_unref(loader);
  return out;
}

// The colour of pixel (x, y) as 0xRRGGBB.
inline std::uint32_t PixelAt(const Pixels& p, int x, int y) {
  const auto* q = reinterpret_cast<const unsigned char*>(p.data.data()) +
                  static_cast<std::size_t>(y) * p.stride + static_cast<std::size_t>(x) * p.channels;
  return (static_cast<std::uint32_t>(q[0]) << 16) | (q[1] << 8) | q[2];
}

// Renders `scene` twice (with a second renderer too), checks that both give
// the same bytes, and compares the picture with DIR/NAME.png.
inline void ExpectMatchesReference(const SceneSnapshot& scene, const Painters& painters,
                                   const std::string& dir, const std::string& name,
                                   const ScreenOptions& screen = {}, const StatusBar& status = {}) {
  constexpr int kChannelTolerance = 2;
  auto renderer = SceneRenderer::Create(painters);
  ASSERT_TRUE(renderer.ok()) << renderer.error().description;
  auto png = renderer.value()->RenderPng(scene, screen, status);
  ASSERT_TRUE(png.ok()) << png.error().description;
  auto again = SceneRenderer::Create(painters).value()->RenderPng(scene, screen, status);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(png.value() == again.value()) << "two renderings of " << name << " differ";

  FileSystem& fs = RealFileSystem();
  const std::string reference = dir + "/" + name + ".png";
  const char* update = std::getenv("VK_UPDATE_REFERENCE_IMAGES");
  if (update && std::string(update) == "1") {
    ASSERT_TRUE(fs.WriteFileAtomically(reference, png.value()).ok());
    GTEST_SKIP() << "wrote " << reference;
  }
  auto stored = fs.ReadFile(reference);
  ASSERT_TRUE(stored.ok()) << reference << " is missing; run with VK_UPDATE_REFERENCE_IMAGES=1";
  const Pixels want = DecodePng(stored.value());
  const Pixels got = DecodePng(png.value());
  ASSERT_EQ(got.width, static_cast<int>(screen.width * screen.scale));
  ASSERT_EQ(got.height, static_cast<int>(screen.height * screen.scale));
  ASSERT_EQ(want.width, got.width);
  ASSERT_EQ(want.height, got.height);
  ASSERT_EQ(want.channels, got.channels);
  long differing = 0;
  for (int y = 0; y < got.height; ++y) {
    for (int x = 0; x < got.width * got.channels; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * got.stride + x;
      const int d = static_cast<unsigned char>(got.data[i]) - static_cast<unsigned char>(want.data[i]);
      if (d > kChannelTolerance || d < -kChannelTolerance) ++differing;
    }
  }
  if (differing > 0) {
    const std::string actual = "render-actual-" + name + ".png";
    (void)fs.WriteFileAtomically(actual, png.value());
    ADD_FAILURE() << differing << " channel values differ from " << reference << " by more than "
                  << kChannelTolerance << "; this run's picture: " << actual;
  }
}

// A phone's scene, built as the host builds it: a window whose root view
// has the system background, and what is presented over it (at once, with
// no animation, unless a test asks for one).
class Phone {
 public:
  Phone() : scene_(Scene::Create()) {
    window_ = std::make_shared<UIWindow>(Rect{0, 0, 390, 844}, scene_);
    root_ = std::make_shared<UIViewController>();
    root_->view()->background_color = kSystemBackgroundColor;
    window_->set_root_view_controller(root_);
    window_->MakeKeyAndVisible();
  }

  // Presents `vc` over the topmost controller.
  void Present(std::shared_ptr<UIViewController> vc, bool animated = false) {
    TopmostController(*window_)->PresentViewController(std::move(vc), animated);
  }
  static std::shared_ptr<UIBarButtonItem> Item(const std::string& title, UIBarButtonItemStyle style) {
    return std::make_shared<UIBarButtonItem>(title, style, std::weak_ptr<void>(),
                                             [] { return Status::Ok(); });
  }
  void ShowAlert(const std::string& title, const std::string& message) {
    Present(UIAlertController::Create(title, message, UIAlertControllerStyle::kAlert));
  }
  void ShowPrompt() {
    scene_->ShowPrompt({"contacts", "VeskoraApp shows your contacts and adds numbers to them.",
                        {"Don't Allow", "Limit Access", "Allow"}});
  }
  const std::shared_ptr<UIWindow>& window() const { return window_; }
  const std::shared_ptr<Scene>& scene() const { return scene_; }
  SceneSnapshot Snapshot() const { return scene_->Snapshot(); }

 private:
  std::shared_ptr<Scene> scene_;
  std::shared_ptr<UIWindow> window_;
  std::shared_ptr<UIViewController> root_;
};

}  // namespace vk::uikit::render::testing
