#include "platform/imageio/image_source.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>
// jpeglib.h needs the standard I/O types declared first.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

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

Error TooManyPixels(const char* type, std::uint64_t width, std::uint64_t height) {
  return ImageError(4, std::string("the ") + type + " image is " + std::to_string(width) + "x" +
                           std::to_string(height) + " pixels, more than " +
                           std::to_string(kMaxImagePixels) + " in all");
}

Error Undecodable(const char* type, const std::string& why) {
  return ImageError(5, std::string("the ") + type + " image cannot be decoded" +
                           (why.empty() ? "" : ": " + why));
}

bool TooMany(std::uint64_t width, std::uint64_t height) {
  return width == 0 || height == 0 || width * height > kMaxImagePixels;
}

// --- PNG, with libpng: every row of every pass is decoded (into one row's
// buffer, dropped), then the chunks after the image data up to its end.
// Damaged or missing image data, a bad checksum of a critical chunk and a
// file cut short are errors.

struct PngInput {
  std::string_view bytes;
  std::size_t pos = 0;
  std::string error;
};

void PngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (length > in->bytes.size() - in->pos) png_error(png, "the file ends before the image does");
  std::memcpy(out, in->bytes.data() + in->pos, length);
  in->pos += length;
}

void PngError(png_structp png, png_const_charp message) {
  static_cast<PngInput*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

Result<ImageInfo> DecodePng(std::string_view bytes) {
  PngInput in{bytes, 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, PngError, PngWarning);
  if (png == nullptr) return Undecodable("png", "no memory for the decoder");
  png_infop info = png_create_info_struct(png);
  // Kept out of the frame that setjmp saves: they change after it.
  std::unique_ptr<std::vector<png_byte>> row = std::make_unique<std::vector<png_byte>>();
  // Changed after setjmp and read after a jump back: volatile.
  volatile png_uint_32 width = 0, height = 0;
  volatile bool too_many = false;
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    if (too_many) return TooManyPixels("png", width, height);
    return Undecodable("png", in.error);
  }
  png_set_read_fn(png, &in, PngRead);
  // The pixel cap is ours; libpng's own (a million pixels a side) stays.
  png_read_info(png, info);
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  if (TooMany(width, height)) {
    too_many = true;
    png_longjmp(png, 1);
  }
  png_set_strip_16(png);
  png_set_packing(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row->resize(png_get_rowbytes(png, info));
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row->data(), nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return ImageInfo{"png", static_cast<int>(width), static_cast<int>(height)};
}

// --- JPEG, with libjpeg: every scanline is decoded. The library's warnings
// about corrupt data (a file cut short, damaged entropy-coded data,
// extraneous bytes) are errors here: it would otherwise fill what is missing
// with grey and report success.

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  std::string error;
};

void JpegFail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  errors->error = text;
  std::longjmp(errors->jump, 1);
}

void JpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) JpegFail(cinfo);  // a warning: corrupt data
}

Result<ImageInfo> DecodeJpeg(std::string_view bytes) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = JpegFail;
  errors.manager.emit_message = JpegMessage;
  std::unique_ptr<std::vector<JSAMPLE>> row = std::make_unique<std::vector<JSAMPLE>>();
  volatile bool too_many = false;  // changed after setjmp, read after a jump back
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    if (too_many) return TooManyPixels("jpeg", cinfo.image_width, cinfo.image_height);
    return Undecodable("jpeg", errors.error);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (TooMany(cinfo.image_width, cinfo.image_height)) {
    too_many = true;
    std::longjmp(errors.jump, 1);
  }
  jpeg_start_decompress(&cinfo);
  row->resize(static_cast<std::size_t>(cinfo.output_width) * cinfo.output_components);
  JSAMPROW rows[1] = {row->data()};
  while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, rows, 1);
  jpeg_finish_decompress(&cinfo);
  const ImageInfo decoded{"jpeg", static_cast<int>(cinfo.image_width),
                          static_cast<int>(cinfo.image_height)};
  jpeg_destroy_decompress(&cinfo);
  return decoded;
}

// --- GIF, with gdk-pixbuf's loader, which reports damaged or missing data.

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
      TooMany(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
    d->too_many_pixels = true;
    // A size of zero makes the loader give up before it allocates the
    // picture.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

Result<ImageInfo> DecodeWithLoader(std::string_view bytes, const char* type) {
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

  if (decoding.too_many_pixels) return TooManyPixels(type, decoding.width, decoding.height);
  if (!decoded) return Undecodable(type, message);
  return ImageInfo{type, decoding.width, decoding.height};
}

}  // namespace

Result<ImageInfo> DecodeImage(std::string_view bytes) {
  if (bytes.size() > kMaxImageBytes) {
    return ImageError(1, "the image is larger than " + std::to_string(kMaxImageBytes) +
                             " bytes (" + std::to_string(bytes.size()) + ")");
  }
  const char* type = SniffType(bytes);
  if (type == nullptr) return ImageError(2, "the data is not a PNG, JPEG or GIF image");
  if (std::string_view(type) == "png") return DecodePng(bytes);
  if (std::string_view(type) == "jpeg") return DecodeJpeg(bytes);
  return DecodeWithLoader(bytes, type);
}

Result<std::string> ReadImageFile(const FileSystem& fs, const std::string& path) {
  auto bytes = fs.ReadFileAtMost(path, kMaxImageBytes);
  if (!bytes.ok()) {
    const Error& e = bytes.error();
    if (e.domain == kCocoaErrorDomain && e.code == 263) {
      return ImageError(1, path + ": the image is larger than " + std::to_string(kMaxImageBytes) +
                               " bytes");
    }
    return Error{e.domain, e.code, path + ": " + e.description};
  }
  if (auto image = DecodeImage(bytes.value()); !image.ok()) {
    return Error{image.error().domain, image.error().code,
                 path + ": " + image.error().description};
  }
  return std::move(bytes.value());
}

}  // namespace vk::imageio
