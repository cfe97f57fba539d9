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

// Runs scripts in a real framework on a virtual clock and gathers what they print. Lines handed to
// the console callback land in `lines`, while entries of the framework log, where the other
// console levels and the uncaught failures are expected, land in `entries`.
class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    FrameworkOptions o;
    o.scheduler = &scheduler;
    o.main_thread = &main;
    // The factory yields a null module, as the tests need the modules' names but call none of
    // them.
    auto none = [](const ModuleContext&) { return std::unique_ptr<NativeModule>(); };
    // Out of alphabetical order on purpose: TheModulesAreEnumerable expects the names in this
    // order, which a sorted list would fail.
    o.modules = {{"Beta", false, none}, {"Alpha", false, none}};
    o.console = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu);
      lines.push_back(line);
    };
    o.terminate = [](int) {};
    // Counts one for each failure reported, so a test can tell a failure that was reported twice
    // from one reported once.
    o.on_script_error = [this] { ++script_errors; };
    framework = std::make_unique<Framework>(std::move(o));
  }
  // Resets the framework while every member is still alive. `script_errors` is declared after
  // `framework` and would otherwise be destroyed before it, though the framework's callback writes
  // to it.
  ~ConsoleTest() override { framework.reset(); }

  // Evaluates `source` under the name app.js, which the expected stack frames carry, and runs what
  // is due now. A timer set for later waits until the test advances the scheduler. The result
  // holds every line since the fixture was made, not just those of this run.
  std::vector<std::string> Run(const std::string& source) {
    framework->Evaluate(source, "app.js");
    scheduler.RunUntilIdle();
    return Lines();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  // Joins the entries, each ended by a newline, so a search text that ends in "\n" also checks
  // that nothing follows it on that line.
  std::string Log() {
    std::lock_guard<std::mutex> l(mu);
    std::string all;
    for (const auto& e : entries) all += e + "\n";
    return all;
  }

  // Guards `lines` and `entries`. It is not recursive, so a test that holds it must not call Lines
  // or Log.
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> entries;
  // Stands after `mu` and `entries`, which it writes to, and before `framework`, so that it
  // catches what the framework logs from its construction to its destruction.
  ScopedLogSink sink{[this](std::string_view source, LogLevel level, std::string_view text) {
    std::lock_guard<std::mutex> l(mu);
    entries.push_back(std::string(source) + " " + LogLevelName(level) + ": " + std::string(text));
  }};
  // Time stands still until a test calls AdvanceBy, which makes timer output and Date differences
  // exact.
  Scheduler scheduler{Scheduler::Mode::kVirtualManual};
  RunLoop main{scheduler, "main", true};
  std::unique_ptr<Framework> framework;
  std::atomic<int> script_errors{0};
};

// Plain data follows JSON, so undefined and function properties vanish: {a: undefined, b: () => 1,
// c: 2} prints {"c":2}. NaN, however, prints as itself and not as null. The hostile values must
// neither hang nor throw: 100000 nested arrays stop after 20 brackets with [Array], a cycle prints
// [Circular], and a getter that throws falls back to [object Object].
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
      {"{e: new TypeError('inner')}", R"({"e":[TypeError: inner]})"},
      {"{get boom() { throw new Error('x'); }}", "[object Object]"},
      // What is not plain data, readably.
      {"new Date(0)", "1970-01-01T00:00:00.000Z"},
      {"{d: new Date(NaN)}", R"({"d":Invalid Date})"},
      {"/a+b/gi", "/a+b/gi"},
      {"new (class Point { constructor() { this.x = 3; } })()", R"(Point {"x":3})"},
      {"[new (class Empty {})()]", "[Empty {}]"},
      {"class Base {}", "[class Base]"},
      {"class Derived extends Array {}", "[class Derived extends Array]"},
      {"new (class Stack extends Array {})(1, 2)", "Stack [1,2]"},
      {"new (class Registry extends Map {})([[1, 2]])", "Registry(1) {1 => 2}"},
      {"{a: 1, [Symbol('k')]: 'v', [Symbol.iterator]: 2}",
       R"({"a":1,[Symbol(k)]:"v",[Symbol(Symbol.iterator)]:2})"},
      {"new Uint8Array([1, 2, 255])", "Uint8Array(3) [1,2,255]"},
      {"new BigInt64Array([-1n])", "BigInt64Array(1) [-1n]"},
      {"new Float64Array(102).fill(0.5)",
       "Float64Array(102) [" + [] {
         // A typed array shows its first 100 elements: of 102, one hundred "0.5," are followed by
         // "... 2 more items".
         std::string items;
         for (int i = 0; i < 100; ++i) items += "0.5,";
         return items;
       }() + "... 2 more items]"},
      {"new ArrayBuffer(8)", "ArrayBuffer(8)"},
      {"new DataView(new ArrayBuffer(4))", "DataView(4)"},
      {"Promise.resolve(1)", "Promise {}"},
      {"[Object(1), Object('s'), Object(false)]", R"([[Number: 1],[String: "s"],[Boolean: false]])"},
      {"Object.create(null)", "{}"},
      {"-0", "-0"},
      {"{u: new URL('http://h/p')}", R"({"u":"http://h/p"})"},
      {"{[Symbol.toStringTag]: 'Number', n: 1}", R"({"n":1,[Symbol(Symbol.toStringTag)]:"Number"})"},
  };
  std::string source;
  // As an argument of console.log the text is read as an expression, so {a: 1} is an object and
  // not a block, and class Base {} is a value.
  for (const Case& c : cases) source += std::string("console.log(") + c.expression + ");\n";
  auto out = Run(source);
  // Must hold before the loop below, which pairs line i with case i. A case that threw would end
  // the script and leave fewer lines.
  ASSERT_EQ(out.size(), std::size(cases));
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], cases[i].printed) << cases[i].expression;
}

