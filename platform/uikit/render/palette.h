// The colours the phone's screens are drawn in: the platform's named
// colours as light mode shows them, and the fixed colours of its controls.
#pragma once

#include <cstdint>
#include <string>

namespace vk::uikit::render {

struct Color {
  double r, g, b, a = 1;
  bool operator==(const Color&) const = default;
};

constexpr Color Hex(std::uint32_t rgb, double a = 1) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, a};
}

inline constexpr Color kBlack = Hex(0x000000);
inline constexpr Color kWhite = Hex(0xffffff);
inline constexpr Color kTint = Hex(0x007aff);
inline constexpr Color kLabel = Hex(0x000000);
inline constexpr Color kSecondaryLabel = Hex(0x8a8a8e);
inline constexpr Color kPlaceholder = Hex(0xc4c4c6);
inline constexpr Color kSeparator = Hex(0xc6c6c8);
inline constexpr Color kGroupedBackground = Hex(0xf2f2f7);
inline constexpr Color kBarBackground = Hex(0xf9f9f9);
inline constexpr Color kAlertBackground = Hex(0xf2f2f2);
inline constexpr Color kMonogram = Hex(0xa5a9b2);
inline constexpr Color kDelete = Hex(0xff3b30);
inline constexpr Color kInsert = Hex(0x34c759);
inline constexpr Color kSpinner = Hex(0x8e8e93);

// The platform's named colour `name` ("systemBackgroundColor"), or a colour
// written "#RRGGBB"; `fallback` for anything else.
Color NamedColor(const std::string& name, Color fallback);

// Whether text drawn over `background` should be white rather than black.
bool IsDark(Color background);

}  // namespace vk::uikit::render
