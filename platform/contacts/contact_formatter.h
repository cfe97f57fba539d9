// The platform's contact formatter: a contact's full name as the platform
// writes it. Stateless; any thread.
#pragma once

#include <string>

#include "platform/contacts/contact.h"

namespace vk {

class CNContactFormatter {
 public:
  // The keys a contact must have been fetched with to be formatted.
  static KeySet DescriptorForRequiredKeysForFullName();
  // The name in the order its script writes it (name_order.h), or the
  // organization name
  // when the contact has no name; empty when it has neither. Raises
  // CNPropertyNotFetchedException when a required key was not fetched.
  static std::string FullName(const CNContact& contact);
};

}  // namespace vk
