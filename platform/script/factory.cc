/*
 * Puts a module on screen and connects the script framework to the platform. The constructor hands
 * the delegate its bundle and settles once whether the application's own components are offered.
 * StartApplication then shows an empty root view, copies the platform's services into
 * FrameworkOptions and starts the framework, which posts its work to the script thread. The
 * delegate is held weakly throughout, so each use locks it first and has a fallback.
 */
#include "platform/script/factory.h"

#include <utility>

namespace vk::script {

std::optional<std::string> DefaultFactoryDelegate::BundleURL() {
  throw FrameworkError("the factory delegate must override the bundle location");
}

std::optional<std::string> DefaultFactoryDelegate::SourceURLForFramework(Framework*) {
  throw FrameworkError("the factory delegate must override the source location");
}

std::shared_ptr<uikit::UIViewController> DefaultFactoryDelegate::CreateRootViewController() {
  return std::make_shared<uikit::UIViewController>();
}

void DefaultFactoryDelegate::CustomizeRootView(uikit::UIView& root_view) {
  root_view.background_color = "systemBackgroundColor";
}

Factory::Factory(std::shared_ptr<DefaultFactoryDelegate> delegate, uikit::Platform& platform,
                 std::vector<ModuleDefinition> modules)
    : delegate_(delegate), platform_(platform), modules_(std::move(modules)) {
  if (delegate) {
    delegate->set_main_bundle(platform.main_bundle);
    // The constructor asks this only once, so a later change in the delegate's answers has no
    // effect. A subclass that turns the architecture off but overrides the renderer to true still
    // counts as a source.
    if (delegate->NewArchitectureEnabled() || delegate->NewRendererEnabled()) {
      component_source_ = true;
    }
  }
}

Factory::~Factory() = default;

const runtime::Class* Factory::ViewClassForComponent(const std::string& component_name) const {
  auto delegate = delegate_.lock();
  // The provider is read at each call, so it may be set after the factory is made.
  if (!component_source_ || !delegate || !delegate->dependency_provider) return nullptr;
  return delegate->dependency_provider->ViewClassForComponent(component_name);
}

void Factory::StartApplication(const std::string& module_name,
                               std::shared_ptr<uikit::UIWindow> window,
                               std::optional<Dynamic> initial_properties,
                               std::optional<Dynamic> launch_options) {
  auto delegate = delegate_.lock();
  auto root_view = std::make_shared<uikit::UIView>();
  root_view->kind = "root view of " + module_name;
  root_view->tag = 1;
  if (delegate) delegate->CustomizeRootView(*root_view);
  auto vc = delegate ? delegate->CreateRootViewController()
                     : std::make_shared<uikit::UIViewController>();
  vc->set_view(root_view);
  window->set_root_view_controller(vc);
  window->MakeKeyAndVisible();

  FrameworkOptions options;
  options.scheduler = platform_.scheduler;
  options.main_thread = platform_.main_loop;
  options.module_context.fs = platform_.fs;
  options.module_context.main_bundle = platform_.main_bundle;
  options.module_context.container = platform_.container;
  options.module_context.device_dir = platform_.device_dir;
  options.module_context.identifiers = platform_.identifiers;
  options.start_time_ms = platform_.start_time_ms;
  if (platform_.console) options.console = platform_.console;
  options.modules = modules_;
  options.package_path = platform_.main_bundle ? platform_.main_bundle->path() : "";
  options.terminate = platform_.terminate;
  options.on_script_error = platform_.script_failed;
  // A weak capture keeps the framework from prolonging the delegate's life. The lock holds the
  // delegate for the length of one BundleURL call; once it is gone, the answer is nullopt.
  std::weak_ptr<DefaultFactoryDelegate> weak = delegate_;
  options.bundle_location = [weak]() -> std::optional<std::string> {
    auto d = weak.lock();
    return d ? d->BundleURL() : std::nullopt;
  };
  framework_ = std::make_unique<Framework>(std::move(options));
  // Absent properties and launch options become JSON null. The tag passed is the one set on the
  // root view above, 1, which ties the script application to that view.
  framework_->Start(module_name, root_view->tag, initial_properties.value_or(nullptr),
                    launch_options.value_or(nullptr));
}

std::shared_ptr<uikit::UIViewController> PresentedViewController() {
  uikit::UIApplication* application = uikit::UIApplication::Shared();
  return application ? PresentedViewController(*application->scene()) : nullptr;
}

std::shared_ptr<uikit::UIViewController> PresentedViewController(const uikit::Scene& scene) {
  auto window = scene.key_window();
  if (!window) return nullptr;
  // If root A presents B and B presents C, which is being dismissed, the loop moves to B and stops
  // there. A window without a root gives null.
  auto vc = window->root_view_controller();
  while (vc && vc->presented() && !vc->presented()->being_dismissed()) vc = vc->presented();
  return vc;
}

}  // namespace vk::script
