// View controllers and what they show: presentation and dismissal, the
// navigation item with its bar button items, the navigation controller and
// the alert controller. Main thread only.
//
// Presentation follows the platform: a controller presents at most one
// controller at a time; a child of a container presents (and dismisses)
// through its outermost container; dismissing a controller also dismisses
// everything presented over it. An animated presentation or dismissal is in
// progress until its completion runs on the scene's main thread; meanwhile
// `being_presented()` or `being_dismissed()` is true and the scene shows the
// controller as moving. A controller whose view is in no window presents
// nothing (the platform's warning is logged).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/status.h"
#include "platform/uikit/scene.h"
#include "platform/uikit/view.h"

namespace vk::uikit {

class UIWindow;

enum class UIBarButtonItemStyle { kPlain, kDone };
const char* StyleName(UIBarButtonItemStyle style);

// A button on a navigation bar. It holds its target weakly, as the platform
// does: once the target is gone a tap does nothing. Its action answers
// whether what it did succeeded (a screen's Done whose save fails says so).
class UIBarButtonItem {
 public:
  UIBarButtonItem(std::string title, UIBarButtonItemStyle style, std::weak_ptr<void> target,
                  std::function<Status()> action)
      : title_(std::move(title)), style_(style), target_(std::move(target)),
        action_(std::move(action)) {}

  const std::string& title() const { return title_; }
  UIBarButtonItemStyle style() const { return style_; }
  // Sends the action, while the target is alive; answers its outcome (Ok
  // when nothing was sent).
  Status Tap() const;

 private:
  std::string title_;
  UIBarButtonItemStyle style_;
  std::weak_ptr<void> target_;
  std::function<Status()> action_;
};

struct UINavigationItem {
  std::string title;
  std::shared_ptr<UIBarButtonItem> left_bar_button_item;
  std::shared_ptr<UIBarButtonItem> right_bar_button_item;
  // The platform shows it on the bar of the controller pushed next; the
  // stand-in's navigation bar shows a root controller's back-button item
  // too, so a person can tap it.
  std::shared_ptr<UIBarButtonItem> back_bar_button_item;
};

class UIViewController : public std::enable_shared_from_this<UIViewController> {
 public:
  UIViewController() = default;
  virtual ~UIViewController() = default;
  UIViewController(const UIViewController&) = delete;
  UIViewController& operator=(const UIViewController&) = delete;

  // The controller's view, loaded (LoadView, then ViewDidLoad) on first use.
  std::shared_ptr<UIView> view();
  void set_view(std::shared_ptr<UIView> view);
  bool is_view_loaded() const { return view_ != nullptr; }
  // The view if it is loaded, without loading it.
  const std::shared_ptr<UIView>& loaded_view() const { return view_; }
  void LoadViewIfNeeded() { (void)view(); }

  std::string title;
  UINavigationItem& navigation_item() { return navigation_item_; }
  const UINavigationItem& navigation_item() const { return navigation_item_; }
  // What a navigation bar shows while this controller is on top: its
  // navigation item, or items of its own in place of its items
  // where the controller places them (an editing screen's Cancel and Done).
  virtual UINavigationItem ShownNavigationItem() const;

  // Presents `vc` over this controller. `completion` runs once the
  // presentation is complete (not at all when it is refused).
  void PresentViewController(std::shared_ptr<UIViewController> vc, bool animated,
                             std::function<void()> completion = nullptr);
  // Dismisses the controller this one presents (with everything over it),
  // or, when it presents none, this controller itself. `completion` runs
  // once the dismissal is complete, at once when there is nothing to dismiss.
  void DismissViewController(bool animated, std::function<void()> completion = nullptr);

  std::shared_ptr<UIViewController> presented() const { return presented_; }
  std::shared_ptr<UIViewController> presenting() const { return presenting_.lock(); }
  bool being_presented() const { return transition_ == Transition::kPresenting; }
  bool being_dismissed() const { return transition_ == Transition::kDismissing; }

  // The container this controller is a child of.
  std::shared_ptr<UIViewController> parent() const { return parent_.lock(); }
  // A container's children, bottom first.
  virtual std::vector<std::shared_ptr<UIViewController>> children() const { return {}; }

  // The window whose hierarchy holds this controller, and its scene.
  std::shared_ptr<UIWindow> window() const;
  std::shared_ptr<Scene> scene() const;
  // Whether the controller is on screen: the root of a window, presented
  // (presentation complete, dismissal not), or the child of one that is.
  bool IsOnScreen() const;

