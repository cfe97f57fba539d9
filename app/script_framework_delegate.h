// The host's framework delegate: the framework's default delegate behaviour,
// except that the script bundle is always main.jsbundle of the application
// package (the main bundle the factory hands its delegate). Stateless; any
// thread.
#pragma once

#include <optional>
#include <string>

#include "platform/script/factory.h"

namespace vk::app {

class ScriptFrameworkDelegate : public script::DefaultFactoryDelegate {
 public:
  // The location of resource "main" with extension "jsbundle" in the main
  // bundle, computed afresh at every call; absent when the package has none.
  std::optional<std::string> BundleURL() override;
  // Whatever BundleURL() answers (through dynamic dispatch, so a further
  // override takes effect here too). The framework instance is ignored.
  std::optional<std::string> SourceURLForFramework(script::Framework* framework) override;
};

}  // namespace vk::app
