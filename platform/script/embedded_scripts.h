// Script sources compiled into the program (see CMakeLists.txt), so they are
// found wherever it runs; in UTF-16, the engine's own form.
#pragma once

#include <string_view>

#include "platform/script/engine_helpers.h"

namespace vk::script {

// The prelude's parts (prelude/*.js), each a function of the host's native
// parts and of an object the parts share (see engine_globals.cc).
extern const std::u16string_view kPreludeLoader;      // loader.js
extern const std::u16string_view kPreludeTiming;      // timing.js
extern const std::u16string_view kPreludeEvents;      // events.js
extern const std::u16string_view kPreludeConsole;     // console.js
extern const std::u16string_view kPreludeEncoding;    // encoding.js
extern const std::u16string_view kPreludeClone;       // clone.js
extern const std::u16string_view kPreludeUrl;         // url.js
extern const std::u16string_view kPreludeSourceMaps;  // source_maps.js

// Libraries bundled from libraries/ (npm packages), each the body of a
// function that returns what the library exports; loaded on first use.
extern const std::u16string_view kUrlLibrarySource;        // libraries/url.js
extern const std::u16string_view kSourceMapLibrarySource;  // libraries/source_map.js

// An engine string of an embedded source.
inline ScopedJSString MakeEmbeddedString(std::u16string_view text) {
  static_assert(sizeof(char16_t) == sizeof(JSChar));
  return ScopedJSString::Adopt(
      JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(text.data()), text.size()));
}

}  // namespace vk::script
