/*
 * Keeps one contact and the two flags new_contact_ and editing_, and turns what a person does into
 * changes of them. Edit, Save and EndEditing go through Apply, which works on a copy, writes to
 * the store where needed and hands back the contact that then replaces contact_, so a failed
 * change leaves the screen as it was. Save and Cancel end in Complete, which tells the delegate.
 * For reading, Describe, Subject and FillSnapshot start from ShownFields. The bar items call these
 * same methods through weak references.
 */
#include "platform/contactsui/contact_view_controller.h"

#include "platform/contacts/contact_formatter.h"
#include "platform/contactsui/contact_card.h"
#include "platform/contacts/labels.h"
#include "platform/uikit/scene.h"

namespace vk::contactsui {
namespace {

std::string Label(const std::optional<std::string>& label) {
  return label ? LocalizedStringForLabel(*label) : "";
}

// Calls value_fields for the part that differs by type, which must answer an object, then adds the
// label to it: a mobile number becomes {"number": "555 0101", "label": "mobile"}. An entry without
// a label still gets the member, as an empty string.
template <class T, class F>
Dynamic LabelledList(const std::vector<CNLabeledValue<T>>& values, F value_fields) {
  Dynamic out = Dynamic::array();
  for (const auto& v : values) {
    Dynamic entry = value_fields(v.value);
    entry["label"] = Label(v.label);
    out.push_back(std::move(entry));
  }
  return out;
}

// Shortens what a line of text shows of a contact, as a screen shows the top
// of a long list: the first entries of each list with the number of the rest,
// and the start of each long text.
void Abbreviate(Dynamic& value) {
  constexpr std::size_t kEntries = 10;
  constexpr std::size_t kTextBytes = 200;
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.size() > kTextBytes) {
      text.resize(kTextBytes);
      text += "...";
    }
  } else if (value.is_array()) {
    // A list of 13 keeps its first 10 entries and gains the string "... 3 more", so it ends with
    // 11. The rest is counted before erasing, since the size changes there.
    if (value.size() > kEntries) {
      const std::size_t rest = value.size() - kEntries;
      value.erase(value.begin() + kEntries, value.end());
      value.push_back("... " + std::to_string(rest) + " more");
    }
    // Runs after the cut, so dropped entries cost nothing; the marker just added is visited too,
    // but is too short to change.
    for (auto& v : value) Abbreviate(v);
  } else if (value.is_object()) {
    for (auto& [k, v] : value.items()) Abbreviate(v);
  }
}

}  // namespace

KeySet CNContactViewController::DescriptorForRequiredKeys() {
  return KeySet{ContactKey::kGivenName,       ContactKey::kFamilyName,
                ContactKey::kMiddleName,      ContactKey::kOrganizationName,
                ContactKey::kJobTitle,        ContactKey::kBirthday,
                ContactKey::kPhoneNumbers,    ContactKey::kEmailAddresses,
                ContactKey::kUrlAddresses,    ContactKey::kPostalAddresses,
                ContactKey::kInstantMessageAddresses, ContactKey::kImageDataAvailable,
                ContactKey::kThumbnailImageData};
}

std::shared_ptr<CNContactViewController> CNContactViewController::ForContact(
    const CNContact& contact) {
  // Checked before a screen exists, so a contact that lacks a key never gets one. The loop goes
  // through the keys by their numeric value, so the exception names the lowest missing one. kNote
  // is not required, and a contact fetched without it is accepted.
  const KeySet required = DescriptorForRequiredKeys();
  for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(ContactKey::kCount); ++k) {
    const auto key = static_cast<ContactKey>(k);
    if (required.Contains(key) && !contact.IsKeyAvailable(key)) {
      throw ContactsException("CNPropertyNotFetchedException",
                              std::string("A property was not requested when contact was "
                                          "fetched: ") + ContactKeyName(key));
    }
  }
  auto screen = std::shared_ptr<CNContactViewController>(new CNContactViewController());
  screen->contact_ = contact;
  MakeOwnItems(screen);
  return screen;
}

