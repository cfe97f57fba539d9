#include "platform/script/framework.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "platform/foundation/log.h"

namespace vk::script {
namespace {

// Answers a test keeps to settle later, from its own thread.
struct HeldAnswers {
  std::mutex mu;
  std::vector<Promise> promises;
  std::vector<Callback> callbacks;
};

// A module with one method of each style, recording the threads it ran on.
class EchoModule : public NativeModule {
 public:
  EchoModule(HeldAnswers* held, TaskRunner* shared_queue) : held_(held), shared_queue_(shared_queue) {}
  void ExportMethods(MethodTable& t) override {
    t.AddPromise("hold", 0, [this](const Dynamic&, Promise p) {
      std::lock_guard<std::mutex> l(held_->mu);
      held_->promises.push_back(std::move(p));
    });
    t.AddCallback("holdCallback", 0, [this](const Dynamic&, Callback cb) {
      std::lock_guard<std::mutex> l(held_->mu);
      held_->callbacks.push_back(std::move(cb));
    });
    t.AddSync("dump", 1, [](const Dynamic& args) -> Dynamic { return args.dump(); });
    t.AddSync("raise", 1, [](const Dynamic& args) -> Dynamic {
      throw std::runtime_error("raised with " + args.dump());
    });
    // `count` distinct strings of `size` characters: as one array (promise) or
    // as the callback's arguments.
    auto many = [](const Dynamic& args) {
      Dynamic out = Dynamic::array();
      for (int i = 0; i < args[0].get<int>(); ++i) {
        std::string s = std::to_string(i);
        s.resize(args[1].get<std::size_t>(), '.');
        out.push_back(std::move(s));
      }
      return out;
    };
    t.AddPromise("many", 2, [many](const Dynamic& args, Promise p) { p.Resolve(many(args)); });
    t.AddCallback("manyArguments", 2,
                  [many](const Dynamic& args, Callback cb) { cb(many(args)); });
    t.AddPromise("twice", 0, [](const Dynamic&, Promise p) {
      p.Resolve("first");
      p.Resolve("second");
    });
    t.AddCallback("twiceCallback", 0, [](const Dynamic&, Callback cb) {
      cb(Dynamic::array({"first"}));
      cb(Dynamic::array({"second"}));
    });
    // Whichever thread runs it, a method of a module without a queue of its
    // own runs as a task of the shared module queue.
    t.AddPromise("echo", 1, [this](const Dynamic& args, Promise p) {
      EXPECT_TRUE(shared_queue_->RunsTasksOnCurrentThread());
      p.Resolve(args[0]);
    });
    t.AddPromise("fail", 0, [](const Dynamic&, Promise p) {
      p.Reject("E_TEST", "it failed", Error{"TestDomain", 7, "underlying"});
    });
    t.AddCallback("pair", 1, [](const Dynamic& args, Callback cb) {
      cb(Dynamic::array({nullptr, Dynamic::array({args[0], "second"})}));
    });
    // Texts shared with the answer, used twice, nested, and one placeholder
    // without its text.
    t.AddCallback("texts", 0, [](const Dynamic&, Callback cb) {
      cb(AnswerWithTexts{
          Dynamic::array({nullptr, Dynamic::array({TextPlaceholder(0), {{"k", TextPlaceholder(1)}},
                                                   TextPlaceholder(0), TextPlaceholder(7)})}),
          {SharedText("caf\xC3\xA9"), SharedText(std::string(3000, 'x') + "\xF0\x9F\x98\x80")}});
    });
    t.AddSync("upper", 1, [](const Dynamic& args) -> Dynamic {
      if (!args[0].is_string()) return "not a string: " + args[0].dump();
      std::string s = args[0].get<std::string>();
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return s;
    });
    t.AddPromise("kind", 1, [](const Dynamic& args, Promise p) { p.Resolve(args[0].type_name()); });
    t.AddVoid("note", 1, [this](const Dynamic& args) { noted = args[0]; });
  }
  Dynamic noted;

