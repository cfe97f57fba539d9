// OnceClosure: a move-only callable that runs at most once. Tasks posted to
// queues and answers to the script are OnceClosures.
#pragma once

#include <cassert>
#include <memory>
#include <type_traits>
#include <utility>

namespace vk {

template <class Sig>
class OnceFunction;

template <class R, class... Args>
class OnceFunction<R(Args...)> {
 public:
  OnceFunction() = default;
  OnceFunction(std::nullptr_t) {}  // NOLINT
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, OnceFunction>>>
  OnceFunction(F&& f)  // NOLINT: implicit like std::function
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  OnceFunction(OnceFunction&&) noexcept = default;
  OnceFunction& operator=(OnceFunction&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }

  // Runs the function and empties this object. Running an empty one is a
  // programming error.
  R operator()(Args... args) {
    assert(impl_ && "OnceFunction run twice or never set");
    auto impl = std::move(impl_);
    return impl->call(std::forward<Args>(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    R call(Args... args) override { return fn(std::forward<Args>(args)...); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

using OnceClosure = OnceFunction<void()>;

}  // namespace vk
