// Stand-ins for the native view classes of the application's component
// packages: advertising views, a page pager, safe-area views, screen
// navigation and vector graphics. Each package's classes carry a prefix of
// their own ("VKAd", "VKPager", "VKSafeArea", "VKScreen", "VKSvg"). The views
// draw nothing; they exist so that the component table can resolve its view
// classes by name and the renderer can instantiate them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/foundation/runtime.h"

namespace vk::views {

// An instance of one of the packages' view classes. Main thread only, like
// every view.
class View : public runtime::Object {
 public:
  // The name of the class this view was created from; empty for a view that
  // was not created through the run-time.
  std::string ClassName() const { return runtime::NameOfClass(object_class()); }
};

// Registers every view class of the component packages in the run-time class
// registry. Idempotent and thread-safe: the first call registers, later calls
// (from any thread) return once that is done. A name already taken by another
// class is logged at error level and keeps the other class.
void RegisterViewClasses();

// The names of the classes RegisterViewClasses registers, package by package.
std::span<const std::string_view> ViewClassNames();

}  // namespace vk::views
