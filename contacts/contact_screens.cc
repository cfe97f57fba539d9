/*
 * Shows contact screens for script calls and turns the way the user leaves them into the call's
 * answer. An operation checks its arguments and prepares the contact on the caller's thread, then
 * posts a step that presents the screen on the main thread and stores the promise in pending_. A
 * bar button or a delegate callback later takes that promise out and settles it. pending_ and
 * shown_ belong to the main thread, while mu_ guards selected_ and timers_, which several threads
 * touch. Once invalidated_ is set, posted steps, timers, buttons and callbacks do nothing more.
 */
#include "contacts/contact_screens.h"

#include <chrono>

#include "contacts/answers.h"
#include "contacts/contacts_bridge.h"
#include "contacts/bridge_support.h"
#include "contacts/record.h"
#include "contacts/screen_kinds.h"
#include "platform/contacts/contact_formatter.h"
#include "platform/contacts/labels.h"
#include "platform/foundation/log.h"

namespace vk::contacts {
namespace {

using contactsui::CNContactViewController;
using uikit::UIAlertController;
using uikit::UIBarButtonItemStyle;
using uikit::UINavigationController;
using uikit::UIViewController;

// Counted from the moment the edit call has posted its screen step, not from when the alert
// appears.
constexpr std::chrono::seconds kAlertTime{3};
// Must stay below kIndicatorTime: editing is switched on at 100 ms, while the indicator still lies
// over the screen, and the indicator goes at 500 ms.
constexpr std::chrono::milliseconds kEditingDelay{100};
constexpr std::chrono::milliseconds kIndicatorTime{500};
constexpr std::chrono::seconds kPreloadDelay{5};

// Walks the key values from 0 up to but not including kCount, so it relies on the enumerators
// being contiguous. `a` is a copy, so the caller's set stays as it was.
KeySet Union(KeySet a, const KeySet& b) {
  for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(ContactKey::kCount); ++k) {
    if (b.Contains(static_cast<ContactKey>(k))) a.Add(static_cast<ContactKey>(k));
  }
  return a;
}

// The "recordID" of a screen argument, or null after rejecting `answer`.
std::optional<std::string> RecordIdOf(const Dynamic& args, script::Promise& answer) {
  // A value that is not a map gets end() here and is refused by the first test below, before the
  // iterator is used. A missing, non-text or empty identifier is refused the same way.
  auto id = args.is_object() ? args.find("recordID") : args.end();
  if (!args.is_object() || id == args.end() || !id->is_string() || id->get<std::string>().empty()) {
    answer.Reject("Error", "Invalid argument: expected a map with a \"recordID\" text");
    return std::nullopt;
  }
  return id->get<std::string>();
}

// The numbers of edit existing contact's "phoneNumbers" (none when absent),
// or null after rejecting `answer`.
std::optional<std::vector<std::string>> NumbersOf(const Dynamic& args, script::Promise& answer) {
  // Expects `args` to be a map, which RecordIdOf has established before this is called. An
  // explicit null counts as absent and gives an empty list, which differs from the null result
  // that means the answer was rejected.
  std::vector<std::string> numbers;
  auto list = args.find("phoneNumbers");
  if (list == args.end() || list->is_null()) return numbers;
  if (!list->is_array()) {
    answer.Reject("Error", "Invalid argument: \"phoneNumbers\" must be a list");
    return std::nullopt;
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Dynamic& entry = (*list)[i];
    auto number = entry.is_object() ? entry.find("number") : entry.end();
    if (!entry.is_object() || number == entry.end() || !number->is_string()) {
      // The index counts from 0: for [{"number": "1"}, 5] the message names entry 1.
      answer.Reject("Error", "Invalid argument: \"phoneNumbers\" entry " + std::to_string(i) +
                                 " must be a map with a \"number\" text");
      return std::nullopt;
    }
    numbers.push_back(number->get<std::string>());
  }
  return numbers;
}

}  // namespace

// The bridge is held by plain reference because it owns this object. Work that can run after a
// call returns must hold a weak or shared pointer to the bridge instead, as the tasks and buttons
// below do. A null main thread or null presenters makes the operations reject.
ContactScreens::ContactScreens(ContactsBridge& bridge, Scheduler* scheduler,
                               TaskRunnerHandle main_thread,
                               std::shared_ptr<ScreenPresenters> presenters)
    : bridge_(bridge), scheduler_(scheduler), main_thread_(std::move(main_thread)),
      presenters_(std::move(presenters)) {}

