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

std::size_t AsciiPrefixScalar(const unsigned char* p, std::size_t n, std::size_t i) {
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

__attribute__((target("avx2"))) std::size_t AsciiPrefixAvx2(const unsigned char* p,
                                                             std::size_t n) {
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m256i* v = reinterpret_cast<const __m256i*>(p + i);
    const __m256i any = _mm256_or_si256(
        _mm256_or_si256(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
        _mm256_or_si256(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3)));
    if (_mm256_movemask_epi8(any) != 0) break;
  }
  return AsciiPrefixScalar(p, n, i);
}

std::size_t AsciiSuffixStartScalar(const unsigned char* p, std::size_t end) {
  while (end > 0 && p[end - 1] < 0x80) --end;
  return end;
}

__attribute__((target("avx2"))) std::size_t AsciiSuffixStartAvx2(const unsigned char* p,
                                                                  std::size_t n) {
  std::size_t end = n;
  for (; end >= 128; end -= 128) {
    const __m256i* v = reinterpret_cast<const __m256i*>(p + end - 128);
    const __m256i any = _mm256_or_si256(
        _mm256_or_si256(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
        _mm256_or_si256(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3)));
    if (_mm256_movemask_epi8(any) != 0) break;
  }
  return AsciiSuffixStartScalar(p, end);
}

}  // namespace

std::size_t AsciiSuffixStart(std::string_view s) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return avx2 ? AsciiSuffixStartAvx2(p, s.size()) : AsciiSuffixStartScalar(p, s.size());
}

std::size_t AsciiPrefixLength(std::string_view s) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return avx2 ? AsciiPrefixAvx2(p, s.size()) : AsciiPrefixScalar(p, s.size(), 0);
}

bool IsValidUtf8Fast(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

std::size_t Utf16LengthOfValidUtf8(std::string_view s) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return avx2 ? CountAvx2(p, s.size()) : CountScalar(p, s.size());
}

namespace {

// Where the bytes [begin, end) can be cut so that no character of valid
// UTF-8 straddles the cut: before a last character that may be unfinished.
// Invalid bytes are found wherever the cut falls.
const char* CutBeforeUnfinishedCharacter(const char* begin, const char* end) {
  const char* p = end;
  int continuation = 0;
  while (p > begin && continuation < 3 && (static_cast<unsigned char>(p[-1]) & 0xC0) == 0x80) {
    --p;
    ++continuation;
  }
  if (p > begin && static_cast<unsigned char>(p[-1]) >= 0xC0) return p - 1;
  return end;
}

// Checks and measures a file's bytes as UTF-8 while they are read, part by
// part, while each part is still in the processor's cache. Parts are
// consecutive pieces of one buffer; if the buffer moved between parts (the
// file grew while it was read), the whole text is checked at the end.
class PartChecker {
 public:
  void Part(std::string_view part) {
    if (whole_ || !valid_) return;
    if (end_ != nullptr && part.data() != end_) {
      whole_ = true;
      return;
    }
    if (next_ == nullptr) next_ = part.data();
    end_ = part.data() + part.size();
    const char* cut = CutBeforeUnfinishedCharacter(next_, end_);
    Check(next_, cut);
    next_ = cut;
  }

  // Whether `text`, the whole result, is valid UTF-8; its UTF-16 length
  // when it is.
  bool Finish(std::string_view text, std::size_t& units) {
    if (whole_ || (next_ != nullptr && end_ != text.data() + text.size())) {
      valid_ = IsValidUtf8Fast(text);
      units_ = valid_ ? Utf16LengthOfValidUtf8(text) : 0;
    } else if (valid_ && next_ != nullptr) {
      Check(next_, end_);
    }
    units = units_;
    return valid_;
  }

 private:
  void Check(const char* begin, const char* end) {
    if (begin == end || !valid_) return;
    std::string_view bytes(begin, static_cast<std::size_t>(end - begin));
    // Most stored text is ASCII: one quick pass checks and measures it. It
    // runs from the end, where the bytes just read are still in the
    // processor's cache; what is left before the last non-ASCII byte is
    // checked from the start.
    const std::size_t tail = AsciiSuffixStart(bytes);
    units_ += bytes.size() - tail;
    bytes = bytes.substr(0, tail);
    const std::size_t ascii = AsciiPrefixLength(bytes);
    units_ += ascii;
    bytes.remove_prefix(ascii);
    if (bytes.empty()) return;
    if (!IsValidUtf8Fast(bytes)) {
      valid_ = false;
      return;
    }
    units_ += Utf16LengthOfValidUtf8(bytes);
  }

  const char* next_ = nullptr;  // the first byte not checked yet
  const char* end_ = nullptr;   // the end of the parts seen so far
  bool valid_ = true;
  bool whole_ = false;
  std::size_t units_ = 0;
};

}  // namespace

Result<StoreTextFile> ReadStoreTextFile(FileSystem& fs, const std::string& path,
                                        bool follow_last_link) {
  PartChecker checker;
  const auto on_part = [&checker](std::string_view part) { checker.Part(part); };
  auto bytes = follow_last_link ? fs.ReadFileInParts(path, on_part)
                                : fs.ReadFileInPartsNotFollowingLink(path, on_part);
  if (!bytes.ok()) return bytes.error();
  // Valid UTF-8 (with or without a byte-order mark, which is kept) is what
  // ReadTextFile detects as UTF-8 and returns unchanged: no byte-order mark
  // of UTF-16 is valid UTF-8.
  std::size_t units = 0;
  if (checker.Finish(bytes.value().view(), units)) {
    return StoreTextFile{std::move(bytes.value()), kUTF8StringEncoding, true, units};
  }
  ReadOnceFileSystem once(fs, path, bytes.value().str());
  auto file = ReadTextFile(once, path);
  if (!file.ok()) return file.error();
  const bool valid = file.value().encoding == kUTF8StringEncoding && IsValidUtf8(file.value().text);
  const std::size_t length = valid ? Utf16LengthOfValidUtf8(file.value().text) : 0;
  return StoreTextFile{std::move(file.value().text), file.value().encoding, valid, length};
}

}  // namespace vk::kvstore
