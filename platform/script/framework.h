// The script framework stand-in: a factory that starts a script application
// in a window, and the framework instance that runs the bundle in
// JavaScriptCore on a script thread of its own, with the native module system.
//
// Threads: the factory is used on the main thread. The framework instance
// owns the script thread (every engine call happens there) and the shared
// module queue. Native answers cross back to the script thread as posted
// tasks; after a reload or an exit they are dropped.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/json.h"
#include "platform/foundation/runtime.h"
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

class Framework;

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

  std::shared_ptr<DependencyProvider> dependency_provider;
};

// Module definitions the framework can create, by name. Registered by the
// host before start-up.
void RegisterModule(ModuleDefinition definition);
std::vector<ModuleDefinition> RegisteredModules();

struct FrameworkOptions {
  Scheduler* scheduler = nullptr;
  SerialQueue* main_thread = nullptr;
  ModuleContext module_context;  // queues are filled in by the framework
  std::vector<ModuleDefinition> modules;
  // Asked when the script host starts and at every reload.
  std::function<std::optional<std::string>()> bundle_location;
  // The package searched, for the message when there is no bundle.
  std::string package_path;
  std::function<void(int status)> terminate;
  // Receives each console line (without newline); default: standard output.
  std::function<void(const std::string&)> console;
};

class Framework {
 public:
  explicit Framework(FrameworkOptions options);
  ~Framework();
  Framework(const Framework&) = delete;
  Framework& operator=(const Framework&) = delete;

  // Loads the bundle and runs the application registered as `module_name`.
  // Asynchronous: runs on the script thread.
  void Start(std::string module_name, int root_view_id, Dynamic initial_properties,
             Dynamic launch_options);
  // Invalidates and drops every module, loads the bundle again and starts the
  // module anew. Asynchronous.
  void Reload();
  // Evaluates `source` on the script thread (tests and tools).
  void Evaluate(std::string source, std::string url = "eval.js");

  TaskRunner* script_thread();
  TaskRunner* shared_module_queue();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The framework factory: owns the framework instance and builds root views.
// Holds its delegate weakly.
class Factory {
 public:
  explicit Factory(std::shared_ptr<DefaultFactoryDelegate> delegate);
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

 private:
  std::weak_ptr<DefaultFactoryDelegate> delegate_;
  bool component_source_ = false;
  std::unique_ptr<Framework> framework_;
};

// The view controller the framework reports as currently presented: from the
// key window's root, up the chain of presented controllers, stopping before
// one that is being dismissed.
std::shared_ptr<uikit::UIViewController> PresentedViewController();

}  // namespace vk::script
