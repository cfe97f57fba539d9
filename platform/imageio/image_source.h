// Image data as the platform's image decoder sees it. Every image the host
// takes in (a contact picture from a file, the photo library or the network;
// an image added to the photo library) must be one a well-kept image library
// decodes: PNG, JPEG or GIF, of at most kMaxImageBytes and kMaxImagePixels.
// Checking a header is not enough: the whole image is decoded, PNG with
// libpng, JPEG with libjpeg and GIF with gdk-pixbuf's loader, and any damage
// the decoder meets (missing or corrupt image data, a file cut short) refuses
// it, even where a lenient viewer would show the rest.
//
// Thread-safe: each call uses a loader of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/file_system.h"
#include "platform/foundation/status.h"

namespace vk::imageio {

// One size cap for every image, whatever its source: 20 MiB of data.
inline constexpr std::size_t kMaxImageBytes = 20 * 1024 * 1024;
// Decoding is refused above this many pixels (a small file can describe a
// huge picture): 64 million, more than a 48-megapixel camera's photos.
inline constexpr std::uint64_t kMaxImagePixels = 64ull * 1024 * 1024;

inline constexpr const char* kImageErrorDomain = "VeskoraImageErrorDomain";

struct ImageInfo {
  std::string type;  // "png", "jpeg" or "gif"
  int width = 0;
  int height = 0;
};

// Decodes `bytes`; answers its type and size, or an error saying why it is
// not an image the host takes.
Result<ImageInfo> DecodeImage(std::string_view bytes);

// The bytes of the image file at `path`, read through `fs` under the same
// rules: a regular file (a FIFO, a device or a directory is refused without
// waiting), read no further than the size cap, decoded whole. Errors name
// the path.
Result<std::string> ReadImageFile(const FileSystem& fs, const std::string& path);

}  // namespace vk::imageio
