// The capability registry: the dependency provider the launch sequence hands
// to the framework delegate. It tells the script framework which
// protocol-implementing classes, module providers and native view components
// the application contributes beyond the framework's own.
#pragma once

#include <string>
#include <vector>

#include "registry/component_table.h"
#include "registry/lazy_table.h"
#include "registry/module_providers.h"

namespace vk::registry {

// What the five tables are built from.
struct TableSources {
  std::vector<std::string> url_request_handler_class_names;
  std::vector<std::string> image_data_decoder_class_names;
  std::vector<std::string> image_url_loader_class_names;
  ModuleProviderSource module_providers;
  // The names must outlive the tables (string literals, in practice).
  std::vector<ComponentSpec> components;
};

// The application's sources: three empty class-name lists, an empty module
// provider source and ApplicationComponentSpecs().
TableSources ApplicationTableSources();

// The five tables, each built from its source on its first request by a
// once-only initialisation, so concurrent first requests build it exactly
// once; every request returns the same object, read-only from then on.
// Thread-safe. Not movable: the tables are handed out by reference.
class RegistryTables {
 public:
  explicit RegistryTables(TableSources sources);
  RegistryTables(const RegistryTables&) = delete;
  RegistryTables& operator=(const RegistryTables&) = delete;

  const std::vector<std::string>& URLRequestHandlerClassNames() const {
    return url_request_handlers_.Get();
  }
  const std::vector<std::string>& ImageDataDecoderClassNames() const {
    return image_data_decoders_.Get();
  }
  const std::vector<std::string>& ImageURLLoaderClassNames() const {
    return image_url_loaders_.Get();
  }
  // Resolved by ResolveModuleProviders; unresolvable providers are logged and
  // left out at the first request.
  const ModuleProviders& ModuleProviderTable() const { return module_providers_.Get(); }
  // A view class the run-time does not know, or a component listed twice, is
  // a defect of the application's build: the first request logs a fatal
  // error on the framework log naming the component and class, and aborts.
  const ComponentTable& Components() const { return components_.Get(); }

 private:
  TableSources sources_;
  LazyTable<std::vector<std::string>> url_request_handlers_;
  LazyTable<std::vector<std::string>> image_data_decoders_;
  LazyTable<std::vector<std::string>> image_url_loaders_;
  LazyTable<ModuleProviders> module_providers_;
  LazyTable<ComponentTable> components_;
};

// The process's tables, built from ApplicationTableSources(). The first call
// registers the view classes of the component packages in the run-time
// (vk::views::RegisterViewClasses). Thread-safe; never destroyed.
const RegistryTables& ApplicationTables();

// The dependency provider. Cheap to construct and copy; all providers built
// by default construction answer from the same process-wide tables. The
// queries may be called from any thread.
class DependencyProvider {
 public:
  // The application's provider (ApplicationTables()).
  DependencyProvider();
  // A provider answering from `tables`, which must outlive it.
  explicit DependencyProvider(const RegistryTables& tables) : tables_(&tables) {}

  // Class names of the application's URL request handlers (empty).
  const std::vector<std::string>& URLRequestHandlerClassNames() const {
    return tables_->URLRequestHandlerClassNames();
  }
  // Class names of the application's image data decoders (empty).
  const std::vector<std::string>& ImageDataDecoderClassNames() const {
    return tables_->ImageDataDecoderClassNames();
  }
  // Class names of the application's image URL loaders (empty).
  const std::vector<std::string>& ImageURLLoaderClassNames() const {
    return tables_->ImageURLLoaderClassNames();
  }
  // Script module name -> module provider (empty for the application).
  const ModuleProviders& ModuleProviderTable() const { return tables_->ModuleProviderTable(); }
  // The component table (46 entries for the application).
  const ComponentTable& ApplicationComponents() const { return tables_->Components(); }

 private:
  const RegistryTables* tables_;
};

}  // namespace vk::registry
