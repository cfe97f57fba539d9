// Loading a contact picture from the text given as "thumbnailPath". Sources,
// tried in order:
//  1. "assets-library..." : the photo-library asset with that URL, requested
//     synchronously on a background thread while the caller waits;
//  2. a URL with a scheme and a host: fetched over HTTP(S) with a timeout and
//     a size cap (other schemes fetch nothing);
//  3. an absolute path: the file, only when it lies (symbolic links resolved)
//     inside the application's package or its data container;
//  4. otherwise a resource of the package ("name.ext"), which cannot leave
//     the package directory.
// Load answers the bytes, or nothing: whatever the source, the data must be a
// PNG, JPEG or GIF image that decodes, within the caps of
// platform/imageio/image_source.h (20 MiB); a path that is not a regular
// file (a FIFO, a device) is refused at once. Thread-safe when its fetcher
// is.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/foundation/bundle.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/status.h"
#include "platform/imageio/image_source.h"
#include "platform/photos/photo_library.h"

namespace vk::contacts {

// A synchronous HTTP(S) GET. Answers the body of a 2xx response.
class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  virtual Result<std::string> Fetch(const std::string& url) = 0;
};

// HttpFetcher over libcurl: http and https only (redirects too, at most 5),
// `timeout` for the whole transfer, bodies over `max_bytes` (by default the
// one cap of every image) refused.
class CurlHttpFetcher : public HttpFetcher {
 public:
  explicit CurlHttpFetcher(std::chrono::milliseconds timeout = std::chrono::seconds(15),
                           std::size_t max_bytes = imageio::kMaxImageBytes);
  Result<std::string> Fetch(const std::string& url) override;

 private:
  std::chrono::milliseconds timeout_;
  std::size_t max_bytes_;
};

// True when `text` read as a URL has both a scheme and a host.
bool HasSchemeAndHost(const std::string& text);

class ImageLoader {
 public:
  struct Options {
    FileSystem* fs = nullptr;
    const Bundle* bundle = nullptr;       // may be null: no package reads
    std::string container_root;           // empty: no container reads
    const PhotoLibrary* photos = nullptr;  // may be null: no asset reads
    HttpFetcher* http = nullptr;          // may be null: no URL reads
    Scheduler* scheduler = nullptr;       // counts the background request as work
    // Device tools: any absolute path may be read.
    bool unconfined_paths = false;
  };
  explicit ImageLoader(Options options) : o_(std::move(options)) {}

  std::optional<std::string> Load(const std::string& source) const;

 private:
  std::optional<std::string> LoadAsset(const std::string& url) const;
  std::optional<std::string> LoadFile(const std::string& path) const;
  std::optional<std::string> LoadResource(const std::string& name) const;

  Options o_;
};

}  // namespace vk::contacts
