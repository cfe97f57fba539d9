// Script sources compiled into the program from the .js files beside this
// header (see CMakeLists.txt), so they are found wherever it runs.
#pragma once

#include <string_view>

namespace vk::script {

// prelude.js: a function of the host's native parts, run in every context.
extern const std::string_view kPreludeSource;

}  // namespace vk::script
