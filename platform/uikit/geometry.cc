/*
 * Formats rectangles as text; numbers use %g, so 390.0 prints as 390 and 0.5 as 0.5.
 */
#include "platform/uikit/geometry.h"

#include <cstdio>

namespace vk::uikit {
namespace {

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

std::string Describe(const Rect& r) {
  return "{{" + Num(r.x) + ", " + Num(r.y) + "}, {" + Num(r.width) + ", " + Num(r.height) + "}}";
}

}  // namespace vk::uikit
