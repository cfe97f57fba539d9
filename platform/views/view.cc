/*
 * Puts the view class names into the run-time registry, so that code knowing only a name can look
 * up a class and create a view.
 */
#include "platform/views/view.h"

#include <array>
#include <memory>
#include <mutex>

#include "platform/foundation/log.h"

namespace vk::views {
namespace {

// The size is fixed by hand: one name too many fails to compile, but one too few leaves an empty
// string_view at the end, which would then be registered as a name.
constexpr std::array<std::string_view, 46> kViewClassNames = {
    // Advertising views.
    "VKAdBanner",
    "VKAdMedia",
    "VKAdNativeContainer",
    // Page pager.
    "VKPagerNativeView",
    // Safe area.
    "VKSafeAreaProviderNativeView",
    "VKSafeAreaNativeView",
    // Screen navigation.
    "VKScreenFullWindowOverlay",
    "VKScreenModal",
    "VKScreenContainerNativeView",
    "VKScreenContentWrapper",
    "VKScreenFooter",
    "VKScreenNativeView",
    "VKScreenNavigationContainerNativeView",
    "VKScreenStackHeaderConfig",
    "VKScreenStackHeaderSubview",
    "VKScreenStackNativeView",
    "VKScreenSearchBar",
    // Vector graphics.
    "VKSvgCircle",
    "VKSvgClipPath",
    "VKSvgDefs",
    "VKSvgEllipse",
    "VKSvgFeBlend",
    "VKSvgFeColorMatrix",
    "VKSvgFeComposite",
    "VKSvgFeFlood",
    "VKSvgFeGaussianBlur",
    "VKSvgFeMerge",
    "VKSvgFeOffset",
    "VKSvgFilter",
    "VKSvgForeignObject",
    "VKSvgGroup",
    "VKSvgImage",
    "VKSvgLine",
    "VKSvgLinearGradient",
    "VKSvgMarker",
    "VKSvgMask",
    "VKSvgPath",
    "VKSvgPattern",
    "VKSvgRadialGradient",
    "VKSvgRect",
    "VKSvgRoot",
    "VKSvgSymbol",
    "VKSvgTSpan",
    "VKSvgText",
    "VKSvgTextPath",
    "VKSvgUse",
};

}  // namespace

void RegisterViewClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::string_view name : kViewClassNames) {
      // Every name gets the same factory for a plain View; instances differ only by the run-time
      // class they report through ClassName().
      auto registered = runtime::RegisterClass(std::string(name), [] {
        return std::shared_ptr<runtime::Object>(std::make_shared<View>());
      });
      if (!registered.ok()) {
        // A failed name is logged and the loop goes on, so one clash does not keep the later names
        // from being registered.
        HostLog("runtime", LogLevel::kError, registered.error().description);
      }
    }
  });
}

std::span<const std::string_view> ViewClassNames() { return kViewClassNames; }

}  // namespace vk::views
