// Shared by the fuzz targets: a check that aborts (so libFuzzer keeps the
// input that broke a property) and JSON input for targets that take values.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/foundation/json.h"

#define VK_FUZZ_CHECK(cond, what)                                         \
  do {                                                                    \
    if (!(cond)) {                                                        \
      std::fprintf(stderr, "property broken: %s (%s)\n", what, #cond);    \
      std::abort();                                                       \
    }                                                                     \
  } while (0)

namespace vk::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input as a JSON value, when it is one (nested at most `max_depth`).
inline std::optional<Dynamic> JsonInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = ParseJson(Text(data, size));
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed.value());
}

}  // namespace vk::fuzz
