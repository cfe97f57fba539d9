// A table built on its first request and shared afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vk::registry {

// Holds one T, built by `build` on the first call of Get(). Concurrent first
// calls build it exactly once: one caller builds while the others wait, and
// every call returns the same object, which is read-only from then on and
// lives as long as the LazyTable. If `build` throws, the exception reaches
// that caller, the table stays unbuilt and the next call tries again.
//
// (A mutex with an acquire/release flag rather than std::call_once: with
// libstdc++ a call_once whose function throws can leave the flag locked,
// hanging every later caller.)
template <class T>
class LazyTable {
 public:
  explicit LazyTable(std::function<T()> build) : build_(std::move(build)) {}
  LazyTable(const LazyTable&) = delete;
  LazyTable& operator=(const LazyTable&) = delete;

  // Thread-safe.
  const T& Get() const {
    if (const T* built = built_.load(std::memory_order_acquire)) return *built;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!value_) {
      value_.emplace(build_());
      built_.store(&*value_, std::memory_order_release);
    }
    return *value_;
  }

 private:
  std::function<T()> build_;
  mutable std::mutex mutex_;
  mutable std::optional<T> value_;            // guarded by mutex_ until built
  mutable std::atomic<const T*> built_{nullptr};  // set once, after value_
};

}  // namespace vk::registry
