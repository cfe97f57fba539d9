#include "kvstore/text_read.h"

#include <immintrin.h>
#include <simdjson.h>

#include <utility>

namespace vk::kvstore {
namespace {

// A file system on which `path` holds `bytes` already read, so that the
// foundation decodes them without reading the file a second time.
class ReadOnceFileSystem : public ForwardingFileSystem {
 public:
  ReadOnceFileSystem(FileSystem& base, const std::string& path, std::string bytes)
      : ForwardingFileSystem(base), path_(path), bytes_(std::move(bytes)) {}
  Result<std::string> ReadFile(const std::string& p) const override {
    if (p == path_) return bytes_;
    return ForwardingFileSystem::ReadFile(p);
  }

 private:
  const std::string& path_;
  std::string bytes_;
};

// In valid UTF-8 every byte but a continuation byte (10xxxxxx) starts a
// character, and only the four-byte ones (11110xxx) need two UTF-16 units.
std::size_t CountScalar(const unsigned char* p, std::size_t n) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < n; ++i) {
    units += static_cast<std::size_t>((p[i] & 0xC0) != 0x80) + (p[i] >= 0xF0);
  }
  return units;
}

__attribute__((target("avx2"))) std::size_t CountAvx2(const unsigned char* p, std::size_t n) {
  std::size_t units = 0;
  std::size_t i = 0;
  const __m256i continuation_limit = _mm256_set1_epi8(-64);  // 0xC0 as a signed byte
  const __m256i four_byte_floor = _mm256_set1_epi8(-17);     // 0xEF as a signed byte
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {  // all ASCII
      units += 64;
      continue;
    }
    for (const __m256i v : {a, b}) {
      // Signed bytes: continuation bytes (0x80..0xBF) are below -64, four-byte leaders
      // -16..-1 (F5..FF never occur in valid UTF-8).
      const unsigned negative = static_cast<unsigned>(_mm256_movemask_epi8(v));
      const unsigned continuation =
          static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(continuation_limit, v)));
      const unsigned above =
          static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(v, four_byte_floor)));
      units += 32 - static_cast<std::size_t>(__builtin_popcount(continuation)) +
               static_cast<std::size_t>(__builtin_popcount(above & negative));
    }
  }
  return units + CountScalar(p + i, n - i);
}

}  // namespace

bool IsValidUtf8Fast(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

std::size_t Utf16LengthOfValidUtf8(std::string_view s) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return avx2 ? CountAvx2(p, s.size()) : CountScalar(p, s.size());
}

Result<StoreTextFile> ReadStoreTextFile(FileSystem& fs, const std::string& path) {
  auto bytes = fs.ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  // Valid UTF-8 (with or without a byte-order mark, which is kept) is what
  // ReadTextFile detects as UTF-8 and returns unchanged: no byte-order mark
  // of UTF-16 is valid UTF-8.
  if (IsValidUtf8Fast(bytes.value())) {
    return StoreTextFile{std::move(bytes.value()), kUTF8StringEncoding, true};
  }
  ReadOnceFileSystem once(fs, path, std::move(bytes.value()));
  auto file = ReadTextFile(once, path);
  if (!file.ok()) return file.error();
  const bool valid = file.value().encoding == kUTF8StringEncoding && IsValidUtf8(file.value().text);
  return StoreTextFile{std::move(file.value().text), file.value().encoding, valid};
}

}  // namespace vk::kvstore
