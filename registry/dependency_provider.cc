/*
 * Connects the application's sources to the lazily built tables and keeps one process-wide set
 * that default-constructed providers share.
 */
#include "registry/dependency_provider.h"

#include <cstdlib>
#include <string_view>

#include "platform/foundation/log.h"
#include "platform/views/view.h"

namespace vk::registry {
namespace {

ComponentTable BuildOrDie(std::span<const ComponentSpec> specs) {
  Result<ComponentTable> table = BuildComponentTable(specs);
  if (!table.ok()) {
    FrameworkLog(LogLevel::kFatal, "Cannot build the component table: " +
                                       table.error().description + ".");
    // Ends the process, so the code below is reached only with a complete table.
    std::abort();
  }
  return std::move(table).value();
}

}  // namespace

TableSources ApplicationTableSources() {
  TableSources sources;
  std::span<const ComponentSpec> components = ApplicationComponentSpecs();
  sources.components.assign(components.begin(), components.end());
  return sources;
}

// The builders only capture this and read sources_ when first asked, so construction resolves
// nothing and the object must stay at its address.
RegistryTables::RegistryTables(TableSources sources)
    : sources_(std::move(sources)),
      url_request_handlers_([this] { return sources_.url_request_handler_class_names; }),
      image_data_decoders_([this] { return sources_.image_data_decoder_class_names; }),
      image_url_loaders_([this] { return sources_.image_url_loader_class_names; }),
      module_providers_([this] { return ResolveModuleProviders(sources_.module_providers); }),
      components_([this] { return BuildOrDie(sources_.components); }) {}

const RegistryTables& ApplicationTables() {
  static const RegistryTables* tables = [] {
    // Has to come before any request for the component table, whose build looks these classes up
    // by name and aborts if one is missing.
    views::RegisterViewClasses();
    return new RegistryTables(ApplicationTableSources());
  }();
  return *tables;
}

DependencyProvider::DependencyProvider() : tables_(&ApplicationTables()) {}

}  // namespace vk::registry
