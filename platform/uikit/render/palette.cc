/*
 * Looks a name up in a small fixed table before trying it as six hex digits, and weighs a colour's
 * channels to tell dark from light.
 */
#include "platform/uikit/render/palette.h"

#include <string_view>
#include <utility>

namespace vk::uikit::render {

Color NamedColor(const std::string& name, Color fallback) {
  static constexpr std::pair<std::string_view, Color> kNamed[] = {
      {"systemBackgroundColor", kWhite},
      {"secondarySystemBackgroundColor", kGroupedBackground},
      {"tertiarySystemBackgroundColor", kWhite},
      {"systemGroupedBackgroundColor", kGroupedBackground},
      {"secondarySystemGroupedBackgroundColor", kWhite},
      {"tertiarySystemGroupedBackgroundColor", kGroupedBackground},
      {"whiteColor", kWhite},
      {"blackColor", kBlack},
      {"clearColor", Hex(0, 0)},
      {"systemBlueColor", kTint},
      {"systemRedColor", kDelete},
      {"systemGreenColor", kInsert},
      {"systemGrayColor", kSpinner},
  };
  for (const auto& [n, c] : kNamed) {
    if (n == name) return c;
  }
  // Checked first because std::stoul throws when it finds no digits and stops quietly at the first
  // bad one. "#ff3b30" passes; "#fff" gets the fallback.
  if (name.size() == 7 && name[0] == '#' &&
      name.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos) {
    return Hex(static_cast<std::uint32_t>(std::stoul(name.substr(1), nullptr, 16)));
  }
  return fallback;
}

bool IsDark(Color c) {
  // Alpha is ignored. For kTint it is 0.587 * 0.478 + 0.114 * 1, about 0.39, so dark.
  return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b < 0.5;  // luminance, roughly
}

}  // namespace vk::uikit::render
