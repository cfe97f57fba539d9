// The manifest reader on arbitrary text: it never fails unsafely, classifies
// every text, and what it reads as an object writes back as a manifest that
// reads the same.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kvstore/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vk::kvstore::ParsedManifest;
  ParsedManifest parsed = vk::kvstore::ParseManifestText(vk::fuzz::Text(data, size));
  if (parsed.outcome != ParsedManifest::Outcome::kObject) {
    VK_FUZZ_CHECK(!parsed.problem.empty(), "a rejected manifest names its problem");
    return 0;
  }
  std::string text;
  parsed.manifest.AppendJson(text);
  ParsedManifest again = vk::kvstore::ParseManifestText(text);
  VK_FUZZ_CHECK(again.outcome == ParsedManifest::Outcome::kObject, "a written manifest reads");
  VK_FUZZ_CHECK(again.manifest.ToDynamic() == parsed.manifest.ToDynamic(),
                "a written manifest reads the same");
  return 0;
}
