/*
 * Two stateless policies behind one interface. In the measuring one, the time Ran folds into a
 * method's average decides what Quick answers for its next call; the other ignores timings.
 */
#include "platform/script/dispatch_policy.h"

#include <algorithm>

namespace vk::script {
namespace {

class Measured final : public DispatchPolicy {
 public:
  bool measures() const override { return true; }
  bool Quick(const MethodTiming& timing) const override {
    // An unmeasured method holds kUnknown, the largest 32-bit value, so it is not quick before its
    // first call has been timed.
    return timing.average_ns.load(std::memory_order_relaxed) < kQuickCall;
  }
  void Ran(MethodTiming& timing, std::chrono::nanoseconds took) const override {
    // A negative duration would turn into a huge unsigned number, so it counts as zero.
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0));
    const std::uint64_t old = timing.average_ns.load(std::memory_order_relaxed);
    // From 40,000 ns, one call of 400,000 gives 40,000 - 5,000 + 50,000 = 85,000, no longer quick;
    // five calls of 8,000 then bring it down to 47,495.
    const std::uint64_t average = old == MethodTiming::kUnknown ? ns : old - old / 8 + ns / 8;
    // Capped one below kUnknown, so a very slow method never reads as unmeasured.
    timing.average_ns.store(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(average, MethodTiming::kUnknown - 1)),
        std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint32_t kQuickCall = 50'000;  // ns
};

class Queued final : public DispatchPolicy {
 public:
  bool measures() const override { return false; }
  bool Quick(const MethodTiming&) const override { return false; }
  void Ran(MethodTiming&, std::chrono::nanoseconds) const override {}
};

}  // namespace

std::shared_ptr<const DispatchPolicy> MeasuredDispatchPolicy() {
  static const auto policy = std::make_shared<const Measured>();
  return policy;
}

std::shared_ptr<const DispatchPolicy> QueuedDispatchPolicy() {
  static const auto policy = std::make_shared<const Queued>();
  return policy;
}

}  // namespace vk::script
