#include "platform/imageio/image_source.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

namespace vk::imageio {
namespace {

// The format the data's signature names, among the three taken.
const char* SniffType(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (b.size() >= 3 && b.substr(0, 3) == std::string_view("\xff\xd8\xff", 3)) return "jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "gif";
  return nullptr;
}

Error ImageError(long code, const std::string& text) {
  return Error{kImageErrorDomain, code, text};
}

struct Decoding {
  int width = 0;
  int height = 0;
  bool too_many_pixels = false;
};

void OnSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* d = static_cast<Decoding*>(data);
  d->width = width;
  d->height = height;
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxImagePixels) {
    d->too_many_pixels = true;
    // A size of zero makes the loader give up before it allocates the
    // picture.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

}  // namespace

Result<ImageInfo> DecodeImage(std::string_view bytes) {
  if (bytes.size() > kMaxImageBytes) {
    return ImageError(1, "the image is larger than " + std::to_string(kMaxImageBytes) +
                             " bytes (" + std::to_string(bytes.size()) + ")");
  }
  const char* type = SniffType(bytes);
  if (type == nullptr) return ImageError(2, "the data is not a PNG, JPEG or GIF image");

  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (loader == nullptr) {
    std::string text = error != nullptr ? error->message : "no decoder";
    g_clear_error(&error);
    return ImageError(3, std::string("cannot decode ") + type + " images: " + text);
  }
  Decoding decoding;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &decoding);
  // Fed in parts, so that a picture found too large stops the work at once.
  constexpr std::size_t kPart = 64 * 1024;
  bool ok = true;
  for (std::size_t pos = 0; ok && pos < bytes.size() && !decoding.too_many_pixels; pos += kPart) {
    const std::size_t n = std::min(kPart, bytes.size() - pos);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + pos), n,
                                 &error) != FALSE;
  }
  if (ok && !decoding.too_many_pixels) ok = gdk_pixbuf_loader_close(loader, &error) != FALSE;
  if (!ok || decoding.too_many_pixels) {
    // Closing a loader that failed reports the same failure again.
    if (ok) (void)gdk_pixbuf_loader_close(loader, nullptr);
    else if (error == nullptr) (void)gdk_pixbuf_loader_close(loader, nullptr);
  }
  const bool decoded = ok && !decoding.too_many_pixels &&
                       gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  std::string message = error != nullptr ? error->message : "";
  g_clear_error(&error);
  g_object_unref(loader);

  if (decoding.too_many_pixels) {
    return ImageError(4, "the " + std::string(type) + " image is " +
                             std::to_string(decoding.width) + "x" +
                             std::to_string(decoding.height) + " pixels, more than " +
                             std::to_string(kMaxImagePixels) + " in all");
  }
  if (!decoded) {
    return ImageError(5, std::string("the ") + type + " image cannot be decoded" +
                             (message.empty() ? "" : ": " + message));
  }
  return ImageInfo{type, decoding.width, decoding.height};
}

}  // namespace vk::imageio
