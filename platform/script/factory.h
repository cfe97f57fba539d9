// The framework factory and its delegate: what puts the script framework on
// screen. The factory builds the root view of a module in a window and owns
// the framework instance that runs it; the delegate answers the factory's
// questions (bundle location, architecture switches, the application's own
// components). Also the lookup of the view controller presented now.
//
// Threads: the factory is used on the main thread. The delegate's operations
// may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/json.h"
#include "platform/foundation/runtime.h"
#include "platform/script/framework.h"
#include "platform/script/module.h"
#include "platform/uikit/uikit.h"

namespace vk::script {

// Raised by the framework's defaults that must be overridden.
class FrameworkError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The application's tables beyond the framework's own, as the framework
// reads them: lazily, when the renderer first needs a component it does not
// know itself. Thread-safe.
class DependencyProvider {
 public:
  virtual ~DependencyProvider() = default;
  // The view class of a component the application contributes, or null.
  virtual const runtime::Class* ViewClassForComponent(const std::string& component_name) const = 0;
};

// The default factory delegate. Subclasses must override BundleURL and
// SourceURLForFramework: their defaults raise FrameworkError.
class DefaultFactoryDelegate : public runtime::Object {
 public:
  virtual std::optional<std::string> BundleURL();
  virtual std::optional<std::string> SourceURLForFramework(Framework* framework);

  virtual bool NewArchitectureEnabled() const { return true; }
  virtual bool DirectScriptHostEnabled() const { return NewArchitectureEnabled(); }
  virtual bool NewRendererEnabled() const { return NewArchitectureEnabled(); }
  virtual bool NewModuleSystemEnabled() const { return NewArchitectureEnabled(); }

  virtual std::shared_ptr<uikit::UIViewController> CreateRootViewController();
  virtual void CustomizeRootView(uikit::UIView& root_view);

  // The application package of the platform this delegate's factory runs
  // on: set by the factory when it is made, before anything is asked of the
  // delegate; null until then.
  const Bundle* main_bundle() const { return main_bundle_.load(); }
  void set_main_bundle(const Bundle* bundle) { main_bundle_.store(bundle); }

  std::shared_ptr<DependencyProvider> dependency_provider;

 private:
  std::atomic<const Bundle*> main_bundle_{nullptr};
};

// The framework factory: owns the framework instance and builds root views.
// Holds its delegate weakly, and the platform (which outlives it) by
// reference.
class Factory {
 public:
  // `modules` are the native modules the application's script can ask for.
  Factory(std::shared_ptr<DefaultFactoryDelegate> delegate, uikit::Platform& platform,
          std::vector<ModuleDefinition> modules);
  virtual ~Factory();

  // Builds the root view for `module_name`, puts it in a plain view
  // controller, makes that the window's root and the window key and visible,
  // then starts the script application.
  virtual void StartApplication(const std::string& module_name,
                                std::shared_ptr<uikit::UIWindow> window,
                                std::optional<Dynamic> initial_properties,
                                std::optional<Dynamic> launch_options);

  // Whether the factory registered itself as the source of the application's
  // own components (new architecture or new renderer on).
  bool is_component_source() const { return component_source_; }
  // The view class for a component the framework does not know itself, from
  // the delegate's dependency provider (read lazily).
  const runtime::Class* ViewClassForComponent(const std::string& component_name) const;

  Framework* framework() const { return framework_.get(); }
  std::shared_ptr<DefaultFactoryDelegate> delegate() const { return delegate_.lock(); }
  uikit::Platform& platform() const { return platform_; }

 private:
  std::weak_ptr<DefaultFactoryDelegate> delegate_;
  uikit::Platform& platform_;
  std::vector<ModuleDefinition> modules_;
  bool component_source_ = false;
  std::unique_ptr<Framework> framework_;
};

// The view controller the framework reports as currently presented: from the
// root of the key window (of `scene`, or of the running application), up the
// chain of presented controllers, stopping before one that is being
// dismissed. Main thread.
std::shared_ptr<uikit::UIViewController> PresentedViewController(const uikit::Scene& scene);
std::shared_ptr<uikit::UIViewController> PresentedViewController();

}  // namespace vk::script
