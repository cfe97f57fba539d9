// Scenes built with the real windows, controllers and contact screen,
// rendered and compared with the reference pictures in testdata/.
//
// Comparison: the decoded pixels must match the reference within 2 levels
// per colour channel (rendering the same snapshot twice must give the same
// bytes, which is tested exactly). To regenerate the references after an
// intended change of the drawing, run the test once with
// VK_UPDATE_REFERENCE_IMAGES=1 and look at the pictures before committing.
#include "platform/uikit/render/scene_renderer.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "platform/contacts/labels.h"
#include "platform/contactsui/contact_view_controller.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/test_temp_dir.h"
#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"

// The font library keeps what it read of a font file (its character
// sets) past the end of the configuration that loaded it; the leak checker
// of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vk::uikit::render {
namespace {

constexpr int kChannelTolerance = 2;

struct Pixels {
  int width = 0, height = 0, channels = 0, stride = 0;
  std::string data;
};

Pixels Decode(const std::string& png) {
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

// A picture with something to see in it: a colour ramp across a 64x48
// image, so a wrong crop or scale shows.
std::string RampPng() {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 48);
  guchar* px = gdk_pixbuf_get_pixels(p);
  const int stride = gdk_pixbuf_get_rowstride(p);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      guchar* q = px + y * stride + x * 3;
      q[0] = static_cast<guchar>(x * 4);
      q[1] = static_cast<guchar>(y * 5);
      q[2] = 160;
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(p, &buffer, &size, "png", nullptr, nullptr)) out.assign(buffer, size);
  g_free(buffer);
  g_object_unref(p);
  return out;
}

// A phone's scene, built as the host builds it: a window whose root view
// has the system background, and what is presented over it.
class Phone {
 public:
  Phone() : scene_(Scene::Create()) {
    window_ = std::make_shared<UIWindow>(Rect{0, 0, 390, 844}, scene_);
    root_ = std::make_shared<UIViewController>();
    root_->view()->background_color = kSystemBackgroundColor;
    window_->set_root_view_controller(root_);
    window_->MakeKeyAndVisible();
  }

  // A contact screen for Ada, with two numbers and a picture, in a
  // navigation controller with Cancel and Done.
  void ShowContact() {
    CNMutableContact ada;
    ada.set_given_name("Ada");
    ada.set_family_name("Lovelace");
    ada.set_organization_name("Analytical Engines");
    ada.set_phone_numbers({{kCNLabelPhoneNumberMobile, CNPhoneNumber{"+44 20 7946 0001"}},
                           {kCNLabelHome, CNPhoneNumber{"+44 20 7946 0002"}}});
    ada.set_email_addresses({{kCNLabelHome, std::string("ada@example.org")}});
    ada.set_image_data(RampPng());
    auto screen = contactsui::CNContactViewController::ForContact(ada);
    auto nav = UINavigationController::WithRootViewController(screen);
    screen->navigation_item().back_bar_button_item = Item("Cancel", UIBarButtonItemStyle::kPlain);
    screen->navigation_item().right_bar_button_item = Item("Done", UIBarButtonItemStyle::kDone);
    root_->PresentViewController(nav, /*animated=*/false);
    contact_ = nav;
  }
  void ShowAlert() {
    contact_->PresentViewController(
        UIAlertController::Create("Saved!", "Number added to contact", UIAlertControllerStyle::kAlert),
        /*animated=*/false);
  }
  void ShowPrompt() {
    scene_->ShowPrompt({"contacts", "VeskoraApp shows your contacts and adds numbers to them.",
                        {"Don't Allow", "Limit Access", "Allow"}});
  }
  SceneSnapshot Snapshot() const { return scene_->Snapshot(); }

 private:
  std::shared_ptr<UIBarButtonItem> Item(const std::string& title, UIBarButtonItemStyle style) {
    return std::make_shared<UIBarButtonItem>(title, style, std::weak_ptr<void>(), [] {});
  }

  std::shared_ptr<Scene> scene_;
  std::shared_ptr<UIWindow> window_;
  std::shared_ptr<UIViewController> root_;
  std::shared_ptr<UIViewController> contact_;
};

struct SceneCase {
  const char* name;
  std::function<void(Phone&)> build;
};

void PrintTo(const SceneCase& c, std::ostream* os) { *os << c.name; }

class ReferencePictures : public ::testing::TestWithParam<SceneCase> {};