// One fetch has to serve both uses of the contact: the screen and name formatter need their own
// required keys, and the answer needs the record's keys with notes and thumbnails. A contact
// fetched with fewer keys would lack properties that one of them reads.
KeySet ContactScreens::ScreenKeys() {
  KeySet keys = RecordKeys(/*notes=*/true, /*thumbnails=*/true);
  keys.Add(ContactKey::kImageData);
  keys = Union(keys, CNContactViewController::DescriptorForRequiredKeys());
  return Union(keys, CNContactFormatter::DescriptorForRequiredKeysForFullName());
}

// --- scheduling -------------------------------------------------------------

void ContactScreens::OnMain(OnceFunction<void(ContactScreens&)> step) {
  // Only a weak pointer travels with the task, so a waiting step does not keep the bridge alive.
  // If the bridge is gone or invalidated when the task runs, the step is dropped together with the
  // promise it may carry.
  std::weak_ptr<ContactsBridge> weak = bridge_.weak_from_this();
  main_thread_->Post([weak, step = std::move(step)]() mutable {
    auto bridge = weak.lock();
    if (!bridge || bridge->screens().invalidated_) return;
    step(bridge->screens());
  });
}

void ContactScreens::After(Duration delay, OnceFunction<void(ContactScreens&)> step) {
  std::weak_ptr<ContactsBridge> weak = bridge_.weak_from_this();
  auto id = std::make_shared<Scheduler::TimerId>(0);
  // The lock is held until the id is known: the timer's task takes it before
  // it reads the id.
  std::lock_guard lock(mu_);
  // Tested under mu_ because Invalidate sets the flag before it takes the lock. Either this sees
  // the flag and schedules nothing, or the new id is in timers_ by the time Invalidate empties it,
  // so no timer slips between the two.
  if (invalidated_) return;
  *id = scheduler_->ScheduleTimer(main_thread_.get(), delay, [weak, id, step = std::move(step)]() mutable {
    auto bridge = weak.lock();
    if (!bridge) return;
    ContactScreens& self = bridge->screens();
    {
      // The lock covers just the erase and is released before the step runs, so that a step may
      // itself call After or read selected_, both of which take mu_.
      std::lock_guard l(self.mu_);
      self.timers_.erase(*id);
    }
    if (!self.invalidated_) step(self);
  });
  timers_.insert(*id);
}

// Builds an empty new-contact screen, loads its view and lets it go without presenting it. Going
// through After means Invalidate also cancels a preload that is still waiting.
void ContactScreens::SchedulePreload() {
  if (main_thread_ == nullptr || scheduler_ == nullptr) return;
  After(kPreloadDelay, [](ContactScreens&) {
    SystemLog("Preloading CNContactViewController");
    auto screen = CNContactViewController::ForNewContact(std::nullopt);
    screen->LoadViewIfNeeded();
  });
}

void ContactScreens::Invalidate() {
  // The exchange lets a single caller through, so later or concurrent calls return without a
  // second teardown.
  if (invalidated_.exchange(true)) return;
  std::set<Scheduler::TimerId> timers;
  {
    std::lock_guard lock(mu_);
    timers.swap(timers_);
    selected_.reset();
  }
  // Cancelled after mu_ is released, since the timers' tasks take the same lock. A task that is
  // already running finds its id gone, which erase tolerates, and then stops at the invalidated_
  // test.
  for (Scheduler::TimerId id : timers) scheduler_->CancelTimer(id);
  // The teardown is posted directly and not through OnMain, which would drop it now that
  // invalidated_ is set.
  if (main_thread_ == nullptr) return;
  // The screens and the pending answer are the main thread's; the task keeps
  // the bridge alive until it has run.
  main_thread_->Post([bridge = bridge_.shared_from_this()] { bridge->screens().TearDown(); });
}

void ContactScreens::TearDown() {
  for (const auto& weak : shown_) {
    auto nav = weak.lock();
    auto presenter = nav ? nav->presenting() : nullptr;
    // Dismisses only when the presenter still shows this very controller; otherwise the call could
    // take down a screen that is not ours.
    if (presenter && presenter->presented() == nav) presenter->DismissViewController(false);
  }
  shown_.clear();
  if (pending_) TakePending();  // addressed to the script context that is going away
}

