/*
 * Maintains the view tree and tells the scene when a reported view comes on or goes off screen.
 * AddSubview and RemoveFromSuperview change the links, find the controller at the root of the tree
 * through ShownController, and pass the moved subtree to ReportViewTree if that controller is on
 * screen.
 */
#include "platform/uikit/view.h"

#include <algorithm>

#include "platform/uikit/view_controller.h"

namespace vk::uikit {

void ReportViewTree(Scene& scene, UIView& view, bool appearing) {
  if (view.IsReported()) {
    // Set before notifying, so an observer that takes a snapshot already sees the new state.
    view.appeared_ = appearing;
    scene.Notify({appearing ? SceneChange::Kind::kIndicatorAdded
                            : SceneChange::Kind::kIndicatorRemoved,
                  (appearing ? "added " : "removed ") + view.Describe()});
  }
  for (const auto& sub : view.subviews()) ReportViewTree(scene, *sub, appearing);
}

std::shared_ptr<UIViewController> UIView::ShownController() const {
  const UIView* v = this;
  std::shared_ptr<UIView> hold;
  while (auto s = v->superview_.lock()) {
    hold = s;
    v = hold.get();
  }
  auto vc = v->controller_.lock();
  return vc && vc->IsOnScreen() ? vc : nullptr;
}

void UIView::AddSubview(std::shared_ptr<UIView> view) {
  if (!view || view.get() == this) return;
  view->RemoveFromSuperview();
  view->superview_ = weak_from_this();
  subviews_.push_back(view);
  if (auto vc = ShownController()) {
    if (auto scene = vc->scene()) ReportViewTree(*scene, *view, true);
  }
}

void UIView::RemoveFromSuperview() {
  auto super = superview_.lock();
  if (!super) return;
  // Looked up before the link is cut; afterwards the climb would end at this view.
  std::shared_ptr<UIViewController> shown = ShownController();
  // The erase below may drop the last other owner, and this view is still needed for the report.
  std::shared_ptr<UIView> self = shared_from_this();
  auto& subs = super->subviews_;
  subs.erase(std::remove(subs.begin(), subs.end(), self), subs.end());
  superview_.reset();
  if (shown) {
    if (auto scene = shown->scene()) ReportViewTree(*scene, *this, false);
  }
}

UIActivityIndicatorView::UIActivityIndicatorView(UIActivityIndicatorViewStyle style)
    : style_(style) {
  kind = "UIActivityIndicatorView";
}

const char* StyleName(UIActivityIndicatorViewStyle style) {
  return style == UIActivityIndicatorViewStyle::kMedium ? "medium" : "large";
}

std::string UIActivityIndicatorView::Describe() const {
  return std::string("activity indicator ") + StyleName(style_) + " " + uikit::Describe(frame) +
         (background_color.empty() ? "" : " on " + background_color) +
         (animating_ ? ", animating" : "");
}

}  // namespace vk::uikit
