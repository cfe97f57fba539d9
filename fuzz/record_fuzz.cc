// The contact record mapping on arbitrary JSON: validation accepts or names
// a fault; a record it accepts maps into a contact whose record is valid
// again and maps to itself (the mapping is stable after one round).
#include <cstdint>
#include <string>

#include "contacts/record.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vk::contacts;
  auto input = vk::fuzz::JsonInput(data, size);
  if (!input) return 0;
  if (auto fault = ValidateRecord(*input)) {
    VK_FUZZ_CHECK(!fault->empty(), "a refused record names its fault");
    return 0;
  }
  MappingOptions options;
  options.notes = true;
  vk::CNMutableContact contact;
  ApplyRecord(*input, contact, options);
  const vk::Dynamic once = ContactToRecord(contact, {true, nullptr});
  VK_FUZZ_CHECK(!ValidateRecord(once), "a contact's record is valid");
  vk::CNMutableContact again;
  ApplyRecord(once, again, options);
  vk::Dynamic twice = ContactToRecord(again, {true, nullptr});
  // Each new contact has its own identifier.
  vk::Dynamic first = once;
  first.erase("recordID");
  twice.erase("recordID");
  VK_FUZZ_CHECK(first == twice, "a record maps to itself after one round");
  return 0;
}
