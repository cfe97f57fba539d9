// Console output: console.log lines to the console sink (standard output by
// default), the other levels to the host log with their level.
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/foundation/log.h"
#include "platform/script/engine_host.h"
#include "platform/script/js_value.h"

namespace vk::script {

JSValueRef EngineHost::ConsoleWrite(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                    const JSValueRef argv[], JSValueRef*) {
  EngineHost* host = From(ctx);
  if (!host || argc < 2) return JSValueMakeUndefined(ctx);
  const std::string level = ToStdString(ctx, argv[0]);
  const std::string line = ToStdString(ctx, argv[1]);
  if (level == "log") {
    host->Console(line);
  } else {
    // The other levels are the application's log: standard error, with
    // their level, hidden like the host's own lines by --log-level.
    const LogLevel l = level == "error" ? LogLevel::kError
                       : level == "warn" ? LogLevel::kWarning
                       : level == "info" ? LogLevel::kInfo
                                         : LogLevel::kTrace;
    HostLog("console", l, line);
  }
  return JSValueMakeUndefined(ctx);
}

void EngineHost::Console(const std::string& line) {
  if (options_.console) {
    options_.console(line);
    return;
  }
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace vk::script
