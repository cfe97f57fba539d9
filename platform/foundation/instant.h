// Instants written in ISO 8601.
#pragma once

#include <optional>
#include <string>

namespace vk {

// The instant an ISO-8601 date and time names, in milliseconds since the
// epoch: YYYY-MM-DD, optionally followed by THH:MM, :SS and a fraction of
// a second, and a zone (Z or +HH:MM / -HH:MM; none means UTC). Years 0001
// to 9999; every field in its range (no 25th hour, no February 30th).
std::optional<double> ParseInstant(const std::string& text);

}  // namespace vk
