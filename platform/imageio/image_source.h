// Image data as the platform's image decoder sees it. Every image the host
// takes in (a contact picture from a file, the photo library or the network;
// an image added to the photo library) must be one a well-kept image library
// decodes: PNG, JPEG or GIF, of at most kMaxImageBytes and kMaxImagePixels.
// Checking a header is not enough: the whole image is decoded, with
// gdk-pixbuf's loaders for these three formats only.
//
// Thread-safe: each call uses a loader of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace vk::imageio
