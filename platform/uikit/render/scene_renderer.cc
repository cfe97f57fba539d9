#include "platform/uikit/render/scene_renderer.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string_view>

#include "platform/imageio/image_source.h"

namespace vk::uikit::render {
namespace {

// Longest text laid out for one line or paragraph; more would not fit on
// the screen, and a huge text would only cost time.
constexpr std::size_t kMaxTextBytes = 2000;
constexpr const char* kFontFamily = "DejaVu Sans";

struct Color {
  double r, g, b, a = 1;
};

constexpr Color Hex(std::uint32_t rgb, double a = 1) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, a};
}

constexpr Color kBlack = Hex(0x000000);
constexpr Color kWhite = Hex(0xffffff);
constexpr Color kTint = Hex(0x007aff);
constexpr Color kLabel = Hex(0x000000);
constexpr Color kSecondaryLabel = Hex(0x8a8a8e);
constexpr Color kSeparator = Hex(0xc6c6c8);
constexpr Color kGroupedBackground = Hex(0xf2f2f7);
constexpr Color kBarBackground = Hex(0xf9f9f9);
constexpr Color kAlertBackground = Hex(0xf2f2f2);
constexpr Color kPlaceholderPicture = Hex(0xa5a9b2);
constexpr Color kDelete = Hex(0xff3b30);
constexpr Color kSpinner = Hex(0x8e8e93);

// The platform's named colours as the phone shows them in light mode, and
// "#RRGGBB". An unknown name gives `fallback`.
Color NamedColor(const std::string& name, Color fallback) {
  static const std::pair<std::string_view, Color> kNamed[] = {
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
      {"systemGrayColor", kSpinner},
  };
  for (const auto& [n, c] : kNamed) {
    if (n == name) return c;
  }
  if (name.size() == 7 && name[0] == '#' &&
      name.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos) {
    return Hex(static_cast<std::uint32_t>(std::stoul(name.substr(1), nullptr, 16)));
  }
  return fallback;
}

