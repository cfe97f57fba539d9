/*
 * Turns a map of class names into live provider objects. Each entry passes a class lookup, a
 * construction and a capability check; failing one skips only that entry, so the result can be
 * smaller than the source and a module name may be absent from it.
 */
#include "registry/module_providers.h"

#include "platform/foundation/log.h"

namespace vk::registry {

ModuleProviders ResolveModuleProviders(const ModuleProviderSource& source) {
  ModuleProviders providers;
  for (const auto& [module_name, class_name] : source) {
    const runtime::Class* cls = runtime::LookUpClass(class_name);
    if (cls == nullptr) {
      FrameworkLog(LogLevel::kError, "Module provider " + class_name + " for module " +
                                         module_name +
                                         " was not found in the run-time; it is left out.");
      continue;
    }
    std::shared_ptr<runtime::Object> provider = cls->CreateInstance();
    // The null test comes first so that `RespondsTo` is not called without an instance; both cases
    // share one message.
    if (provider == nullptr || !provider->RespondsTo(kModuleForInvokerSelector)) {
      FrameworkLog(LogLevel::kError, "Module provider " + class_name + " for module " +
                                         module_name + " does not offer " +
                                         std::string(kModuleForInvokerSelector) +
                                         "; it is left out.");
      continue;
    }
    providers.emplace(module_name, std::move(provider));
  }
  return providers;
}

}  // namespace vk::registry
