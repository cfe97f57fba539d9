/*
 * Keeps track of which properties of a contact may be read. A contact carries a key set: the
 * generated getters check it through Require before handing out a field, and the setters add to
 * it, so a property set on a partly fetched contact becomes readable. New contacts start with the
 * full set from KeySet::All, while MutableCopy carries over the set of its original. Identifiers
 * of new contacts and groups come from NewIdentifier, with a suffix for the kind of record.
 */
#include "platform/contacts/contact.h"

namespace vk {

const char* ContactKeyName(ContactKey key) {
  switch (key) {
    case ContactKey::kIdentifier: return "identifier";
    case ContactKey::kGivenName: return "givenName";
    case ContactKey::kFamilyName: return "familyName";
    case ContactKey::kMiddleName: return "middleName";
    case ContactKey::kOrganizationName: return "organizationName";
    case ContactKey::kJobTitle: return "jobTitle";
    case ContactKey::kNote: return "note";
    case ContactKey::kBirthday: return "birthday";
    case ContactKey::kPhoneNumbers: return "phoneNumbers";
    case ContactKey::kEmailAddresses: return "emailAddresses";
    case ContactKey::kUrlAddresses: return "urlAddresses";
    case ContactKey::kPostalAddresses: return "postalAddresses";
    case ContactKey::kInstantMessageAddresses: return "instantMessageAddresses";
    case ContactKey::kImageData: return "imageData";
    case ContactKey::kThumbnailImageData: return "thumbnailImageData";
    case ContactKey::kImageDataAvailable: return "imageDataAvailable";
    // kCount is a bound, not a key; it and values outside the enum end at the empty text below.
    // With no default case, a compiler that checks enum switches can point out a key added without
    // a name.
    case ContactKey::kCount: break;
  }
  return "";
}

KeySet KeySet::All() {
  KeySet s;
  // Runs over the values below kCount, now 0 to 15 (bits 0xFFFF), so a key added before kCount is
  // included by itself. KeySet holds 32 bits, which limits the enum to 32 keys.
  for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(ContactKey::kCount); ++k) {
    s.Add(static_cast<ContactKey>(k));
  }
  return s;
}

void CNContact::Require(ContactKey k) const {
  if (!keys_.Contains(k)) {
    throw ContactsException("CNPropertyNotFetchedException",
                            std::string("A property was not requested when contact was fetched: ") +
                                ContactKeyName(k));
  }
}

// Apart from the bool flag, the getters return references into the contact, so a result lasts only
// as long as the contact and changes with a later setter.
#define VK_GETTER(type, name, key)      \
  type CNContact::name() const {        \
    Require(ContactKey::key);           \
    return name##_;                     \
  }
VK_GETTER(const std::string&, given_name, kGivenName)
VK_GETTER(const std::string&, family_name, kFamilyName)
VK_GETTER(const std::string&, middle_name, kMiddleName)
VK_GETTER(const std::string&, organization_name, kOrganizationName)
VK_GETTER(const std::string&, job_title, kJobTitle)
VK_GETTER(const std::string&, note, kNote)
VK_GETTER(const std::optional<NSDateComponents>&, birthday, kBirthday)
VK_GETTER(const std::vector<CNLabeledValue<CNPhoneNumber>>&, phone_numbers, kPhoneNumbers)
VK_GETTER(const std::vector<CNLabeledValue<std::string>>&, email_addresses, kEmailAddresses)
VK_GETTER(const std::vector<CNLabeledValue<std::string>>&, url_addresses, kUrlAddresses)
VK_GETTER(const std::vector<CNLabeledValue<CNPostalAddress>>&, postal_addresses, kPostalAddresses)
VK_GETTER(const std::vector<CNLabeledValue<CNInstantMessageAddress>>&, instant_message_addresses,
          kInstantMessageAddresses)
VK_GETTER(const std::optional<std::string>&, image_data, kImageData)
VK_GETTER(const std::optional<std::string>&, thumbnail_image_data, kThumbnailImageData)
VK_GETTER(bool, image_data_available, kImageDataAvailable)
#undef VK_GETTER

CNMutableContact CNContact::MutableCopy() const {
  // The tag constructor makes no identifier, since the assignment below overwrites the whole base
  // part, identifier and key set included.
  CNMutableContact m{CNMutableContact::CopyTag{}};
  static_cast<CNContact&>(m) = *this;
  return m;
}

CNMutableContact::CNMutableContact(IdentifierSource* identifiers)
    : CNMutableContact(CopyTag{}, NewIdentifier(identifiers, IdentifierKind::kContact) + ":ABPerson") {}

CNMutableContact::CNMutableContact(CopyTag, std::string identifier) {
  identifier_ = std::move(identifier);
  // With every key marked as fetched, properties not yet set read as empty instead of throwing.
  keys_ = KeySet::All();
}

CNMutableContact CNMutableContact::WithIdentifier(std::string identifier) {
  return CNMutableContact(CopyTag{}, std::move(identifier));
}

#define VK_SETTER(type, name, key)               \
  void CNMutableContact::set_##name(type v) {    \
    name##_ = std::move(v);                      \
    keys_.Add(ContactKey::key);                  \
  }
VK_SETTER(std::string, given_name, kGivenName)
VK_SETTER(std::string, family_name, kFamilyName)
VK_SETTER(std::string, middle_name, kMiddleName)
VK_SETTER(std::string, organization_name, kOrganizationName)
VK_SETTER(std::string, job_title, kJobTitle)
VK_SETTER(std::string, note, kNote)
VK_SETTER(std::optional<NSDateComponents>, birthday, kBirthday)
VK_SETTER(std::vector<CNLabeledValue<CNPhoneNumber>>, phone_numbers, kPhoneNumbers)
VK_SETTER(std::vector<CNLabeledValue<std::string>>, email_addresses, kEmailAddresses)
VK_SETTER(std::vector<CNLabeledValue<std::string>>, url_addresses, kUrlAddresses)
VK_SETTER(std::vector<CNLabeledValue<CNPostalAddress>>, postal_addresses, kPostalAddresses)
VK_SETTER(std::vector<CNLabeledValue<CNInstantMessageAddress>>, instant_message_addresses,
          kInstantMessageAddresses)
#undef VK_SETTER

void CNMutableContact::set_image_data(std::optional<std::string> v) {
  // Empty data counts as no picture: the flag becomes false and both images absent.
  if (v && v->empty()) v.reset();
  image_data_available_ = v.has_value();
  // Copied before the move on the next line, which takes the data out of v.
  thumbnail_image_data_ = v;
  image_data_ = std::move(v);
  keys_.Add(ContactKey::kImageData);
  keys_.Add(ContactKey::kThumbnailImageData);
  keys_.Add(ContactKey::kImageDataAvailable);
}

CNMutableGroup::CNMutableGroup(IdentifierSource* identifiers) {
  identifier = NewIdentifier(identifiers, IdentifierKind::kGroup) + ":ABGroup";
}

}  // namespace vk