std::shared_ptr<CNContactViewController> CNContactViewController::ForNewContact(
    const std::optional<CNContact>& contact) {
  // No keys are checked here, unlike ForContact: a prefilled contact may lack some, and
  // ShownFields leaves those out.
  auto screen = std::shared_ptr<CNContactViewController>(new CNContactViewController());
  screen->contact_ = contact ? *contact : CNContact(CNMutableContact());
  screen->new_contact_ = true;
  screen->editing_ = true;  // a form is edited from the start
  screen->title = "New Contact";
  MakeOwnItems(screen);
  return screen;
}

// Static and given the shared_ptr because the items need a weak reference to the screen. The
// screen owns its items, so a strong reference in their actions would form a cycle and keep both
// alive for good. Both factories must call this, or ShownNavigationItem would hand out null items.
void CNContactViewController::MakeOwnItems(const std::shared_ptr<CNContactViewController>& screen) {
  std::weak_ptr<CNContactViewController> weak = screen;
  auto item = [&](const char* title, uikit::UIBarButtonItemStyle style,
                  Status (*action)(CNContactViewController&)) {
    return std::make_shared<uikit::UIBarButtonItem>(
        title, style, std::weak_ptr<void>(weak), [weak, action]() -> Status {
          auto self = weak.lock();
          // A press that arrives after the screen is gone does nothing and counts as a success.
          return self ? action(*self) : Status::Ok();
        });
  };
  screen->edit_item_ = item("Edit", uikit::UIBarButtonItemStyle::kPlain, [](CNContactViewController& s) {
    if (!s.editing_) s.ToggleEditing();
    return Status::Ok();
  });
  screen->cancel_item_ =
      item("Cancel", uikit::UIBarButtonItemStyle::kPlain, [](CNContactViewController& s) {
        // On a form Cancel completes the screen through the delegate; on an existing contact it
        // merely drops back to viewing, and the delegate hears nothing.
        if (s.new_contact_) {
          s.Cancel();
          return Status::Ok();
        }
        return s.EndEditing(false);
      });
  screen->done_item_ = item("Done", uikit::UIBarButtonItemStyle::kDone, [](CNContactViewController& s) {
    // For an existing contact Done saves and stays on the screen; for a form, Save adds the
    // contact and completes. A failure keeps its domain and code, with the description prefixed,
    // so callers can still tell errors apart by code.
    Status saved = s.new_contact_ ? s.Save(nullptr) : s.EndEditing(true);
    if (saved.ok()) return saved;
    return Status(Error{saved.error().domain, saved.error().code,
                        "could not save the contact: " + saved.error().description});
  });
}

uikit::UINavigationItem CNContactViewController::ShownNavigationItem() const {
  // Changes are made to a copy, so the presenter's own items show again once editing ends.
  uikit::UINavigationItem shown = navigation_item();
  if (editing_) {
    shown.left_bar_button_item = cancel_item_;
    shown.back_bar_button_item = nullptr;
    shown.right_bar_button_item = done_item_;
  } else if (allows_editing && !shown.right_bar_button_item) {
    shown.right_bar_button_item = edit_item_;
  }
  return shown;
}

// Flips the flag without saving or dropping anything. The report comes after the flip because its
// wording depends on the new state.
void CNContactViewController::ToggleEditing() {
  editing_ = !editing_;
  ReportContentChanged(editing_ ? "switched to editing" : "switched out of editing");
}

Status CNContactViewController::EndEditing(bool save) {
  // Leaving twice, or leaving a form, is a success that changes nothing; a form is left through
  // Save or Cancel.
  if (!editing_ || new_contact_) return Status::Ok();
  if (save) {
    Result<CNContact> saved = Apply(nullptr, false);
    // Returns before ToggleEditing, so the person is still editing after a failed save.
    if (!saved.ok()) return saved.error();
    contact_ = std::move(saved.value());
  }
  ToggleEditing();
  return Status::Ok();
}

void CNContactViewController::ReportContentChanged(const std::string& what) {
  // A screen that is not shown changes silently; its state is updated all the same.
  if (!IsOnScreen()) return;
  if (auto scene = this->scene()) {
    scene->Notify(
        {uikit::SceneChange::Kind::kContentChanged, Describe() + " " + what, Subject(), SubjectId()});
  }
}

