/*
 * Checks where log entries go: to nested sinks, to taps beside a sink, and to standard error when
 * neither is installed. The recorders turn each entry into a tuple of strings that is compared
 * whole. A last test covers the notification center, whose default instance is shared by the
 * process, so the observers it adds are removed again before it ends.
 */
#include "platform/foundation/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/test_temp_dir.h"

namespace vk {
namespace {

using Entry = std::tuple<std::string, std::string, std::string>;

TEST(LogTest, ScopedSinkRecordsSourcesAndLevelsAndRestoresThePrevious) {
  std::vector<Entry> outer, inner;
  // Builds a sink that appends to the given vector. The views are copied into strings, and the
  // vector is held by reference, so it must outlive the sink; hence the vectors are declared
  // first.
  auto recorder = [](std::vector<Entry>& to) {
    return [&to](std::string_view source, LogLevel level, std::string_view text) {
      to.emplace_back(source, LogLevelName(level), text);
    };
  };
  {
    ScopedLogSink a(recorder(outer));
    {
      ScopedLogSink b(recorder(inner));
      FrameworkLog(LogLevel::kTrace, "setup");
      SystemLog("backup attribute failed");
    }
    // The inner sink is gone, so entries reach the outer one again. The text is not a format
    // string: "%@" arrives as written.
    FrameworkLog(LogLevel::kWarning, "%@: %@");
    HostLog("scene", LogLevel::kFatal, "two\nlines");
  }
  EXPECT_EQ(inner, (std::vector<Entry>{{"script", "trace", "setup"},
                                       {"system", "info", "backup attribute failed"}}));
  EXPECT_EQ(outer, (std::vector<Entry>{{"script", "warning", "%@: %@"},
                                       {"scene", "fatal", "two\nlines"}}));
}

// Taps hear every entry beside the sink, each until it goes, even when
// they go in another order than they came.
TEST(LogTest, TapsHearEveryEntryBesideTheSink) {
  std::vector<Entry> sink, first, second;
  auto recorder = [](std::vector<Entry>& to) {
    return [&to](std::string_view source, LogLevel level, std::string_view text) {
      to.emplace_back(source, LogLevelName(level), text);
    };
  };
  ScopedLogSink s(recorder(sink));
  // Held by pointer so that it can be removed before b, which was installed later.
  auto a = std::make_unique<ScopedLogTap>(recorder(first));
  {
    ScopedLogTap b(recorder(second));
    HostLog("scene", LogLevel::kInfo, "alert");
    a.reset();
    SystemLog("only b");
  }
  FrameworkLog(LogLevel::kError, "no tap");
  EXPECT_EQ(first, (std::vector<Entry>{{"scene", "info", "alert"}}));
  EXPECT_EQ(second, (std::vector<Entry>{{"scene", "info", "alert"}, {"system", "info", "only b"}}));
  // "alert", "only b" and "no tap": the sink hears all three, whichever taps are present.
  EXPECT_EQ(sink.size(), 3u);
}

// The default sink writes "<source> <level>: <text>" and a line break to
// standard error, the text unchanged.
TEST(LogTest, DefaultSinkWritesWholeEntriesToStandardError) {
  TestTempDir dir;
  const std::string path = dir.Path("stderr");
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // Keeps the real standard error so it can be put back. No assertion that could return early
  // stands between the redirection and the restoring.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  FrameworkLog(LogLevel::kError, "\nError: {\"message\":\"x\"}");
  SystemLog("hello");
  HostLog("scene", LogLevel::kInfo, "alert \"Saved!\"");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  auto written = RealFileSystem().ReadFile(path);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(),
            "script error: \nError: {\"message\":\"x\"}\n"
            "system info: hello\n"
            "scene info: alert \"Saved!\"\n");
}

TEST(NotificationCenterTest, PostsToObserversOfThatNameUntilRemoved) {
  NotificationCenter& center = NotificationCenter::Default();
  std::vector<std::string> seen;
  int warning = center.AddObserver(kMemoryWarningNotification, [&] { seen.push_back("warning"); });
  int other = center.AddObserver("Other", [&] { seen.push_back("other"); });
  // An observer may remove itself while it runs (the center's lock is not held).
  int once = 0;
  // The lambda captures once by reference, so when Post runs it sees the id assigned here, not the
  // initial 0.
  once = center.AddObserver(kMemoryWarningNotification, [&] {
    seen.push_back("once");
    center.RemoveObserver(once);
  });
  // The first post gives "warning", "once" in order of adding; the second gives only "warning",
  // since the other observer removed itself. The third, after warning is removed, gives nothing.
  center.Post(kMemoryWarningNotification);
  center.Post(kMemoryWarningNotification);
  center.RemoveObserver(warning);
  center.Post(kMemoryWarningNotification);
  center.Post("Other");
  center.RemoveObserver(other);
  center.Post("Other");
  EXPECT_EQ(seen, (std::vector<std::string>{"warning", "once", "warning", "other"}));
}

}  // namespace
}  // namespace vk
