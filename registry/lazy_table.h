// A table built on its first request and shared afterwards.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vk::registry {

// Holds one T, built by `build` on the first call of Get(). Concurrent first
// calls build it exactly once (std::call_once); every call returns the same
// object, which is read-only from then on and lives as long as the LazyTable.
// If `build` throws, the table stays unbuilt and the next call tries again.
template <class T>
class LazyTable {
 public:
  explicit LazyTable(std::function<T()> build) : build_(std::move(build)) {}
  LazyTable(const LazyTable&) = delete;
  LazyTable& operator=(const LazyTable&) = delete;

  // Thread-safe.
  const T& Get() const {
    std::call_once(once_, [this] { value_.emplace(build_()); });
    return *value_;
  }

 private:
  std::function<T()> build_;
  mutable std::once_flag once_;
  mutable std::optional<T> value_;
};

}  // namespace vk::registry
