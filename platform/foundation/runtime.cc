/*
 * Keeps the process-wide table of classes, found by name or by C++ type, and creates instances
 * from them. RegisterClass fills both indexes under an exclusive lock, while look-ups share the
 * lock and hand out plain pointers. These stay valid because no entry is ever removed.
 */
#include "platform/foundation/runtime.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vk::runtime {
namespace {

// The process's classes. Never destroyed: classes outlive every user,
// including code running during static destruction.
struct Registry {
  // Guards both maps. by_name owns the classes; by_type only points at them.
  std::shared_mutex mutex;
  std::map<std::string, std::unique_ptr<Class>, std::less<>> by_name;
  std::unordered_map<std::type_index, const Class*> by_type;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

bool Object::RespondsTo(std::string_view) const { return false; }

Class::Class(std::string name, Factory factory, std::optional<std::type_index> type)
    : name_(std::move(name)), factory_(std::move(factory)), type_(type) {}

std::shared_ptr<Object> Class::CreateInstance() const {
  if (!factory_) return nullptr;
  std::shared_ptr<Object> object = factory_();
  // The factory knows nothing of the class, so the link is set here, after construction:
  // object_class() is still null inside the object's constructor.
  if (object) object->class_ = this;
  return object;
}

Result<const Class*> RegisterClass(std::string name, Factory factory,
                                   std::optional<std::type_index> type) {
  if (name.empty()) {
    return Error{kCocoaErrorDomain, 516, "a class cannot be registered without a name"};
  }
  Registry& registry = TheRegistry();
  // Held from the name check to the insertions, so two threads can't both find a name free and
  // register it.
  std::unique_lock lock(registry.mutex);
  if (registry.by_name.count(name) != 0) {
    return Error{kCocoaErrorDomain, 516, "class " + name + " is already registered"};
  }
  // The name is copied here because it is still needed as the map key below.
  auto cls = std::make_unique<Class>(name, std::move(factory), type);
  const Class* result = cls.get();
  registry.by_name.emplace(std::move(name), std::move(cls));
  // emplace leaves an existing entry alone, so a type registered again under a second name keeps
  // its first class.
  if (type) registry.by_type.emplace(*type, result);
  return result;
}

const Class* LookUpClass(std::string_view name) {
  Registry& registry = TheRegistry();
  std::shared_lock lock(registry.mutex);
  auto it = registry.by_name.find(name);
  return it == registry.by_name.end() ? nullptr : it->second.get();
}

const Class* ClassForType(std::type_index type) {
  Registry& registry = TheRegistry();
  std::shared_lock lock(registry.mutex);
  auto it = registry.by_type.find(type);
  return it == registry.by_type.end() ? nullptr : it->second;
}

std::string NameOfClass(const Class* cls) { return cls ? cls->name() : std::string(); }

}  // namespace vk::runtime
