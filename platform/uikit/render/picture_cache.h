// Decoded pictures (a contact's thumbnail) kept for the next pictures of a
// run, which mostly show the same ones again. One thread at a time.
#pragma once

#include <cairo.h>

#include <string>

namespace vk::uikit::render {

class PictureCache {
 public:
  PictureCache() = default;
  ~PictureCache();
  PictureCache(const PictureCache&) = delete;
  PictureCache& operator=(const PictureCache&) = delete;

  // The encoded image `bytes` as a surface owned by the cache, valid until
  // the next call; null when they do not decode within the platform's
  // image limits. Keeps the last one.
  cairo_surface_t* Decoded(const std::string& bytes);

 private:
  std::string bytes_;
  cairo_surface_t* surface_ = nullptr;
  bool filled_ = false;
};

}  // namespace vk::uikit::render
