// Script errors nobody caught: uncaught exceptions (through
// LogUncaughtException) and promises rejected with no handler, logged with
// the message and stack the prelude's formatter gives, then reported.
#include <string>

#include "platform/foundation/log.h"
#include "platform/script/engine_context.h"
#include "platform/script/engine_host.h"
#include "platform/script/js_value.h"

namespace vk::script {

JSValueRef EngineHost::UnhandledRejection(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                          const JSValueRef argv[], JSValueRef*) {
  ReportScriptError(ctx, argc > 1 ? argv[1] : JSValueMakeUndefined(ctx),
                    "Unhandled promise rejection");
  return JSValueMakeUndefined(ctx);
}

void ReportScriptError(JSContextRef ctx, JSValueRef error, const std::string& what) {
  EngineHost* host = EngineHost::From(ctx);
  std::string text;
  if (host && host->context_ && host->context_->format_error) {
    JSValueRef exc = nullptr;
    JSValueRef formatted =
        JSObjectCallAsFunction(ctx, host->context_->format_error, nullptr, 1, &error, &exc);
    if (!exc && formatted) text = ToStdString(ctx, formatted);
  }
  if (text.empty()) text = ToStdString(ctx, error);
  FrameworkLog(LogLevel::kError, what + ": " + text);
  if (host && host->options_.on_script_error) host->options_.on_script_error();
}

}  // namespace vk::script
