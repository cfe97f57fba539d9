// The platform's contact screen: shows an existing contact, or the form for
// a new one, and reports to its delegate when the person leaves it.
//
// What a person does on the screen arrives as calls: Edit changes the shown
// contact and saves it without leaving (a new contact's form only changes;
// the form is saved by Save), Save saves and completes the screen with the
// contact, Cancel completes it without one. Saving goes through the screen's
// contact store, the application's own, with the application's access.
//
// The navigation bar shows the items the presenter gives the screen, and
// the screen's own where the platform places them: viewing a contact that
// may be edited, "Edit" on the right (unless the presenter put an item
// there), which switches to editing; while editing, "Cancel" on the left,
// which leaves editing without saving, and "Done" on the right, which saves
// the contact and leaves editing, in place of the presenter's items; on the
// form for a new contact, titled "New Contact", "Cancel" (Cancel) and
// "Done" (Save).
//
// Main thread only, like every controller. Held in a shared_ptr.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/contacts/contact.h"
#include "platform/contacts/contact_store.h"
#include "platform/foundation/status.h"
#include "platform/uikit/view_controller.h"

namespace vk::contactsui {

class CNContactViewController;

class CNContactViewControllerDelegate {
 public:
  virtual ~CNContactViewControllerDelegate() = default;
  // The screen completed, with the contact created or edited, or with none
  // when the person cancelled. The delegate dismisses the screen.
  virtual void DidCompleteWithContact(CNContactViewController& screen,
                                      const std::optional<CNContact>& contact) = 0;
  // Completing the screen failed: the contact could not be saved (it was
  // deleted meanwhile, say). The screen stays until its delegate dismisses
  // it.
  virtual void DidFailToSave(CNContactViewController& screen, const Error& error) {
    (void)screen;
    (void)error;
  }
};

class CNContactViewController : public uikit::UIViewController {
 public:
  using Change = std::function<void(CNMutableContact&)>;

  // The keys a contact must have been fetched with to be shown.
  static KeySet DescriptorForRequiredKeys();

  // The screen for an existing contact. Raises ContactsException
  // (CNPropertyNotFetchedException) when a required key was not fetched.
  static std::shared_ptr<CNContactViewController> ForContact(const CNContact& contact);
  // The form for a new contact, filled in from `contact` when given.
  static std::shared_ptr<CNContactViewController> ForNewContact(
      const std::optional<CNContact>& contact);

  const CNContact& contact() const { return contact_; }
  bool is_new_contact() const { return new_contact_; }
  bool editing() const { return editing_; }

  bool allows_editing = true;
  bool allows_actions = true;
  std::weak_ptr<CNContactViewControllerDelegate> delegate;
  // Where Edit and Save write. Without a store they fail.
  std::shared_ptr<CNContactStore> contact_store;

  // The screen's own action: switches between showing and editing.
  void ToggleEditing();
  // Leaves editing, saving the shown contact first when `save` is set (a
  // save that fails answers its error and the screen stays in editing).
  Status EndEditing(bool save);

  // A person changes the shown contact and saves it, staying on the screen.
  Status Edit(const Change& change);
  // A person completes the screen, saving the contact after `change`. A
  // save that fails is answered and reported to the delegate.
  Status Save(const Change& change);
  // A person leaves without a contact.
  void Cancel();

  std::string kind() const override { return "CNContactViewController"; }
  // The screen and what it shows, with long lists and texts shortened (the
  // snapshot holds them whole).
  std::string Describe() const override;
  // The contact's full name ("New Contact" for a form with no name yet),
  // and its identifier.
  std::string Subject() const override;
  std::string SubjectId() const override;
  void FillSnapshot(uikit::ControllerSnapshot& snapshot) const override;
  uikit::UINavigationItem ShownNavigationItem() const override;

 private:
  CNContactViewController() = default;
  // Makes the screen's own bar button items, which act on `screen`.
  static void MakeOwnItems(const std::shared_ptr<CNContactViewController>& screen);
  // The contact after `change`, saved when the screen shows an existing
  // contact or `complete` is set.
  Result<CNContact> Apply(const Change& change, bool complete);
  void ReportContentChanged(const std::string& what);
  void Complete(const std::optional<CNContact>& contact);

  CNContact contact_;
  bool new_contact_ = false;
  bool editing_ = false;
  std::shared_ptr<uikit::UIBarButtonItem> edit_item_;
  std::shared_ptr<uikit::UIBarButtonItem> cancel_item_;
  std::shared_ptr<uikit::UIBarButtonItem> done_item_;
};

// What the screen shows of a contact: its name and every property that was
// fetched and is not empty, labels in their localized text. The fields are
// named as the bridge's contact record names them ("company", "postCode",
// "imAddresses", "hasThumbnail"), so a tool reading the scene and a record
// use one vocabulary.
Dynamic ShownFields(const CNContact& contact);

}  // namespace vk::contactsui
