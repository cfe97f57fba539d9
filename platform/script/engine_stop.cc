// The stop request: a flag that a check armed on the engine's execution time
// limit reads, so a script turn that never yields still ends.
#include <atomic>
#include <memory>

#include "platform/script/engine_clock.h"
#include "platform/script/engine_context.h"
#include "platform/script/engine_helpers.h"
#include "platform/script/engine_host.h"

namespace vk::script {

// Armed for the context's whole life: a stop request cannot arm it while a
// script runs (arming takes the engine's lock, which the script holds). The
// checks it makes on every entry into script code cost no system call
// (engine_clock.h).
void EngineHost::ArmStopCheck(JSContextRef ctx) {
  ServeThreadCpuClockFromMonotonicClock();
  JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(ctx), kStopCheckSeconds, &ShouldTerminate,
                                      stopped_.get());
}

// Runs on the script thread each time a script turn has run for another
// kStopCheckSeconds (engine_clock.h): ends the turn once a stop is requested, and
// otherwise sets itself up for the next check.
bool EngineHost::ShouldTerminate(JSContextRef ctx, void* stop_flag) {
  if (static_cast<std::atomic<bool>*>(stop_flag)->load()) return true;
  JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(ctx), kStopCheckSeconds, &ShouldTerminate,
                                      stop_flag);
  return false;
}

void EngineHost::RequestStop() {
  if (stopped_->exchange(true)) return;
  // The turn running now is ended by ShouldTerminate; tasks already queued
  // find the flag set. Answers still waiting are dropped with the context.
  options_.script_loop->Post([alive = std::weak_ptr<bool>(alive_), this] {
    if (alive.lock() && context_) context_->port->MarkDead();
  });
}

}  // namespace vk::script