// --- main-thread helpers ----------------------------------------------------

void ContactScreens::Adopt(CNContactViewController& screen) {
  // The delegate is held weakly; this handle shares the bridge's lifetime.
  screen.delegate = std::shared_ptr<CNContactViewControllerDelegate>(bridge_.shared_from_this(), this);
  screen.contact_store = bridge_.SharedStore();
}

// The item's action holds the bridge weakly, so a button that outlives the bridge does nothing
// when tapped and still reports Ok.
std::shared_ptr<uikit::UIBarButtonItem> ContactScreens::Item(const std::string& title,
                                                             UIBarButtonItemStyle style,
                                                             void (ContactScreens::*action)()) {
  std::weak_ptr<ContactsBridge> weak = bridge_.weak_from_this();
  return std::make_shared<uikit::UIBarButtonItem>(title, style, std::weak_ptr<void>(weak),
                                                  [weak, action] {
                                                    if (auto b = weak.lock()) (b->screens().*action)();
                                                    return Status::Ok();
                                                  });
}

void ContactScreens::InstallButtons(CNContactViewController& screen, const ScreenKind& kind,
                                    const std::optional<std::string>& back_title) {
  for (const ScreenButton& b : kind.buttons) {
    const bool back = b.placement == BarPlacement::kBack;
    // The caller's title replaces the text of a button in the back position alone; a button on the
    // left keeps the title from its screen kind.
    auto item = Item(back && back_title ? *back_title : std::string(b.title), b.style,
                     b.action == ScreenAction::kDone ? &ContactScreens::DoneAction
                                                     : &ContactScreens::BackAction);
    (back ? screen.navigation_item().back_bar_button_item
          : screen.navigation_item().left_bar_button_item) = std::move(item);
  }
}

// Returns false after rejecting `answer`, so callers just return. On true the promise is untouched
// and must still be handed to FillPending.
bool ContactScreens::Present(const std::shared_ptr<UIViewController>& presenter,
                             const std::shared_ptr<UINavigationController>& nav, Promise& answer) {
  if (!presenter) {
    answer.Reject("Error", "There is no window to show the contact screen in");
    return false;
  }
  presenter->PresentViewController(nav, true);
  // PresentViewController gives no result here, so success is read from the controller: one that
  // has no presenter afterwards was not shown.
  if (!nav->presenting()) {
    answer.Reject("Error", "The contact screen could not be shown over " + presenter->Describe());
    return false;
  }
  // Drops entries whose controller is destroyed or no longer presented, so that shown_ does not
  // grow with each screen opened.
  std::erase_if(shown_, [](const std::weak_ptr<UIViewController>& w) {
    auto vc = w.lock();
    return !vc || !vc->presenting();
  });
  shown_.push_back(nav);
  return true;
}

// Call this after Present has succeeded: it takes the promise away from the caller, and it reads
// the scene from the screen. At most one answer is pending at a time.
void ContactScreens::FillPending(Promise answer, const std::shared_ptr<CNContactViewController>& screen,
                                 const char* operation) {
  if (pending_) {
    FrameworkLog(LogLevel::kInfo, "a contact screen replaced another whose answer was pending");
    // The old entry is taken out, not overwritten, so that its wait is also removed from its scene
    // before its caller is told of the replacement.
    Pending replaced = TakePending();
    Reject(replaced.answer, failures::kScreenReplaced);
  }
  pending_ = Pending{std::move(answer), screen, screen->scene(), 0};
  if (pending_->scene) {
    // The bridge's own buttons answer the call; the screen's (Edit, and
    // Cancel and Done while editing) do not.
    std::string actions;
    const uikit::UINavigationItem& given = screen->navigation_item();
    for (const auto* item : {&given.left_bar_button_item, &given.back_bar_button_item,
                             &given.right_bar_button_item}) {
      // Each title brings its own trailing comma, so a single button titled "Done" gives "tap
      // Done, save or cancel", and no buttons give "save or cancel".
      if (*item) actions += "tap " + (*item)->title() + ", ";
    }
    uikit::PendingAnswer wait;
    const std::string name = contactsui::ShownFields(screen->contact())["name"].get<std::string>();
    wait.what = "the contact screen of " + std::string(operation) + " (" +
                (screen->is_new_contact() ? "a new contact" : "contact " + screen->contact().identifier()) +
                (name.empty() ? "" : " \"" + name + "\"") + ")";
    wait.answered_by = actions + "save or cancel";
    pending_->wait_id = pending_->scene->AddPendingAnswer(std::move(wait));
  }
}

