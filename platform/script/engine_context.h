// The state of one script context of the engine host, shared by the files
// that implement EngineHost (context life, globals, console, timers, error
// reports). Script thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/script/answer_port.h"
#include "platform/script/engine_host.h"

namespace vk::script {

enum class EngineHost::TimerKind {
  kTimeout,    // setTimeout
  kInterval,   // setInterval: armed again after each call
  kImmediate,  // setImmediate: a task of the script loop, no delay
  kInternal,   // the prelude's own (animation frames, AbortSignal.timeout)
};

struct EngineHost::Context {
  JSGlobalContextRef ctx = nullptr;
  std::shared_ptr<ContextAnswers> port;
  // Host time when the context was made: performance.now() counts from here,
  // and animation frames come at its multiples of 1/60 s.
  Duration origin{0};

  // What a timer calls when it fires: `fn` with `args` (each protected).
  struct Timer {
    JSObjectRef fn;
    std::vector<JSValueRef> args;
    Scheduler::TimerId id;  // of the scheduler's timer; none for an immediate
    Duration interval;
    TimerKind kind;
  };
  std::unordered_map<std::uint32_t, Timer> timers;
  std::uint32_t next_timer = 1;

  std::map<std::string, JSObjectRef> applications;
  std::map<std::string, JSObjectRef> module_objects;
  // The prelude's formatter of uncaught errors (protected); may be null.
  JSObjectRef format_error = nullptr;
  // Script URL -> the URL of its source map, as its sourceMappingURL
  // comment gives it.
  std::map<std::string, std::string> source_map_urls;
};

// Lets go of what a timer holds (its function and arguments).
inline void ReleaseTimer(JSContextRef ctx, const EngineHost::Context::Timer& t) {
  JSValueUnprotect(ctx, t.fn);
  for (JSValueRef a : t.args) JSValueUnprotect(ctx, a);
}

}  // namespace vk::script
