/*
 * Turns one step of the scripted user into a closure that acts on the topmost navigation
 * controller. PrepareScreenAction first checks that the screen can be touched, then matches the
 * verb; an empty function means nothing accepts the step yet, while an error from the returned
 * closure means the screen refused it. For edit and save the closure parses the argument, reads
 * the picture and only then hands the contact screen a change, so a bad record or picture leaves
 * the contact alone.
 */
#include "device/run/screen_user.h"

#include "contacts/record.h"
#include "platform/contactsui/contact_view_controller.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/log.h"
#include "platform/imageio/image_source.h"
#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"

namespace vk::device {
namespace {

using contactsui::CNContactViewController;

// A null member counts as absent, so ChangeFrom leaves that field of the contact alone.
bool Present(const Dynamic& record, const char* member) {
  auto it = record.find(member);
  return it != record.end() && !it->is_null();
}

// A change that sets the members `record` holds and leaves the rest.
// `picture` is the image a non-empty "thumbnailPath" names, read already.
CNContactViewController::Change ChangeFrom(Dynamic record, std::optional<std::string> picture,
                                           IdentifierSource* identifiers) {
  // The closure keeps its own record and picture but only the pointer to `identifiers`, which must
  // outlive it when not null.
  return [record = std::move(record), picture = std::move(picture),
          identifiers](CNMutableContact& contact) {
    // The record is applied to a copy and just the fields it names are copied back, so whatever
    // ApplyRecord does to the others is dropped. With {"familyName": "Hopper"} on a contact named
    // Grace, only set_family_name runs and the given name stays.
    CNMutableContact edited = contact;
    contacts::MappingOptions mapping{
        /*notes=*/true, nullptr,
        [&picture](const std::string& path) -> std::optional<std::string> {
          // PictureOf has already read the file, so the path only tells whether a picture is
          // wanted: an empty one yields none, and since the member is present the image data is
          // still written back.
          return path.empty() ? std::nullopt : picture;
        },
        identifiers};
    contacts::ApplyRecord(record, edited, mapping);
    if (Present(record, "givenName")) contact.set_given_name(edited.given_name());
    if (Present(record, "familyName")) contact.set_family_name(edited.family_name());
    if (Present(record, "middleName")) contact.set_middle_name(edited.middle_name());
    if (Present(record, "company")) contact.set_organization_name(edited.organization_name());
    if (Present(record, "jobTitle")) contact.set_job_title(edited.job_title());
    if (Present(record, "note")) contact.set_note(edited.note());
    if (Present(record, "birthday")) contact.set_birthday(edited.birthday());
    if (Present(record, "phoneNumbers")) contact.set_phone_numbers(edited.phone_numbers());
    if (Present(record, "urlAddresses")) contact.set_url_addresses(edited.url_addresses());
    if (Present(record, "emailAddresses")) contact.set_email_addresses(edited.email_addresses());
    if (Present(record, "postalAddresses")) contact.set_postal_addresses(edited.postal_addresses());
    if (Present(record, "imAddresses")) {
      contact.set_instant_message_addresses(edited.instant_message_addresses());
    }
    if (Present(record, "thumbnailPath")) contact.set_image_data(edited.image_data());
  };
}

// The picture a record's "thumbnailPath" names, read under the rules of every
// image the host takes in (a regular file within the caps, decoded whole);
// nothing when the record names none or an empty path (which removes the
// picture).
Result<std::optional<std::string>> PictureOf(const Dynamic& record) {
  auto path = record.find("thumbnailPath");
  if (path == record.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) {
    return std::optional<std::string>();
  }
  auto bytes = imageio::ReadImageFile(RealFileSystem(), path->get<std::string>());
  if (!bytes.ok()) return bytes.error();
  return std::optional<std::string>(std::move(bytes.value()));
}

// Whether an animating activity indicator covers `view` or its subviews: the
// screen under it cannot be touched.
bool Covered(const uikit::UIView& view) {
  auto* indicator = dynamic_cast<const uikit::UIActivityIndicatorView*>(&view);
  if (indicator && indicator->is_animating()) return true;
  // A stopped indicator does not end the search: its own subviews and its siblings are still
  // looked at.
  for (const auto& sub : view.subviews()) {
    if (Covered(*sub)) return true;
  }
  return false;
}

}  // namespace

Result<Dynamic> ParseScreenRecord(const std::string& argument) {
  if (argument.empty()) return Dynamic::object();
  Result<Dynamic> parsed = ParseJson(argument);
  if (!parsed.ok()) return Error{kCocoaErrorDomain, 3840, "not JSON: " + parsed.error().description};
  if (auto fault = contacts::RecordFault(parsed.value(), contacts::RecordInput::kStrict)) {
    return Error{kCocoaErrorDomain, 3840, *fault};
  }
  return parsed;
}

std::function<Status()> PrepareScreenAction(uikit::Scene& scene, const UserStep& step,
                                            IdentifierSource* identifiers) {
  if (scene.prompt()) return nullptr;
  auto window = scene.key_window();
  auto top = window ? uikit::TopmostController(*window) : nullptr;
  if (!top || top->being_presented() || top->being_dismissed()) return nullptr;
  auto nav = std::dynamic_pointer_cast<uikit::UINavigationController>(top);
  // A topmost controller of another kind, such as an alert, fails the cast. The view is tested for
  // null before Covered() takes a reference to it.
  if (!nav || (nav->loaded_view() && Covered(*nav->loaded_view()))) return nullptr;

  const std::string& verb = step.verb;
  if (verb == "tap") {
    for (const auto& [placement, item] : nav->BarButtonItems()) {
      // The title must match exactly, and the first item that has it is taken.
      if (item->title() == step.argument) {
        return [item = item] { return item->Tap(); };
      }
    }
    return nullptr;
  }

  auto screen = std::dynamic_pointer_cast<CNContactViewController>(nav->top_view_controller());
  if (!screen) return nullptr;
  if (verb == "cancel") {
    return [screen] {
      screen->Cancel();
      return Status::Ok();
    };
  }
  if (verb != "edit" && verb != "save") return nullptr;
  // Parsing happens inside the closure so that a bad record comes back as an error, which fails
  // the step, rather than as an empty function, which would have it retried until its time ran
  // out.
  return [screen, verb, argument = step.argument, identifiers]() -> Status {
    Result<Dynamic> record = ParseScreenRecord(argument);
    if (!record.ok()) {
      return Error{kCocoaErrorDomain, 3840,
                   "the contact screen refused it: " + record.error().description};
    }
    Result<std::optional<std::string>> picture = PictureOf(record.value());
    if (!picture.ok()) {
      return Error{kCocoaErrorDomain, 3840,
                   "the contact screen refused the picture: " + picture.error().description};
    }
    auto change = ChangeFrom(std::move(record.value()), std::move(picture.value()), identifiers);
    Status s = verb == "edit" ? screen->Edit(change) : screen->Save(change);
    // Domain and code pass through unchanged; only the description gains a prefix.
    if (!s.ok()) return Error{s.error().domain, s.error().code,
                              "could not save the contact: " + s.error().description};
    return Status::Ok();
  };
}

}  // namespace vk::device
