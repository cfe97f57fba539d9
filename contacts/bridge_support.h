// Helpers shared by the files that implement the contacts bridge's
// operations. They run on the caller's thread and keep no state.
#pragma once

#include <exception>
#include <string>

#include "platform/contacts/contact.h"
#include "platform/foundation/device_config.h"
#include "platform/script/module.h"

namespace vk::contacts {

// Runs `steps`; a failure raised inside (ContactsException, or any other
// exception) rejects `answer` with code "Error" and the failure's reason,
// unless the answer was already given or handed on.
template <class F>
void Guarded(script::Promise& answer, F&& steps) {
  try {
    steps();
  } catch (const ContactsException& e) {
    if (!answer.settled()) answer.Reject("Error", e.reason());
  } catch (const std::exception& e) {
    if (!answer.settled()) answer.Reject("Error", e.what());
  }
}

// The major OS version the device reports (18 when its settings cannot be
// read, the device's default).
inline int OsMajorVersion(const std::string& device_dir) {
  auto config = DeviceConfig::Read(device_dir);
  return config.ok() ? config.value().os_major_version() : 18;
}

}  // namespace vk::contacts
