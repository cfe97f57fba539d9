// What a script's failures and console output look like to the developer:
// console formatting and levels, uncaught exceptions and unhandled
// rejections reported with their stack, Date on the host clock, and the
// enumerable module list.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/log.h"
#include "platform/script/framework.h"

namespace vk::script {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    FrameworkOptions o;
    o.scheduler = &scheduler;
    o.main_thread = &main;
    auto none = [](const ModuleContext&) { return std::unique_ptr<NativeModule>(); };
    o.modules = {{"Beta", false, none}, {"Alpha", false, none}};
    o.console = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu);
      lines.push_back(line);
    };
    o.terminate = [](int) {};
    o.on_script_error = [this] { ++script_errors; };
    framework = std::make_unique<Framework>(std::move(o));
  }
  ~ConsoleTest() override { framework.reset(); }

  std::vector<std::string> Run(const std::string& source) {
    framework->Evaluate(source, "app.js");
    scheduler.RunUntilIdle();
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  std::string Log() {
    std::lock_guard<std::mutex> l(mu);
    std::string all;
    for (const auto& e : entries) all += e + "\n";
    return all;
  }

  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> entries;
  ScopedLogSink sink{[this](std::string_view source, LogLevel level, std::string_view text) {
    std::lock_guard<std::mutex> l(mu);
    entries.push_back(std::string(source) + " " + LogLevelName(level) + ": " + std::string(text));
  }};
  Scheduler scheduler{Scheduler::Mode::kVirtualManual};
  RunLoop main{scheduler, "main", true};
  std::unique_ptr<Framework> framework;
  std::atomic<int> script_errors{0};
};

TEST_F(ConsoleTest, ValuesPrintAsJsonWhereJsonCanShowThemAndReadablyWhereItCannot) {
  struct Case {
    const char* expression;
    std::string printed;
  } cases[] = {
      {"'text'", "text"},
      {"[1, 'a', null, {k: true}]", R"([1,"a",null,{"k":true}])"},
      {"{a: undefined, b: () => 1, c: 2}", R"({"c":2})"},
      {"undefined", "undefined"},
      {"[NaN, -Infinity, 1.5]", "[NaN,-Infinity,1.5]"},
      {"function named() {}", "[Function: named]"},
      {"10n", "10n"},
      {"Symbol('s')", "Symbol(s)"},
      {"(() => { const o = {name: 'loop'}; o.self = o; return o; })()",
       R"({"name":"loop","self":[Circular]})"},
      {"(() => { let v = 0; for (let i = 0; i < 100000; ++i) v = [v]; return v; })()",
       std::string(20, '[') + "[Array]" + std::string(20, ']')},
      {"new Map([['a', 1]])", R"(Map(1) {"a" => 1})"},
      {"new Set([1, 2])", "Set(2) {1, 2}"},
      {"new Date(0)", R"("1970-01-01T00:00:00.000Z")"},
      {"{e: new TypeError('inner')}", R"({"e":[TypeError: inner]})"},
      {"{get boom() { throw new Error('x'); }}", "[object Object]"},
  };
  std::string source;
  for (const Case& c : cases) source += std::string("console.log(") + c.expression + ");\n";
  auto out = Run(source);
  ASSERT_EQ(out.size(), std::size(cases));
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], cases[i].printed) << cases[i].expression;
}

TEST_F(ConsoleTest, AnErrorPrintsWithItsMessageAndStack) {
  auto out = Run("function inner() { return new RangeError('too far'); }\n"
                 "console.log(inner());");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].substr(0, out[0].find('\n')), "RangeError: too far");
  EXPECT_NE(out[0].find("    at inner (app.js:1:"), std::string::npos) << out[0];
}

TEST_F(ConsoleTest, LevelsOtherThanLogGoToTheLogWithTheirLevel) {
  auto out = Run("console.log('out'); console.info('i'); console.warn('w', 1); "
                 "console.error('e'); console.debug('d');");
  EXPECT_EQ(out, std::vector<std::string>{"out"});
  const std::string log = Log();
  for (const char* line : {"console info: i\n", "console warning: w 1\n", "console error: e\n",
                           "console trace: d\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
}

// Each failure is logged with the error's message and where it came from,
// and reported once; the script goes on.
TEST_F(ConsoleTest, UncaughtExceptionsAndUnhandledRejectionsAreLoggedWithTheirStackAndReported) {
  Run("setTimeout(function tick() { null.x; }, 10);\n"
      "Promise.reject(new Error('nobody listens'));\n"
      "Promise.resolve().then(() => { throw 'thrown in then'; });\n"
      "Promise.reject(new Error('handled')).catch(() => {});\n");
  scheduler.AdvanceBy(std::chrono::milliseconds(10));
  scheduler.RunUntilIdle();
  const std::string log = Log();
  EXPECT_EQ(script_errors, 3) << log;
  EXPECT_NE(log.find("Unhandled promise rejection: Error: nobody listens\n    at global code "
                     "(app.js:2:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Unhandled promise rejection: thrown in then"), std::string::npos) << log;
  EXPECT_NE(log.find("Uncaught exception in timer: TypeError:"), std::string::npos) << log;
  EXPECT_NE(log.find("    at tick (app.js:1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("handled\n"), std::string::npos) << log;
}

TEST_F(ConsoleTest, ASyntaxErrorNamesItsFileAndLine) {
  Run("const a = 1;\nconst b = 2;\nlet = ;\n");
  EXPECT_NE(Log().find("Uncaught exception in app.js: app.js:3: SyntaxError:"), std::string::npos)
      << Log();
  EXPECT_EQ(script_errors, 1);
}

TEST_F(ConsoleTest, DateFollowsTheVirtualHostClock) {
  auto out = Run("globalThis.start = Date.now(); globalThis.made = new Date();\n"
                 "setTimeout(() => console.log(Date.now() - start, new Date() - made,\n"
                 "                             new Date(5).getTime(), new Date() instanceof Date,\n"
                 "                             typeof Date()), 3600 * 1000);");
  scheduler.AdvanceBy(std::chrono::hours(1));
  scheduler.RunUntilIdle();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(lines, std::vector<std::string>{"3600000 3600000 5 true string"});
}

TEST_F(ConsoleTest, TheModulesAreEnumerable) {
  auto out = Run("console.log(Object.keys(host.modules).join(','));");
  EXPECT_EQ(out, std::vector<std::string>{"Beta,Alpha"});
}

}  // namespace
}  // namespace vk::script
