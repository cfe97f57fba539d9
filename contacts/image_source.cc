/*
 * Turns the text that names a contact's picture into the bytes of an image. Load picks one source
 * by the shape of the text, and what that source yields must decode before it is returned. A
 * resource name ends in the same file reader as an absolute path, so one set of checks covers
 * both. Remote sources go through the fetcher given in the options; the libcurl one here finds the
 * library's functions at run time and collects the body through a callback that enforces the size
 * cap.
 */
#include "contacts/image_source.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cctype>

#include "platform/foundation/log.h"
#include "platform/imageio/image_source.h"
#include <mutex>
#include <thread>

namespace vk::contacts {
namespace {

// What one transfer has received so far. Fetch shares it with the write callback through a raw
// pointer, so it must outlive easy_perform.
struct Body {
  std::string data;
  std::size_t max;
  bool too_large = false;
};

// libcurl hands over the body piece by piece. Returning a count other than len ends the transfer
// with a write error, so too_large is what lets Fetch tell an oversized body from other failures.
// With a max of 1000, pieces of 600 and 300 bytes are kept and a further 200 is refused, since 900
// + 200 > 1000.
size_t WriteBody(char* ptr, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t len = size * n;
  if (body->data.size() + len > body->max) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->data.append(ptr, len);
  return len;
}

// The HTTP client library, loaded on the first remote fetch: a launch that
// fetches nothing does not pay for loading it and the libraries it needs.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
};

// The initializer of a static local runs once even when several threads arrive together, which
// also keeps global_init to one call. A failure is remembered too: after a null result later calls
// do not try again. The library stays loaded, because the returned table points into it.
const CurlApi* LoadCurl() {
  static const CurlApi* api = []() -> const CurlApi* {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    auto sym = [lib](const char* name) { return dlsym(lib, name); };
    static CurlApi loaded{
        reinterpret_cast<decltype(&curl_global_init)>(sym("curl_global_init")),
        reinterpret_cast<decltype(&curl_easy_init)>(sym("curl_easy_init")),
        reinterpret_cast<decltype(&curl_easy_setopt)>(sym("curl_easy_setopt")),
        reinterpret_cast<decltype(&curl_easy_perform)>(sym("curl_easy_perform")),
        reinterpret_cast<decltype(&curl_easy_getinfo)>(sym("curl_easy_getinfo")),
        reinterpret_cast<decltype(&curl_easy_cleanup)>(sym("curl_easy_cleanup")),
        reinterpret_cast<decltype(&curl_easy_strerror)>(sym("curl_easy_strerror"))};
    // One missing symbol rejects the whole table, so a caller has only the returned pointer to
    // test.
    if (!loaded.global_init || !loaded.easy_init || !loaded.easy_setopt || !loaded.easy_perform ||
        !loaded.easy_getinfo || !loaded.easy_cleanup || !loaded.easy_strerror) {
      return nullptr;
    }
    loaded.global_init(CURL_GLOBAL_DEFAULT);
    return &loaded;
  }();
  return api;
}

}  // namespace

CurlHttpFetcher::CurlHttpFetcher(std::chrono::milliseconds timeout, std::size_t max_bytes)
    : timeout_(timeout), max_bytes_(max_bytes) {}

Result<std::string> CurlHttpFetcher::Fetch(const std::string& url) {
  const CurlApi* api = LoadCurl();
  if (api == nullptr) return Error{"NSURLErrorDomain", -1, "the HTTP client library is not available"};
  CURL* curl = api->easy_init();
  if (curl == nullptr) return Error{"NSURLErrorDomain", -1, "cannot start a transfer"};
  Body body{{}, max_bytes_};
  api->easy_setopt(curl, CURLOPT_URL, url.c_str());
  api->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  api->easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  api->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
  // This can refuse a body by its announced length, before it arrives; WriteBody counts the bytes
  // that do arrive, announced or not.
  api->easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes_));
  // Without this libcurl may use signals for its timeouts, which does not suit a process with
  // several threads.
  api->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  api->easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = api->easy_perform(curl);
  long status = 0;
  api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  api->easy_cleanup(curl);
  // Tested first, because a transfer stopped by WriteBody also has an rc other than CURLE_OK and
  // would be reported as a general failure below.
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error{"NSURLErrorDomain", -1103, "resource exceeds maximum size"};
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error{"NSURLErrorDomain", -1001, "The request timed out."};
  if (rc != CURLE_OK) return Error{"NSURLErrorDomain", -1, api->easy_strerror(rc)};
  // To libcurl an error page is a successful transfer, so the status needs a test of its own.
  if (status < 200 || status > 299) {
    return Error{"NSURLErrorDomain", -1011, "HTTP status " + std::to_string(status)};
  }
  return std::move(body.data);
}

