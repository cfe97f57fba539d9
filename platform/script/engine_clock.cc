#include "platform/script/engine_clock.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace vk::script {

#if VK_ENGINE_CLOCK

namespace {

thread_local bool t_cpu_clock_from_monotonic = false;

using ClockGettime = int (*)(clockid_t, struct timespec*);

// The C library's clock_gettime (or the next definition after this
// program's), found on first use. Until it is found, and should it never
// be, the kernel answers.
ClockGettime NextClockGettime() {
  static std::atomic<ClockGettime> next{nullptr};
  ClockGettime fn = next.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
    if (fn == nullptr) {
      fn = [](clockid_t id, struct timespec* ts) {
        return static_cast<int>(::syscall(SYS_clock_gettime, id, ts));
      };
    }
    next.store(fn, std::memory_order_release);
  }
  return fn;
}

}  // namespace

void ServeThreadCpuClockFromMonotonicClock() { t_cpu_clock_from_monotonic = true; }
bool ThreadCpuClockServedFromMonotonicClock() { return t_cpu_clock_from_monotonic; }

}  // namespace vk::script

// Takes the place of the C library's function for the whole program (the
// engine's library binds to it); see engine_clock.h.
extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  if (id == CLOCK_THREAD_CPUTIME_ID && vk::script::t_cpu_clock_from_monotonic) {
    id = CLOCK_MONOTONIC;
  }
  return vk::script::NextClockGettime()(id, ts);
}

#else  // the sanitizer builds

void ServeThreadCpuClockFromMonotonicClock() {}
bool ThreadCpuClockServedFromMonotonicClock() { return false; }

}  // namespace vk::script

#endif
