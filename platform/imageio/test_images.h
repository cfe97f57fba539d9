// Small real images for tests, encoded with the same library that decodes
// them.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace vk::imageio {

// A `width` x `height` image in `type` ("png", "jpeg"; "gif" is read-only in
// the library, so a fixed 1x1 GIF stands in for it), filled with one colour.
inline std::string TestImage(const std::string& type, int width = 2, int height = 2,
                             unsigned char shade = 0x80) {
  if (type == "gif") {
    return std::string(
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00"
        "\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
        43);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, (static_cast<guint32>(shade) << 24) | (0x40u << 16) | (0x20u << 8));
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type.c_str(), nullptr, nullptr)) {
    out.assign(buffer, size);
  }
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

}  // namespace vk::imageio
