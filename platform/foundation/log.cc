/*
 * Passes log entries from the public calls through Emit to the installed taps, then to the current
 * sink, or to standard error when no sink is set. One mutex guards both the sink pointer and the
 * tap list; Emit copies the two under it and makes its calls after letting go. The scoped classes
 * swap these pointers when built and again when destroyed.
 */
#include "platform/foundation/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vk {
namespace {

// One write(2) per entry so that entries from several threads or processes
// never interleave within a line.
void WriteToStandardError(std::string_view source, LogLevel level, std::string_view text) {
  std::string line;
  // The 16 covers what surrounds source and text: with the longest level name that is 1 + 7
  // ("warning") + 2 + 1 = 11 bytes.
  line.reserve(source.size() + text.size() + 16);
  line.append(source);
  line += ' ';
  line += LogLevelName(level);
  line += ": ";
  line.append(text);
  line += '\n';
  // Keeps a long entry whole if write(2) splits it; never destroyed, so
  // logging stays safe while the process exits.
  static std::mutex* write_mu = new std::mutex();
  std::lock_guard<std::mutex> lock(*write_mu);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // A short write leaves a tail to send: 60 bytes taken of 100 leave 40 for the next pass.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::atomic<int>& Threshold() {
  static std::atomic<int> threshold{static_cast<int>(LogLevel::kTrace)};
  return threshold;
}

std::mutex& SinkMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The current sink; null means standard error.
std::shared_ptr<const LogSink>& CurrentSink() {
  static auto* sink = new std::shared_ptr<const LogSink>();
  return *sink;
}

// The installed taps; replaced whole on each change, so that an entry only
// copies a pointer.
using Taps = std::vector<std::shared_ptr<const LogSink>>;
std::shared_ptr<const Taps>& CurrentTaps() {
  static auto* taps = new std::shared_ptr<const Taps>();
  return *taps;
}

void Emit(std::string_view source, LogLevel level, std::string_view text) {
  // Shared ownership keeps the sink and taps alive through the calls below, even if another thread
  // uninstalls them meanwhile.
  std::shared_ptr<const LogSink> sink;
  std::shared_ptr<const Taps> taps;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = CurrentSink();
    taps = CurrentTaps();
  }
  if (taps) {
    for (const auto& tap : *taps) (*tap)(source, level, text);
  }
  // Called outside the lock: a sink may log itself.
  if (sink && *sink) {
    (*sink)(source, level, text);
  } else if (static_cast<int>(level) >= Threshold().load(std::memory_order_relaxed)) {
    // With the threshold at kWarning (2), kInfo (1) is dropped and kError (3) is written.
    WriteToStandardError(source, level, text);
  }
}

}  // namespace

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "trace";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kError: return "error";
    case LogLevel::kFatal: return "fatal";
  }
  return "info";
}

void SetStandardErrorLogThreshold(LogLevel level) {
  Threshold().store(static_cast<int>(level), std::memory_order_relaxed);
}

void FrameworkLog(LogLevel level, std::string_view text) { Emit("script", level, text); }

void SystemLog(std::string_view text) { Emit("system", LogLevel::kInfo, text); }

void HostLog(std::string_view source, LogLevel level, std::string_view text) {
  Emit(source, level, text);
}

void HostLogOnce(std::string_view key, std::string_view source, LogLevel level,
                 std::string_view text) {
  static std::mutex* mu = new std::mutex();
  static auto* logged = new std::set<std::string, std::less<>>();
  {
    std::lock_guard<std::mutex> lock(*mu);
    // The key alone decides, so a repeat with another source or text is dropped too. The lock ends
    // before Emit, so a sink may call HostLogOnce itself without deadlock.
    if (!logged->emplace(key).second) return;
  }
  Emit(source, level, text);
}

ScopedLogSink::ScopedLogSink(LogSink sink) {
  auto next = std::make_shared<const LogSink>(std::move(sink));
  std::lock_guard<std::mutex> lock(SinkMutex());
  auto& current = CurrentSink();
  // An empty previous_ means standard error was in use; the destructor turns it back into a null
  // pointer. Overlapping scopes must end in reverse order, as each puts back what it found.
  previous_ = current ? *current : LogSink();
  current = std::move(next);
}

ScopedLogSink::~ScopedLogSink() {
  std::lock_guard<std::mutex> lock(SinkMutex());
  CurrentSink() = previous_ ? std::make_shared<const LogSink>(std::move(previous_)) : nullptr;
}

ScopedLogTap::ScopedLogTap(LogSink tap) {
  auto entry = std::make_shared<const LogSink>(std::move(tap));
  // std::function objects can't be compared with each other, so this one's address identifies the
  // tap at removal.
  tap_ = entry.get();
  std::lock_guard<std::mutex> lock(SinkMutex());
  auto& current = CurrentTaps();
  auto next = std::make_shared<Taps>(current ? *current : Taps());
  next->push_back(std::move(entry));
  current = std::move(next);
}

ScopedLogTap::~ScopedLogTap() {
  std::lock_guard<std::mutex> lock(SinkMutex());
  auto& current = CurrentTaps();
  // Copied rather than edited, because an Emit on another thread may still be walking the old
  // list.
  auto next = std::make_shared<Taps>(*current);
  std::erase_if(*next, [this](const auto& t) { return t.get() == tap_; });
  current = next->empty() ? nullptr : std::shared_ptr<const Taps>(std::move(next));
}

}  // namespace vk
