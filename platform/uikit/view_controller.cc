/*
 * Implements presenting one controller over another and dismissing it, and describes controllers
 * for scene changes and snapshots. A request made on a contained child goes up to its outermost
 * container, which marks the transition at once and hands the scene a closure for the rest. When
 * that closure runs it checks that its transition still stands before FinishPresentation or
 * FinishDismissal settles the state and notifies the scene. The presented_ links lead up the
 * chain; the weak presenting_ and parent_ links lead back down to the window.
 */
#include "platform/uikit/view_controller.h"

#include "platform/foundation/log.h"
#include "platform/uikit/window.h"

namespace vk::uikit {
namespace {

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

void Warn(const std::string& text) { HostLog("uikit", LogLevel::kWarning, text); }

}  // namespace

const char* StyleName(UIBarButtonItemStyle style) {
  return style == UIBarButtonItemStyle::kDone ? "done" : "plain";
}

Status UIBarButtonItem::Tap() const {
  // The lock keeps the target alive while the action runs. With the target gone or no action set,
  // the tap does nothing and still returns Ok.
  std::shared_ptr<void> target = target_.lock();
  if (target && action_) return action_();
  return Status::Ok();
}

// --- the view -------------------------------------------------------------

std::shared_ptr<UIView> UIViewController::view() {
  if (!view_) {
    std::shared_ptr<UIView> v = LoadView();
    // Stored before ViewDidLoad runs, so that a call to view() from there returns this view
    // instead of loading again. A null from LoadView becomes an empty view.
    set_view(v ? v : std::make_shared<UIView>());
    ViewDidLoad();
  }
  return view_;
}

void UIViewController::set_view(std::shared_ptr<UIView> view) {
  // Without this a replaced view would still lead to this controller, and changes to its subviews
  // could be reported as on screen.
  if (view_) view_->controller_.reset();
  view_ = std::move(view);
  if (view_) view_->controller_ = weak_from_this();
}

std::shared_ptr<UIView> UIViewController::LoadView() { return std::make_shared<UIView>(); }

// --- where the controller is ----------------------------------------------

std::shared_ptr<UIWindow> UIViewController::window() const {
  // The window is held at the bottom of the chain, so the search goes from child to container and
  // from presented to presenter. For an alert over a navigation controller over the root it visits
  // all three and reads the root's window_.
  std::shared_ptr<const UIViewController> c = shared_from_this();
  for (;;) {
    if (auto p = c->parent_.lock()) {
      c = p;
    } else if (auto q = c->presenting_.lock()) {
      c = q;
    } else {
      break;
    }
  }
  return c->window_.lock();
}

std::shared_ptr<Scene> UIViewController::scene() const {
  auto w = window();
  return w ? w->scene() : nullptr;
}

bool UIViewController::IsOnScreen() const {
  std::shared_ptr<const UIViewController> c = shared_from_this();
  while (auto p = c->parent_.lock()) c = p;
  if (auto w = c->window_.lock()) return w->is_visible();
  // False until the presentation has completed, so a view added meanwhile is not reported by
  // AddSubview; FinishPresentation reports it with the rest.
  if (!c->shown_) return false;
  auto presenter = c->presenting_.lock();
  return presenter && presenter->IsOnScreen();
}

std::shared_ptr<UIViewController> UIViewController::PresentationHost() {
  std::shared_ptr<UIViewController> c = shared_from_this();
  while (auto p = c->parent_.lock()) c = p;
  return c;
}

void UIViewController::AdoptChild(const std::shared_ptr<UIViewController>& child) {
  // Sets the upward link only; the container must keep the child alive itself.
  child->parent_ = weak_from_this();
}

// --- presentation ---------------------------------------------------------

void UIViewController::PresentViewController(std::shared_ptr<UIViewController> vc, bool animated,
                                             std::function<void()> completion) {
  std::shared_ptr<UIViewController> host = PresentationHost();
  if (host.get() != this) {
    host->PresentViewController(std::move(vc), animated, std::move(completion));
    return;
  }
  // Each refusal from here on leaves the links as they were and drops the completion without
  // calling it.
  if (!vc) return;
  if (vc->presenting_.lock() || vc->parent_.lock() || vc->window_.lock()) {
    Warn("Application tried to present " + vc->Describe() + ", which is already shown");
    return;
  }
  std::shared_ptr<Scene> scene = this->scene();
  if (!scene) {
    Warn("Attempt to present " + vc->Describe() + " on " + Describe() +
         " whose view is not in the window hierarchy");
    return;
  }
  if (presented_) {
    if (!presented_->being_dismissed()) {
      Warn("Attempt to present " + vc->Describe() + " on " + Describe() +
           " which is already presenting " + presented_->Describe());
      return;
    }
    // The dismissal under way ends now, so that the new presentation takes
    // its place.
    FinishDismissal(shared_from_this(), presented_);
  }
  // Linked before the transition completes, so that vc can find its window, and present in turn,
  // while it is still moving.
  presented_ = vc;
  vc->presenting_ = weak_from_this();
  vc->transition_ = Transition::kPresenting;
  vc->LoadViewIfNeeded();
  // Weak, so that a pending transition does not keep dismissed controllers alive.
  std::weak_ptr<UIViewController> weak_self = weak_from_this();
  std::weak_ptr<UIViewController> weak_vc = vc;
  scene->CompleteTransition(animated, [weak_self, weak_vc, completion = std::move(completion)] {
    auto self = weak_self.lock();
    auto presented = weak_vc.lock();
    // A presentation dismissed before it completed never completes.
    if (!self || !presented || self->presented_ != presented || !presented->being_presented()) {
      return;
    }
    self->FinishPresentation(presented);
    if (completion) completion();
  });
}

void UIViewController::FinishPresentation(const std::shared_ptr<UIViewController>& vc) {
  vc->transition_ = Transition::kNone;
  // Set before the reports, and the controller is reported before its views, so an observer first
  // sees the screen and then each indicator over it.
  vc->shown_ = true;
  if (auto scene = vc->scene()) {
    scene->Notify(vc->PresentedChange(*this));
    vc->ReportViews(*scene, true);
  }
}

void UIViewController::DismissViewController(bool animated, std::function<void()> completion) {
  std::shared_ptr<UIViewController> host = PresentationHost();
  if (host.get() != this) {
    host->DismissViewController(animated, std::move(completion));
    return;
  }
  std::shared_ptr<UIViewController> presenter, target;
  // What this controller presents comes before the controller itself. With an alert over nav over
  // root, a call on root takes both nav and the alert, while a call on nav or on the alert takes
  // just the alert.
  if (presented_) {
    presenter = shared_from_this();
    target = presented_;
  } else if (auto p = presenting_.lock()) {
    presenter = p;
    target = shared_from_this();
  }
  if (!target) {
    if (completion) completion();
    return;
  }
  if (target->being_dismissed()) return;  // already on its way
  // Marks the controllers above the target too. One that was still being presented loses that
  // state, so its own closure later finds nothing to complete.
  for (auto vc = target; vc; vc = vc->presented_) vc->transition_ = Transition::kDismissing;
  std::shared_ptr<Scene> scene = this->scene();
  std::weak_ptr<UIViewController> weak_presenter = presenter;
  std::weak_ptr<UIViewController> weak_target = target;
  OnceClosure finish = [weak_presenter, weak_target, completion = std::move(completion)] {
    auto p = weak_presenter.lock();
    auto t = weak_target.lock();
    // A new presentation may have finished this dismissal already, in which case the links no
    // longer match and only the completion is left to run.
    if (p && t && p->presented_ == t && t->being_dismissed()) FinishDismissal(p, t);
    if (completion) completion();
  };
  if (scene) {
    scene->CompleteTransition(animated, std::move(finish));
  } else {
    // With no scene there is nothing to wait for, so the dismissal and its completion happen
    // inside the call.
    finish();
  }
}

void UIViewController::FinishDismissal(const std::shared_ptr<UIViewController>& presenter,
                                       const std::shared_ptr<UIViewController>& target) {
  // Taken from the presenter, whose way to the window stays whole while the links above it are
  // cut.
  std::shared_ptr<Scene> scene = presenter->scene();
  // Holds strong references, since clearing the presented_ links below may drop the last other
  // owner. For nav with an alert over it the list is nav, alert, and it is reported in reverse.
  std::vector<std::shared_ptr<UIViewController>> chain;
  for (auto vc = target; vc; vc = vc->presented_) chain.push_back(vc);
  presenter->presented_.reset();
  // The topmost goes first.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::shared_ptr<UIViewController>& vc = *it;
    // A controller whose presentation never completed was not reported as presented, so its going
    // is not reported either.
    const bool was_shown = vc->shown_;
    vc->presented_.reset();
    vc->presenting_.reset();
    vc->transition_ = Transition::kNone;
    vc->shown_ = false;
    if (scene && was_shown) scene->Notify(vc->DismissedChange());
  }
}

