// PNG encoding of a drawn screen.
#pragma once

#include <cairo.h>

#include <string>

#include "platform/foundation/status.h"

namespace vk::uikit::render {

// An RGB24 image surface as an 8-bit RGB PNG with no ancillary chunk (no
// time, no text), so the same pixels always give the same bytes.
Result<std::string> EncodePng(cairo_surface_t* surface);

}  // namespace vk::uikit::render
