#include "contacts/record.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/contacts/labels.h"
#include "platform/foundation/log.h"
#include "platform/foundation/text.h"

namespace vk::contacts {
namespace {

// A member's text, or nothing when absent, null or not a text.
std::optional<std::string> Text(const Dynamic& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool Present(const Dynamic& map, const char* key) {
  auto it = map.find(key);
  return it != map.end() && !it->is_null();
}

// The integer a birthday member holds: a number, or a text holding one.
std::optional<long> IntegerValue(const Dynamic& v) {
  if (v.is_number_integer()) return v.get<long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
    return static_cast<long>(d);
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    const char* begin = s.c_str();
    while (std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    if (*begin == '\0') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(begin, &end, 10);
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (errno != 0 || *end != '\0') return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::string PhoneLabel(const std::string& label) {
  if (label == "main") return kCNLabelPhoneNumberMain;
  if (label == "mobile") return kCNLabelPhoneNumberMobile;
  if (label == "iPhone") return kCNLabelPhoneNumberiPhone;
  return label;
}

// A map of two texts, built member by member (an initializer list copies
// every value once more).
Dynamic TwoTexts(const char* k1, std::string v1, const char* k2, std::string v2) {
  Dynamic o = Dynamic::object();
  o.emplace(k1, std::move(v1));
  o.emplace(k2, std::move(v2));
  return o;
}

std::string LabelText(const std::optional<std::string>& label, const char* fallback) {
  if (label && !label->empty()) return LocalizedStringForLabel(*label);
  return LocalizedStringForLabel(fallback);
}

}  // namespace

KeySet RecordKeys(bool notes, bool thumbnails) {
  KeySet k{ContactKey::kIdentifier,     ContactKey::kGivenName,       ContactKey::kFamilyName,
           ContactKey::kMiddleName,     ContactKey::kOrganizationName, ContactKey::kJobTitle,
           ContactKey::kBirthday,       ContactKey::kPhoneNumbers,    ContactKey::kEmailAddresses,
           ContactKey::kUrlAddresses,   ContactKey::kPostalAddresses,
           ContactKey::kInstantMessageAddresses, ContactKey::kImageDataAvailable};
  if (notes) k.Add(ContactKey::kNote);
  if (thumbnails) k.Add(ContactKey::kThumbnailImageData);
  return k;
}

Dynamic ContactToRecord(const CNContact& c, const RecordOptions& o) {
  Dynamic r = Dynamic::object();
  r["recordID"] = c.identifier();
  auto set_text = [&](const char* key, const std::string& v) {
    if (!v.empty()) r[key] = v;
  };
  set_text("givenName", c.given_name());
  set_text("familyName", c.family_name());
  set_text("middleName", c.middle_name());
  set_text("company", c.organization_name());
  set_text("jobTitle", c.job_title());
  if (o.notes) set_text("note", c.note());

  if (const auto& b = c.birthday(); b && b->month && b->day) {
    Dynamic bd = Dynamic::object();
    if (b->year) bd["year"] = *b->year;
    bd["month"] = *b->month;
    bd["day"] = *b->day;
    r["birthday"] = std::move(bd);
  }

  Dynamic phones = Dynamic::array();
  for (const auto& v : c.phone_numbers()) {
    if (v.value.string_value.empty()) continue;
    phones.push_back(TwoTexts("label", LabelText(v.label, kCNLabelOther), "number", v.value.string_value));
  }
  r["phoneNumbers"] = std::move(phones);

  Dynamic urls = Dynamic::array();
  for (const auto& v : c.url_addresses()) {
    if (v.value.empty()) {
      SystemLog("ignoring blank url");
      continue;
    }
    urls.push_back(TwoTexts("label", LabelText(v.label, kCNLabelHome), "url", v.value));
  }
  r["urlAddresses"] = std::move(urls);

  Dynamic emails = Dynamic::array();
  for (const auto& v : c.email_addresses()) {
    if (v.value.empty()) {
      FrameworkLog(LogLevel::kInfo, "ignoring blank email");
      continue;
    }
    emails.push_back(TwoTexts("label", LabelText(v.label, kCNLabelOther), "email", v.value));
  }
  r["emailAddresses"] = std::move(emails);

  Dynamic postal = Dynamic::array();
  for (const auto& v : c.postal_addresses()) {
    const std::string label = v.label ? LocalizedStringForLabel(*v.label) : std::string();
    if (label.empty()) continue;
    Dynamic a = Dynamic::object();
    a["label"] = label;
    auto part = [&](const char* key, const std::string& value) {
      if (!value.empty()) a[key] = value;
    };
    part("street", v.value.street);
    part("city", v.value.city);
    part("state", v.value.state);
    part("region", v.value.state);
    part("postCode", v.value.postal_code);
    part("country", v.value.country);
    postal.push_back(std::move(a));
  }
  r["postalAddresses"] = std::move(postal);

  Dynamic ims = Dynamic::array();
  for (const auto& v : c.instant_message_addresses()) {
    if (v.value.username.empty()) {
      FrameworkLog(LogLevel::kInfo, "ignoring blank instant message address");
      continue;
    }
    const std::string service = v.value.service.empty() ? LocalizedStringForLabel(kCNLabelOther)
                                                         : LocalizedStringForService(v.value.service);
    ims.push_back(TwoTexts("username", v.value.username, "service", service));
  }
  r["imAddresses"] = std::move(ims);

  const bool has_image = c.image_data_available();
  r["hasThumbnail"] = has_image;
  if (o.thumbnails != nullptr) {
    std::string path;
    if (has_image) {
      const auto& data = c.thumbnail_image_data();
      auto stored = data ? o.thumbnails->Store(c.identifier(), *data)
                         : Result<std::string>(Error{"", 0, "no thumbnail"});
      if (stored.ok()) {
        path = stored.value();
      } else {
        FrameworkLog(LogLevel::kInfo, "Unable to copy image");
      }
    }
    r["thumbnailPath"] = std::move(path);
  }
  return r;
}

// Text the address book cannot store as UTF-8: the script's strings arrive
// as WTF-8, an unpaired surrogate included.
constexpr const char* kNotUnicode = " is not valid Unicode text (an unpaired surrogate)";

std::optional<std::string> ValidateRecord(const Dynamic& record) {
  if (!record.is_object()) return "Invalid contact record: expected a map";
  auto quoted = [](const std::string& k) { return "\"" + k + "\""; };
  for (const char* key : {"recordID", "givenName", "familyName", "middleName", "company", "jobTitle",
                          "note", "thumbnailPath"}) {
    if (Present(record, key) && !record[key].is_string()) {
      return "Invalid contact record: " + quoted(key) + " must be a text";
    }
    if (Present(record, key) && !IsValidUtf8(record[key].get_ref<const std::string&>())) {
      return "Invalid contact record: " + quoted(key) + kNotUnicode;
    }
  }
  if (Present(record, "birthday")) {
    const Dynamic& b = record["birthday"];
    if (!b.is_object()) return std::string("Invalid contact record: \"birthday\" must be a map");
    for (const char* key : {"year", "month", "day"}) {
      if (Present(b, key) && !IntegerValue(b[key])) {
        return "Invalid contact record: \"birthday\" member " + quoted(key) + " must be an integer";
      }
    }
  }
  struct ListSpec {
    const char* name;
    std::initializer_list<const char*> members;
  };
  const ListSpec lists[] = {
      {"phoneNumbers", {"label", "number"}},
      {"urlAddresses", {"label", "url"}},
      {"emailAddresses", {"label", "email"}},
      {"postalAddresses", {"label", "street", "city", "state", "region", "postCode", "country"}},
      {"imAddresses", {"service", "username"}},
  };
  for (const ListSpec& l : lists) {
    if (!Present(record, l.name)) continue;
    const Dynamic& list = record[l.name];
    if (!list.is_array()) return "Invalid contact record: " + quoted(l.name) + " must be a list";
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string where = quoted(l.name) + " entry " + std::to_string(i);
      if (!list[i].is_object()) return "Invalid contact record: " + where + " must be a map";
      for (const char* m : l.members) {
        if (Present(list[i], m) && !list[i][m].is_string()) {
          return "Invalid contact record: " + where + " member " + quoted(m) + " must be a text";
        }
        if (Present(list[i], m) && !IsValidUtf8(list[i][m].get_ref<const std::string&>())) {
          return "Invalid contact record: " + where + " member " + quoted(m) + kNotUnicode;
        }
      }
      if (std::string(l.name) == "phoneNumbers" && !Present(list[i], "number")) {
        return "Invalid contact record: " + where + " has no \"number\"";
      }
    }
  }
  return std::nullopt;
}

void ApplyRecord(const Dynamic& r, CNMutableContact& c, const MappingOptions& o) {
  c.set_given_name(Text(r, "givenName").value_or(""));
  c.set_family_name(Text(r, "familyName").value_or(""));
  c.set_middle_name(Text(r, "middleName").value_or(""));
  c.set_organization_name(Text(r, "company").value_or(""));
  c.set_job_title(Text(r, "jobTitle").value_or(""));
  if (o.notes) c.set_note(Text(r, "note").value_or(""));

  if (Present(r, "birthday") && r["birthday"].is_object()) {
    const Dynamic& b = r["birthday"];
    NSDateComponents comps = c.birthday().value_or(NSDateComponents{});
    if (Present(b, "month") && Present(b, "day")) {
      if (Present(b, "year")) comps.year = IntegerValue(b["year"]);
      comps.month = IntegerValue(b["month"]);
      comps.day = IntegerValue(b["day"]);
    }
    c.set_birthday(comps);
  }

  auto entries = [&](const char* name) -> const Dynamic& {
    static const Dynamic kEmpty = Dynamic::array();
    auto it = r.find(name);
    return it != r.end() && it->is_array() ? *it : kEmpty;
  };

  std::vector<CNLabeledValue<CNPhoneNumber>> phones;
  for (const Dynamic& e : entries("phoneNumbers")) {
    auto label = Text(e, "label");
    phones.emplace_back(label ? std::optional<std::string>(PhoneLabel(*label)) : std::nullopt,
                        CNPhoneNumber{Text(e, "number").value_or("")}, o.identifiers);
  }
  c.set_phone_numbers(std::move(phones));

  auto labelled_texts = [&](const char* list, const char* value_key) {
    std::vector<CNLabeledValue<std::string>> out;
    for (const Dynamic& e : entries(list)) {
      auto label = Text(e, "label");
      auto value = Text(e, value_key);
      if (label && value) out.emplace_back(*label, *value, o.identifiers);
    }
    return out;
  };
  c.set_url_addresses(labelled_texts("urlAddresses", "url"));
  c.set_email_addresses(labelled_texts("emailAddresses", "email"));

  std::vector<CNLabeledValue<CNPostalAddress>> postal;
  for (const Dynamic& e : entries("postalAddresses")) {
    auto label = Text(e, "label");
    auto street = Text(e, "street");
    if (!label || !street) continue;
    CNMutablePostalAddress a;
    a.street = *street;
    a.postal_code = Text(e, "postCode").value_or("");
    a.city = Text(e, "city").value_or("");
    a.country = Text(e, "country").value_or("");
    a.state = Text(e, "state").value_or("");
    postal.emplace_back(*label, a, o.identifiers);
  }
  c.set_postal_addresses(std::move(postal));

  std::vector<CNLabeledValue<CNInstantMessageAddress>> ims;
  for (const Dynamic& e : entries("imAddresses")) {
    auto service = Text(e, "service");
    auto username = Text(e, "username");
    if (service && username) {
      ims.emplace_back("instantMessageAddress", CNInstantMessageAddress{*username, *service},
                       o.identifiers);
    }
  }
  c.set_instant_message_addresses(std::move(ims));

  if (auto source = Text(r, "thumbnailPath")) {
    if (o.thumbnails == nullptr || !o.thumbnails->IsCachePath(*source)) {
      std::optional<std::string> data;
      if (o.load_image) data = o.load_image(*source);
      c.set_image_data(std::move(data));
    }
  }
}

}  // namespace vk::contacts