  virtual std::string kind() const { return "UIViewController"; }
  // How scene events name this controller.
  virtual std::string Describe() const;
  // Whom the controller shows, as a person would name it (its title by
  // default), and what identifies that when the name cannot.
  virtual std::string Subject() const { return title; }
  virtual std::string SubjectId() const { return ""; }
  // Fills in what is this controller's own in its snapshot (content, bar
  // button items, children); kind, transition and overlays are filled in by
  // SnapshotOf.
  virtual void FillSnapshot(ControllerSnapshot& snapshot) const;

 protected:
  // Makes the view. Default: an empty view.
  virtual std::shared_ptr<UIView> LoadView();
  virtual void ViewDidLoad() {}
  // The scene changes made when this controller's presentation or
  // dismissal completes.
  virtual SceneChange PresentedChange(const UIViewController& presenter) const;
  virtual SceneChange DismissedChange() const;
  // Makes `child` a child of this container.
  void AdoptChild(const std::shared_ptr<UIViewController>& child);

 private:
  friend class UIWindow;
  friend class UIView;
  enum class Transition { kNone, kPresenting, kDismissing };

  // The outermost container of this controller (itself when it has none).
  std::shared_ptr<UIViewController> PresentationHost();
  void FinishPresentation(const std::shared_ptr<UIViewController>& vc);
  static void FinishDismissal(const std::shared_ptr<UIViewController>& presenter,
                              const std::shared_ptr<UIViewController>& target);
  // Reports the views of this controller (and its children) that the scene
  // reports, as appearing or going.
  void ReportViews(Scene& scene, bool appearing) const;

  std::shared_ptr<UIView> view_;
  UINavigationItem navigation_item_;
  std::shared_ptr<UIViewController> presented_;
  std::weak_ptr<UIViewController> presenting_;
  std::weak_ptr<UIViewController> parent_;
  std::weak_ptr<UIWindow> window_;  // set while this is a window's root
  Transition transition_ = Transition::kNone;
  bool shown_ = false;  // presented, and the presentation completed
};

// A stack of controllers with a navigation bar showing the top controller's
// navigation item.
class UINavigationController : public UIViewController {
 public:
  static std::shared_ptr<UINavigationController> WithRootViewController(
      std::shared_ptr<UIViewController> root);

  const std::vector<std::shared_ptr<UIViewController>>& view_controllers() const {
    return controllers_;
  }
  std::shared_ptr<UIViewController> top_view_controller() const {
    return controllers_.empty() ? nullptr : controllers_.back();
  }
  // The items on the bar as a person sees them, as (placement, item): the
  // left item of what the top controller shows, or its back-button item when
  // it has no left item, then its right item; those that are set.
  std::vector<std::pair<std::string, std::shared_ptr<UIBarButtonItem>>> BarButtonItems() const;

  std::vector<std::shared_ptr<UIViewController>> children() const override { return controllers_; }
  std::string kind() const override { return "UINavigationController"; }
  std::string Describe() const override;
  std::string Subject() const override;
  std::string SubjectId() const override;
  void FillSnapshot(ControllerSnapshot& snapshot) const override;

 private:
  std::vector<std::shared_ptr<UIViewController>> controllers_;
};

enum class UIAlertControllerStyle { kActionSheet, kAlert };

// An alert with a title and a message (the host's alerts have no buttons).
class UIAlertController : public UIViewController {
 public:
  static std::shared_ptr<UIAlertController> Create(std::string title, std::string message,
                                                   UIAlertControllerStyle style);

  const std::string& message() const { return message_; }
  UIAlertControllerStyle preferred_style() const { return style_; }

  std::string kind() const override { return "UIAlertController"; }
  std::string Describe() const override;
  void FillSnapshot(ControllerSnapshot& snapshot) const override;

 protected:
  SceneChange PresentedChange(const UIViewController& presenter) const override;
  SceneChange DismissedChange() const override;

 private:
  UIAlertController() = default;
  std::string message_;
  UIAlertControllerStyle style_ = UIAlertControllerStyle::kAlert;
};

// The controller on top of a window: from its root, up the presented
// controllers to the last one.
std::shared_ptr<UIViewController> TopmostController(const UIWindow& window);

}  // namespace vk::uikit
