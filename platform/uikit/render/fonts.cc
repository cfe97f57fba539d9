/*
 * Builds the one set of fonts and text settings that screens are drawn with. Load first checks
 * that the listed files can be read, then fills a private fontconfig configuration with a scaling
 * rule and those files, ties a Pango font map to it and makes a layout context from the map. Each
 * step needs the one before it. Font then changes one shared description in place for each
 * request.
 */
#include "platform/uikit/render/fonts.h"

#include <pango/pangofc-fontmap.h>
#include <unistd.h>

namespace vk::uikit::render {

Status CheckFonts(const std::string& font_root) {
  for (const FontFile& file : kFontFiles) {
    const std::string path = font_root + "/" + file.path;
    // R_OK asks for read permission as well as existence, so a file that is there but closed to
    // the user also fails here.
    if (::access(path.c_str(), R_OK) != 0) {
      return Error{kRenderErrorDomain, 2,
                   "the font " + path + " is missing or unreadable (Debian package " +
                       file.package + "; scripts/setup installs it)"};
    }
  }
  return Status::Ok();
}

Result<std::unique_ptr<FontSet>> FontSet::Load(const std::string& font_root) {
  if (Status s = CheckFonts(font_root); !s.ok()) return s.error();
  // Owned from here on: an early return below destroys the half-built set, whose destructor tests
  // each pointer before freeing it.
  std::unique_ptr<FontSet> set(new FontSet());
  // An empty configuration: no configuration file of the machine is read.
  set->config_ = FcConfigCreate();
  if (!set->config_) return Error{kRenderErrorDomain, 1, "cannot create a font configuration"};
  // A font of pictures of one size (the emoji font) is scaled to the size
  // asked for: by the ratio of the pixel size wanted to the font's own.
  static constexpr const char* kScaleBitmapFonts = R"(<?xml version="1.0"?>
<fontconfig>
  <match target="font">
    <test name="outline" compare="eq"><bool>false</bool></test>
    <edit name="pixelsizefixupfactor" mode="assign">
      <divide><name target="pattern">pixelsize</name><name target="font">pixelsize</name></divide>
    </edit>
    <edit name="matrix" mode="assign">
      <times>
        <name>matrix</name>
        <matrix>
          <name>pixelsizefixupfactor</name><double>0</double>
          <double>0</double><name>pixelsizefixupfactor</name>
        </matrix>
      </times>
    </edit>
  </match>
</fontconfig>
)";
  // For pictures 100 pixels high and text of 20 pixels the factor is 20 / 100 = 0.2; it stands in
  // both diagonal places of the matrix, so a picture shrinks evenly.
  if (!FcConfigParseAndLoadFromMemory(set->config_, reinterpret_cast<const FcChar8*>(kScaleBitmapFonts),
                                      FcTrue)) {
    return Error{kRenderErrorDomain, 1, "cannot configure the scaling of the emoji font"};
  }
  for (const FontFile& file : kFontFiles) {
    const std::string path = font_root + "/" + file.path;
    if (!FcConfigAppFontAddFile(set->config_, reinterpret_cast<const FcChar8*>(path.c_str()))) {
      return Error{kRenderErrorDomain, 2, "the font " + path + " cannot be loaded"};
    }
  }
  set->font_map_ = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (!set->font_map_) return Error{kRenderErrorDomain, 1, "cannot create a font map"};
  // Without this the map would use fontconfig's default configuration and with it the machine's
  // fonts, so it is set before the context is made.
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(set->font_map_), set->config_);
  set->context_ = pango_font_map_create_context(set->font_map_);
  set->options_ = cairo_font_options_create();
  cairo_font_options_set_antialias(set->options_, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_subpixel_order(set->options_, CAIRO_SUBPIXEL_ORDER_RGB);
  cairo_font_options_set_hint_style(set->options_, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(set->options_, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(set->context_, set->options_);
  pango_context_set_round_glyph_positions(set->context_, FALSE);
  pango_context_set_base_dir(set->context_, PANGO_DIRECTION_LTR);
  pango_context_set_language(set->context_, pango_language_from_string("en"));
  set->font_ = pango_font_description_new();
  // The static form keeps the pointer and makes no copy, which is fine for a constant that lives
  // as long as the program.
  pango_font_description_set_family_static(set->font_, kFontFamilies);
  return set;
}

FontSet::~FontSet() {
  if (font_) pango_font_description_free(font_);
  if (context_) g_object_unref(context_);
  if (font_map_) {
    // Drops the map's caches of fonts, which refer back to it.
    pango_fc_font_map_shutdown(PANGO_FC_FONT_MAP(font_map_));
    g_object_unref(font_map_);
  }
  if (config_) FcConfigDestroy(config_);
  if (options_) cairo_font_options_destroy(options_);
}

// A pointer from an earlier call is the same object and shows the new weight and size too, so use
// it or copy it before asking again.
const PangoFontDescription* FontSet::Font(Weight weight, double size) {
  pango_font_description_set_weight(font_, weight == Weight::kBold       ? PANGO_WEIGHT_BOLD
                                           : weight == Weight::kSemibold ? PANGO_WEIGHT_SEMIBOLD
                                                                         : PANGO_WEIGHT_NORMAL);
  // An absolute size is not converted by a screen resolution: 17 becomes 17 * 1024 = 17408 Pango
  // units.
  pango_font_description_set_absolute_size(font_, size * PANGO_SCALE);
  return font_;
}

}  // namespace vk::uikit::render
