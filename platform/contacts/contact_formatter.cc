#include "platform/contacts/contact_formatter.h"

namespace vk {

KeySet CNContactFormatter::DescriptorForRequiredKeysForFullName() {
  return KeySet{ContactKey::kGivenName, ContactKey::kMiddleName, ContactKey::kFamilyName,
                ContactKey::kOrganizationName};
}

std::string CNContactFormatter::FullName(const CNContact& contact) {
  std::string name;
  for (const std::string* part :
       {&contact.given_name(), &contact.middle_name(), &contact.family_name()}) {
    if (part->empty()) continue;
    if (!name.empty()) name += ' ';
    name += *part;
  }
  return name.empty() ? contact.organization_name() : name;
}

}  // namespace vk
