/*
 * Keeps one image file per contact and avoids rereading files that have not changed. Store tries
 * the cheapest check first: a stat against the remembered identity, then a comparison of the
 * content, and only then a write; Remember records the outcome for later calls. Two maps share one
 * mutex: seen_ lets Store skip the read, while verified_ lets VerifiedPath answer without the
 * picture at hand. The mutex is not recursive, so Known, Remember and MakeDirectory, which lock it
 * themselves, must be called without it.
 */
#include "contacts/thumbnail_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace vk::contacts {
namespace {

constexpr std::string_view kExtension = ".jpg";

// Lowercase hex, high half of each byte first: 0xAF becomes "af". The 32 bytes of the digest give
// 64 characters, the length IsCachePath expects.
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

// Works on the text alone and does not look at the disk. Normalising keeps a trailing slash, so
// "/a/b/" is cut to "/a/b"; otherwise the comparison with parent_path() in IsCachePath would fail.
// The root "/" stays.
std::string Normal(const std::string& p) {
  std::string n = std::filesystem::path(p).lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

}  // namespace

ThumbnailCache::ThumbnailCache(FileSystem& fs, const std::string& caches_directory,
                               std::function<long long()> now)
    : fs_(fs), dir_(Normal(JoinPath(caches_directory, "ContactThumbnails"))), now_(std::move(now)) {
  // The default must be the wall clock, because Remember subtracts file times from it.
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

std::string ThumbnailCache::PathFor(const std::string& contact_identifier) const {
  return JoinPath(dir_, Sha256Hex(contact_identifier) + std::string(kExtension));
}

bool ThumbnailCache::IsCachePath(const std::string& path) const {
  if (path.empty() || path[0] != '/') return false;
  const std::filesystem::path p(Normal(path));
  if (p.parent_path().string() != dir_) return false;
  const std::string name = p.filename().string();
  // 64 digits plus the 4 characters of the extension make 68; checking the length first also keeps
  // substr(64) in range.
  if (name.size() != 64 + kExtension.size() || name.substr(64) != kExtension) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = name[i];
    // Uppercase digits are refused because PathFor produces only lowercase ones.
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Pairs the file's present stat with the hash the caller passes in; the content is not read, so
// the hash is only as true as the caller's knowledge of it.
std::optional<ThumbnailCache::Seen> ThumbnailCache::Identity(const std::string& path,
                                                           std::size_t data_hash) const {
  auto info = fs_.Info(path);
  if (!info.ok() || info.value().kind != FileKind::kRegular) return std::nullopt;
  return Seen{info.value(), data_hash};
}

bool ThumbnailCache::Known(const std::string& path, std::size_t size, std::size_t data_hash) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = seen_.find(path);
  if (it == seen_.end()) return false;
  auto now = Identity(path, data_hash);
  // Since `now` carries the new data's hash, the equality tests both that the file is unchanged
  // and that the data matches what it held. The size check also turns away data of another length
  // whose hash happens to collide.
  return now && *now == it->second && now->file.size == static_cast<std::int64_t>(size);
}

void ThumbnailCache::Remember(const std::string& path, std::size_t data_hash) {
  auto seen = Identity(path, data_hash);
  // The later of the two times counts, as a change of mode moves only the change time. With a last
  // change 60 ms ago the file is not settled: it enters verified_ but leaves seen_, so the next
  // Store reads it once and can then remember it.
  const bool settled =
      seen && now_() - std::max(seen->file.modified_ns, seen->file.changed_ns) >= kSettleNs;
  std::lock_guard<std::mutex> lock(mu_);
  if (seen) {
    verified_[path] = *seen;
  } else {
    verified_.erase(path);
  }
  if (settled) {
    seen_[path] = *seen;
  } else {
    seen_.erase(path);  // gone, or still in the tick of its last change
  }
}

std::optional<std::string> ThumbnailCache::VerifiedPath(const std::string& contact_identifier) {
  const std::string path = PathFor(contact_identifier);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = verified_.find(path);
  if (it == verified_.end()) return std::nullopt;
  // Passing the stored hash back in makes the comparison below depend on the stat alone.
  auto now = Identity(path, it->second.data_hash);
  if (!now || it == verified_.end() || *now != it->second) return std::nullopt;
  return path;
}

Status ThumbnailCache::MakeDirectory() {
  if (Status s = fs_.CreateDirectories(dir_); !s.ok()) return s;
  // Owner-only where the file system allows it; a directory that keeps its
  // mode still holds a working cache.
  (void)fs_.SetPermissions(dir_, 0700);
  std::lock_guard<std::mutex> lock(mu_);
  directory_made_ = true;
  return Status::Ok();
}

Status ThumbnailCache::Write(const std::string& path, std::string_view data) {
  bool made;
  {
    std::lock_guard<std::mutex> lock(mu_);
    made = directory_made_;
  }
  if (!made) {
    if (Status s = MakeDirectory(); !s.ok()) return s;
  }
  Status s = fs_.WriteFileWithoutSync(path, data, 0600);
  // One retry, and only if the directory had been made earlier and is now gone; any other failure
  // goes back to the caller.
  if (!s.ok() && made && !fs_.IsDirectory(dir_)) {  // removed since it was made
    if (Status again = MakeDirectory(); !again.ok()) return again;
    s = fs_.WriteFileWithoutSync(path, data, 0600);
  }
  return s;
}

Result<std::string> ThumbnailCache::Store(const std::string& contact_identifier, std::string_view data) {
  const std::string path = PathFor(contact_identifier);
  // This hash is only comparable within one run of the program, which suffices because both maps
  // live in memory.
  const std::size_t data_hash = std::hash<std::string_view>{}(data);
  // The common case of a listing: the file is there with that content. The
  // directory is made (and its mode set) only on write. A file that differs
  // (another picture, or one cut short by a power loss) is written again.
  if (Known(path, data.size(), data_hash)) return path;
  // A missing or unreadable file falls through to the write. A match is remembered without
  // writing, so the file keeps its old times and can count as settled.
  if (auto old = fs_.ReadFile(path); old.ok() && old.value() == data) {
    Remember(path, data_hash);
    return path;
  }
  if (Status s = Write(path, data); !s.ok()) return s.error();
  Remember(path, data_hash);
  return path;
}

void ThumbnailCache::Remove(const std::string& contact_identifier) {
  const std::string path = PathFor(contact_identifier);
  {
    // The entries go before the file does. If the removal fails, the leftover file is in neither
    // map, so VerifiedPath does not answer it and Store compares its content again.
    std::lock_guard<std::mutex> lock(mu_);
    seen_.erase(path);
    verified_.erase(path);
  }
  if (fs_.Exists(path)) (void)fs_.RemoveItem(path);
}

}  // namespace vk::contacts
