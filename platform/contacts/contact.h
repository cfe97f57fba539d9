// The address book's value types: contacts, their labelled multi-values,
// postal and instant-message addresses, birthdays, and groups.
//
// A CNContact knows which of its properties were fetched. Reading one that was
// not fetched throws ContactsException("CNPropertyNotFetchedException"), as the
// platform raises, so a fetch that forgot a key fails loudly instead of reading
// as empty. A contact made with CNMutableContact() has every property
// available. Value types: copies are independent; not thread-safe to share a
// single instance between threads while one of them writes.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/identifiers.h"

namespace vk {

// A failure the platform raises (an exception, not an error value). `name` is
// the platform's exception name, `reason` its human-readable reason.
class ContactsException : public std::runtime_error {
 public:
  ContactsException(std::string name, const std::string& reason)
      : std::runtime_error(reason), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  std::string reason() const { return what(); }

 private:
  std::string name_;
};

inline constexpr const char* kContactsErrorDomain = "CNErrorDomain";
// Error codes of kContactsErrorDomain.
enum : long {
  kCNErrorCommunication = 1,
  kCNErrorDataAccess = 2,
  kCNErrorAuthorizationDenied = 100,
  kCNErrorNoAccessibleWritableContainers = 101,
  kCNErrorRecordDoesNotExist = 200,
  kCNErrorInsertedRecordAlreadyExists = 201,
  kCNErrorParentRecordDoesNotExist = 204,
  kCNErrorRecordIdentifierInvalid = 205,
  kCNErrorValidationMultipleErrors = 300,
  kCNErrorValidationTypeMismatch = 301,
  kCNErrorValidationConfigurationError = 302,
};

// Date components as the platform keeps them: a component that is not set is
// "undefined" (absent here).
struct NSDateComponents {
  std::optional<long> year;
  std::optional<long> month;
  std::optional<long> day;
  bool operator==(const NSDateComponents&) const = default;
};

struct CNPhoneNumber {
  std::string string_value;
  bool operator==(const CNPhoneNumber&) const = default;
};

// CNPostalAddress and its mutable form share one value type; an empty part
// is the empty text, as on the platform.
struct CNPostalAddress {
  std::string street;
  std::string city;
  std::string state;
  std::string postal_code;
  std::string country;
  bool operator==(const CNPostalAddress&) const = default;
};
using CNMutablePostalAddress = CNPostalAddress;

struct CNInstantMessageAddress {
  std::string username;
  std::string service;
  bool operator==(const CNInstantMessageAddress&) const = default;
};

// A value with an optional label. `identifier` is assigned when the value is
// made (from `identifiers`; null: at random) and kept by the address book.
template <class T>
struct CNLabeledValue {
  std::string identifier;
  std::optional<std::string> label;
  T value;

  CNLabeledValue() = default;
  CNLabeledValue(std::optional<std::string> l, T v, IdentifierSource* identifiers = nullptr);
  bool operator==(const CNLabeledValue&) const = default;
};

template <class T>
CNLabeledValue<T>::CNLabeledValue(std::optional<std::string> l, T v, IdentifierSource* identifiers)
    : identifier(NewIdentifier(identifiers, IdentifierKind::kLabeledValue)),
      label(std::move(l)),
      value(std::move(v)) {}

// The properties of a contact, as fetch keys.
enum class ContactKey : std::uint32_t {
  kIdentifier = 0,  // always fetched
  kGivenName,
  kFamilyName,
  kMiddleName,
  kOrganizationName,
  kJobTitle,
  kNote,
  kBirthday,
  kPhoneNumbers,
  kEmailAddresses,
  kUrlAddresses,
  kPostalAddresses,
  kInstantMessageAddresses,
  kImageData,
  kThumbnailImageData,
  kImageDataAvailable,
  kCount
};

// The platform's key name ("givenName", "phoneNumbers", ...).
const char* ContactKeyName(ContactKey key);

class KeySet {
 public:
  KeySet() = default;
  KeySet(std::initializer_list<ContactKey> keys) {
    for (ContactKey k : keys) Add(k);
  }
  static KeySet All();
  void Add(ContactKey k) { bits_ |= Bit(k); }
  bool Contains(ContactKey k) const { return (bits_ & Bit(k)) != 0; }
  bool operator==(const KeySet&) const = default;

