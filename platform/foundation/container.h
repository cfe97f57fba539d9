// The application's data container on the simulated device:
// Containers/Data/BUNDLE_ID/ with Documents/, Library/Application Support/,
// Library/Preferences/, Library/Caches/ and tmp/.
#pragma once

#include <string>

namespace vk {

struct Container {
  std::string root;  // the container directory

  std::string DocumentsDirectory() const { return root + "/Documents"; }
  std::string ApplicationSupportDirectory() const { return root + "/Library/Application Support"; }
  std::string PreferencesDirectory() const { return root + "/Library/Preferences"; }
  std::string CachesDirectory() const { return root + "/Library/Caches"; }
  std::string TemporaryDirectory() const { return root + "/tmp"; }
};

}  // namespace vk