 private:
  HeldAnswers* held_;
  TaskRunner* shared_queue_;
};

class FrameworkTest : public ::testing::Test {
 protected:
  FrameworkTest() {
    ModuleDefinition echo{"Echo", false, [this](const ModuleContext& c) {
                            auto m = std::make_unique<EchoModule>(&held, c.shared_module_queue);
                            module = m.get();
                            return m;
                          }};
    FrameworkOptions o;
    o.scheduler = &scheduler;
    o.main_thread = &main;
    o.modules = {echo};
    o.console = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu);
      lines.push_back(line);
    };
    o.terminate = [this](int status) { exit_status = status; };
    framework = std::make_unique<Framework>(std::move(o));
  }
  ~FrameworkTest() override { framework.reset(); }

  std::vector<std::string> Run(const std::string& source) {
    framework->Evaluate(source);
    scheduler.RunUntilIdle();
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }

  // Settles the held answers, in the order they were made, from this thread.
  void SettleHeld(const std::function<void(Promise&)>& promise,
                  const std::function<void(Callback&)>& callback) {
    std::lock_guard<std::mutex> l(held.mu);
    for (auto& p : held.promises) promise(p);
    for (auto& cb : held.callbacks) callback(cb);
    held.promises.clear();
    held.callbacks.clear();
  }

  Scheduler scheduler{Scheduler::Mode::kVirtualManual};
  RunLoop main{scheduler, "main", true};
  HeldAnswers held;  // outlives the framework and its modules
  std::unique_ptr<Framework> framework;
  EchoModule* module = nullptr;
  std::mutex mu;
  std::vector<std::string> lines;
  int exit_status = -1;
};

TEST_F(FrameworkTest, AnswersArriveOnTheScriptThreadInOrder) {
  auto out = Run(R"(
    const E = host.modules.Echo;
    console.log('sync', E.upper('abc'));
    E.echo({a: [1, 'x', null]}).then(v => console.log('promise', v));
    E.pair('first', (err, v) => console.log('callback', err, v));
    E.fail().catch(e => console.log('rejected', e.message, e.code, e.nativeError));
    console.log('unknown', typeof host.modules.Nope);
  )");
  EXPECT_EQ(out, (std::vector<std::string>{
                     "sync ABC", "unknown undefined", R"(promise {"a":[1,"x",null]})",
                     R"(callback null ["first","second"])",
                     R"(rejected it failed E_TEST {"code":7,"domain":"TestDomain","message":"underlying"})"}));
}

// An answer's shared texts reach the script as strings wherever their
// placeholders are; a native receiver of the callback gets them copied in.
TEST_F(FrameworkTest, SharedTextsOfAnAnswerArriveAsStrings) {
  auto out = Run(R"(
    host.modules.Echo.texts((err, v) => console.log(err, v[0], v[1].k.length, v[1].k.slice(-3),
                                                    v[2], v[3]));
  )");
  EXPECT_EQ(out, (std::vector<std::string>{"null caf\xC3\xA9 3002 x\xF0\x9F\x98\x80 caf\xC3\xA9 null"}));

  Dynamic got;
  Callback native([&](Dynamic args) { got = std::move(args); });
  native(AnswerWithTexts{Dynamic::array({TextPlaceholder(1), {{"a", TextPlaceholder(0)}}}),
                         {SharedText("zero"), SharedText("one")}});
  EXPECT_EQ(got, Dynamic::parse(R"(["one", {"a": "zero"}])"));
}

TEST_F(FrameworkTest, WrongArgumentCountsAndCallbacksThrowTypeErrorsAndTheHostGoesOn) {
  auto out = Run(R"(
    const E = host.modules.Echo;
    for (const f of [() => E.echo(), () => E.echo(1, 2), () => E.pair('a', 'not a function'),
                     () => E.echo(() => 1), () => E.echo(Symbol('s')),
                     () => { const o = {}; o.self = o; E.echo(o); }]) {
      try { f(); console.log('no throw'); } catch (e) { console.log(e instanceof TypeError); }
    }
    console.log(E.upper('still here'));
  )");
  EXPECT_EQ(out, (std::vector<std::string>{"true", "true", "true", "true", "true", "true",
                                           "STILL HERE"}));
}

