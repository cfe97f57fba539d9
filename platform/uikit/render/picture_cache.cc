/*
 * Decodes image bytes into a cairo surface and keeps the last result beside the bytes it came
 * from. Decoded compares the whole byte string with the kept one and decodes again when they
 * differ. Decode asks the platform's own decoder whether the image is acceptable, then has
 * gdk-pixbuf produce the pixels and converts them.
 */
#include "platform/uikit/render/picture_cache.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>

#include "platform/imageio/image_source.h"

namespace vk::uikit::render {
namespace {

// An image as a premultiplied ARGB32 surface, or null.
cairo_surface_t* Decode(const std::string& bytes) {
  if (!imageio::DecodeImage(bytes).ok()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), nullptr);
  // The close stands first in the expression so that it runs even when the write failed.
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
        // Rows may be padded, and differently on each side, so both are found by their own stride.
        const guchar* p = in + static_cast<std::ptrdiff_t>(row) * in_stride;
        auto* q = reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(row) * out_stride);
        for (int col = 0; col < w; ++col, p += channels) {
          const std::uint32_t a = alpha ? p[3] : 255;
          // Multiplies by alpha and rounds to nearest: 200 at alpha 128 is (25600 + 127) / 255 =
          // 100. At alpha 255 the value is unchanged.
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
  // The loader owns the pixbuf, so it is let go after the pixels are copied.
  g_object_unref(loader);
  return surface;
}

}  // namespace

PictureCache::~PictureCache() {
  if (surface_) cairo_surface_destroy(surface_);
}

cairo_surface_t* PictureCache::Decoded(const std::string& bytes) {
  // A null result is kept too, so bytes that failed are not decoded again; filled_ tells a first
  // call from one with empty bytes.
  if (!filled_ || bytes_ != bytes) {
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = Decode(bytes);
    bytes_ = bytes;
    filled_ = true;
  }
  return surface_;
}

}  // namespace vk::uikit::render
