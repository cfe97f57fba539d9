// Where a run's new identifiers and random bytes come from.
//
// A phone makes them at random; so does a source made by Random(). A source
// made by Seeded(N) derives them from N instead, so that two runs of the same
// flow make the same ones (`launch --seed N`): the n-th identifier of a kind
// is a function of N, the kind and n only. Kinds count separately, so that
// contacts made on one queue and a device identifier made on another do not
// shift each other's values when their threads interleave differently.
//
// One source belongs to one run (or one device command); it is handed down
// to what makes identifiers, never reached through a global. A null source
// where one is accepted means random.
//
// Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vk {

enum class IdentifierKind {
  kContact,
  kGroup,
  kLabeledValue,
  kContainer,
  kVendor,
  kDevice,
  kPhotoAsset,
  kCount,
};

class IdentifierSource {
 public:
  static std::shared_ptr<IdentifierSource> Random();
  static std::shared_ptr<IdentifierSource> Seeded(std::uint64_t seed);

  bool seeded() const { return seed_.has_value(); }

  // A new version-4 UUID in canonical upper-case text form.
  std::string NewUuid(IdentifierKind kind);

  // Fills `out` with random bytes (the script's crypto randomness). Seeded,
  // the bytes are one stream: what a run reads depends only on N and how
  // many bytes it read before.
  void Fill(void* out, std::size_t n);

 private:
  explicit IdentifierSource(std::optional<std::uint64_t> seed) : seed_(seed) {}
  // The `block`-th 32 bytes of the seeded stream named `stream`.
  std::array<unsigned char, 32> Block(const char* stream, std::uint64_t block) const;

  const std::optional<std::uint64_t> seed_;
  std::mutex mu_;
  std::array<std::uint64_t, static_cast<std::size_t>(IdentifierKind::kCount)> counters_{};
  std::uint64_t bytes_used_ = 0;  // of the byte stream
};

// A new identifier of `kind` from `source`, or a random one when it is null.
std::string NewIdentifier(IdentifierSource* source, IdentifierKind kind);

// A new random UUID in canonical upper-case text form.
std::string NewUuidString();

// Fills `out` with bytes from the kernel's random source (the crypto
// library's generator should that fail; the process ends with a fatal log if
// both do).
void FillRandomBytes(void* out, std::size_t n);

// N as `--seed` takes it: a decimal number from 0 to 2^64-1.
std::optional<std::uint64_t> ParseSeed(const std::string& text);

}  // namespace vk
