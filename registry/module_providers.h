// The module provider table: script module name -> provider object, resolved
// from a source map of provider class names.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/runtime.h"

namespace vk::registry {

// The operation a provider offers to create its module for a script
// call-site invoker. A provider instance qualifies when it RespondsTo it.
inline constexpr std::string_view kModuleForInvokerSelector = "moduleForCallSiteInvoker:";

// Script module name -> provider class name, fixed when the application is
// built.
using ModuleProviderSource = std::map<std::string, std::string, std::less<>>;
// Script module name -> provider instance.
using ModuleProviders = std::map<std::string, std::shared_ptr<runtime::Object>, std::less<>>;

// Resolves every entry of `source`, in module-name order: the provider class
// is looked up by name in the run-time; if it exists, one instance is created
// by its default construction and stored under the module name when it
// offers kModuleForInvokerSelector. A provider that lacks the operation (or
// whose class creates no instance), and a provider class the run-time does
// not know, are logged at error level on the framework log, naming the
// provider, and left out. Never fails. Call from any thread.
ModuleProviders ResolveModuleProviders(const ModuleProviderSource& source);

}  // namespace vk::registry
