// Parsing the manifest text. A manifest of 100,000 keys is several
// megabytes, and loading it is the first operation's latency, so it is parsed
// with simdjson; whatever simdjson does not accept is handed to ParseJson, so
// that the result (the value, or the error and its message) is always what
// ParseJson gives.
#pragma once

#include <string_view>

#include "platform/foundation/json.h"
#include "platform/foundation/status.h"

namespace vk::kvstore {

// ParseJson(text), faster for valid JSON. Thread-safe.
Result<Dynamic> ParseManifest(std::string_view text);

}  // namespace vk::kvstore
