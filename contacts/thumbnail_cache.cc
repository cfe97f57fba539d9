#include "contacts/thumbnail_cache.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

namespace vk::contacts {
namespace {

constexpr std::string_view kExtension = ".jpg";

std::string Sha256Hex(std::string_view in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string Normal(const std::string& p) {
  std::string n = std::filesystem::path(p).lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

}  // namespace

ThumbnailCache::ThumbnailCache(FileSystem& fs, const std::string& caches_directory)
    : fs_(fs), dir_(Normal(JoinPath(caches_directory, "ContactThumbnails"))) {}

std::string ThumbnailCache::PathFor(const std::string& contact_identifier) const {
  return JoinPath(dir_, Sha256Hex(contact_identifier) + std::string(kExtension));
}

bool ThumbnailCache::IsCachePath(const std::string& path) const {
  if (path.empty() || path[0] != '/') return false;
  const std::filesystem::path p(Normal(path));
  if (p.parent_path().string() != dir_) return false;
  const std::string name = p.filename().string();
  if (name.size() != 64 + kExtension.size() || name.substr(64) != kExtension) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = name[i];
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

Result<std::string> ThumbnailCache::Store(const std::string& contact_identifier, std::string_view data) {
  const std::string path = PathFor(contact_identifier);
  // The common case of a listing: the file is there with that content. One
  // read settles it; the directory is made (and its mode set) only on write.
  if (auto old = fs_.ReadFile(path); old.ok() && old.value() == data) return path;
  if (Status s = fs_.CreateDirectories(dir_); !s.ok()) return s.error();
  ::chmod(dir_.c_str(), 0700);
  if (Status s = fs_.WriteFileAtomically(path, data, 0600); !s.ok()) return s.error();
  return path;
}

void ThumbnailCache::Remove(const std::string& contact_identifier) {
  const std::string path = PathFor(contact_identifier);
  if (fs_.Exists(path)) (void)fs_.RemoveItem(path);
}

}  // namespace vk::contacts
