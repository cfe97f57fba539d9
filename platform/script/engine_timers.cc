// setTimeout, setInterval, clearTimeout and clearInterval on the host's
// scheduler: each timer fires as a task of the script loop.
#include <cmath>
#include <cstdint>

#include "platform/foundation/log.h"
#include "platform/script/engine_context.h"
#include "platform/script/engine_host.h"
#include "platform/script/js_value.h"

namespace vk::script {
namespace {

constexpr double kLongestDelayMs = 2147483647.0;  // 2^31 - 1

}  // namespace

JSValueRef EngineHost::AddTimer(JSContextRef ctx, size_t argc, const JSValueRef argv[],
                                JSValueRef* exception, bool repeat) {
  if (argc < 1 || !JSValueIsObject(ctx, argv[0]) ||
      !JSObjectIsFunction(ctx, JSValueToObject(ctx, argv[0], nullptr))) {
    *exception = MakeTypeError(ctx, "timer callback must be a function");
    return JSValueMakeUndefined(ctx);
  }
  double ms = 0;
  if (argc > 1) {
    ms = JSValueToNumber(ctx, argv[1], exception);
    if (*exception) return JSValueMakeUndefined(ctx);
  }
  if (std::isnan(ms) || ms < 0) {
    ms = 0;
  } else if (ms > kLongestDelayMs) {
    FrameworkLog(LogLevel::kWarning, "a timer delay above 2147483647 ms was set to 1 ms");
    ms = 1;
  } else {
    ms = std::trunc(ms);
  }
  Context& c = *context_;
  std::uint32_t id = c.next_timer;
  while (id == 0 || c.timers.count(id)) ++id;  // ids wrap after 2^32 timers
  c.next_timer = id + 1;
  JSObjectRef fn = JSValueToObject(ctx, argv[0], nullptr);
  JSValueProtect(ctx, fn);
  const Duration interval = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  c.timers[id] = Context::Timer{fn, 0, interval, repeat};
  ArmTimer(id);
  return JSValueMakeNumber(ctx, id);
}

void EngineHost::ArmTimer(std::uint32_t id) {
  Context::Timer& t = context_->timers[id];
  t.id = options_.scheduler->ScheduleTimer(
      options_.script_loop.get(), t.interval,
      [alive = std::weak_ptr<bool>(alive_), this, serial = context_serial_, id] {
        if (alive.lock()) FireTimer(serial, id);
      });
}

void EngineHost::FireTimer(std::uint64_t serial, std::uint32_t id) {
  if (!context_ || serial != context_serial_ || stopped() || !context_->port->alive()) return;
  auto it = context_->timers.find(id);
  if (it == context_->timers.end()) return;
  JSGlobalContextRef ctx = context_->ctx;
  JSObjectRef fn = it->second.fn;
  const bool repeat = it->second.repeat;
  if (!repeat) context_->timers.erase(it);
  JSValueRef exc = nullptr;
  JSObjectCallAsFunction(ctx, fn, nullptr, 0, nullptr, &exc);
  if (exc) LogUncaughtException(ctx, exc, "timer");
  if (!repeat) {
    JSValueUnprotect(ctx, fn);
  } else if (context_ && serial == context_serial_ && context_->timers.count(id)) {
    ArmTimer(id);
  }
}

JSValueRef EngineHost::SetTimeout(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                  const JSValueRef argv[], JSValueRef* exception) {
  return From(ctx)->AddTimer(ctx, argc, argv, exception, false);
}

JSValueRef EngineHost::SetInterval(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                   const JSValueRef argv[], JSValueRef* exception) {
  return From(ctx)->AddTimer(ctx, argc, argv, exception, true);
}

JSValueRef EngineHost::ClearTimer(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                  const JSValueRef argv[], JSValueRef*) {
  EngineHost* host = From(ctx);
  if (argc < 1 || !JSValueIsNumber(ctx, argv[0])) return JSValueMakeUndefined(ctx);
  const double d = JSValueToNumber(ctx, argv[0], nullptr);
  if (!(d >= 1 && d <= 4294967295.0 && d == std::floor(d))) return JSValueMakeUndefined(ctx);
  auto& timers = host->context_->timers;
  auto it = timers.find(static_cast<std::uint32_t>(d));
  if (it != timers.end()) {
    host->options_.scheduler->CancelTimer(it->second.id);
    JSValueUnprotect(ctx, it->second.fn);
    timers.erase(it);
  }
  return JSValueMakeUndefined(ctx);
}

}  // namespace vk::script