TEST_F(FrameworkTest, ValuesOfTheWrongKindReachTheMethodAsDynamicValues) {
  auto out = Run(R"(
    const E = host.modules.Echo;
    console.log(E.upper(42));
    Promise.all([E.kind(undefined), E.kind(1.5), E.kind([1, {k: true}]), E.kind('\ud800')])
      .then(v => console.log(JSON.stringify(v)));
    E.echo('\ud800x\u00e9\ud83d\ude00').then(v => console.log(v === '\ud800x\u00e9\ud83d\ude00'));
  )");
  EXPECT_EQ(out, (std::vector<std::string>{"not a string: 42", R"(["null","number","array","string"])",
                                           "true"}));
}

// Synchronous calls in a row, with arguments of changing kinds and sizes: each
// sees its own arguments only.
TEST_F(FrameworkTest, SynchronousCallsInARowEachSeeTheirOwnArguments) {
  auto out = Run(R"(
    const E = host.modules.Echo;
    const long = 'x'.repeat(2000);
    for (const v of ['abc', 42, 'de', [1, 'x'], 'f', {k: 'v'}, null, long, 'g']) {
      const got = E.dump(v);
      const want = JSON.stringify([v]);
      console.log(got === want ? 'same' : got + ' != ' + want);
    }
    try { E.raise('h'); } catch (e) { console.log(e.message); }
    console.log(E.dump('i'));
  )");
  EXPECT_EQ(out, (std::vector<std::string>{"same", "same", "same", "same", "same", "same", "same",
                                           "same", "same", R"(raised with ["h"])", R"(["i"])"}));
}

// Large answers are converted value by value; collections the conversion
// causes must not take the values made before.
TEST_F(FrameworkTest, LargeAnswersArriveWholeThroughCollectionsOnTheWay) {
#if defined(__SANITIZE_THREAD__)
  // This much allocation stalls the engine's allocator under ThreadSanitizer
  // (as in the promise stress test); the other builds run it.
  GTEST_SKIP() << "allocation-heavy; stalls the script engine under ThreadSanitizer";
#endif
  auto out = Run(R"(
    const E = host.modules.Echo;
    const check = (what, list, n) => {
      let ok = list.length === n;
      for (let i = 0; ok && i < n; i++) ok = list[i].startsWith(i + '.');
      console.log(what, ok);
    };
    E.many(20000, 200).then(list => check('array', list, 20000));
    E.manyArguments(3000, 2000, (...list) => check('arguments', list, 3000));
  )");
  EXPECT_EQ(out, (std::vector<std::string>{"array true", "arguments true"}));
}

TEST_F(FrameworkTest, ThousandsOfConcurrentPromisesSettleExactlyOnce) {
  auto out = Run(R"(
    const E = host.modules.Echo;
    const seen = new Map();
    const calls = [];
    for (let i = 0; i < 5000; i++) {
      calls.push(E.echo(i).then(v => seen.set(v, (seen.get(v) || 0) + 1)));
    }
    Promise.all(calls).then(() => {
      let ok = seen.size === 5000;
      for (const [k, n] of seen) if (n !== 1) ok = false;
      console.log('settled once', ok);
    });
  )");
  EXPECT_EQ(out, (std::vector<std::string>{"settled once true"}));
}

TEST_F(FrameworkTest, TimersRunOnHostTimeAndExitEndsTheRunDroppingAnswers) {
  auto out = Run(R"(
    setTimeout(() => console.log('at 5s'), 5000);
    const id = setTimeout(() => console.log('cleared'), 1000);
    clearTimeout(id);
    let n = 0;
    const iv = setInterval(() => { console.log('tick', ++n); if (n === 2) clearInterval(iv); }, 2000);
    queueMicrotask(() => console.log('microtask'));
    console.log('sync');
  )");
  EXPECT_EQ(out, (std::vector<std::string>{"sync", "microtask", "tick 1", "tick 2", "at 5s"}));
  EXPECT_EQ(scheduler.Now(), std::chrono::seconds(5));
  out = Run(R"(
    host.modules.Echo.echo(1).then(() => console.log('dropped'));
    host.exit(3);
  )");
  EXPECT_EQ(out.back(), "at 5s");
  EXPECT_EQ(exit_status, 3);
}

