// Dynamic values and JSON text. Dynamic values are nlohmann::json; strings in
// them are UTF-8 (WTF-8 when they came from the script with an unpaired
// surrogate).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/foundation/status.h"

namespace vk {

using Dynamic = nlohmann::json;

// Compact JSON as the platform writes it: no insignificant white space, every
// '/' written as "\/", non-ASCII characters as raw UTF-8, other control
// characters as lower-case \u00xx. Strings are written byte for byte, so the
// caller must check they are valid UTF-8 when that matters.
std::string WriteJson(const Dynamic& value);

// WriteJson(value) appended to `out`, so that a caller writing large values
// again and again can reuse one buffer.
void AppendJson(std::string& out, const Dynamic& value);

// One string as WriteJson writes it (quotes included), appended to `out`.
void AppendJsonString(std::string& out, std::string_view s);

// Parses JSON text (accepting "\/" and "/"). A failure is an Error of domain
// NSCocoaErrorDomain, code 3840, whose description names the position.
Result<Dynamic> ParseJson(std::string_view text);

// The platform-style description of a dynamic value, for error messages
// ("abc" for a string, 12 for a number, JSON for the rest).
std::string DescribeDynamic(const Dynamic& value);

}  // namespace vk
