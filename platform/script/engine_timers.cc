// The timers on the host's scheduler, each firing as a task of the script
// loop: setTimeout, setInterval, setImmediate and their clear functions, as
// the web platform defines their arguments, and the prelude's own timers
// (animation frames, AbortSignal.timeout).
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/foundation/log.h"
#include "platform/script/engine_context.h"
#include "platform/script/engine_host.h"
#include "platform/script/js_value.h"

namespace vk::script {
namespace {

using Kind = EngineHost::TimerKind;

// A delay as the web platform converts it: to a number, then to a 32-bit
// integer (NaN and the infinities are 0, 2^32 + 5 is 5, 2^31 is -2^31), and
// a negative delay is 0.
std::int64_t DelayMilliseconds(double d) {
  if (!std::isfinite(d)) return 0;
  double m = std::fmod(std::trunc(d), 4294967296.0);
  if (m < 0) m += 4294967296.0;
  if (m >= 2147483648.0) m -= 4294967296.0;
  return m < 0 ? 0 : static_cast<std::int64_t>(m);
}

const char* CallerName(Kind kind) {
  switch (kind) {
    case Kind::kTimeout: return "setTimeout";
    case Kind::kInterval: return "setInterval";
    case Kind::kImmediate: return "setImmediate";
    case Kind::kInternal: break;
  }
  return "timer";
}

}  // namespace

std::uint32_t EngineHost::AddTimerEntry(JSContextRef ctx, JSObjectRef fn,
                                        std::vector<JSValueRef> args, Duration delay, Kind kind) {
  Context& c = *context_;
  std::uint32_t id = c.next_timer;
  while (id == 0 || c.timers.count(id)) ++id;  // ids wrap after 2^32 timers
  c.next_timer = id + 1;
  JSValueProtect(ctx, fn);
  for (JSValueRef a : args) JSValueProtect(ctx, a);
  c.timers[id] = Context::Timer{fn, std::move(args), 0, delay, kind};
  if (kind == Kind::kImmediate) {
    options_.script_loop->Post([alive = std::weak_ptr<bool>(alive_), this,
                                serial = context_serial_, id] {
      if (alive.lock()) FireTimer(serial, id);
    });
  } else {
    ArmTimer(id);
  }
  return id;
}

void EngineHost::AddInternalTimer(JSObjectRef fn, std::vector<JSValueRef> args, Duration delay) {
  AddTimerEntry(context_->ctx, fn, std::move(args), delay, Kind::kInternal);
}

JSValueRef EngineHost::AddTimer(JSContextRef ctx, size_t argc, const JSValueRef argv[],
                                JSValueRef* exception, Kind kind) {
  const char* name = CallerName(kind);
  JSObjectRef fn = argc > 0 && JSValueIsObject(ctx, argv[0]) ? JSValueToObject(ctx, argv[0], nullptr)
                                                            : nullptr;
  if (!fn || !JSObjectIsFunction(ctx, fn)) {
    // A string handler would be code to compile: this host runs none.
    *exception = MakeTypeError(
        ctx, std::string(name) +
                 (argc > 0 && JSValueIsString(ctx, argv[0])
                      ? ": a string handler is not run; pass a function"
                      : ": the handler (argument 1) must be a function"));
    return JSValueMakeUndefined(ctx);
  }
  std::int64_t ms = 0;
  std::size_t first_arg = 1;
  if (kind != Kind::kImmediate) {
    first_arg = 2;
    if (argc > 1) {
      const double d = JSValueToNumber(ctx, argv[1], exception);
      if (*exception) return JSValueMakeUndefined(ctx);
      ms = DelayMilliseconds(d);
    }
  }
  std::vector<JSValueRef> args;
  for (std::size_t i = first_arg; i < argc; ++i) args.push_back(argv[i]);
  const std::uint32_t id =
      AddTimerEntry(ctx, fn, std::move(args), std::chrono::milliseconds(ms), kind);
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
  const bool repeat = it->second.kind == Kind::kInterval;
  // A one-off timer leaves the table before its call (so clearing it from
  // inside is a no-op) and is released after it.
  Context::Timer fired = it->second;
  if (!repeat) context_->timers.erase(it);
  JSValueRef exc = nullptr;
  // The callback's `this` is the global object, as in browsers.
  JSObjectCallAsFunction(ctx, fired.fn, JSContextGetGlobalObject(ctx), fired.args.size(),
                         fired.args.data(), &exc);
  if (exc) LogUncaughtException(ctx, exc, "timer");
  if (!repeat) {
    ReleaseTimer(ctx, fired);
  } else if (context_ && serial == context_serial_ && context_->timers.count(id)) {
    ArmTimer(id);
  }
}

JSValueRef EngineHost::SetTimeout(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                  const JSValueRef argv[], JSValueRef* exception) {
  return From(ctx)->AddTimer(ctx, argc, argv, exception, Kind::kTimeout);
}

JSValueRef EngineHost::SetInterval(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                   const JSValueRef argv[], JSValueRef* exception) {
  return From(ctx)->AddTimer(ctx, argc, argv, exception, Kind::kInterval);
}

JSValueRef EngineHost::SetImmediate(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                    const JSValueRef argv[], JSValueRef* exception) {
  return From(ctx)->AddTimer(ctx, argc, argv, exception, Kind::kImmediate);
}

void EngineHost::ClearTimerOf(JSContextRef ctx, size_t argc, const JSValueRef argv[],
                              bool immediate) {
  if (argc < 1 || !JSValueIsNumber(ctx, argv[0]) || !context_) return;
  const double d = JSValueToNumber(ctx, argv[0], nullptr);
  if (!(d >= 1 && d <= 4294967295.0 && d == std::floor(d))) return;
  auto it = context_->timers.find(static_cast<std::uint32_t>(d));
  if (it == context_->timers.end()) return;
  // clearTimeout and clearInterval clear either kind; clearImmediate only
  // immediates; the prelude's own timers are nobody's to clear.
  const Kind kind = it->second.kind;
  if (kind == Kind::kInternal || (kind == Kind::kImmediate) != immediate) return;
  if (kind != Kind::kImmediate) options_.scheduler->CancelTimer(it->second.id);
  ReleaseTimer(ctx, it->second);
  context_->timers.erase(it);
}

JSValueRef EngineHost::ClearTimer(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                  const JSValueRef argv[], JSValueRef*) {
  From(ctx)->ClearTimerOf(ctx, argc, argv, /*immediate=*/false);
  return JSValueMakeUndefined(ctx);
}

JSValueRef EngineHost::ClearImmediate(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                      const JSValueRef argv[], JSValueRef*) {
  From(ctx)->ClearTimerOf(ctx, argc, argv, /*immediate=*/true);
  return JSValueMakeUndefined(ctx);
}

}  // namespace vk::script
