// Scenes built with the real windows and controllers, rendered and compared
// with the reference pictures in testdata/ (see test_reference_pictures.h).
#include "platform/uikit/render/scene_renderer.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/foundation/test_temp_dir.h"
#include "platform/uikit/render/test_reference_pictures.h"

// The font library keeps what it read of a font file (its character
// sets) past the end of the configuration that loaded it; the leak checker
// of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vk::uikit::render {
namespace {

using testing::Phone;

// A settings-like screen in a navigation controller, as a sheet.
std::shared_ptr<UINavigationController> Sheet() {
  auto screen = std::make_shared<UIViewController>();
  screen->title = "Settings";
  screen->view()->background_color = "systemGroupedBackgroundColor";
  screen->navigation_item().back_bar_button_item = Phone::Item("Cancel", UIBarButtonItemStyle::kPlain);
  screen->navigation_item().right_bar_button_item = Phone::Item("Done", UIBarButtonItemStyle::kDone);
  return UINavigationController::WithRootViewController(screen);
}

struct SceneCase {
  const char* name;
  std::function<void(Phone&)> build;
};

void PrintTo(const SceneCase& c, std::ostream* os) { *os << c.name; }

class ReferencePictures : public ::testing::TestWithParam<SceneCase> {};

TEST_P(ReferencePictures, MatchTheStoredPicture) {
  Phone phone;
  GetParam().build(phone);
  testing::ExpectMatchesReference(phone.Snapshot(), Painters::Standard(), VK_RENDER_TESTDATA,
                                  GetParam().name, ScreenOptions{}, StatusBar{"10:07"});
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, ReferencePictures,
    ::testing::Values(
        // The status bar and the home indicator over the application's window.
        SceneCase{"empty-window", [](Phone&) {}},
        SceneCase{"sheet", [](Phone& p) { p.Present(Sheet()); }},
        SceneCase{"alert-over-sheet",
                  [](Phone& p) {
                    p.Present(Sheet());
                    p.ShowAlert("Saved!", "Number added to contact");
                  }},
        SceneCase{"permission-prompt", [](Phone& p) { p.ShowPrompt(); }},
        SceneCase{"indicator",
                  [](Phone& p) {
                    auto nav = Sheet();
                    auto indicator = std::make_shared<UIActivityIndicatorView>(
                        UIActivityIndicatorViewStyle::kMedium);
                    indicator->frame = p.window()->frame();
                    indicator->background_color = kSecondarySystemGroupedBackgroundColor;
                    indicator->StartAnimating();
                    nav->view()->AddSubview(indicator);
                    p.Present(nav);
                  }}),
    [](const auto& param_info) {
      std::string name = param_info.param.name;
      std::erase(name, '-');
      return name;
    });

// The status bar's clock as the phone shows it, in the morning and late at
// night: hours and minutes of a 12-hour clock.
TEST(SceneRenderer, StatusBarShowsTheTimeOfDay) {
  const struct {
    const char* name;
    const char* time;
  } cases[] = {{"status-bar-0941", "9:41"}, {"status-bar-2358", "11:58"}};
  for (const auto& c : cases) {
    Phone phone;
    testing::ExpectMatchesReference(phone.Snapshot(), Painters::Standard(), VK_RENDER_TESTDATA, c.name,
                                    ScreenOptions{}, StatusBar{c.time});
  }
}

// A controller is on screen once its presentation completes: until then the
// picture is the one before it, and an alert presented over it right away
// is not shown either.
TEST(SceneRenderer, DrawsAPresentationOnlyOnceItCompletes) {
  Scheduler scheduler(Scheduler::Mode::kVirtualManual);
  RunLoop main(scheduler, "main", /*own_thread=*/false);  // never run: nothing completes
  Phone phone;
  auto renderer = SceneRenderer::Create().value();
  const std::string before = renderer->RenderPng(phone.Snapshot(), {}).value();
  phone.scene()->set_main_thread(main.Handle());
  auto nav = Sheet();
  phone.Present(nav, /*animated=*/true);
  nav->PresentViewController(UIAlertController::Create("Saved!", "", UIAlertControllerStyle::kAlert),
                             true);
  ASSERT_EQ(phone.Snapshot().windows.at(0).controllers.size(), 3u);
  EXPECT_TRUE(renderer->RenderPng(phone.Snapshot(), {}).value() == before);
}

// Over a dark screen the status bar and the home indicator turn white.
TEST(SceneRenderer, StatusBarAndHomeIndicatorContrastWithTheScreen) {
  for (const char* background : {"whiteColor", "blackColor"}) {
    Phone phone;
    SceneSnapshot scene = phone.Snapshot();
    scene.windows.at(0).controllers.at(0).background_color = background;
    auto png = SceneRenderer::Create().value()->RenderPng(scene, {}, StatusBar{"8:08"});
    ASSERT_TRUE(png.ok());
    const testing::Pixels p = testing::DecodePng(png.value());
    const bool dark = std::string(background) == "blackColor";
    // The middle of the home indicator, and the darkest or lightest pixel
    // of the time.
    EXPECT_EQ(testing::PixelAt(p, 390, 1688 - 21), dark ? 0xffffffu : 0x000000u) << background;
    std::uint32_t extreme = dark ? 0 : 0xffffff;
    for (int y = 30; y < 70; ++y) {
      for (int x = 40; x < 170; ++x) {
        const std::uint32_t v = testing::PixelAt(p, x, y) & 0xff;
        extreme = dark ? std::max(extreme, v) : std::min(extreme, v);
      }
    }
    EXPECT_EQ(extreme, dark ? 0xffu : 0u) << background;
  }
}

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

TEST(SceneRenderer, NamesAMissingFontAndItsPackage) {
  TestTempDir empty;
  auto renderer = SceneRenderer::Create(Painters::Standard(), empty.path());
  ASSERT_FALSE(renderer.ok());
  EXPECT_NE(renderer.error().description.find(empty.path() + "/opentype/inter/Inter-Regular.otf"),
            std::string::npos)
      << renderer.error().description;
  EXPECT_NE(renderer.error().description.find("fonts-inter"), std::string::npos);
}

// A kind nobody registered a painter for is drawn as a plain view, and a
// painter registered later replaces the one before.
TEST(Painters, DrawAnUnknownKindAsAPlainViewAndTakeTheLastRegistration) {
  class Red : public ScreenPainter {
    void Paint(Canvas& canvas, const ControllerSnapshot&, Area area) const override {
      canvas.Fill(area, Hex(0xff0000));
    }
  };
  Phone phone;
  SceneSnapshot scene = phone.Snapshot();
  scene.windows.at(0).controllers.at(0).kind = "SomeoneElsesController";
  scene.windows.at(0).controllers.at(0).background_color = "#00ff00";
  Painters painters = Painters::Standard();
  auto pixel = [&] {
    auto png = SceneRenderer::Create(painters).value()->RenderPng(scene, {});
    return testing::PixelAt(testing::DecodePng(png.value()), 390, 800);
  };
  EXPECT_EQ(pixel(), 0x00ff00u);
  painters.Register("SomeoneElsesController", std::make_shared<Red>());
  EXPECT_EQ(pixel(), 0xff0000u);
}

// Texts no screen could show whole, and bytes that are no UTF-8, are drawn
// cut or replaced.
TEST(SceneRenderer, DrawsHostileContentWithoutFailing) {
  Phone phone;
  SceneSnapshot scene = phone.Snapshot();
  ControllerSnapshot nav;
  nav.kind = "UINavigationController";
  nav.title = std::string("\xff\xfe broken \xc3", 11) + std::string(100000, 'a');
  for (int i = 0; i < 50; ++i) nav.bar_button_items.push_back({std::string(3000, 'b'), "done", "left"});
  ControllerSnapshot alert;
  alert.kind = "UIAlertController";
  alert.title = std::string(50000, 'w');
  alert.content = {{"message", 7}};
  scene.windows.at(0).controllers.push_back(nav);
  scene.windows.at(0).controllers.push_back(alert);
  scene.prompt = PromptSnapshot{"contacts", std::string(50000, 'w'), {std::string(5000, 'b')}};
  auto png = SceneRenderer::Create().value()->RenderPng(scene, ScreenOptions{390, 844, 3, "A"});
  ASSERT_TRUE(png.ok()) << png.error().description;
  EXPECT_EQ(testing::DecodePng(png.value()).width, 1170);
}

}  // namespace
}  // namespace vk::uikit::render
