/*
 * Tests the launch sequence, the class registration and the lookup of the script bundle. The
 * launch fixture gives an AppDelegate seams that append to one shared log, and its recording
 * factory keeps the arguments of the start call, so order and values can be checked without
 * running a script. The bundle tests use a real temporary directory as the package and question a
 * delegate that a factory has already been given. The last tests cover dispatch between the two
 * location methods and the throwing defaults.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/script_framework_delegate.h"
#include "platform/foundation/file_system.h"

namespace vk::app {
namespace {

// A factory that records the start request instead of starting a script.
class RecordingFactory : public script::Factory {
 public:
  // The base factory gets an empty module list, as no script will look for one. The log is held by
  // reference, so start requests interleave with the entries the seams write.
  RecordingFactory(std::shared_ptr<ScriptFrameworkDelegate> d, uikit::Platform& platform,
                   std::vector<std::string>& log)
      : Factory(d, platform, {}), log_(log), delegate_(d) {}
  void StartApplication(const std::string& module_name, std::shared_ptr<uikit::UIWindow> window,
                        std::optional<Dynamic> initial_properties,
                        std::optional<Dynamic> launch_options) override {
    log_.push_back("start " + module_name);
    // Sampled during the start call, because a check after the launch could not show that the
    // provider was already in place by then.
    provider_was_set = delegate_.lock() && delegate_.lock()->dependency_provider != nullptr;
    started_window = window;
    initial = initial_properties;
    options = launch_options;
  }
  std::vector<std::string>& log_;
  // Weak, so that the recorder does not itself keep the delegate alive and mask a missing owner.
  std::weak_ptr<ScriptFrameworkDelegate> delegate_;
  bool provider_was_set = false;
  std::shared_ptr<uikit::UIWindow> started_window;
  std::optional<Dynamic> initial;
  std::optional<Dynamic> options;
};

class NoProvider : public script::DependencyProvider {
 public:
  const runtime::Class* ViewClassForComponent(const std::string&) const override { return nullptr; }
};

class LaunchSequence : public ::testing::Test {
 protected:
  LaunchSequence() {
    // The window is sized from the screen, so these values give the expected frame {0, 0, 428,
    // 926}.
    platform.screen_width = 428;
    platform.screen_height = 926;
    AppDelegate::Seams seams;
    seams.make_factory = [this](std::shared_ptr<ScriptFrameworkDelegate> d, uikit::Platform& p) {
      log.push_back("factory");
      EXPECT_EQ(&p, &platform);
      EXPECT_EQ(d->dependency_provider, nullptr) << "the provider is set after the factory";
      auto f = std::make_shared<RecordingFactory>(d, p, log);
      // A plain pointer for inspection only; the launched delegate owns the factory through
      // scriptFrameworkFactory.
      factory = f.get();
      return f;
    };
    seams.make_dependency_provider = [this] {
      log.push_back("provider");
      return std::make_shared<NoProvider>();
    };
    seams.configure_firebase = [this](const uikit::Platform&) { log.push_back("firebase"); };
    delegate = std::make_shared<AppDelegate>(seams);
  }
  uikit::Platform platform;
  uikit::UIApplication application{platform};
  std::vector<std::string> log;
  RecordingFactory* factory = nullptr;
  // Declared last and so destroyed first, while the platform and the log that its factory refers
  // to still exist.
  std::shared_ptr<AppDelegate> delegate;
};

TEST_F(LaunchSequence, RunsInOrderAndKeepsWhatItCreated) {
  EXPECT_EQ(delegate->window(), nullptr);
  EXPECT_EQ(delegate->scriptFrameworkDelegate, nullptr);
  EXPECT_EQ(delegate->scriptFrameworkFactory, nullptr);

  EXPECT_TRUE(delegate->DidFinishLaunchingWithOptions(application, std::nullopt));

  // The seams log three of the entries; the third comes from StartApplication, as "start "
  // followed by kModuleName.
  EXPECT_EQ(log, (std::vector<std::string>{"factory", "provider", "start VeskoraApp", "firebase"}));
  ASSERT_NE(delegate->scriptFrameworkDelegate, nullptr);
  EXPECT_NE(delegate->scriptFrameworkDelegate->dependency_provider, nullptr);
  EXPECT_TRUE(factory->provider_was_set);
  EXPECT_EQ(delegate->scriptFrameworkFactory.get(), factory);
  // The factory holds its delegate weakly: the property keeps it alive.
  EXPECT_EQ(factory->delegate(), delegate->scriptFrameworkDelegate);
  ASSERT_NE(delegate->window(), nullptr);
  EXPECT_EQ(delegate->window()->frame(), (uikit::Rect{0, 0, 428, 926}));
  EXPECT_EQ(factory->started_window, delegate->window());
  EXPECT_FALSE(factory->initial.has_value());
}

TEST_F(LaunchSequence, LaunchOptionsAreAbsentOrPassedUnderTheirStringNames) {
  delegate->DidFinishLaunchingWithOptions(application, std::nullopt);
  EXPECT_FALSE(factory->options.has_value()) << "absent, not an empty dictionary";

  uikit::LaunchOptions options{{uikit::kLaunchOptionsURLKey, "veskora://open"},
                               {uikit::kLaunchOptionsSourceApplicationKey, "com.example.other"}};
  // A fresh delegate with its own seams, in the order the struct declares them. From here factory
  // points to the second recorder, which lives as long as second does.
  auto second = std::make_shared<AppDelegate>(AppDelegate::Seams{
      [this](auto d, uikit::Platform& p) {
        auto f = std::make_shared<RecordingFactory>(d, p, log);
        factory = f.get();
        return f;
      },
      [] { return std::make_shared<NoProvider>(); }, [](const uikit::Platform&) {}});
  second->DidFinishLaunchingWithOptions(application, options);
  ASSERT_TRUE(factory->options.has_value());
  EXPECT_EQ(*factory->options, (Dynamic{{"UIApplicationLaunchOptionsURLKey", "veskora://open"},
                                        {"UIApplicationLaunchOptionsSourceApplicationKey",
                                         "com.example.other"}}));
}

TEST(ProcessEntry, TheDelegateIsRegisteredUnderTheModuleQualifiedName) {
  // Called here so that the test does not depend on another one having registered the class.
  RegisterAppClasses();
  EXPECT_EQ(runtime::NameOfClass<AppDelegate>(), "VeskoraApp.AppDelegate");
  const runtime::Class* cls = runtime::LookUpClass("VeskoraApp.AppDelegate");
  ASSERT_NE(cls, nullptr);
  // The cast shows that the name leads to a real AppDelegate, created with no arguments.
  EXPECT_NE(std::dynamic_pointer_cast<AppDelegate>(cls->CreateInstance()), nullptr);
}

class BundleLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place. The pointer it returns
    // is into this array, so dir takes a copy before the array goes away.
    char tmpl[] = "/tmp/vk-app-test-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { (void)RealFileSystem().RemoveItem(dir); }
  void Touch(const std::string& name) { std::ofstream(dir + "/" + name) << "x"; }
  // A delegate as the launch makes it: handed to a factory on a platform
  // whose main bundle is the package.
  std::shared_ptr<ScriptFrameworkDelegate> Open() {
    // The fixture owns the bundle because the platform keeps only a raw pointer to it.
    bundle = std::make_unique<Bundle>(Bundle::Open(dir).value());
    platform.main_bundle = bundle.get();
    auto d = std::make_shared<ScriptFrameworkDelegate>();
    factories.push_back(std::make_unique<script::Factory>(d, platform, std::vector<script::ModuleDefinition>{}));
    return d;
  }
  std::string dir;
  uikit::Platform platform;
  std::unique_ptr<Bundle> bundle;
  // Destroyed in reverse order of declaration: the factories go before the bundle and the platform
  // they were built on.
  std::vector<std::unique_ptr<script::Factory>> factories;
};

TEST_F(BundleLocation, IsMainJsbundleOfThePackageAndBothOperationsAgree) {
  Touch("main.jsbundle");
  auto d = Open();
  EXPECT_EQ(d->BundleURL(), dir + "/main.jsbundle");
  EXPECT_EQ(d->SourceURLForFramework(nullptr), dir + "/main.jsbundle");
}

TEST_F(BundleLocation, IsAbsentWithoutThatExactFileAndComputedAfreshEachTime) {
  // Near misses: wrong extension, wrong base name, wrong letter case and an extra suffix.
  for (const char* other : {"main.js", "index.jsbundle", "Main.jsbundle", "main.jsbundle.bak"}) {
    Touch(other);
  }
  auto d = Open();
  EXPECT_EQ(d->BundleURL(), std::nullopt);
  EXPECT_EQ(d->SourceURLForFramework(nullptr), std::nullopt);
  // Added after the bundle was opened and queried, so the same delegate finds it only if the
  // earlier absence was not cached.
  Touch("main.jsbundle");
  EXPECT_EQ(d->BundleURL(), dir + "/main.jsbundle");
}

TEST(SourceLocation, FollowsAFurtherOverrideOfTheBundleLocation) {
  // Overrides BundleURL() alone; the inherited source method must reach it through the virtual
  // call.
  struct Custom : ScriptFrameworkDelegate {
    std::optional<std::string> BundleURL() override { return "/elsewhere/app.js"; }
  } d;
  EXPECT_EQ(d.SourceURLForFramework(nullptr), "/elsewhere/app.js");
}

TEST(DefaultDelegate, RaisesForTheTwoOperationsTheHostMustAnswer) {
  // The base class without the host's overrides: both location methods throw, while the two
  // feature switches default to true.
  script::DefaultFactoryDelegate d;
  EXPECT_THROW(d.BundleURL(), script::FrameworkError);
  EXPECT_THROW(d.SourceURLForFramework(nullptr), script::FrameworkError);
  EXPECT_TRUE(d.NewArchitectureEnabled());
  EXPECT_TRUE(d.NewRendererEnabled());
}

}  // namespace
}  // namespace vk::app
