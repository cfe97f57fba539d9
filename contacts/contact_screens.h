// The contact screens of the contacts bridge: edit existing contact, open
// existing contact, view existing contact and open new-contact form; the done
// and back actions of their bar button items, the screens' completion, the
// "Saved!" alert and its timer, and the preload of an unseen screen.
//
// Threads: the four operations are called on the bridge's operation queue,
// where they check their arguments, fetch and save; everything on screen,
// the timers, the actions and the completion run on the main thread, where
// the pending screen answer lives. The selected contact is written on the
// queue and read on the main thread, under a lock. Invalidate may be called
// on any thread.
//
// The pending screen answer belongs to one screen. An operation that shows a
// screen while another screen's answer is pending first rejects that earlier
// call with code "Error" and kScreenReplacedMessage; the earlier screen stays
// where it is. A completion reported by a screen other than the one whose
// answer is pending dismisses that screen and answers nothing.
//
// Timers (the alert's 3 s, the switch to editing at 0.1 s, the indicator's
// removal at 0.5 s, the preload at 5 s) run on the host clock. At
// invalidation (a reload) they are cancelled, the screens this bridge showed
// are dismissed, and the pending answer is dropped unanswered: it belongs to
// the script context that is going away.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contacts/answers.h"
#include "contacts/screen_kinds.h"
#include "platform/contacts/contact.h"
#include "platform/contactsui/contact_view_controller.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/json.h"
#include "platform/script/module.h"
#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"

namespace vk::contacts {

class ContactsBridge;

inline constexpr const char* kSavedAlertTitle = "Saved!";
inline constexpr const char* kSavedAlertMessage = "Number added to contact";
inline constexpr const char* kScreenReplacedMessage = failures::kScreenReplaced.message;

// Where the screens are presented from. Main thread.
class ScreenPresenters {
 public:
  virtual ~ScreenPresenters() = default;
  // What the script framework reports as currently presented.
  virtual std::shared_ptr<uikit::UIViewController> FrameworkPresenter() = 0;
  virtual std::shared_ptr<uikit::UIWindow> KeyWindow() = 0;
  // The application delegate's window.
  virtual std::shared_ptr<uikit::UIWindow> DelegateWindow() = 0;
};

class ContactScreens : public contactsui::CNContactViewControllerDelegate {
 public:
  using Promise = script::Promise;

  // `bridge` owns this object. Without a main thread or presenters the
  // screen operations reject.
  ContactScreens(ContactsBridge& bridge, Scheduler* scheduler, TaskRunnerHandle main_thread,
                 std::shared_ptr<ScreenPresenters> presenters);

  // Operation queue.
  void EditExistingContact(const Dynamic& args, Promise answer);
  void OpenExistingContact(const Dynamic& args, Promise answer);
  void ViewExistingContact(const Dynamic& args, Promise answer);
  void OpenNewContactForm(const Dynamic& record, Promise answer);

  // Main thread: the actions of the bridge's bar button items.
  void DoneAction();
  void BackAction();
  // Main thread: a screen the bridge shows completed.
  void DidCompleteWithContact(contactsui::CNContactViewController& screen,
                              const std::optional<CNContact>& contact) override;
  // Main thread: the person's save on a screen failed. The screen is
  // dismissed and its pending answer rejected with code "Error" and the
  // save's error, as when the edit operation's own save fails.
  void DidFailToSave(contactsui::CNContactViewController& screen, const Error& error) override;

  // Starts the preload's timer; called once the bridge is held in its
  // shared_ptr.
  void SchedulePreload();
  // Ends the screens' work: see the header comment. Any thread.
  void Invalidate();

  // The keys fetched for a contact that a screen shows.
  static KeySet ScreenKeys();

 private:
  enum class Presenter { kFramework, kKeyWindow };
  struct ExistingScreen {
    const char* operation;  // its entry in ContactScreenKinds()
    Presenter presenter;
    bool indicator_and_editing;
  };
  struct Pending {
    Promise answer;
    std::weak_ptr<contactsui::CNContactViewController> screen;
    // Where the wait for the person is registered.
    std::shared_ptr<uikit::Scene> scene;
    int wait_id = 0;
  };

  void ShowExisting(const Dynamic& args, Promise answer, ExistingScreen how);
  // Fetches the contact a screen argument names; rejects `answer` and
  // answers null when it cannot.
  std::optional<CNContact> FetchForScreen(const std::string& id, Promise& answer);
  // Posts `step` to the main thread with a handle on the bridge; it does not
  // run once the screens are invalidated.
  void OnMain(OnceFunction<void(ContactScreens&)> step);
  void After(Duration delay, OnceFunction<void(ContactScreens&)> step);
  // Main thread: a screen ready to show, with the bridge as its delegate.
  void Adopt(contactsui::CNContactViewController& screen);
  // Main thread: gives `screen` the bar buttons `kind` lists, a back button
  // titled `back_title` when given.
  void InstallButtons(contactsui::CNContactViewController& screen, const ScreenKind& kind,
                      const std::optional<std::string>& back_title);
  // Main thread: presents `nav` from `presenter`; false (after rejecting)
  // when it could not be shown.
  bool Present(const std::shared_ptr<uikit::UIViewController>& presenter,
               const std::shared_ptr<uikit::UINavigationController>& nav, Promise& answer);
  // Main thread: `operation` (its script name) waits for the person on
  // `screen`.
  void FillPending(Promise answer, const std::shared_ptr<contactsui::CNContactViewController>& screen,
                   const char* operation);
  // Main thread: empties the pending answer, answering nothing.
  Pending TakePending();
  void DismissScreen(contactsui::CNContactViewController& screen);
  // Main thread: answers and empties the pending answer with the record,
  // with thumbnails, of `contact`, or with null.
  void AnswerPending(const std::optional<CNContact>& contact);
  std::shared_ptr<uikit::UIBarButtonItem> Item(const std::string& title,
                                               uikit::UIBarButtonItemStyle style,
                                               void (ContactScreens::*action)());
  void TearDown();

  ContactsBridge& bridge_;
  Scheduler* scheduler_;
  TaskRunnerHandle main_thread_;
  std::shared_ptr<ScreenPresenters> presenters_;
  std::atomic<bool> invalidated_{false};

  std::mutex mu_;  // guards selected_ and timers_
  std::optional<CNContact> selected_;
  std::set<Scheduler::TimerId> timers_;

  // Main thread.
  std::optional<Pending> pending_;
  std::vector<std::weak_ptr<uikit::UIViewController>> shown_;
};

}  // namespace vk::contacts
