// Windows. Main thread only.
#pragma once

#include <memory>

#include "platform/uikit/geometry.h"
#include "platform/uikit/scene.h"

namespace vk::uikit {

class UIViewController;

class UIWindow : public std::enable_shared_from_this<UIWindow> {
 public:
  // A window of the running application's scene (of none outside a run:
  // such a window shows nothing).
  explicit UIWindow(Rect frame);
  UIWindow(Rect frame, std::shared_ptr<Scene> scene);
  UIWindow(const UIWindow&) = delete;
  UIWindow& operator=(const UIWindow&) = delete;

  const Rect& frame() const { return frame_; }
  void set_root_view_controller(std::shared_ptr<UIViewController> vc);
  std::shared_ptr<UIViewController> root_view_controller() const { return root_; }
  // Shows the window and makes it the key window of its scene. The window
  // must be held by a shared_ptr.
  void MakeKeyAndVisible();
  bool is_key() const;
  bool is_visible() const { return visible_; }
  std::shared_ptr<Scene> scene() const { return scene_; }

  // The key window of the running application's scene, if any.
  static std::shared_ptr<UIWindow> KeyWindow();

 private:
  Rect frame_;
  std::shared_ptr<Scene> scene_;
  std::shared_ptr<UIViewController> root_;
  bool visible_ = false;
};

}  // namespace vk::uikit