// Requires pending_ to hold a value; callers test it first. It is emptied before the promise is
// settled, so a second tap or a late callback finds nothing to answer.
ContactScreens::Pending ContactScreens::TakePending() {
  Pending pending = std::move(*pending_);
  pending_.reset();
  if (pending.scene) pending.scene->RemovePendingAnswer(pending.wait_id);
  return pending;
}

void ContactScreens::AnswerPending(const std::optional<CNContact>& contact) {
  Pending pending = TakePending();
  // A failure while the record is being built rejects the promise instead of leaving the call
  // unanswered. No contact resolves to null, which is how leaving without a result is reported.
  Guarded(pending.answer, [&] {
    if (!contact) {
      pending.answer.Resolve(nullptr);
      return;
    }
    pending.answer.Resolve(ContactToRecord(
        *contact, RecordOptions{bridge_.notes_enabled(), &bridge_.thumbnail_cache()}));
  });
}

// --- fetching ---------------------------------------------------------------

std::optional<CNContact> ContactScreens::FetchForScreen(const std::string& id, Promise& answer) {
  // Runs on the caller's thread, before anything is posted. A null result means `answer` is
  // already rejected: with the identifier in the message if no such contact exists, otherwise with
  // the platform's description.
  auto fetched = bridge_.SharedStore()->UnifiedContactWithIdentifier(id, ScreenKeys());
  if (fetched.ok()) return std::move(fetched.value());
  if (fetched.error().code == kCNErrorRecordDoesNotExist) {
    Reject(answer, failures::kNoContactForScreen, id);
  } else {
    answer.Reject("Error", fetched.error().description);
  }
  return std::nullopt;
}

// --- the operations ---------------------------------------------------------

void ContactScreens::EditExistingContact(const Dynamic& args, Promise answer) {
  Guarded(answer, [&] {
    if (main_thread_ == nullptr || presenters_ == nullptr) {
      answer.Reject("Error", "Contact screens are not available");
      return;
    }
    auto store = bridge_.StoreCheck(answer, "editExistingContact");
    if (!store) return;
    {
      std::lock_guard lock(mu_);
      // Forgets the contact of an earlier edit. selected_ stays empty until this call's save
      // succeeds, so a call that fails on the way leaves no contact behind.
      selected_.reset();
    }
    auto id = RecordIdOf(args, answer);
    if (!id) return;
    auto numbers = NumbersOf(args, answer);
    if (!numbers) return;
    // The numbers appended keep the record format's limits.
    Dynamic appended = Dynamic::array();
    for (const std::string& number : *numbers) appended.push_back(Dynamic{{"number", number}});
    // The numbers are wrapped as a small record so that the same check applies to them as to a
    // script's record. It runs before the fetch and the save, so a refused number changes nothing.
    if (auto fault = RecordFault(Dynamic{{"phoneNumbers", std::move(appended)}}, RecordInput::kScript)) {
      answer.Reject("Error", "Invalid argument: " + *fault);
      return;
    }
    auto fetched = FetchForScreen(*id, answer);
    if (!fetched) return;

    CNMutableContact copy = fetched->MutableCopy();
    auto phones = copy.phone_numbers();
    for (const std::string& number : *numbers) {
      // Added after the existing numbers and not compared with them: a contact with two numbers
      // and one given ends with three, the last labelled "other", even if it repeats an earlier
      // one. With no numbers given the list is unchanged, and the save and the screen still
      // follow.
      phones.emplace_back(std::string(kCNLabelOther), CNPhoneNumber{number}, bridge_.identifiers());
    }
    copy.set_phone_numbers(std::move(phones));
    CNSaveRequest request;
    request.UpdateContact(copy);
    // A failed save shows nothing: the screen and its alert would claim a
    // number was added that is not in the address book.
    if (Status s = store->ExecuteSaveRequest(request); !s.ok()) {
      answer.Reject("Error", s.error().description);
      return;
    }
    CNContact saved = copy;
    {
      std::lock_guard lock(mu_);
      // Stored before the screen step is posted, so DoneAction finds it however soon the button is
      // tapped. The lock is needed because that read happens on the main thread.
      selected_ = saved;
    }

    // Links two separate tasks: the screen step puts the alert in, and the timer below looks it
    // up. Being weak, it does not keep a dismissed alert alive.
    auto alert_slot = std::make_shared<std::weak_ptr<UIAlertController>>();
    OnMain([answer = std::move(answer), saved = std::move(saved),
            alert_slot](ContactScreens& self) mutable {
      Guarded(answer, [&] {
        auto screen = CNContactViewController::ForContact(saved);
        screen->allows_editing = true;
        screen->allows_actions = true;
        self.Adopt(*screen);
        self.InstallButtons(*screen, ScreenKindOf("editExistingContact"), std::nullopt);
        auto alert = UIAlertController::Create(kSavedAlertTitle, kSavedAlertMessage,
                                               uikit::UIAlertControllerStyle::kAlert);
        auto nav = UINavigationController::WithRootViewController(screen);
        if (!self.Present(self.presenters_->FrameworkPresenter(), nav, answer)) return;
        // The alert goes over the contact screen, so that screen must have been presented first;
        // when Present fails, neither is shown.
        screen->PresentViewController(alert, true);
        *alert_slot = alert;
        self.FillPending(std::move(answer), screen, "editExistingContact");
      });
    });
    After(kAlertTime, [alert_slot](ContactScreens&) {
      // Gone already when the screen was left: then this does nothing.
      if (auto alert = alert_slot->lock(); alert && alert->presenting()) {
        alert->DismissViewController(true);
      }
    });
  });
}

