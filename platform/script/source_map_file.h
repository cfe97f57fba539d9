// Finding and reading a script's source map: the URL its last
// `//# sourceMappingURL=` comment gives, read from an inline data URL or from
// a file of the application package. Never from the network, never from
// outside the package. (Decoding the map is the prelude's job.)
//
// Pure functions over a FileSystem; safe on any thread the file system is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/file_system.h"
#include "platform/foundation/status.h"

namespace vk::script {

// A larger map is refused (bundlers write a few MiB for a large bundle).
inline constexpr std::size_t kMaxSourceMapBytes = 64u << 20;

// The URL of the last line comment `//# sourceMappingURL=URL` (or the older
// `//@`) in `source`; empty when there is none.
std::optional<std::string> FindSourceMappingUrl(std::string_view source);

// The text of the map `url` names for the script at `script_path`:
//  - `data:[type][;base64],DATA`: DATA, base64 or percent-encoded;
//  - otherwise a relative URL (percent-encoded path; query and fragment
//    ignored) resolved against the script's directory, which must name a
//    regular file inside `package_root` once every link is resolved.
// An absolute path, any other scheme, a path leaving the package, a file that
// is not regular or larger than kMaxSourceMapBytes is an error saying why.
Result<std::string> ReadSourceMap(const FileSystem& fs, std::string_view url,
                                  const std::string& script_path, const std::string& package_root);

}  // namespace vk::script