// Does not touch contact_; the caller assigns the result once it is known to be good. A null
// change saves the contact as it stands. An existing contact is written whatever `complete` says,
// while a form is written only with `complete` set, so Edit on a form needs no store.
Result<CNContact> CNContactViewController::Apply(const Change& change, bool complete) {
  if (!allows_editing) {
    return Error{kContactsErrorDomain, kCNErrorValidationConfigurationError,
                 "the contact screen does not allow editing"};
  }
  CNMutableContact edited = contact_.MutableCopy();
  try {
    // The setters may raise ContactsException for a bad value; it becomes an error here, before
    // anything is saved. Other exceptions pass through.
    if (change) change(edited);
  } catch (const ContactsException& e) {
    return Error{kContactsErrorDomain, kCNErrorValidationTypeMismatch, e.reason()};
  }
  if (!new_contact_ || complete) {
    if (!contact_store) {
      return Error{kContactsErrorDomain, kCNErrorNoAccessibleWritableContainers,
                   "the contact screen has no contact store to save to"};
    }
    CNSaveRequest request;
    if (new_contact_) {
      request.AddContact(edited, std::nullopt);
    } else {
      request.UpdateContact(edited);
    }
    if (Status s = contact_store->ExecuteSaveRequest(request); !s.ok()) return s.error();
  }
  return CNContact(edited);
}

Status CNContactViewController::Edit(const Change& change) {
  Result<CNContact> edited = Apply(change, false);
  if (!edited.ok()) return edited.error();
  // Assigned before the report, since the report describes contact_.
  contact_ = std::move(edited.value());
  ReportContentChanged("changed");
  return Status::Ok();
}

Status CNContactViewController::Save(const Change& change) {
  Result<CNContact> saved = Apply(change, true);
  if (!saved.ok()) {
    // The delegate may dismiss and drop this screen; keep it for the call.
    auto self = std::static_pointer_cast<CNContactViewController>(shared_from_this());
    if (auto d = delegate.lock()) d->DidFailToSave(*self, saved.error());
    return saved.error();
  }
  contact_ = std::move(saved.value());
  // Cleared before the delegate is called, so that it sees an existing contact, and a later save
  // updates the contact instead of adding it again. After a failure the flag stays set and a retry
  // still adds.
  new_contact_ = false;
  // The parameter is an optional, so the delegate receives a copy of contact_. Complete releases
  // its hold on the screen when it returns, so no member may be used after this call.
  Complete(contact_);
  return Status::Ok();
}

void CNContactViewController::Cancel() { Complete(std::nullopt); }

void CNContactViewController::Complete(const std::optional<CNContact>& contact) {
  // The delegate may dismiss and drop this screen; keep it for the call.
  auto self = std::static_pointer_cast<CNContactViewController>(shared_from_this());
  if (auto d = delegate.lock()) d->DidCompleteWithContact(*self, contact);
}

std::string CNContactViewController::Describe() const {
  Dynamic shown = ShownFields(contact_);
  // Shortens the name as well as the fields, since it walks the whole object.
  Abbreviate(shown);
  std::string out =
      kind() + (new_contact_ ? " for a new contact" : " for contact " + contact_.identifier());
  const auto& name = shown["name"].get_ref<const std::string&>();
  if (!name.empty()) out += " \"" + name + "\"";
  // Cutting at 200 bytes can split a multi-byte UTF-8 character, and dump would throw on the
  // broken bytes; the replace handler writes a replacement character instead.
  return out + " " + shown["fields"].dump(-1, ' ', false, Dynamic::error_handler_t::replace);
}

std::string CNContactViewController::Subject() const {
  const Dynamic shown = ShownFields(contact_);
  const auto& name = shown["name"].get_ref<const std::string&>();
  return name.empty() && new_contact_ ? "New Contact" : name;
}

std::string CNContactViewController::SubjectId() const {
  // The form's contact already has an identifier, but it is held back until the contact has been
  // saved.
  return new_contact_ ? "" : contact_.identifier();
}

void CNContactViewController::FillSnapshot(uikit::ControllerSnapshot& s) const {
  UIViewController::FillSnapshot(s);
  Dynamic shown = ShownFields(contact_);
  s.content = Dynamic{{"contact", new_contact_ ? Dynamic(nullptr) : Dynamic(contact_.identifier())},
                      {"newContact", new_contact_},
                      {"name", shown["name"]},
                      {"editing", editing_},
                      {"allowsEditing", allows_editing},
                      {"allowsActions", allows_actions},
                      {"fields", shown["fields"]}};
  if (contact_.IsKeyAvailable(ContactKey::kThumbnailImageData) && contact_.thumbnail_image_data()) {
    s.picture = std::make_shared<const std::string>(*contact_.thumbnail_image_data());
  }
  // Must come last: CardOf reads the snapshot, which needs its content and picture by then.
  s.texts = CardTexts(CardOf(s));
}

