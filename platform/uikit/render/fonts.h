// The fonts pictures are drawn in, loaded from fixed files through a font
// configuration of the renderer's own: the machine's font configuration and
// its other fonts play no part, so the same text gives the same pixels on
// any machine with these files.
//
// Text is set in Inter (Latin, Greek, Cyrillic: close to the phone's own
// system font), falling back to Noto Color Emoji (emoji, drawn in colour,
// as the phone draws a character that has an emoji form), to DejaVu Sans
// (Arabic, Hebrew and what else Inter lacks) and to WenQuanYi Micro Hei
// (Chinese, Japanese, Korean). The emoji font has pictures of one size
// only; they are scaled to the text's size.
//
// Threads: a FontSet and the text laid out with it are used by one thread
// at a time.
#pragma once

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/status.h"

namespace vk::uikit::render {

// Where the font files are: the Debian packages' own folder.
inline constexpr const char* kDefaultFontRoot = "/usr/share/fonts";

struct FontFile {
  const char* path;     // under the font root
  const char* package;  // the Debian package that installs it
};
inline constexpr FontFile kFontFiles[] = {
    {"opentype/inter/Inter-Regular.otf", "fonts-inter"},
    {"opentype/inter/Inter-SemiBold.otf", "fonts-inter"},
    {"opentype/inter/Inter-Bold.otf", "fonts-inter"},
    {"truetype/dejavu/DejaVuSans.ttf", "fonts-dejavu-core"},
    {"truetype/dejavu/DejaVuSans-Bold.ttf", "fonts-dejavu-core"},
    {"truetype/wqy/wqy-microhei.ttc", "fonts-wqy-microhei"},
    {"truetype/noto/NotoColorEmoji.ttf", "fonts-noto-color-emoji"},
};
// The families in the order a character is looked for in them.
inline constexpr const char* kFontFamilies =
    "Inter, Noto Color Emoji, DejaVu Sans, WenQuanYi Micro Hei";

inline constexpr const char* kRenderErrorDomain = "VeskoraRenderErrorDomain";

// Whether every font file is there to be read; an error names the first
// that is missing and the package that installs it. Cheap: for checking a
// request up front.
Status CheckFonts(const std::string& font_root = kDefaultFontRoot);

enum class Weight { kRegular, kSemibold, kBold };

class FontSet {
 public:
  // Loads the fonts under `font_root`; an error names a file that is
  // missing or cannot be loaded.
  static Result<std::unique_ptr<FontSet>> Load(const std::string& font_root = kDefaultFontRoot);
  ~FontSet();
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;

  // The context text is laid out in; every glyph option (antialiasing,
  // hinting, subpixel order, glyph positions) is fixed.
  PangoContext* context() const { return context_; }
  // The font of `weight` at `size` points, owned by the set.
  const PangoFontDescription* Font(Weight weight, double size);

 private:
  FontSet() = default;
  FcConfig* config_ = nullptr;
  PangoFontMap* font_map_ = nullptr;
  PangoContext* context_ = nullptr;
  cairo_font_options_t* options_ = nullptr;
  PangoFontDescription* font_ = nullptr;  // reused by Font()
};

}  // namespace vk::uikit::render
