/*
 * Both answers come from one lookup in the main bundle; with no bundle set, they are nullopt.
 */
#include "app/script_framework_delegate.h"

namespace vk::app {

std::optional<std::string> ScriptFrameworkDelegate::BundleURL() {
  const Bundle* bundle = main_bundle();
  if (!bundle) return std::nullopt;
  return bundle->PathForResource("main", "jsbundle");
}

std::optional<std::string> ScriptFrameworkDelegate::SourceURLForFramework(script::Framework*) {
  return BundleURL();
}

}  // namespace vk::app
