// The run-time class registry: classes registered under a name, looked up by
// that name, and instantiated by their default construction. It is how the
// host finds classes it knows only by name (view classes of the component
// table, module providers, the application delegate).
//
// Classes are registered explicitly, by registration functions that the code
// needing them calls (never by static initialisers, which a static library
// may drop and whose order is unspecified). A class, once registered, stays
// registered for the life of the process, so a `const Class*` never dangles.
//
// Thread-safe: registration and look-up may run on any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>

#include "platform/foundation/status.h"

namespace vk::runtime {

class Class;

// Base of every instance the registry creates.
class Object {
 public:
  virtual ~Object() = default;

  // Whether this instance answers the operation named `selector`. The base
  // answers none.
  virtual bool RespondsTo(std::string_view selector) const;

  // The class this instance was created from by Class::CreateInstance, or
  // null for an object constructed directly.
  const Class* object_class() const { return class_; }

 private:
  friend class Class;
  const Class* class_ = nullptr;
};

using Factory = std::function<std::shared_ptr<Object>()>;

// A registered class. Immutable; owned by the registry for the life of the
// process.
class Class {
 public:
  Class(std::string name, Factory factory, std::optional<std::type_index> type);
  Class(const Class&) = delete;
  Class& operator=(const Class&) = delete;

  const std::string& name() const { return name_; }
  // A new instance by default construction, or null for a class that has no
  // factory (registered only to be found by name). The instance reports this
  // class as its object_class().
  std::shared_ptr<Object> CreateInstance() const;

 private:
  std::string name_;
  Factory factory_;
  std::optional<std::type_index> type_;
};

// Registers `factory` under `name` and returns the registered class. A name
// that is already registered keeps its first class and gives an error
// (NSCocoaErrorDomain 516, naming the class); so does an empty name.
// `type`, when given, lets ClassForType find the class from a C++ type (a
// type registered under two names is found as its first class).
Result<const Class*> RegisterClass(std::string name, Factory factory,
                                   std::optional<std::type_index> type = std::nullopt);

// Registers the default-constructible T (derived from Object) under `name`.
template <class T>
Result<const Class*> RegisterClass(std::string name) {
  static_assert(std::is_base_of_v<Object, T>, "registered classes derive from runtime::Object");
  return RegisterClass(
      std::move(name), [] { return std::shared_ptr<Object>(std::make_shared<T>()); },
      std::type_index(typeid(T)));
}

// The class registered under `name`, or null when the run-time knows no such
// class.
const Class* LookUpClass(std::string_view name);

// The class registered for the C++ type, or null.
const Class* ClassForType(std::type_index type);

// The name of `cls`; empty for null.
std::string NameOfClass(const Class* cls);

// The registered name of T ("" when T was never registered).
template <class T>
std::string NameOfClass() {
  return NameOfClass(ClassForType(std::type_index(typeid(T))));
}

}  // namespace vk::runtime
