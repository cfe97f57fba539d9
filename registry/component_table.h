// The component table: the native view components the application offers the
// script bundle beyond the framework's own, as (component name, view class)
// pairs in a fixed order.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/runtime.h"
#include "platform/foundation/status.h"

namespace vk::registry {

inline constexpr const char* kRegistryErrorDomain = "VKRegistryErrorDomain";
enum RegistryErrorCode : long {
  kUnknownViewClass = 1,    // a view class the run-time does not know
  kDuplicateComponent = 2,  // a component name listed twice
};

// One entry as the application is built with it: names only.
struct ComponentSpec {
  std::string_view name;        // the component name the script bundle uses
  std::string_view view_class;  // the run-time name of its view class
};

// One entry with its view class resolved.
struct Component {
  std::string name;
  const runtime::Class* view_class = nullptr;  // never null; owned by the run-time
};

// An ordered map from component name to view class. Immutable once built;
// safe to read from any thread.
class ComponentTable {
 public:
  ComponentTable() = default;

  // The entries in the order in which the table was built.
  const std::vector<Component>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The view class of `name`, or null when the table has no such component.
  const runtime::Class* ViewClassFor(std::string_view name) const;

 private:
  friend Result<ComponentTable> BuildComponentTable(std::span<const ComponentSpec> specs);
  std::vector<Component> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Resolves every spec's view class by name in the run-time class registry,
// keeping the order of `specs`. A view class the run-time does not know
// (kUnknownViewClass) or a component listed twice (kDuplicateComponent) is an
// error naming the component (and the class, when it is unknown); no partial
// table is returned.
Result<ComponentTable> BuildComponentTable(std::span<const ComponentSpec> specs);

// The application's 46 components, in the order the table is built: 3
// advertising, 1 pager, 2 safe-area, 11 screen-navigation and 29
// vector-graphics components. Their view classes are registered by
// vk::views::RegisterViewClasses().
std::span<const ComponentSpec> ApplicationComponentSpecs();

}  // namespace vk::registry
