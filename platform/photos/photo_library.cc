/*
 * Stores images under fresh identifiers in one directory and finds them again by URL. Adding
 * checks the extension, decodes the bytes, writes the file atomically and answers a URL holding
 * the identifier and the extension. Lookup goes the other way: the URL is parsed, both parts are
 * checked for their strict form, and only then are they joined into a path. PHImageManager reads
 * the file that a found asset points to. No index is kept, so the directory's content alone
 * decides which assets exist.
 */
#include "platform/photos/photo_library.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/foundation/device_config.h"
#include "platform/foundation/file_system.h"
#include "platform/imageio/image_source.h"

namespace vk {
namespace {

constexpr std::string_view kUrlPrefix = "assets-library://asset/asset.";

// Letters and digits only, so an extension can hold neither a dot nor a slash when it becomes part
// of a path.
bool IsExtension(const std::string& e) {
  return !e.empty() && e.size() <= 8 &&
         std::all_of(e.begin(), e.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The form 8-4-4-4-12 with dashes at 8, 13, 18 and 23. Lower-case digits are refused because the
// files are named in upper case.
bool IsAssetId(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    if (!dash && std::islower(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Goes by the extension alone; one that is not listed, such as BMP, gets the general type.
std::string TypeFor(const std::string& ext) {
  const std::string e = Upper(ext);
  if (e == "JPG" || e == "JPEG") return "public.jpeg";
  if (e == "PNG") return "public.png";
  if (e == "GIF") return "com.compuserve.gif";
  if (e == "HEIC") return "public.heic";
  return "public.image";
}

// The id and extension of an asset-library URL, when it has that form.
std::optional<std::pair<std::string, std::string>> ParseUrl(const std::string& url) {
  if (url.compare(0, kUrlPrefix.size(), kUrlPrefix) != 0) return std::nullopt;
  const auto q = url.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::map<std::string, std::string> params;
  std::size_t pos = q + 1;
  // The last pair ends at url.size(), which puts `pos` one past it and ends the loop. When a name
  // is repeated, the later value wins.
  while (pos <= url.size()) {
    std::size_t amp = url.find('&', pos);
    if (amp == std::string::npos) amp = url.size();
    const std::string pair = url.substr(pos, amp - pos);
    const auto eq = pair.find('=');
    if (eq != std::string::npos) params[pair.substr(0, eq)] = pair.substr(eq + 1);
    pos = amp + 1;
  }
  // A missing parameter reads as an empty string, which both checks refuse. The extension is
  // upper-cased to match the stored name; the identifier is taken as it stands.
  const std::string id = params["id"], ext = Upper(params["ext"]);
  if (!IsAssetId(id) || !IsExtension(ext)) return std::nullopt;
  return std::make_pair(id, ext);
}

}  // namespace

PhotoLibrary::PhotoLibrary(std::string device_dir, FileSystem& fs,
                           std::shared_ptr<IdentifierSource> identifiers)
    : dir_(std::move(device_dir) + "/Media/DCIM/100APPLE"), fs_(fs),
      identifiers_(std::move(identifiers)) {}

Result<std::string> PhotoLibrary::AddImage(std::string_view bytes, const std::string& extension) {
  if (!IsExtension(extension)) {
    return Error{kCocoaErrorDomain, 4, "not an image file extension: \"" + extension + "\""};
  }
  // Decoding comes before anything touches the disk, so a refused image leaves neither a directory
  // nor a file.
  if (auto image = imageio::DecodeImage(bytes); !image.ok()) return image.error();
  const std::string ext = Upper(extension);
  const std::string id = NewIdentifier(identifiers_.get(), IdentifierKind::kPhotoAsset);
  if (Status s = fs_.CreateDirectories(dir_); !s.ok()) return s.error();
  const std::string path = JoinPath(dir_, id + "." + ext);
  if (Status s = fs_.WriteFileAtomically(path, bytes, 0644); !s.ok()) {
    // A write whose last flush failed leaves the image in place; with no URL
    // given out it could never be found, so it goes.
    if (fs_.Exists(path)) (void)fs_.RemoveItem(path);
    return s.error();
  }
  return std::string(kUrlPrefix) + ext + "?id=" + id + "&ext=" + ext;
}

Result<std::string> PhotoLibrary::AddImageFile(const std::string& path) {
  auto bytes = imageio::ReadImageFile(fs_, path);
  if (!bytes.ok()) return bytes.error();
  // The dot is looked for in the last path component only: "/a.b/pic" has no extension, and
  // AddImage refuses the empty one.
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return AddImage(bytes.value(), dot == std::string::npos ? "" : name.substr(dot + 1));
}

std::vector<PHAsset> PhotoLibrary::FetchAssetsWithALAssetURLs(
    const std::vector<std::string>& urls) const {
  std::vector<PHAsset> out;
  for (const std::string& url : urls) {
    auto parsed = ParseUrl(url);
    if (!parsed) continue;
    const std::string path = JoinPath(dir_, parsed->first + "." + parsed->second);
    if (!fs_.Exists(path)) continue;
    out.push_back(PHAsset{parsed->first + "/L0/001", path, TypeFor(parsed->second)});
  }
  return out;
}

// Calls the handler exactly once, with the data or with nullopt, and passes the type in both
// cases.
void PHImageManager::RequestImageDataForAsset(const PHAsset& asset, const RequestOptions&,
                                              const Handler& handler) const {
  auto bytes = RealFileSystem().ReadFileAtMost(asset.path, imageio::kMaxImageBytes);
  if (bytes.ok()) {
    handler(std::move(bytes.value()), asset.uniform_type_identifier);
  } else {
    handler(std::nullopt, asset.uniform_type_identifier);
  }
}

}  // namespace vk