void UIViewController::ReportViews(Scene& scene, bool appearing) const {
  // Uses view_ and not view(), so that reporting never causes a view to load.
  if (view_) ReportViewTree(scene, *view_, appearing);
  for (const auto& child : children()) child->ReportViews(scene, appearing);
}

// --- description ------------------------------------------------------------

std::string UIViewController::Describe() const {
  return title.empty() ? kind() : kind() + " " + Quoted(title);
}

SceneChange UIViewController::PresentedChange(const UIViewController& presenter) const {
  return {SceneChange::Kind::kPresented, "presented " + Describe() + " over " + presenter.Describe(),
          Subject(), SubjectId()};
}

SceneChange UIViewController::DismissedChange() const {
  return {SceneChange::Kind::kDismissed, "dismissed " + Describe(), Subject(), SubjectId()};
}

void UIViewController::FillSnapshot(ControllerSnapshot& s) const { s.title = title; }

UINavigationItem UIViewController::ShownNavigationItem() const { return navigation_item_; }

// --- navigation controller --------------------------------------------------

std::shared_ptr<UINavigationController> UINavigationController::WithRootViewController(
    std::shared_ptr<UIViewController> root) {
  auto nav = std::shared_ptr<UINavigationController>(new UINavigationController());
  if (root) {
    // Adopted first, because the next line moves root away. A null root gives an empty controller.
    nav->AdoptChild(root);
    nav->controllers_.push_back(std::move(root));
  }
  return nav;
}

