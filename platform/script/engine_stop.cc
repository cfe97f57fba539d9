// The stop request: a flag that a check armed on the engine's execution time
// limit reads, so a script turn that never yields still ends.
#include <atomic>
#include <memory>

#include "platform/script/engine_context.h"
#include "platform/script/engine_helpers.h"
#include "platform/script/engine_host.h"

namespace vk::script {

void EngineHost::ArmStopCheck(JSContextRef ctx) {
  JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(ctx), kStopCheckSeconds, &ShouldTerminate,
                                      stopped_.get());
}

// Runs on the script thread each time a script turn has used another
// kStopCheckSeconds of CPU time: ends the turn once a stop is requested, and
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
