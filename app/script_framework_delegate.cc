#include "app/script_framework_delegate.h"

#include "platform/uikit/uikit.h"

namespace vk::app {

std::optional<std::string> ScriptFrameworkDelegate::BundleURL() {
  const Bundle* bundle = uikit::CurrentPlatform().main_bundle;
  if (!bundle) return std::nullopt;
  return bundle->PathForResource("main", "jsbundle");
}

std::optional<std::string> ScriptFrameworkDelegate::SourceURLForFramework(script::Framework*) {
  return BundleURL();
}

}  // namespace vk::app