TEST_F(FrameworkTest, AnswersOfOneGroupLetTheScriptsMicrotasksRunBetweenThem) {
  auto out = Run(R"(
    const E = host.modules.Echo;
    E.echo(1).then(() => {
      console.log('first');
      Promise.resolve().then(() => console.log('first, one microtask later'));
    });
    E.echo(2).then(() => console.log('second'));
    E.pair('x', () => {
      console.log('callback');
      queueMicrotask(() => console.log('callback, one microtask later'));
    });
    E.echo(3).then(() => console.log('third'));
  )");
  EXPECT_EQ(out, (std::vector<std::string>{"first", "first, one microtask later", "second",
                                           "callback", "callback, one microtask later", "third"}));
}

// The script drops its promises and then churns through garbage before the
// answers come (from the test's thread, not the module queue): the waiting
// answer functions must survive the collections and each settle once.
TEST_F(FrameworkTest, AnswersSettledLaterFromAnotherThreadSurviveCollectionsAndArriveInOrder) {
  Run(R"(
    const E = host.modules.Echo;
    for (let i = 0; i < 200; i++) E.hold().then(v => console.log('promise ' + v));
    for (let i = 0; i < 3; i++) E.holdCallback(v => console.log('callback ' + v));
    let junk = [];
    for (let i = 0; i < 300000; i++) junk.push({i, s: 'x' + i});
    junk = null;
  )");
  int n = 0;
  SettleHeld([&](Promise& p) { p.Resolve(n++); },
             [&](Callback& cb) { cb(Dynamic::array({n++})); });
  auto out = Run("console.log('after');");
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) expected.push_back("promise " + std::to_string(i));
  for (int i = 200; i < 203; ++i) expected.push_back("callback " + std::to_string(i));
  expected.push_back("after");
  EXPECT_EQ(out, expected);

  // The slots are used again by later calls.
  out = Run(R"(
    Promise.all([1, 2, 3].map(v => host.modules.Echo.echo(v))).then(v => console.log(v.join()));
  )");
  EXPECT_EQ(out.back(), "1,2,3");
}

TEST_F(FrameworkTest, AnswersHeldAcrossAReloadAreDroppedAndDoNotReachTheNewContext) {
  Run("host.modules.Echo.hold().then(v => console.log('old context got ' + v));");
  std::vector<Promise> old;
  {
    std::lock_guard<std::mutex> l(held.mu);
    old.swap(held.promises);
  }
  framework->Reload();
  // The new context's first answer takes the same slot the old one had.
  Run("host.modules.Echo.hold().then(v => console.log('new context got ' + v));");
  old[0].Resolve("stale");
  SettleHeld([](Promise& p) { p.Resolve("fresh"); }, [](Callback&) {});
  auto out = Run("console.log('after');");
  EXPECT_EQ(out, (std::vector<std::string>{"new context got fresh", "after"}));
}

TEST_F(FrameworkTest, ASecondSettlementIsLoggedAndIgnored) {
  std::vector<std::string> warnings;
  std::mutex warnings_mu;
  ScopedLogSink sink([&](std::string_view, LogLevel level, std::string_view text) {
    std::lock_guard<std::mutex> l(warnings_mu);
    if (level == LogLevel::kWarning) warnings.emplace_back(text);
  });
  auto out = Run(R"(
    host.modules.Echo.twice().then(v => console.log('promise ' + v));
    host.modules.Echo.twiceCallback(v => console.log('callback ' + v));
  )");
  EXPECT_EQ(out, (std::vector<std::string>{"promise first", "callback first"}));

  // Answers made from functions directly behave the same.
  int promise_runs = 0, callback_runs = 0;
  Promise p([&](std::variant<Dynamic, Rejection>) { ++promise_runs; });
  p.Resolve(1);
  p.Reject("E", "late");
  Callback cb([&](Dynamic) { ++callback_runs; });
  cb(Dynamic::array());
  cb(Dynamic::array());
  EXPECT_EQ(promise_runs, 1);
  EXPECT_EQ(callback_runs, 1);
  std::lock_guard<std::mutex> l(warnings_mu);
  EXPECT_EQ(warnings.size(), 4u);
}

TEST_F(FrameworkTest, VoidMethodsRunOnTheModuleQueueWithoutAnswer) {
  auto out = Run("console.log(String(host.modules.Echo.note({x: 1})));");
  EXPECT_EQ(out, (std::vector<std::string>{"undefined"}));
  EXPECT_EQ(module->noted, (Dynamic{{"x", 1}}));
}

}  // namespace
}  // namespace vk::script