bool HasSchemeAndHost(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  std::size_t i = 1;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  // i never passes text.size(), so compare cannot throw. "face.png" consists of scheme characters
  // only, so an empty rest is compared and the answer is false.
  if (text.compare(i, 3, "://") != 0) return false;
  std::string authority = text.substr(i + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  if (!host.empty() && host[0] == '[') {
    // An IPv6 address holds colons, so here the host ends at the bracket. Without a closing one,
    // find gives npos, npos + 1 wraps to 0 and the host is empty.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

std::optional<std::string> ImageLoader::Load(const std::string& source) const {
  std::optional<std::string> data;
  // Must precede the URL test: such a text can have a scheme and a host too and would go to the
  // fetcher.
  if (source.rfind("assets-library", 0) == 0) {
    data = LoadAsset(source);
  } else if (HasSchemeAndHost(source)) {
    if (o_.http == nullptr) return std::nullopt;
    auto r = o_.http->Fetch(source);
    if (!r.ok() || r.value().empty()) return std::nullopt;
    data = std::move(r.value());
  } else if (!source.empty() && source[0] == '/') {
    data = LoadFile(source);
  } else {
    data = LoadResource(source);
  }
  if (!data) return std::nullopt;
  // Only a picture the image library decodes becomes a contact's picture.
  auto image = imageio::DecodeImage(*data);
  if (!image.ok()) {
    SystemLog("the picture " + source + " is not used: " + image.error().description);
    return std::nullopt;
  }
  // The bytes go out as they came; the decoded picture served only as the check.
  return data;
}

std::optional<std::string> ImageLoader::LoadAsset(const std::string& url) const {
  if (o_.photos == nullptr) return std::nullopt;
  std::optional<std::string> data;
  // The library answers a synchronous request on a background thread; the
  // operation waits for it.
  if (o_.scheduler != nullptr) o_.scheduler->WorkStarted();
  // The thread uses this function's locals by reference, and the join below keeps them alive until
  // it ends. The work is counted before the thread starts, so WorkEnded cannot come first.
  std::thread worker([&] {
    auto assets = o_.photos->FetchAssetsWithALAssetURLs({url});
    if (!assets.empty()) {
      PHImageManager().RequestImageDataForAsset(
          assets.front(), PHImageManager::RequestOptions{true},
          [&](std::optional<std::string> d, std::string) { data = std::move(d); });
    }
    // Outside the test on assets, so that a URL matching nothing still balances WorkStarted.
    if (o_.scheduler != nullptr) o_.scheduler->WorkEnded();
  });
  worker.join();
  return data;
}

std::optional<std::string> ImageLoader::LoadFile(const std::string& path) const {
  // The check and the read both use the resolved path, so a link is judged by its target.
  auto real = o_.fs->ResolvePath(path);
  if (!real.ok()) return std::nullopt;
  if (!o_.unconfined_paths) {
    const bool allowed =
        (o_.bundle != nullptr && ResolvesInside(*o_.fs, real.value(), o_.bundle->path())) ||
        ResolvesInside(*o_.fs, real.value(), o_.container_root);
    if (!allowed) return std::nullopt;
  }
  auto bytes = o_.fs->ReadFileAtMost(real.value(), imageio::kMaxImageBytes);
  if (!bytes.ok()) {
    if (bytes.error().code != 260) {  // a missing file is simply no picture
      SystemLog("the picture " + path + " is not used: " + bytes.error().description);
    }
    return std::nullopt;
  }
  if (bytes.value().empty()) return std::nullopt;
  return std::move(bytes.value());
}

std::optional<std::string> ImageLoader::LoadResource(const std::string& name) const {
  if (o_.bundle == nullptr || name.empty()) return std::nullopt;
  const auto dot = name.rfind('.');
  const auto slash = name.rfind('/');
  std::string base = name, ext;
  // Only a dot after the last slash starts an extension: "faces/me.png" gives "faces/me" and
  // "png", while "a.b/face" stays whole with an empty ext.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    base = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  auto path = o_.bundle->PathForResource(base, ext);
  if (!path) return std::nullopt;
  return LoadFile(*path);
}

}  // namespace vk::contacts