TEST_F(ConsoleTest, AnErrorPrintsWithItsMessageAndStack) {
  auto out = Run("function inner() { return new RangeError('too far'); }\n"
                 "console.log(inner());");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].substr(0, out[0].find('\n')), "RangeError: too far");
  // The search text stops before the column, which is left open.
  EXPECT_NE(out[0].find("    at inner (app.js:1:"), std::string::npos) << out[0];
}

TEST_F(ConsoleTest, AnErrorShowsItsCause) {
  auto out = Run("const low = new Error('disk full');\n"
                 "const high = new Error('save failed', {cause: low});\n"
                 "const loop = new Error('loop'); loop.cause = loop;\n"
                 "console.log(high); console.log(new Error('why', {cause: {code: 5}}));\n"
                 "console.log(loop);");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].substr(0, out[0].find('\n')), "Error: save failed");
  EXPECT_NE(out[0].find("\n    at global code (app.js:2:"), std::string::npos) << out[0];
  EXPECT_NE(out[0].find("\nCaused by: Error: disk full\n    at global code (app.js:1:"),
            std::string::npos)
      << out[0];
  // A cause that is not an error prints as console.log would print the value.
  EXPECT_NE(out[1].find("\nCaused by: {\"code\":5}"), std::string::npos) << out[1];
  // The error is its own cause; following the chain without a check would never end.
  EXPECT_NE(out[2].find("\nCaused by: [Circular]"), std::string::npos) << out[2];
}

// %d cuts 36.9 to 36, %i reads 42 from '42px', a Symbol as a number gives NaN, and %c takes its
// argument but prints nothing. A specifier with no argument left stays as written, an unknown one
// such as %x takes none, and spare arguments follow after spaces. With a single argument, or a
// first one that is not a string, nothing is replaced, not even %%.
TEST_F(ConsoleTest, FormatSpecifiersTakeTheArgumentsInTurn) {
  struct Case {
    const char* arguments;
    std::string printed;
  } cases[] = {
      {"'%s is %d years', 'Ada', 36.9", "Ada is 36 years"},
      {"'%i|%d|%f', '42px', Symbol(), '1.5e3x'", "42|NaN|1500"},
      {"'%s', {a: 1}", R"({"a":1})"},
      {"'%s', [1, 2]", "1,2"},
      {"'%s', Symbol('s')", "Symbol(s)"},
      {"'%o and %O', 'text', {k: [1]}", R"("text" and {"k":[1]})"},
      {"'%cstyled%c', 'color: red', 'x'", "styled"},
      {"'100%% of %s', 'it'", "100% of it"},
      {"'%s %s', 'one'", "one %s"},
      {"'%x %s', 'y'", "%x y"},
      {"'%s', 'a', 'b', {c: 1}", R"(a b {"c":1})"},
      {"'no args %s %%'", "no args %s %%"},
      {"5, '%s'", "5 %s"},
      {"", ""},
  };
  std::string source;
  for (const Case& c : cases) source += std::string("console.log(") + c.arguments + ");\n";
  auto out = Run(source);
  ASSERT_EQ(out.size(), std::size(cases));
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], cases[i].printed) << cases[i].arguments;
}

