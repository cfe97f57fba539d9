// The framework's log (levels trace..fatal) and the system log. Both go to a
// LogSink; the default sink writes one entry per call to standard error as
// "<source> <level>: <text>" (the text unchanged, line breaks included).
// Tests install a recording sink with ScopedLogSink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vk {

enum class LogLevel { kTrace, kInfo, kWarning, kError, kFatal };

const char* LogLevelName(LogLevel level);

using LogSink = std::function<void(std::string_view source, LogLevel level, std::string_view text)>;

// The framework's log ("script" source).
void FrameworkLog(LogLevel level, std::string_view text);
// The system log ("system" source), always at info level.
void SystemLog(std::string_view text);
// Any other source (the scene, the firebase client, the host).
void HostLog(std::string_view source, LogLevel level, std::string_view text);

// The lowest level the default standard-error sink writes (trace: every
// entry). A program sets it once, before its threads start, from its
// command line; installed sinks receive every entry regardless.
void SetStandardErrorLogThreshold(LogLevel level);

// HostLog, the first time this process logs under `key` only: a fault that
// every later call meets again (a damaged database) is reported once.
void HostLogOnce(std::string_view key, std::string_view source, LogLevel level,
                 std::string_view text);

// Replaces the process's sink while alive; restores the previous one after.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(LogSink sink);
  ~ScopedLogSink();
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  LogSink previous_;
};

// Hears every entry as well, whatever the sink does with it, while alive:
// a recorder of the log. Taps are called on the thread that logs, in the
// order they were installed, before the sink.
class ScopedLogTap {
 public:
  explicit ScopedLogTap(LogSink tap);
  ~ScopedLogTap();
  ScopedLogTap(const ScopedLogTap&) = delete;
  ScopedLogTap& operator=(const ScopedLogTap&) = delete;

 private:
  const LogSink* tap_;
};

}  // namespace vk
