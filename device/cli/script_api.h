// The script interface as a document: `host`, every native module with every
// method its method table exports (its kind, its arguments, its answer) and
// the permission words. The methods, their kinds and argument counts come
// from the modules themselves; the words describing them from a table here,
// which must describe every exported method (docs/script-api.md is this
// output, and a test keeps the two equal).
#pragma once

#include <string>

#include "platform/foundation/status.h"

namespace vk::device {

// The Markdown document; an error names the methods exported without a
// description.
Result<std::string> ScriptApiMarkdown();

// One line per method: "Module.method kind argc".
Result<std::string> ScriptApiListing();

}  // namespace vk::device