// count, time, group, table, dir, assert and trace: what each prints, and
// on which stream.
TEST_F(ConsoleTest, TheConsoleStandardsMethodsPrintWithLabelsAndGroups) {
  // The third groupEnd has no group left to close and must do no harm: 'out' prints without
  // indent. A group without a label prints no line but still indents, so both lines of 'a\nb' get
  // four spaces.
  auto out = Run(
      "console.count(); console.count(); console.count('x'); console.countReset();"
      " console.count(); console.countReset('never');\n"
      "console.time('t'); console.time('t');\n"
      "setTimeout(() => { console.timeLog('t', 'half', {k: 1}); }, 250);\n"
      "setTimeout(() => { console.timeEnd('t'); console.timeEnd('t'); }, 500);\n"
      "console.group('outer'); console.log('in outer');\n"
      "console.groupCollapsed(); console.log('a\\nb'); console.warn('warned inside');\n"
      "console.groupEnd(); console.groupEnd(); console.groupEnd(); console.log('out');\n"
      "console.dir('s'); console.dir({d: [1]});\n"
      "console.assert(true, 'never shown'); console.assert(1 === 2, 'math is %s', 'broken');"
      " console.assert(false, {why: 1}); console.assert(0);\n"
      "console.table([{a: 1, b: 'x'}, {a: 2}, 3]);\n"
      "console.table(new Map([['k', {v: true}]]), ['v']);\n"
      "console.table('not tabular');\n"
      "console.log(typeof console.clear, Object.keys(console).length);");
  // Fires both timers, at 250 and 500 ms. Their lines come last in the expected output, since the
  // rest of the script printed at time 0.
  scheduler.AdvanceBy(std::chrono::milliseconds(500));
  scheduler.RunUntilIdle();
  // Warnings and failed assertions are missing here because they go to the log, checked below.
  // "function 19" pins the number of console methods, so adding one means changing this line.
  const std::vector<std::string> expected = {
      "default: 1",
      "default: 2",
      "x: 1",
      "default: 1",
      "outer",
      "  in outer",
      "    a\n    b",
      "out",
      "\"s\"",
      R"({"d":[1]})",
      "┌─────────┬───┬─────┬────────┐\n"
      "│ (index) │ a │ b   │ Values │\n"
      "├─────────┼───┼─────┼────────┤\n"
      "│ 0       │ 1 │ \"x\" │        │\n"
      "│ 1       │ 2 │     │        │\n"
      "│ 2       │   │     │ 3      │\n"
      "└─────────┴───┴─────┴────────┘",
      "┌───────────────────┬─────┬──────┐\n"
      "│ (iteration index) │ Key │ v    │\n"
      "├───────────────────┼─────┼──────┤\n"
      "│ 0                 │ \"k\" │ true │\n"
      "└───────────────────┴─────┴──────┘",
      "not tabular",
      "function 19",
      "t: 250 ms half {\"k\":1}",
      "t: 500 ms",
  };
  EXPECT_EQ(Lines(), expected);
  const std::string log = Log();
  // The five spaces before "warned inside" are the one after the colon and the four of two open
  // groups.
  for (const char* entry : {
           "console warning: Count for 'never' does not exist\n",
           "console warning: Timer 't' already exists\n",
           "console warning:     warned inside\n",
           "console error: Assertion failed: math is broken\n",
           "console error: Assertion failed {\"why\":1}\n",
           "console error: Assertion failed\n",
           "console warning: Timer 't' does not exist\n",
       }) {
    EXPECT_NE(log.find(entry), std::string::npos) << entry << " in\n" << log;
  }
  EXPECT_EQ(log.find("never shown"), std::string::npos) << log;
}

TEST_F(ConsoleTest, TracePrintsTheStackOfItsCaller) {
  Run("function outer() { inner(); }\nfunction inner() { console.trace('here', 1); }\nouter();");
  const std::string log = Log();
  EXPECT_NE(log.find("console trace: Trace: here 1\n    at inner (app.js:2:"), std::string::npos)
      << log;
  EXPECT_NE(log.find("\n    at outer (app.js:1:"), std::string::npos) << log;
  // Frames of the host's own script, marked "prelude:", must not show in a trace; the first frame
  // is the caller's.
  EXPECT_EQ(log.find("prelude:"), std::string::npos) << log;
}

