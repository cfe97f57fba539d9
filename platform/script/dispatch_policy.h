// Which calls the script thread may run itself instead of handing them to the
// shared module queue. A call of a quick method (one that answers in well
// under a tenth of a millisecond) is cheaper to run than to hand to another
// thread and wait for: when the shared module queue is idle, the script
// thread runs such calls on the queue's turn (they never overlap the queue's
// other tasks). What counts as quick is a policy: measured on the real clock
// in a real-time run, and fixed (never quick) under virtual time and in
// tests, so that a run takes the same course on any machine.
//
// Threads: Quick is asked on the script thread; Ran is told on whichever
// thread ran the call (the calls of one method run one at a time, so each
// timing has one writer at a time). Policies are immutable and shared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vk::script {

// What a policy keeps per method: a moving average of its calls' time in
// nanoseconds, kUnknown until one ran.
struct MethodTiming {
  static constexpr std::uint32_t kUnknown = UINT32_MAX;
  std::atomic<std::uint32_t> average_ns{kUnknown};
};

class DispatchPolicy {
 public:
  virtual ~DispatchPolicy() = default;
  // Whether the queue reads the clock around each call to report it to Ran.
  virtual bool measures() const = 0;
  // Whether calls of a method with this timing may run on the script thread
  // when the shared module queue is idle.
  virtual bool Quick(const MethodTiming& timing) const = 0;
  // A call of the method took `took`.
  virtual void Ran(MethodTiming& timing, std::chrono::nanoseconds took) const = 0;
};

// Real-time runs: a method is quick while the moving average of its calls
// (each weighing an eighth) stays under 50 microseconds of real time, so a
// call held up once (a page fault, the thread preempted) does not make a
// method slow for long.
std::shared_ptr<const DispatchPolicy> MeasuredDispatchPolicy();

// Virtual time and tests: no method is quick; every call goes to its queue.
std::shared_ptr<const DispatchPolicy> QueuedDispatchPolicy();

}  // namespace vk::script
