/*
 * Holds the application's fixed list of component and view class names and turns such a list into
 * a lookup table. Building walks the specs once, resolving each class in the run-time registry and
 * recording the entry in a vector, which keeps the order, and in a map from name to vector
 * position, which serves lookups. The view classes must be registered before a table is built,
 * since an unresolved name ends the build with an error.
 */
#include "registry/component_table.h"

#include <array>

namespace vk::registry {
namespace {

// Components whose view class has the component's own name.
constexpr ComponentSpec Same(std::string_view name) { return {name, name}; }

// Order matters, as the table keeps it. The size must match the list: a missing entry would leave
// a pair of empty names at the end.
constexpr std::array<ComponentSpec, 46> kApplicationComponents = {{
    // Advertising views: banner ad, ad media, native ad container.
    Same("VKAdBanner"),
    Same("VKAdMedia"),
    Same("VKAdNativeContainer"),
    // Page pager: horizontally paged container.
    {"VKPager", "VKPagerNativeView"},
    // Safe area: inset provider, safe-area view.
    {"VKSafeAreaProvider", "VKSafeAreaProviderNativeView"},
    {"VKSafeArea", "VKSafeAreaNativeView"},
    // Screen navigation.
    Same("VKScreenFullWindowOverlay"),
    Same("VKScreenModal"),
    {"VKScreenContainer", "VKScreenContainerNativeView"},
    Same("VKScreenContentWrapper"),
    Same("VKScreenFooter"),
    {"VKScreen", "VKScreenNativeView"},
    {"VKScreenNavigationContainer", "VKScreenNavigationContainerNativeView"},
    Same("VKScreenStackHeaderConfig"),
    Same("VKScreenStackHeaderSubview"),
    {"VKScreenStack", "VKScreenStackNativeView"},
    Same("VKScreenSearchBar"),
    // Vector graphics: one per element kind.
    Same("VKSvgCircle"),
    Same("VKSvgClipPath"),
    Same("VKSvgDefs"),
    Same("VKSvgEllipse"),
    Same("VKSvgFeBlend"),
    Same("VKSvgFeColorMatrix"),
    Same("VKSvgFeComposite"),
    Same("VKSvgFeFlood"),
    Same("VKSvgFeGaussianBlur"),
    Same("VKSvgFeMerge"),
    Same("VKSvgFeOffset"),
    Same("VKSvgFilter"),
    Same("VKSvgForeignObject"),
    Same("VKSvgGroup"),
    Same("VKSvgImage"),
    Same("VKSvgLine"),
    Same("VKSvgLinearGradient"),
    Same("VKSvgMarker"),
    Same("VKSvgMask"),
    Same("VKSvgPath"),
    Same("VKSvgPattern"),
    Same("VKSvgRadialGradient"),
    Same("VKSvgRect"),
    Same("VKSvgRoot"),
    Same("VKSvgSymbol"),
    Same("VKSvgTSpan"),
    Same("VKSvgText"),
    Same("VKSvgTextPath"),
    Same("VKSvgUse"),
}};

}  // namespace

const runtime::Class* ComponentTable::ViewClassFor(std::string_view name) const {
  // The map's transparent comparator lets a string_view be searched for without making a
  // std::string.
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : entries_[it->second].view_class;
}

Result<ComponentTable> BuildComponentTable(std::span<const ComponentSpec> specs) {
  ComponentTable table;
  table.entries_.reserve(specs.size());
  for (const ComponentSpec& spec : specs) {
    std::string name(spec.name);
    // The class is resolved before the name is checked for repetition, so a repeated component
    // whose class is also unknown is reported as kUnknownViewClass.
    const runtime::Class* cls = runtime::LookUpClass(spec.view_class);
    if (cls == nullptr) {
      return Error{kRegistryErrorDomain, kUnknownViewClass,
                   "view class " + std::string(spec.view_class) + " of component " + name +
                       " is not known to the run-time"};
    }
    // The current size is the position the entry takes when it is pushed below: Zeta, Alpha, Mid
    // get 0, 1, 2. emplace leaves an existing key alone and returns false, which is how a repeat
    // is found.
    if (!table.index_.emplace(name, table.entries_.size()).second) {
      return Error{kRegistryErrorDomain, kDuplicateComponent,
                   "component " + name + " is listed twice"};
    }
    // The name is moved only here, after the map has its own copy and the error text can no longer
    // need it.
    table.entries_.push_back({std::move(name), cls});
  }
  return table;
}

std::span<const ComponentSpec> ApplicationComponentSpecs() { return kApplicationComponents; }

}  // namespace vk::registry