// A bundle with an inline source map: its frames print as the places in the
// original sources, wherever the host prints a stack.
TEST_F(ConsoleTest, StacksAreMappedThroughTheBundlesSourceMap) {
  // Line 1 maps to src/app.ts line 10, line 2 to line 20, line 3 to 30.
  const std::string map =
      R"({"version":3,"sources":["src/app.ts"],"names":[],"mappings":"AASA;AAUA;AAUA"})";
  const std::string bundle =
      "function inner(how) { if (how === 'trace') console.trace(); else throw new Error('boom'); }\n"
      "try { inner('throw'); } catch (e) { console.error(e); console.log(e); }\n"
      "inner('trace'); Promise.reject(new Error('rejected')); inner('throw');\n"
      "//# sourceMappingURL=data:application/json;base64,";
  std::string encoded;
  {
    // base64 of the map, through the host's own btoa.
    framework->Evaluate("console.log(btoa('" + map + "'))", "encode.js");
    scheduler.RunUntilIdle();
    std::lock_guard<std::mutex> l(mu);
    encoded = lines.back();
    // Forgets the encoded text, so that the count of lines checked below covers the bundle alone.
    lines.clear();
  }
  framework->Evaluate(bundle + encoded + "\n", "/pkg/main.jsbundle");
  scheduler.RunUntilIdle();
  const std::string log = Log();
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> l(mu);
    out = lines;
  }
  // One line, from console.log(e); console.error wrote the same error to the log.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("Error: boom\n    at inner (src/app.ts:10:1)\n    at global code "
                        "(src/app.ts:20:1)"),
            std::string::npos)
      << out[0];
  for (const char* entry : {
           "console error: Error: boom\n    at inner (src/app.ts:10:1)\n",
           "console trace: Trace\n    at inner (src/app.ts:10:1)\n    at global code "
           "(src/app.ts:30:1)",
           "Uncaught exception in /pkg/main.jsbundle: Error: boom\n    at inner "
           "(src/app.ts:10:1)\n    at global code (src/app.ts:30:1)",
           "Unhandled promise rejection: Error: rejected\n    at global code (src/app.ts:30:1)",
       }) {
    EXPECT_NE(log.find(entry), std::string::npos) << entry << "\nin\n" << log;
  }
}

TEST_F(ConsoleTest, ABrokenSourceMapLeavesTheFramesAsTheyAreAndSaysSoOnce) {
  // The error is printed twice, so a decoder that tried and complained at each stack would log its
  // message twice.
  Run("function f() { throw new Error('x'); }\n"
      "try { f(); } catch (e) { console.log(e); console.log(e); }\n"
      "//# sourceMappingURL=data:application/json,{not json\n");
  auto out = Lines();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].find("    at f (app.js:1:"), std::string::npos) << out[0];
  const std::string log = Log();
  const auto first = log.find("The source map of app.js could not be decoded");
  EXPECT_NE(first, std::string::npos) << log;
  // Searches on from just past the first message; a second one would be found here.
  EXPECT_EQ(log.find("The source map of app.js", first + 1), std::string::npos) << log;
}

TEST_F(ConsoleTest, LevelsOtherThanLogGoToTheLogWithTheirLevel) {
  auto out = Run("console.log('out'); console.info('i'); console.warn('w', 1); "
                 "console.error('e'); console.debug('d');");
  // Of the five calls, console.log alone reaches the console callback.
  EXPECT_EQ(out, std::vector<std::string>{"out"});
  const std::string log = Log();
  // console.debug is logged at the trace level, and console.warn at the one named warning.
  for (const char* line : {"console info: i\n", "console warning: w 1\n", "console error: e\n",
                           "console trace: d\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
}

// Each failure is logged with the error's message and where it came from,
// and reported once; the script goes on.
TEST_F(ConsoleTest, UncaughtExceptionsAndUnhandledRejectionsAreLoggedWithTheirStackAndReported) {
  // Four failures, three reports: the timer's TypeError, the rejection nobody handles and the
  // string thrown in then. The last rejection gets its catch in the same turn and must not count.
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
  // A thrown string has no stack, so its text alone is expected.
  EXPECT_NE(log.find("Unhandled promise rejection: thrown in then"), std::string::npos) << log;
  EXPECT_NE(log.find("Uncaught exception in timer: TypeError:"), std::string::npos) << log;
  EXPECT_NE(log.find("    at tick (app.js:1:"), std::string::npos) << log;
  // The message 'handled' would end a line if that error were logged. "Unhandled promise
  // rejection" does not match, as a space follows the word there.
  EXPECT_EQ(log.find("handled\n"), std::string::npos) << log;
}

TEST_F(ConsoleTest, ASyntaxErrorNamesItsFileAndLine) {
  Run("const a = 1;\nconst b = 2;\nlet = ;\n");
  EXPECT_NE(Log().find("Uncaught exception in app.js: app.js:3: SyntaxError:"), std::string::npos)
      << Log();
  EXPECT_EQ(script_errors, 1);
}

TEST_F(ConsoleTest, DateFollowsTheVirtualHostClock) {
  // Both ways to read the clock must move by the hour that passes: 3600 * 1000 = 3600000 ms. The
  // other values check that the rest of Date still works: an explicit time of 5 is kept,
  // instanceof holds, and Date() without new gives a string.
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
