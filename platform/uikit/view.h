// Views: a rectangle with a background colour and subviews, and the activity
// indicator. Main thread only.
//
// A view that the scene reports (an activity indicator) tells the scene when
// it appears in or leaves a view that is on screen; views inside a
// controller that is not shown yet are reported when its presentation
// completes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/geometry.h"

namespace vk::uikit {

class Scene;
class UIViewController;

// The platform's named colours, by their platform names.
inline constexpr const char* kSecondarySystemGroupedBackgroundColor =
    "secondarySystemGroupedBackgroundColor";
inline constexpr const char* kSystemBackgroundColor = "systemBackgroundColor";

class UIView : public std::enable_shared_from_this<UIView> {
 public:
  UIView() = default;
  explicit UIView(Rect r) : frame(r) {}
  virtual ~UIView() = default;
  UIView(const UIView&) = delete;
  UIView& operator=(const UIView&) = delete;

  Rect frame;
  std::string background_color;
  int tag = 0;
  std::string kind = "UIView";

  // Adds `view` on top of this view's subviews, taking it from its former
  // superview first.
  void AddSubview(std::shared_ptr<UIView> view);
  void RemoveFromSuperview();
  const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
  std::shared_ptr<UIView> superview() const { return superview_.lock(); }

  // The controller whose view this is (set by the controller), if any.
  std::shared_ptr<UIViewController> view_controller() const { return controller_.lock(); }

  // Whether the scene reports this view when it appears or goes, and how.
  virtual bool IsReported() const { return false; }
  // A reported view: whether its appearance was reported and its going not
  // yet. The scene shows it from that report on, so that the moment a
  // screen is presented and the moment a view appears over it are told
  // apart.
  bool appeared() const { return appeared_; }
  virtual std::string Describe() const { return kind + " " + uikit::Describe(frame); }

 private:
  friend class UIViewController;
  friend void ReportViewTree(Scene& scene, UIView& view, bool appearing);
  // The controller of the view at the root of this view's tree, when that
  // controller is on screen.
  std::shared_ptr<UIViewController> ShownController() const;

  std::weak_ptr<UIView> superview_;
  std::vector<std::shared_ptr<UIView>> subviews_;
  std::weak_ptr<UIViewController> controller_;
  bool appeared_ = false;
};

enum class UIActivityIndicatorViewStyle { kMedium, kLarge };

// A spinning indicator. It is hidden while it is not animating.
class UIActivityIndicatorView : public UIView {
 public:
  explicit UIActivityIndicatorView(UIActivityIndicatorViewStyle style);

  UIActivityIndicatorViewStyle style() const { return style_; }
  void StartAnimating() { animating_ = true; }
  void StopAnimating() { animating_ = false; }
  bool is_animating() const { return animating_; }

  bool IsReported() const override { return true; }
  std::string Describe() const override;

 private:
  UIActivityIndicatorViewStyle style_;
  bool animating_ = false;
};

const char* StyleName(UIActivityIndicatorViewStyle style);

// Tells `scene` that the reported views in `view`'s tree appeared or went.
void ReportViewTree(Scene& scene, UIView& view, bool appearing);

}  // namespace vk::uikit