void ContactScreens::OpenExistingContact(const Dynamic& args, Promise answer) {
  ShowExisting(args, std::move(answer),
               ExistingScreen{"openExistingContact", Presenter::kKeyWindow, true});
}

void ContactScreens::ViewExistingContact(const Dynamic& args, Promise answer) {
  ShowExisting(args, std::move(answer),
               ExistingScreen{"viewExistingContact", Presenter::kFramework, false});
}

// Shared by the open and view operations, which differ in the presenter and in whether the screen
// switches to editing under an indicator. Neither touches selected_ or saves anything before the
// screen is up.
void ContactScreens::ShowExisting(const Dynamic& args, Promise answer, ExistingScreen how) {
  Guarded(answer, [&] {
    if (main_thread_ == nullptr || presenters_ == nullptr) {
      answer.Reject("Error", "Contact screens are not available");
      return;
    }
    auto id = RecordIdOf(args, answer);
    if (!id) return;
    std::optional<std::string> back_title;
    // Safe to search without a type test because RecordIdOf has refused anything but a map. A null
    // title counts as absent and keeps the screen kind's own.
    if (auto t = args.find("backTitle"); t != args.end() && !t->is_null()) {
      if (!t->is_string()) {
        answer.Reject("Error", "Invalid argument: \"backTitle\" must be a text");
        return;
      }
      back_title = t->get<std::string>();
    }
    auto contact = FetchForScreen(*id, answer);
    if (!contact) return;

    OnMain([answer = std::move(answer), contact = std::move(*contact), back_title,
            how](ContactScreens& self) mutable {
      Guarded(answer, [&] {
        auto screen = CNContactViewController::ForContact(contact);
        self.Adopt(*screen);
        self.InstallButtons(*screen, ScreenKindOf(how.operation), back_title);
        auto nav = UINavigationController::WithRootViewController(screen);
        std::shared_ptr<UIViewController> presenter;
        std::shared_ptr<uikit::UIActivityIndicatorView> indicator;
        if (how.presenter == Presenter::kKeyWindow) {
          auto key = self.presenters_->KeyWindow();
          // Without a key window the presenter stays null, and Present turns that into a
          // rejection.
          presenter = key ? uikit::TopmostController(*key) : nullptr;
          if (key && how.indicator_and_editing) {
            indicator = std::make_shared<uikit::UIActivityIndicatorView>(
                uikit::UIActivityIndicatorViewStyle::kMedium);
            indicator->frame = key->frame();
            indicator->background_color = uikit::kSecondarySystemGroupedBackgroundColor;
            indicator->StartAnimating();
            nav->view()->AddSubview(indicator);
          }
        } else {
          presenter = self.presenters_->FrameworkPresenter();
        }
        if (!self.Present(presenter, nav, answer)) return;
        if (how.indicator_and_editing) {
          // The timers hold the screen and the indicator weakly, so leaving the screen within the
          // delay frees both and the steps do nothing.
          std::weak_ptr<CNContactViewController> weak_screen = screen;
          self.After(kEditingDelay, [weak_screen](ContactScreens&) {
            if (auto s = weak_screen.lock()) s->ToggleEditing();
          });
          std::weak_ptr<uikit::UIActivityIndicatorView> weak_indicator = indicator;
          self.After(kIndicatorTime, [weak_indicator](ContactScreens&) {
            if (auto i = weak_indicator.lock()) i->RemoveFromSuperview();
          });
        }
        self.FillPending(std::move(answer), screen,
                         how.presenter == Presenter::kKeyWindow ? "openExistingContact"
                                                                : "viewExistingContact");
      });
    });
  });
}