std::vector<std::pair<std::string, std::shared_ptr<UIBarButtonItem>>>
UINavigationController::BarButtonItems() const {
  std::vector<std::pair<std::string, std::shared_ptr<UIBarButtonItem>>> items;
  auto top = top_view_controller();
  if (!top) return items;
  const UINavigationItem n = top->ShownNavigationItem();
  // Gives at most two entries, the left or back one before the right one; a back item counts only
  // when there is no left item.
  if (n.left_bar_button_item) {
    items.emplace_back("left", n.left_bar_button_item);
  } else if (n.back_bar_button_item) {
    items.emplace_back("back", n.back_bar_button_item);
  }
  if (n.right_bar_button_item) items.emplace_back("right", n.right_bar_button_item);
  return items;
}

std::string UINavigationController::Describe() const {
  // A screen titled A with two items reads: UINavigationController [UIViewController "A"; bar
  // button items "Done" (plain, left), "Edit" (plain, right)].
  std::string out = kind() + " [";
  auto top = top_view_controller();
  out += top ? top->Describe() : "empty";
  auto items = BarButtonItems();
  if (!items.empty()) {
    out += "; bar button items";
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += (i == 0 ? " " : ", ") + Quoted(items[i].second->title()) + " (" +
             StyleName(items[i].second->style()) + ", " + items[i].first + ")";
    }
  }
  return out + "]";
}

std::string UINavigationController::Subject() const {
  auto top = top_view_controller();
  // The top controller's subject wins; the container's own title stands in when that is empty or
  // there is no top controller.
  return top && !top->Subject().empty() ? top->Subject() : title;
}

std::string UINavigationController::SubjectId() const {
  auto top = top_view_controller();
  return top ? top->SubjectId() : "";
}

void UINavigationController::FillSnapshot(ControllerSnapshot& s) const {
  UIViewController::FillSnapshot(s);
  for (const auto& [placement, item] : BarButtonItems()) {
    s.bar_button_items.push_back({item->title(), StyleName(item->style()), placement});
  }
}

// --- alert controller -------------------------------------------------------

std::shared_ptr<UIAlertController> UIAlertController::Create(std::string title, std::string message,
                                                             UIAlertControllerStyle style) {
  auto alert = std::shared_ptr<UIAlertController>(new UIAlertController());
  alert->title = std::move(title);
  alert->message_ = std::move(message);
  alert->style_ = style;
  return alert;
}

std::string UIAlertController::Describe() const {
  return "alert " + Quoted(title) + " " + Quoted(message_);
}

SceneChange UIAlertController::PresentedChange(const UIViewController&) const {
  // An alert is reported by its title and message, without naming the controller it is shown over.
  return {SceneChange::Kind::kAlertShown, Describe(), title};
}

SceneChange UIAlertController::DismissedChange() const {
  return {SceneChange::Kind::kAlertDismissed, "alert " + Quoted(title) + " dismissed", title};
}

void UIAlertController::FillSnapshot(ControllerSnapshot& s) const {
  UIViewController::FillSnapshot(s);
  s.content = Dynamic{{"title", title},
                      {"message", message_},
                      {"style", style_ == UIAlertControllerStyle::kAlert ? "alert" : "actionSheet"}};
}

std::shared_ptr<UIViewController> TopmostController(const UIWindow& window) {
  // Null when the window has no root. A controller still being presented or dismissed counts as
  // topmost, since its link is set at the start of a presentation and cut at the end of a
  // dismissal.
  auto vc = window.root_view_controller();
  while (vc && vc->presented()) vc = vc->presented();
  return vc;
}

}  // namespace vk::uikit