 private:
  static std::uint32_t Bit(ContactKey k) { return 1u << static_cast<std::uint32_t>(k); }
  std::uint32_t bits_ = 1u;  // identifier
};

class CNMutableContact;

// An address-book contact as fetched. Getters of properties that were not
// fetched throw ContactsException (CNPropertyNotFetchedException).
class CNContact {
 public:
  const std::string& identifier() const { return identifier_; }
  const std::string& given_name() const;
  const std::string& family_name() const;
  const std::string& middle_name() const;
  const std::string& organization_name() const;
  const std::string& job_title() const;
  const std::string& note() const;
  const std::optional<NSDateComponents>& birthday() const;
  const std::vector<CNLabeledValue<CNPhoneNumber>>& phone_numbers() const;
  const std::vector<CNLabeledValue<std::string>>& email_addresses() const;
  const std::vector<CNLabeledValue<std::string>>& url_addresses() const;
  const std::vector<CNLabeledValue<CNPostalAddress>>& postal_addresses() const;
  const std::vector<CNLabeledValue<CNInstantMessageAddress>>& instant_message_addresses() const;
  // Absent when the contact has no picture.
  const std::optional<std::string>& image_data() const;
  const std::optional<std::string>& thumbnail_image_data() const;
  bool image_data_available() const;

  const KeySet& fetched_keys() const { return keys_; }
  bool IsKeyAvailable(ContactKey k) const { return keys_.Contains(k); }

  CNMutableContact MutableCopy() const;

 protected:
  friend class ContactRow;
  void Require(ContactKey k) const;

  std::string identifier_;
  KeySet keys_;
  std::string given_name_, family_name_, middle_name_, organization_name_, job_title_, note_;
  std::optional<NSDateComponents> birthday_;
  std::vector<CNLabeledValue<CNPhoneNumber>> phone_numbers_;
  std::vector<CNLabeledValue<std::string>> email_addresses_;
  std::vector<CNLabeledValue<std::string>> url_addresses_;
  std::vector<CNLabeledValue<CNPostalAddress>> postal_addresses_;
  std::vector<CNLabeledValue<CNInstantMessageAddress>> instant_message_addresses_;
  std::optional<std::string> image_data_;
  std::optional<std::string> thumbnail_image_data_;
  bool image_data_available_ = false;
};

// A contact being built or changed. A new one has a fresh identifier (from
// the run's identifier source when given one, otherwise random) and every
// property available; a mutable copy keeps the fetched keys of its original,
// and setting a property makes it available. Setting the image data also sets
// the thumbnail and the image-available flag (the stand-in keeps the picture
// itself as its thumbnail).
class CNMutableContact : public CNContact {
 public:
  CNMutableContact() : CNMutableContact(static_cast<IdentifierSource*>(nullptr)) {}
  explicit CNMutableContact(IdentifierSource* identifiers);
  // A new contact with a chosen identifier, for device tools that import
  // records under their own identifiers.
  static CNMutableContact WithIdentifier(std::string identifier);

  void set_given_name(std::string v);
  void set_family_name(std::string v);
  void set_middle_name(std::string v);
  void set_organization_name(std::string v);
  void set_job_title(std::string v);
  void set_note(std::string v);
  void set_birthday(std::optional<NSDateComponents> v);
  void set_phone_numbers(std::vector<CNLabeledValue<CNPhoneNumber>> v);
  void set_email_addresses(std::vector<CNLabeledValue<std::string>> v);
  void set_url_addresses(std::vector<CNLabeledValue<std::string>> v);
  void set_postal_addresses(std::vector<CNLabeledValue<CNPostalAddress>> v);
  void set_instant_message_addresses(std::vector<CNLabeledValue<CNInstantMessageAddress>> v);
  void set_image_data(std::optional<std::string> v);

 private:
  friend class CNContact;
  friend class ContactRow;
  struct CopyTag {};
  explicit CNMutableContact(CopyTag) {}
  CNMutableContact(CopyTag, std::string identifier);
};

struct CNGroup {
  std::string identifier;
  std::string name;
  bool operator==(const CNGroup&) const = default;
};

// A group being built or changed; a new one has a fresh identifier (from
// `identifiers` when given, otherwise random).
class CNMutableGroup : public CNGroup {
 public:
  CNMutableGroup() : CNMutableGroup(static_cast<IdentifierSource*>(nullptr)) {}
  explicit CNMutableGroup(IdentifierSource* identifiers);
  explicit CNMutableGroup(const CNGroup& g) : CNGroup(g) {}
  void set_name(std::string n) { name = std::move(n); }
};

}  // namespace vk
