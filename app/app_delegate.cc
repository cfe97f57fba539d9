/*
 * Launches the application: the entry point registers the delegate class and gives its run-time
 * name to the application loop, and the delegate's launch method then builds and starts the rest.
 * That method reaches its collaborators through seams_, fixed at construction, so one sequence
 * serves both the real ones and substitutes. What it builds is stored in members that outlive the
 * call.
 */
#include "app/app_delegate.h"

#include "app/application_modules.h"
#include "platform/firebase/firebase_app.h"
#include "platform/foundation/runtime.h"
#include "registry/dependency_provider.h"

namespace vk::app {
namespace {

// The capability registry's provider, as the script framework reads it.
class ApplicationDependencyProvider final : public script::DependencyProvider {
 public:
  const runtime::Class* ViewClassForComponent(const std::string& name) const override {
    return provider_.ApplicationComponents().ViewClassFor(name);
  }

 private:
  registry::DependencyProvider provider_;
};

}  // namespace

AppDelegate::Seams AppDelegate::DefaultSeams() {
  Seams s;
  s.make_factory = [](std::shared_ptr<ScriptFrameworkDelegate> d, uikit::Platform& platform) {
    return std::make_shared<script::Factory>(std::move(d), platform, ApplicationModules(platform));
  };
  s.make_dependency_provider = [] { return std::make_shared<ApplicationDependencyProvider>(); };
  s.configure_firebase = [](const uikit::Platform& platform) {
    firebase::App::Configure(*platform.main_bundle);
  };
  return s;
}

AppDelegate::AppDelegate() : AppDelegate(DefaultSeams()) {}

AppDelegate::AppDelegate(Seams seams) : seams_(std::move(seams)) {}

bool AppDelegate::DidFinishLaunchingWithOptions(uikit::UIApplication& application,
                                                const std::optional<uikit::LaunchOptions>& options) {
  uikit::Platform& platform = application.platform();
  auto delegate = std::make_shared<ScriptFrameworkDelegate>();
  auto factory = seams_.make_factory(delegate, platform);
  // The factory reads the provider lazily, so it is set after the factory exists.
  delegate->dependency_provider = seams_.make_dependency_provider();
  scriptFrameworkDelegate = delegate;
  scriptFrameworkFactory = factory;

  // Stored before the start call below, which passes window() on.
  window_ = std::make_shared<uikit::UIWindow>(uikit::UIScreen::MainScreenBounds(platform));

  std::optional<Dynamic> launch_options;
  // Absent options stay nullopt while a present but empty map becomes an empty object, so the
  // factory can tell the two apart.
  if (options) {
    launch_options = Dynamic::object();
    for (const auto& [key, value] : *options) (*launch_options)[key] = value;
  }
  scriptFrameworkFactory->StartApplication(kModuleName, window(), std::nullopt, launch_options);

  seams_.configure_firebase(platform);
  return true;
}

void RegisterAppClasses() {
  static std::once_flag once;
  // Later calls, even from other threads, return without registering again.
  std::call_once(once, [] {
    (void)runtime::RegisterClass<AppDelegate>(std::string(kModuleName) + ".AppDelegate");
  });
}

int ApplicationMain(int argc, char** argv, uikit::Platform& platform) {
  RegisterAppClasses();
  // Read after registration, which sets the qualified name. The local string lives until
  // UIApplicationMain returns, so the c_str() pointer stays valid throughout.
  const std::string delegate_class = runtime::NameOfClass<AppDelegate>();
  return uikit::UIApplicationMain(argc, argv, nullptr, delegate_class.c_str(), platform);
}

}  // namespace vk::app