void SetColor(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

struct Area {
  double x, y, w, h;
  double bottom() const { return y + h; }
};

void Fill(cairo_t* cr, Area a, Color c) {
  SetColor(cr, c);
  cairo_rectangle(cr, a.x, a.y, a.w, a.h);
  cairo_fill(cr);
}

void RoundedRect(cairo_t* cr, Area a, double r, bool bottom_corners = true) {
  const double pi = std::numbers::pi;
  cairo_new_sub_path(cr);
  cairo_arc(cr, a.x + a.w - r, a.y + r, r, -pi / 2, 0);
  if (bottom_corners) {
    cairo_arc(cr, a.x + a.w - r, a.y + a.h - r, r, 0, pi / 2);
    cairo_arc(cr, a.x + r, a.y + a.h - r, r, pi / 2, pi);
  } else {
    cairo_line_to(cr, a.x + a.w, a.y + a.h);
    cairo_line_to(cr, a.x, a.y + a.h);
  }
  cairo_arc(cr, a.x + r, a.y + r, r, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

// A text made fit for layout: valid UTF-8 (invalid bytes replaced) and no
// longer than kMaxTextBytes (cut at a character boundary).
std::string Printable(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  if (out.size() > kMaxTextBytes) {
    std::size_t cut = kMaxTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out.resize(cut);
    out += "\u2026";
  }
  return out;
}

struct TextStyle {
  double size = 17;
  bool bold = false;
  Color color = kLabel;
  PangoAlignment align = PANGO_ALIGN_LEFT;
  int max_lines = 0;  // 0: as many as the text needs
};

// A member of a dynamic value; null when `v` is no object or lacks it.
const Dynamic& Member(const Dynamic& v, const char* key) {
  static const Dynamic* const kNull = new Dynamic();
  if (!v.is_object()) return *kNull;
  auto it = v.find(key);
  return it == v.end() ? *kNull : *it;
}

// A string member of a dynamic value, or "".
std::string Text(const Dynamic& v, const char* key) {
  const Dynamic& m = Member(v, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

// A dynamic value's string, number or nothing, as text.
std::string Scalar(const Dynamic& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return "";
}

}  // namespace

struct SceneRenderer::Fonts {
  FcConfig* config = nullptr;
  PangoFontMap* font_map = nullptr;
  PangoContext* context = nullptr;
  cairo_font_options_t* options = nullptr;

  ~Fonts() {
    if (context) g_object_unref(context);
    if (font_map) {
      // Drops the map's caches of fonts, which refer back to it.
      pango_fc_font_map_shutdown(PANGO_FC_FONT_MAP(font_map));
      g_object_unref(font_map);
    }
    if (config) FcConfigDestroy(config);
    if (options) cairo_font_options_destroy(options);
  }
};

namespace {

// The last contact picture decoded, kept for the next pictures of a run,
// which mostly show the same contact.
struct PictureCache {
  std::string bytes;
  cairo_surface_t* surface = nullptr;  // null: the bytes do not decode
  bool filled = false;
  ~PictureCache() {
    if (surface) cairo_surface_destroy(surface);
  }
};

// One picture being drawn.
class Painter {
 public:
  Painter(cairo_t* cr, PangoContext* context, const ScreenOptions& screen, PictureCache& pictures)
      : cr_(cr), context_(context), screen_(screen), pictures_(pictures) {
    safe_top_ = screen.height >= 812 ? 47 : 20;
  }

  void Draw(const SceneSnapshot& scene) {
    Fill(cr_, {0, 0, screen_.width, screen_.height}, kBlack);
    for (const auto& window : scene.windows) DrawWindow(window);
    if (scene.prompt) DrawPrompt(*scene.prompt);
  }

 private:
  // Lays out `text` in `width` points from (x, y); returns its height.
  double DrawText(std::string_view text, double x, double y, double width, const TextStyle& style,
                  bool draw = true) {
    PangoLayout* layout = pango_layout_new(context_);
    std::string printable = Printable(text);
    pango_layout_set_text(layout, printable.c_str(), -1);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family_static(font, kFontFamily);
    pango_font_description_set_weight(font, style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(font, style.size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_width(layout, static_cast<int>(std::max(width, 1.0) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, style.align);
    if (style.max_lines > 0) {
      pango_layout_set_height(layout, -style.max_lines);
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    }
    int w = 0, h = 0;
    pango_layout_get_size(layout, &w, &h);
    if (draw) {
      SetColor(cr_, style.color);
      cairo_move_to(cr_, x, y);
      pango_cairo_show_layout(cr_, layout);
    }
    g_object_unref(layout);
    return static_cast<double>(h) / PANGO_SCALE;
  }

  void Dim(double alpha) { Fill(cr_, {0, 0, screen_.width, screen_.height}, Hex(0, alpha)); }

  void DrawWindow(const WindowSnapshot& window) {
    Area area{window.frame.x, window.frame.y, window.frame.width, window.frame.height};
    const auto& controllers = window.controllers;
    for (std::size_t i = 0; i < controllers.size(); ++i) {
      const ControllerSnapshot& c = controllers[i];
      if (c.kind == "UIAlertController") {
        Dim(0.2);
        DrawAlertBox(c.title, Text(c.content, "message"), {});
        continue;
      }
      if (i == 0) {
        DrawController(c, area, area.y < safe_top_ ? safe_top_ - area.y : 0);
        continue;
      }
      // A presented controller: a sheet over the dimmed screen below it.
      Dim(0.3);
      Area sheet{area.x, area.y + safe_top_ + 10, area.w, area.h - safe_top_ - 10};
      cairo_save(cr_);
      RoundedRect(cr_, sheet, 10, /*bottom_corners=*/false);
      cairo_clip(cr_);
      DrawController(c, sheet, 0);
      cairo_restore(cr_);
    }
  }

  // Draws `c` filling `area`; `top_inset` is the part of the area under
  // the status bar.
  void DrawController(const ControllerSnapshot& c, Area area, double top_inset) {
    cairo_save(cr_);
    cairo_rectangle(cr_, area.x, area.y, area.w, area.h);
    cairo_clip(cr_);
    if (c.kind == "UINavigationController") {
      DrawNavigation(c, area, top_inset);
    } else {
      DrawContent(c, area);
    }
    DrawOverlays(c, area);
    cairo_restore(cr_);
  }

  void DrawContent(const ControllerSnapshot& c, Area area) {
    if (c.kind == "CNContactViewController") {
      DrawContact(c, area);
    } else {
      Fill(cr_, area, NamedColor(c.background_color, kWhite));
    }
    for (const auto& child : c.children) DrawOverlays(child, area);
  }

  void DrawNavigation(const ControllerSnapshot& nav, Area area, double top_inset) {
    const ControllerSnapshot* top = nav.children.empty() ? nullptr : &nav.children.back();
    const double bar = 44;
    Area content{area.x, area.y + top_inset + bar, area.w, area.h - top_inset - bar};
    if (top) {
      DrawContent(*top, content);
    } else {
      Fill(cr_, content, NamedColor(nav.background_color, kWhite));
    }
    Fill(cr_, {area.x, area.y, area.w, top_inset + bar}, kBarBackground);
    Fill(cr_, {area.x, area.y + top_inset + bar - 0.5, area.w, 0.5}, kSeparator);
    const double bar_y = area.y + top_inset;
    const std::string title = top && !top->title.empty() ? top->title : nav.title;
    if (!title.empty()) {
      TextStyle style{17, true, kLabel, PANGO_ALIGN_CENTER, 1};
      double h = DrawText(title, 0, 0, area.w - 180, style, false);
      DrawText(title, area.x + 90, bar_y + (bar - h) / 2, area.w - 180, style);
    }
    bool left_used = false;
    for (const auto& item : nav.bar_button_items) {
      const bool right = item.placement == "right";
      if (!right && left_used) continue;  // the bar shows one item on the left
      left_used = left_used || !right;
      TextStyle style{17, item.style == "done", kTint, right ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT,
                      1};
      const double w = 110;
      double h = DrawText(item.title, 0, 0, w, style, false);
      DrawText(item.title, right ? area.x + area.w - 16 - w : area.x + 16, bar_y + (bar - h) / 2,
               w, style);
    }
  }

  void DrawOverlays(const ControllerSnapshot& c, Area area) {
    for (const auto& v : c.overlays) {
      if (!v.animating) continue;  // an indicator hides while it is stopped
      Area frame{area.x + v.frame.x, area.y + v.frame.y, v.frame.width, v.frame.height};
      if (!v.background_color.empty()) Fill(cr_, frame, NamedColor(v.background_color, kWhite));
      const bool large = v.style == "large";
      const double outer = large ? 18 : 9, inner = large ? 9 : 4.5, width = large ? 3.5 : 2;
      const double cx = frame.x + frame.w / 2, cy = frame.y + frame.h / 2;
      cairo_set_line_width(cr_, width);
      cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
      for (int i = 0; i < 8; ++i) {
        const double angle = -std::numbers::pi / 2 + i * std::numbers::pi / 4;
        Color spoke = kSpinner;
        spoke.a = 0.25 + 0.75 * (7 - i) / 7.0;
        SetColor(cr_, spoke);
        cairo_move_to(cr_, cx + inner * std::cos(angle), cy + inner * std::sin(angle));
        cairo_line_to(cr_, cx + outer * std::cos(angle), cy + outer * std::sin(angle));
        cairo_stroke(cr_);
      }
    }
  }

  // The contact's picture in a circle of diameter `d` at (x, y); without
  // a picture that decodes, the name's initials on a grey disc.
  void DrawPicture(const ControllerSnapshot& c, double x, double y, double d) {
    cairo_save(cr_);
    cairo_arc(cr_, x + d / 2, y + d / 2, d / 2, 0, 2 * std::numbers::pi);
    cairo_clip(cr_);
    cairo_surface_t* image = nullptr;
    if (c.picture) {
      if (!pictures_.filled || pictures_.bytes != *c.picture) {
        if (pictures_.surface) cairo_surface_destroy(pictures_.surface);
        pictures_.surface = DecodePicture(*c.picture);
        pictures_.bytes = *c.picture;
        pictures_.filled = true;
      }
      image = pictures_.surface;
    }
    if (image) {
      const double iw = cairo_image_surface_get_width(image);
      const double ih = cairo_image_surface_get_height(image);
      const double s = d / std::min(iw, ih);  // fill the circle, cropping the longer side
      cairo_translate(cr_, x + (d - iw * s) / 2, y + (d - ih * s) / 2);
      cairo_scale(cr_, s, s);
      cairo_set_source_surface(cr_, image, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
      cairo_paint(cr_);
    } else {
      Fill(cr_, {x, y, d, d}, kPlaceholderPicture);
      const Dynamic& fields = Member(c.content, "fields");
      std::string initials;
      for (const char* key : {"givenName", "familyName"}) {
        std::string part = Printable(Text(fields, key));
        if (!part.empty()) {
          const gchar* next = g_utf8_next_char(part.c_str());
          initials.append(part.c_str(), static_cast<std::size_t>(next - part.c_str()));
        }
      }
      if (!initials.empty()) {
        TextStyle style{d * 0.4, true, kWhite, PANGO_ALIGN_CENTER, 1};
        double h = DrawText(initials, 0, 0, d, style, false);
        DrawText(initials, x, y + (d - h) / 2, d, style);
      }
    }
    cairo_restore(cr_);
  }

  void DrawContact(const ControllerSnapshot& c, Area area) {
    Fill(cr_, area, kGroupedBackground);
    const Dynamic& content = c.content;
    if (!content.is_object()) return;
    const Dynamic& fields = Member(content, "fields");
    const bool editing = Member(content, "editing") == true;
    double y = area.y + 16;
    const double d = 96;
    DrawPicture(c, area.x + (area.w - d) / 2, y, d);
    y += d + 12;
    const std::string name = Text(content, "name");
    if (!name.empty()) {
      y += DrawText(name, area.x + 16, y, area.w - 32, {28, false, kLabel, PANGO_ALIGN_CENTER, 2});
    }
    for (const char* key : {"jobTitle", "organizationName"}) {
      std::string line = Text(fields, key);
      if (line.empty()) continue;
      y += DrawText(line, area.x + 16, y, area.w - 32,
                    {15, false, kSecondaryLabel, PANGO_ALIGN_CENTER, 1});
    }
    y += 20;

    // One card per kind of field, one row per value.
    struct Row {
      std::string label, value;
      bool link;
    };
    auto rows_of = [&](const char* key, bool link, auto value_of) {
      std::vector<Row> rows;
      const Dynamic& list = Member(fields, key);
      if (!list.is_array()) return rows;
      for (const auto& entry : list) {
        if (entry.is_object()) rows.push_back({Text(entry, "label"), value_of(entry), link});
      }
      return rows;
    };
    std::vector<std::vector<Row>> cards;
    cards.push_back(rows_of("phoneNumbers", true, [](const Dynamic& e) { return Text(e, "number"); }));
    cards.push_back(rows_of("emailAddresses", true, [](const Dynamic& e) { return Text(e, "email"); }));
    cards.push_back(rows_of("urlAddresses", true, [](const Dynamic& e) { return Text(e, "url"); }));
    cards.push_back(rows_of("postalAddresses", false, [](const Dynamic& e) {
      std::string city_line;
      for (const char* k : {"city", "state", "postalCode"}) {
        std::string part = Text(e, k);
        if (part.empty()) continue;
        if (!city_line.empty()) city_line += ' ';
        city_line += part;
      }
      std::string out;
      for (const std::string& line : {Text(e, "street"), city_line, Text(e, "country")}) {
        if (line.empty()) continue;
        if (!out.empty()) out += '\n';
        out += line;
      }
      return out;
    }));
    cards.push_back(rows_of("instantMessageAddresses", false, [](const Dynamic& e) {
      std::string service = Text(e, "service");
      return Text(e, "username") + (service.empty() ? "" : " (" + service + ")");
    }));
    if (const Dynamic& b = Member(fields, "birthday"); b.is_object()) {
      std::string date;
      for (const char* k : {"year", "month", "day"}) {
        std::string part = Scalar(Member(b, k));
        if (part.size() == 1) part = "0" + part;
        if (!date.empty() || k != std::string_view("year")) date += '-';
        date += part.empty() ? "-" : part;
      }
      cards.push_back({{"birthday", date, false}});
    }
    if (std::string note = Text(fields, "note"); !note.empty()) {
      cards.push_back({{"notes", note, false}});
    }

    const double card_x = area.x + 16, card_w = area.w - 32;
    const double text_x = card_x + 16 + (editing ? 34 : 0);
    const double text_w = card_w - 32 - (editing ? 34 : 0);
    for (const auto& rows : cards) {
      if (rows.empty()) continue;
      if (y > area.bottom()) break;
      // Measure first, so the card's background goes under its rows.
      std::vector<std::pair<double, double>> heights;
      double card_h = 0;
      for (const Row& row : rows) {
        double lh = DrawText(row.label, 0, 0, text_w, {13, false, kLabel}, false);
        double vh = DrawText(row.value, 0, 0, text_w, {17, false, kLabel, PANGO_ALIGN_LEFT, 4}, false);
        heights.emplace_back(lh, vh);
        card_h += 10 + lh + 2 + vh + 10;
        if (y + card_h > area.bottom()) break;
      }
      SetColor(cr_, kWhite);
      RoundedRect(cr_, {card_x, y, card_w, card_h}, 10);
      cairo_fill(cr_);
      double row_y = y;
      for (std::size_t i = 0; i < heights.size(); ++i) {
        const Row& row = rows[i];
        const auto [lh, vh] = heights[i];
        const double row_h = 10 + lh + 2 + vh + 10;
        if (i > 0) Fill(cr_, {card_x + 16, row_y - 0.5, card_w - 16, 0.5}, kSeparator);
        if (editing) {
          const double r = 11, cx = card_x + 16 + r, cy = row_y + row_h / 2;
          SetColor(cr_, kDelete);
          cairo_arc(cr_, cx, cy, r, 0, 2 * std::numbers::pi);
          cairo_fill(cr_);
          Fill(cr_, {cx - 6, cy - 1, 12, 2}, kWhite);
        }
        DrawText(row.label, text_x, row_y + 10, text_w, {13, false, kLabel});
        DrawText(row.value, text_x, row_y + 12 + lh, text_w,
                 {17, false, row.link && !editing ? kTint : kLabel, PANGO_ALIGN_LEFT, 4});
        row_y += row_h;
      }
      y += card_h + 20;
    }
  }

  // An alert's box in the middle of the screen: title, message and, below
  // them, one button per row.
  void DrawAlertBox(const std::string& title, const std::string& message,
                    const std::vector<std::string>& buttons) {
    const double w = 270, pad = 16, text_w = w - 2 * pad;
    const TextStyle title_style{17, true, kLabel, PANGO_ALIGN_CENTER};
    const TextStyle message_style{13, false, kLabel, PANGO_ALIGN_CENTER, 12};
    const double th = title.empty() ? 0 : DrawText(title, 0, 0, text_w, title_style, false);
    const double mh = message.empty() ? 0 : DrawText(message, 0, 0, text_w, message_style, false);
    const double text_h = 19 + th + (th > 0 && mh > 0 ? 4 : 0) + mh + 19;
    const double button_h = 44;
    const double h = text_h + button_h * static_cast<double>(buttons.size());
    const double x = (screen_.width - w) / 2, y = std::max(0.0, (screen_.height - h) / 2);
    SetColor(cr_, kAlertBackground);
    RoundedRect(cr_, {x, y, w, h}, 14);
    cairo_fill(cr_);
    double ty = y + 19;
    if (th > 0) ty += DrawText(title, x + pad, ty, text_w, title_style) + (mh > 0 ? 4 : 0);
    if (mh > 0) DrawText(message, x + pad, ty, text_w, message_style);
    double by = y + text_h;
    for (const std::string& button : buttons) {
      Fill(cr_, {x, by, w, 0.5}, kSeparator);
      const TextStyle style{17, false, kTint, PANGO_ALIGN_CENTER, 1};
      double bh = DrawText(button, 0, 0, text_w, style, false);
      DrawText(button, x + pad, by + (button_h - bh) / 2, text_w, style);
      by += button_h;
    }
  }

  void DrawPrompt(const PromptSnapshot& prompt) {
    Dim(0.2);
    const std::string what = prompt.service == "contacts" ? "Your Contacts" : prompt.service;
    DrawAlertBox("\u201c" + screen_.application_name + "\u201d Would Like to Access " + what,
                 prompt.usage_description, prompt.buttons);
  }

  // A contact picture as an image surface, or null when it does not decode
  // within the platform's image limits.
  static cairo_surface_t* DecodePicture(const std::string& bytes) {
    if (!imageio::DecodeImage(bytes).ok()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                      bytes.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    cairo_surface_t* surface = nullptr;
    if (pixbuf && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
        gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB) {
      const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
      const int channels = gdk_pixbuf_get_n_channels(pixbuf);
      const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
      const int in_stride = gdk_pixbuf_get_rowstride(pixbuf);
      const guchar* in = gdk_pixbuf_read_pixels(pixbuf);
      surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(surface);
        unsigned char* out = cairo_image_surface_get_data(surface);
        const int out_stride = cairo_image_surface_get_stride(surface);
        for (int row = 0; row < h; ++row) {
          const guchar* p = in + static_cast<std::ptrdiff_t>(row) * in_stride;
          auto* q = reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(row) * out_stride);
          for (int col = 0; col < w; ++col, p += channels) {
            const std::uint32_t a = alpha ? p[3] : 255;
            auto pre = [a](guchar v) { return (static_cast<std::uint32_t>(v) * a + 127) / 255; };
            q[col] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
          }
        }
        cairo_surface_mark_dirty(surface);
      } else {
        cairo_surface_destroy(surface);
        surface = nullptr;
      }
    }
    g_object_unref(loader);
    return surface;
  }

  cairo_t* cr_;
  PangoContext* context_;
  const ScreenOptions& screen_;
  PictureCache& pictures_;
  double safe_top_;
};

void AppendToString(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

[[noreturn]] void PngFailed(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Encodes an RGB24 surface as an 8-bit RGB PNG with no ancillary chunks.
// Fast settings (no row filter, the lightest compression): a screen is
// mostly flat colour, which these settings still pack well, and a picture
// is written for every change of a run.
Result<std::string> EncodePng(cairo_surface_t* surface) {
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  std::string out, error;
  out.reserve(256 * 1024);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, PngFailed, PngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Error{kRenderErrorDomain, 4, "cannot encode the picture: out of memory"};
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error{kRenderErrorDomain, 4, "cannot encode the picture: " + error};
  }
  png_set_write_fn(png, &out, AppendToString, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  // Cairo's RGB24 pixels are 32-bit words 0x00RRGGBB in native byte order.
  if constexpr (std::endian::native == std::endian::little) {
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
  } else {
    png_set_filler(png, 0, PNG_FILLER_BEFORE);
  }
  for (int y = 0; y < h; ++y) png_write_row(png, data + static_cast<std::ptrdiff_t>(y) * stride);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

Status CheckFonts(const std::string& font_directory) {
  for (const char* file : {kRegularFontFile, kBoldFontFile}) {
    const std::string path = font_directory + "/" + file;
    if (::access(path.c_str(), R_OK) != 0) {
      return Error{kRenderErrorDomain, 2,
                   "the font " + path + " is missing or unreadable (Debian package "
                   "fonts-dejavu-core; scripts/setup installs it)"};
    }
  }
  return Status::Ok();
}

Result<std::unique_ptr<SceneRenderer>> SceneRenderer::Create(const std::string& font_directory) {
  auto fonts = std::make_unique<Fonts>();
  fonts->config = FcConfigCreate();
  if (!fonts->config) return Error{kRenderErrorDomain, 1, "cannot create a font configuration"};
  if (Status s = CheckFonts(font_directory); !s.ok()) return s.error();
  for (const char* file : {kRegularFontFile, kBoldFontFile}) {
    const std::string path = font_directory + "/" + file;
    if (!FcConfigAppFontAddFile(fonts->config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
      return Error{kRenderErrorDomain, 2, "the font " + path + " cannot be loaded"};
    }
  }
  fonts->font_map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (!fonts->font_map) return Error{kRenderErrorDomain, 1, "cannot create a font map"};
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fonts->font_map), fonts->config);
  fonts->context = pango_font_map_create_context(fonts->font_map);
  // Every option that changes how glyphs are drawn is fixed here, so that
  // the pixels do not depend on the machine.
  fonts->options = cairo_font_options_create();
  cairo_font_options_set_antialias(fonts->options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_subpixel_order(fonts->options, CAIRO_SUBPIXEL_ORDER_RGB);
  cairo_font_options_set_hint_style(fonts->options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(fonts->options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(fonts->context, fonts->options);
  pango_context_set_round_glyph_positions(fonts->context, FALSE);
  pango_context_set_base_dir(fonts->context, PANGO_DIRECTION_LTR);
  PangoLanguage* language = pango_language_from_string("en");
  pango_context_set_language(fonts->context, language);
  // Opens both faces now (a text in each, drawn small): the first picture
  // then costs what every other does.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
  cairo_t* cr = cairo_create(surface);
  pango_cairo_update_context(cr, fonts->context);
  for (PangoWeight weight : {PANGO_WEIGHT_NORMAL, PANGO_WEIGHT_BOLD}) {
    PangoLayout* layout = pango_layout_new(fonts->context);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family_static(font, kFontFamily);
    pango_font_description_set_weight(font, weight);
    pango_font_description_set_absolute_size(font, 17 * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, "Aa 0", -1);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return std::unique_ptr<SceneRenderer>(new SceneRenderer(std::move(fonts)));
}

struct SceneRenderer::Canvas {
  cairo_surface_t* surface = nullptr;
  PictureCache pictures;
  ~Canvas() {
    if (surface) cairo_surface_destroy(surface);
  }
};

SceneRenderer::SceneRenderer(std::unique_ptr<Fonts> fonts) : fonts_(std::move(fonts)) {}
SceneRenderer::~SceneRenderer() = default;

Result<std::string> SceneRenderer::RenderPng(const SceneSnapshot& scene,
                                             const ScreenOptions& screen) {
  if (!(screen.width >= 1 && screen.width <= 4096 && screen.height >= 1 &&
        screen.height <= 4096)) {
    return Error{kRenderErrorDomain, 3, "the screen must be 1 to 4096 points wide and high"};
  }
  if (screen.scale != 2 && screen.scale != 3) {
    return Error{kRenderErrorDomain, 3, "the screen's scale must be 2 or 3"};
  }
  const int w = static_cast<int>(std::lround(screen.width * screen.scale));
  const int h = static_cast<int>(std::lround(screen.height * screen.scale));
  if (!canvas_ || cairo_image_surface_get_width(canvas_->surface) != w ||
      cairo_image_surface_get_height(canvas_->surface) != h) {
    canvas_.reset();
    cairo_surface_t* created = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    if (cairo_surface_status(created) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(created);
      return Error{kRenderErrorDomain, 4, "cannot make a surface for the picture"};
    }
    canvas_ = std::make_unique<Canvas>();
    canvas_->surface = created;
  }
  cairo_surface_t* surface = canvas_->surface;
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, screen.scale, screen.scale);
  pango_cairo_update_context(cr, fonts_->context);
  Painter(cr, fonts_->context, screen, canvas_->pictures).Draw(scene);
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status != CAIRO_STATUS_SUCCESS) {
    canvas_.reset();
    return Error{kRenderErrorDomain, 4,
                 std::string("cannot draw the scene: ") + cairo_status_to_string(status)};
  }
  cairo_surface_flush(surface);
  return EncodePng(surface);
}

}  // namespace vk::uikit::render