TEST_P(ReferencePictures, MatchTheStoredPicture) {
  auto renderer = SceneRenderer::Create();
  ASSERT_TRUE(renderer.ok()) << renderer.error().description;
  Phone phone;
  GetParam().build(phone);
  const SceneSnapshot snapshot = phone.Snapshot();
  auto png = renderer.value()->RenderPng(snapshot, ScreenOptions{});
  ASSERT_TRUE(png.ok()) << png.error().description;
  // The same scene again gives the same bytes, from a second renderer too.
  auto again = SceneRenderer::Create().value()->RenderPng(snapshot, ScreenOptions{});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(png.value() == again.value()) << "two renderings of one scene differ";

  FileSystem& fs = RealFileSystem();
  const std::string reference = std::string(VK_RENDER_TESTDATA) + "/" + GetParam().name + ".png";
  const char* update = std::getenv("VK_UPDATE_REFERENCE_IMAGES");
  if (update && std::string(update) == "1") {
    ASSERT_TRUE(fs.WriteFileAtomically(reference, png.value()).ok());
    GTEST_SKIP() << "wrote " << reference;
  }
  auto stored = fs.ReadFile(reference);
  ASSERT_TRUE(stored.ok()) << reference << " is missing; run with VK_UPDATE_REFERENCE_IMAGES=1";
  const Pixels want = Decode(stored.value());
  const Pixels got = Decode(png.value());
  ASSERT_EQ(got.width, 780);
  ASSERT_EQ(got.height, 1688);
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
    const std::string actual = std::string("render-actual-") + GetParam().name + ".png";
    (void)fs.WriteFileAtomically(actual, png.value());
    ADD_FAILURE() << differing << " channel values differ from " << reference
                  << " by more than " << kChannelTolerance << "; this run's picture: " << actual;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, ReferencePictures,
    ::testing::Values(SceneCase{"empty-window", [](Phone&) {}},
                      SceneCase{"contact", [](Phone& p) { p.ShowContact(); }},
                      SceneCase{"contact-alert",
                                [](Phone& p) {
                                  p.ShowContact();
                                  p.ShowAlert();
                                }},
                      SceneCase{"permission-prompt", [](Phone& p) { p.ShowPrompt(); }}),
    [](const auto& param_info) {
      std::string name = param_info.param.name;
      std::erase(name, '-');
      return name;
    });

TEST(SceneRenderer, RefusesScreensItCannotDraw) {
  auto renderer = SceneRenderer::Create();
  ASSERT_TRUE(renderer.ok());
  for (const ScreenOptions& screen :
       {ScreenOptions{0, 844, 3, ""}, ScreenOptions{390, 100000, 3, ""},
        ScreenOptions{390, 844, 1, ""}, ScreenOptions{-390, 844, 2, ""}}) {
    auto png = renderer.value()->RenderPng(SceneSnapshot{}, screen);
    ASSERT_FALSE(png.ok()) << screen.width << "x" << screen.height << "@" << screen.scale;
    EXPECT_EQ(png.error().domain, kRenderErrorDomain);
  }
}

TEST(SceneRenderer, NamesAMissingFont) {
  TestTempDir empty;
  auto renderer = SceneRenderer::Create(empty.path());
  ASSERT_FALSE(renderer.ok());
  EXPECT_NE(renderer.error().description.find(empty.path() + "/DejaVuSans.ttf"), std::string::npos)
      << renderer.error().description;
}

// Texts no screen could show whole, and bytes that are no UTF-8, are drawn
// cut or replaced; a picture that does not decode shows the initials.
TEST(SceneRenderer, DrawsHostileContentWithoutFailing) {
  Phone phone;
  SceneSnapshot scene = phone.Snapshot();
  ControllerSnapshot screen;
  screen.kind = "CNContactViewController";
  Dynamic numbers = Dynamic::array();
  for (int i = 0; i < 500; ++i) numbers.push_back({{"label", "x"}, {"number", std::string(3000, '9')}});
  screen.content = {{"name", std::string("\xff\xfe broken \xc3", 11) + std::string(100000, 'a')},
                    {"editing", "yes"},
                    {"fields", {{"givenName", "\xe2\x82"}, {"phoneNumbers", numbers},
                                {"birthday", {{"month", "x"}, {"day", 3}}}}}};
  screen.picture = std::make_shared<const std::string>("not a picture");
  scene.windows.at(0).controllers.push_back(screen);
  scene.prompt = PromptSnapshot{"contacts", std::string(50000, 'w'), {std::string(5000, 'b')}};
  auto png = SceneRenderer::Create().value()->RenderPng(scene, ScreenOptions{390, 844, 3, "A"});
  ASSERT_TRUE(png.ok()) << png.error().description;
  EXPECT_EQ(Decode(png.value()).width, 1170);
}

}  // namespace
}  // namespace vk::uikit::render
