/*
 * Ties a window to its root controller and to the scene that tracks which window is key.
 */
#include "platform/uikit/window.h"

#include "platform/uikit/uikit.h"

namespace vk::uikit {

UIWindow::UIWindow(Rect frame)
    : UIWindow(frame, UIApplication::Shared() ? UIApplication::Shared()->scene() : nullptr) {}

UIWindow::UIWindow(Rect frame, std::shared_ptr<Scene> scene)
    : frame_(frame), scene_(std::move(scene)) {}

void UIWindow::set_root_view_controller(std::shared_ptr<UIViewController> vc) {
  // Clears the old root's back link before the new one is set, so a replaced controller no longer
  // names this window.
  if (root_) root_->window_.reset();
  root_ = std::move(vc);
  if (root_) {
    root_->window_ = weak_from_this();
    root_->LoadViewIfNeeded();
  }
}

void UIWindow::MakeKeyAndVisible() {
  visible_ = true;
  std::shared_ptr<UIWindow> self = weak_from_this().lock();
  // A window no shared_ptr holds locks to null here: it is marked visible, but the scene is not
  // told.
  if (self && scene_) scene_->WindowShown(self);
}

bool UIWindow::is_key() const { return scene_ && scene_->key_window().get() == this; }

std::shared_ptr<UIWindow> UIWindow::KeyWindow() {
  UIApplication* application = UIApplication::Shared();
  return application ? application->scene()->key_window() : nullptr;
}

}  // namespace vk::uikit
