#include "platform/foundation/identifiers.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/log.h"

namespace vk {
namespace {

const char* StreamName(IdentifierKind kind) {
  switch (kind) {
    case IdentifierKind::kContact: return "contact";
    case IdentifierKind::kGroup: return "group";
    case IdentifierKind::kLabeledValue: return "labeled value";
    case IdentifierKind::kContainer: return "container";
    case IdentifierKind::kVendor: return "vendor";
    case IdentifierKind::kDevice: return "device";
    case IdentifierKind::kPhotoAsset: return "photo asset";
    case IdentifierKind::kCount: break;
  }
  return "other";
}

constexpr const char* kByteStream = "bytes";

std::string FormatUuid(unsigned char b[16]) {
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return out;
}

void PutLittleEndian(unsigned char* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

void FillRandomBytes(void* out, std::size_t n) {
  // The kernel's random source: cheap, needs no library set-up. It blocks
  // only until the kernel has gathered its first entropy, and an interrupted
  // call is repeated. Should it fail otherwise (a kernel or a sandbox without
  // it), that is logged once and the crypto library's generator, which has
  // other sources, takes over; if that fails too the process ends with a
  // fatal log, since an identifier that is not random may collide.
  auto* b = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(b + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    HostLogOnce("getrandom", "system", LogLevel::kError,
                std::string("getrandom failed (") + std::strerror(errno) +
                    "); random identifiers come from the crypto library's generator");
    if (RAND_bytes(b + got, static_cast<int>(n - got)) != 1) {
      HostLog("system", LogLevel::kFatal, "cannot make random bytes: no random source answers");
      std::abort();
    }
    got = n;
  }
}

std::string NewUuidString() {
  unsigned char b[16];
  FillRandomBytes(b, sizeof b);
  return FormatUuid(b);
}

std::shared_ptr<IdentifierSource> IdentifierSource::Random() {
  return std::shared_ptr<IdentifierSource>(new IdentifierSource(std::nullopt));
}

std::shared_ptr<IdentifierSource> IdentifierSource::Seeded(std::uint64_t seed) {
  return std::shared_ptr<IdentifierSource>(new IdentifierSource(seed));
}

std::array<unsigned char, 32> IdentifierSource::Block(const char* stream,
                                                      std::uint64_t block) const {
  // SHA-256 over the seed, the stream's name and the block's number: a
  // stream no run's other streams or seeds can reproduce.
  std::string input(16, '\0');
  PutLittleEndian(reinterpret_cast<unsigned char*>(input.data()), *seed_);
  PutLittleEndian(reinterpret_cast<unsigned char*>(input.data()) + 8, block);
  input += stream;
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    HostLog("system", LogLevel::kFatal, "cannot derive an identifier from the seed: SHA-256 failed");
    std::abort();
  }
  return out;
}

std::string IdentifierSource::NewUuid(IdentifierKind kind) {
  if (!seed_) return NewUuidString();
  std::uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = counters_[static_cast<std::size_t>(kind)]++;
  }
  std::array<unsigned char, 32> block = Block(StreamName(kind), n);
  return FormatUuid(block.data());
}

void IdentifierSource::Fill(void* out, std::size_t n) {
  if (!seed_) {
    FillRandomBytes(out, n);
    return;
  }
  std::uint64_t first;
  {
    std::lock_guard lock(mu_);
    first = bytes_used_;
    bytes_used_ += n;
  }
  auto* b = static_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < n;) {
    const std::uint64_t at = first + i;
    std::array<unsigned char, 32> block = Block(kByteStream, at / 32);
    const std::size_t offset = static_cast<std::size_t>(at % 32);
    const std::size_t take = std::min(n - i, block.size() - offset);
    std::memcpy(b + i, block.data() + offset, take);
    i += take;
  }
}

std::string NewIdentifier(IdentifierSource* source, IdentifierKind kind) {
  return source ? source->NewUuid(kind) : NewUuidString();
}

std::optional<std::uint64_t> ParseSeed(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace vk
