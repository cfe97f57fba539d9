// Points on the screen: rectangles and their platform-style description.
#pragma once

#include <string>

namespace vk::uikit {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// "{{x, y}, {width, height}}", as the platform describes a rectangle.
std::string Describe(const Rect& r);

}  // namespace vk::uikit
