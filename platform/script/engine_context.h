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

#include "platform/foundation/dispatch.h"
#include "platform/script/answer_port.h"
#include "platform/script/engine_host.h"

namespace vk::script {

struct EngineHost::Context {
  JSGlobalContextRef ctx = nullptr;
  std::shared_ptr<ContextAnswers> port;
  struct Timer {
    JSObjectRef fn;
    Scheduler::TimerId id;
    Duration interval;
    bool repeat;
  };
  std::unordered_map<std::uint32_t, Timer> timers;
  std::uint32_t next_timer = 1;
  std::map<std::string, JSObjectRef> applications;
  std::map<std::string, JSObjectRef> module_objects;
  // The prelude's formatter of uncaught errors (protected); may be null.
  JSObjectRef format_error = nullptr;
};

}  // namespace vk::script
