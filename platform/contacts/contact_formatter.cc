/*
 * Builds a contact's full name through JoinedName, falling back to its organization.
 */
#include "platform/contacts/contact_formatter.h"

#include "platform/contacts/name_order.h"

namespace vk {

KeySet CNContactFormatter::DescriptorForRequiredKeysForFullName() {
  return KeySet{ContactKey::kGivenName, ContactKey::kMiddleName, ContactKey::kFamilyName,
                ContactKey::kOrganizationName};
}

std::string CNContactFormatter::FullName(const CNContact& contact) {
  std::string name = JoinedName(contact.given_name(), contact.middle_name(), contact.family_name());
  // The organization key is checked only here, when the joined name is empty.
  return name.empty() ? contact.organization_name() : name;
}

}  // namespace vk
