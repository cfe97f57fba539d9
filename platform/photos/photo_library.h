// The device's photo library (DEVICE/Media/) and the asset lookup and image
// requests through which an application reads it.
//
// Images are kept as Media/DCIM/100APPLE/<ID>.<EXT>, where ID is an upper-case
// UUID; an asset is named by its asset-library URL
// "assets-library://asset/asset.<EXT>?id=<ID>&ext=<EXT>". A URL whose id or
// extension is not of that form names no asset, so a URL can never reach a
// file outside the library. Thread-safe: no state beyond the directory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/identifiers.h"
#include "platform/foundation/status.h"

namespace vk {

struct PHAsset {
  std::string local_identifier;  // "<ID>/L0/001"
  std::string path;              // the image file
  std::string uniform_type_identifier;  // "public.jpeg", "public.png", ...
};

class PhotoLibrary {
 public:
  // `fs` (the real file system by default) must outlive the library. New
  // assets' identifiers come from `identifiers` (null: random).
  explicit PhotoLibrary(std::string device_dir, FileSystem& fs = RealFileSystem(),
                        std::shared_ptr<IdentifierSource> identifiers = nullptr);

  // Adds an image (its bytes and its file extension, without the dot) and
  // answers its asset-library URL. The extension must be 1 to 8 letters or
  // digits, and the bytes a PNG, JPEG or GIF image that decodes, within the
  // caps of platform/imageio/image_source.h.
  Result<std::string> AddImage(std::string_view bytes, const std::string& extension);
  // Adds a copy of an image file; the extension comes from the file's name.
  Result<std::string> AddImageFile(const std::string& path);

  // The assets the URLs name, in order; URLs that name none are left out.
  std::vector<PHAsset> FetchAssetsWithALAssetURLs(const std::vector<std::string>& urls) const;

  const std::string& directory() const { return dir_; }

 private:
  std::string dir_;  // Media/DCIM/100APPLE
  FileSystem& fs_;
  std::shared_ptr<IdentifierSource> identifiers_;
};

// Requests the data of an asset. Only synchronous requests are offered: the
// handler runs on the calling thread before RequestImageDataForAsset returns,
// with the data (absent when the image cannot be read) and its type.
class PHImageManager {
 public:
  struct RequestOptions {
    bool synchronous = true;
  };
  using Handler = std::function<void(std::optional<std::string> data, std::string data_uti)>;

  void RequestImageDataForAsset(const PHAsset& asset, const RequestOptions& options,
                                const Handler& handler) const;
};

}  // namespace vk