Dynamic ShownFields(const CNContact& c) {
  auto has = [&](ContactKey k) { return c.IsKeyAvailable(k); };
  Dynamic fields = Dynamic::object();
  // Asks for availability before calling the getter; an empty text gets no member at all.
  auto text = [&](ContactKey k, const char* name, const std::string& (CNContact::*get)() const) {
    if (has(k) && !(c.*get)().empty()) fields[name] = (c.*get)();
  };
  text(ContactKey::kGivenName, "givenName", &CNContact::given_name);
  text(ContactKey::kMiddleName, "middleName", &CNContact::middle_name);
  text(ContactKey::kFamilyName, "familyName", &CNContact::family_name);
  text(ContactKey::kOrganizationName, "company", &CNContact::organization_name);
  text(ContactKey::kJobTitle, "jobTitle", &CNContact::job_title);
  text(ContactKey::kNote, "note", &CNContact::note);
  if (has(ContactKey::kBirthday) && c.birthday()) {
    // Each part is optional: a birthday without a year gives just "month" and "day".
    Dynamic b = Dynamic::object();
    if (c.birthday()->year) b["year"] = *c.birthday()->year;
    if (c.birthday()->month) b["month"] = *c.birthday()->month;
    if (c.birthday()->day) b["day"] = *c.birthday()->day;
    fields["birthday"] = std::move(b);
  }
  if (has(ContactKey::kPhoneNumbers) && !c.phone_numbers().empty()) {
    fields["phoneNumbers"] = LabelledList(c.phone_numbers(), [](const CNPhoneNumber& n) {
      return Dynamic{{"number", n.string_value}};
    });
  }
  auto texts = [&](ContactKey k, const char* name, const char* member,
                   const std::vector<CNLabeledValue<std::string>>& (CNContact::*get)() const) {
    if (!has(k) || (c.*get)().empty()) return;
    fields[name] = LabelledList((c.*get)(), [member](const std::string& v) {
      return Dynamic{{member, v}};
    });
  };
  texts(ContactKey::kEmailAddresses, "emailAddresses", "email", &CNContact::email_addresses);
  texts(ContactKey::kUrlAddresses, "urlAddresses", "url", &CNContact::url_addresses);
  if (has(ContactKey::kPostalAddresses) && !c.postal_addresses().empty()) {
    fields["postalAddresses"] = LabelledList(c.postal_addresses(), [](const CNPostalAddress& a) {
      Dynamic out = Dynamic::object();
      for (const auto& [k, v] : {std::pair<const char*, const std::string*>{"street", &a.street},
                                 {"city", &a.city}, {"state", &a.state},
                                 {"postCode", &a.postal_code}, {"country", &a.country}}) {
        if (!v->empty()) out[k] = *v;
      }
      return out;
    });
  }
  if (has(ContactKey::kInstantMessageAddresses) && !c.instant_message_addresses().empty()) {
    Dynamic ims = Dynamic::array();
    for (const auto& v : c.instant_message_addresses()) {
      // These entries carry the localized service name and have no "label" member, so LabelledList
      // is not used.
      ims.push_back({{"service", LocalizedStringForService(v.value.service)},
                     {"username", v.value.username}});
    }
    fields["imAddresses"] = std::move(ims);
  }
  // Written even when false, unlike the texts and lists, which are left out when empty.
  if (has(ContactKey::kImageDataAvailable)) fields["hasThumbnail"] = c.image_data_available();
  std::string name;
  bool nameable = true;
  for (ContactKey k : {ContactKey::kGivenName, ContactKey::kMiddleName, ContactKey::kFamilyName,
                       ContactKey::kOrganizationName}) {
    nameable = nameable && has(k);
  }
  // The formatter is asked only when all four name keys were fetched; otherwise the name stays an
  // empty string. The "name" member is present either way, which Describe and Subject rely on.
  if (nameable) name = CNContactFormatter::FullName(c);
  return Dynamic{{"name", name}, {"fields", std::move(fields)}};
}

}  // namespace vk::contactsui