// Validates the record before applying it to a fresh contact, and saves nothing itself. No bridge
// buttons are installed, so the answer comes from the delegate callbacks below, or from a later
// screen that replaces this one.
void ContactScreens::OpenNewContactForm(const Dynamic& record, Promise answer) {
  Guarded(answer, [&] {
    if (main_thread_ == nullptr || presenters_ == nullptr) {
      answer.Reject("Error", "Contact screens are not available");
      return;
    }
    if (auto fault = ValidateRecord(record)) {
      answer.Reject("Error", *fault);
      return;
    }
    CNMutableContact contact(bridge_.identifiers());
    ApplyRecord(record, contact, bridge_.Mapping());
    OnMain([answer = std::move(answer), built = CNContact(contact)](ContactScreens& self) mutable {
      Guarded(answer, [&] {
        auto screen = CNContactViewController::ForNewContact(built);
        self.Adopt(*screen);
        auto nav = UINavigationController::WithRootViewController(screen);
        if (!self.Present(self.presenters_->FrameworkPresenter(), nav, answer)) return;
        self.FillPending(std::move(answer), screen, "openNewContactForm");
      });
    });
  });
}

// --- the actions and the completion ----------------------------------------

void ContactScreens::DoneAction() {
  // A tap with nothing pending, such as a second tap while the screen is closing, is ignored here.
  if (invalidated_ || !pending_) return;
  auto window = presenters_->DelegateWindow();
  if (auto root = window ? window->root_view_controller() : nullptr) {
    root->DismissViewController(true);
  }
  std::optional<CNContact> selected;
  {
    std::lock_guard lock(mu_);
    // Copied out so the lock is not held while the record is built. The answer is the contact as
    // editExistingContact saved it; it is not read from the store again.
    selected = selected_;
  }
  AnswerPending(selected);
}

void ContactScreens::BackAction() {
  if (invalidated_ || !pending_) return;
  auto window = presenters_->DelegateWindow();
  if (window && window->root_view_controller()) {
    uikit::TopmostController(*window)->DismissViewController(true);
  }
  // Leaving by this button resolves to null, even if a contact was selected.
  AnswerPending(std::nullopt);
}

void ContactScreens::DismissScreen(CNContactViewController& screen) {
  // The screen goes with its navigation controller and whatever is over it.
  std::shared_ptr<UIViewController> outer = screen.shared_from_this();
  while (auto parent = outer->parent()) outer = parent;
  if (auto presenter = outer->presenting()) presenter->DismissViewController(true);
}

void ContactScreens::DidCompleteWithContact(CNContactViewController& screen,
                                            const std::optional<CNContact>& contact) {
  if (invalidated_) return;
  DismissScreen(screen);
  // A screen that was replaced can still finish later. It is dismissed, but it must not settle the
  // promise of the newer screen, so the answer is given only when the pending entry names this
  // same screen.
  if (!pending_ || pending_->screen.lock().get() != &screen) return;
  AnswerPending(contact);
}

void ContactScreens::DidFailToSave(CNContactViewController& screen, const Error& error) {
  if (invalidated_) return;
  DismissScreen(screen);
  if (!pending_ || pending_->screen.lock().get() != &screen) return;
  // Taken out before rejecting, which also ends the scene's wait. The platform's error is passed
  // along with its description.
  Pending pending = TakePending();
  pending.answer.Reject("Error", error.description, error);
}

}  // namespace vk::contacts
