#include "platform/script/framework.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
    // How deep the argument is nested (arrays through their first element,
    // objects through "child").
    t.AddSync("depth", 1, [](const Dynamic& args) -> Dynamic {
      int depth = 0;
      for (const Dynamic* v = &args[0]; v && v->is_structured();) {
        ++depth;
        if (v->is_array()) {
          v = v->empty() ? nullptr : &v->front();
        } else {
          auto child = v->find("child");
          v = child == v->end() ? nullptr : &*child;
        }
      }
      return depth;
    });
    // An array nested `n` deep.
    t.AddPromise("nest", 1, [](const Dynamic& args, Promise p) {
      Dynamic v = Dynamic::array();
      for (int i = 1; i < args[0].get<int>(); ++i) {
        Dynamic outer = Dynamic::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
      }
      p.Resolve(std::move(v));
    });
    t.AddVoid("note", 1, [this](const Dynamic& args) { noted = args[0]; });
  }
  Dynamic noted;

 private:
  HeldAnswers* held_;
  TaskRunner* shared_queue_;
};

class FrameworkTest : public ::testing::Test {
 protected:
  FrameworkTest() { Remake(); }
  ~FrameworkTest() override { framework.reset(); }

  // A framework with the Echo module and `extra` ones, dispatching by
  // `policy` (default: the virtual-time one).
  void Remake(std::vector<ModuleDefinition> extra = {},
              std::shared_ptr<const DispatchPolicy> policy = nullptr) {
    framework.reset();
    ModuleDefinition echo{"Echo", false, [this](const ModuleContext& c) {
                            auto m = std::make_unique<EchoModule>(&held, c.shared_module_queue.get());
                            module = m.get();
                            return m;
                          }};
    FrameworkOptions o;
    o.scheduler = &scheduler;
    o.main_thread = &main;
    o.modules = {echo};
    for (auto& d : extra) o.modules.push_back(std::move(d));
    o.dispatch_policy = std::move(policy);
    o.console = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu);
      lines.push_back(line);
      lines_cv.notify_all();
    };
    o.terminate = [this](int status) { exit_status = status; };
    framework = std::make_unique<Framework>(std::move(o));
  }

  // Blocks until the script has printed `line` (it is printing from the
  // script thread meanwhile).
  void WaitForLine(const std::string& line) {
    std::unique_lock<std::mutex> l(mu);
    lines_cv.wait(l, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }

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
  std::condition_variable lines_cv;
  std::vector<std::string> lines;
  std::atomic<int> exit_status{-1};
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

// Whatever the script throws while an argument is read (a getter, a proxy's
// trap, an array's length) fails the call with that very exception, thrown
// at the call site, for every style of method; the method is not called, so
// nothing is written, and no exception is left behind for later script.
TEST_F(FrameworkTest, AnExceptionWhileAnArgumentIsReadIsThrownAndTheMethodIsNotCalled) {
  auto out = Run(R"(
    const E = host.modules.Echo;
    const boom = new Error('boom');
    const thrower = { get bad() { throw boom; } };
    const values = {
      'member getter': { ok: 1, get bad() { throw boom; }, after: 2 },
      'nested getter': { list: [1, thrower, 3] },
      'array element': Object.defineProperty([1, 2, 3], 1, { get() { throw boom; } }),
      'own keys': new Proxy({ a: 1 }, { ownKeys() { throw boom; } }),
      'own keys, nested': [new Proxy({ a: 1 }, { ownKeys() { throw boom; } }), 'next'],
      'property descriptor': new Proxy({ a: 1 }, { getOwnPropertyDescriptor() { throw boom; } }),
      'proxy get': new Proxy({ a: 1 }, { get() { throw boom; } }),
    };
    const calls = {
      sync: v => E.dump(v),
      promise: v => E.echo(v).then(() => console.log('answered')),
      callback: v => E.pair(v, () => console.log('answered')),
      void: v => E.note(v),
    };
    for (const [what, value] of Object.entries(values)) {
      for (const [style, call] of Object.entries(calls)) {
        try {
          call(value);
          console.log(what, style, 'no throw');
        } catch (e) {
          if (e !== boom) console.log(what, style, 'threw something else:', String(e));
        }
      }
    }
    console.log(E.upper('still here'), 1 + 1);
  )");
  EXPECT_EQ(out, (std::vector<std::string>{"STILL HERE 2"}));
  EXPECT_TRUE(module->noted.is_null()) << module->noted;
}

// A stop that comes while a getter of an argument runs ends the script; the
// call it was making is not made.
TEST_F(FrameworkTest, AStopWhileAnArgumentIsReadEndsTheScriptWithoutTheCall) {
  framework->Evaluate(R"(
    host.modules.Echo.note({ first: 1, get second() {
      console.log('reading');
      while (true) {}
    } });
    console.log('after the call');
  )");
  WaitForLine("reading");
  std::thread([&] { framework->RequestStop(); }).join();
  scheduler.WaitUntilQuiet();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"reading"}));
  EXPECT_TRUE(module->noted.is_null()) << module->noted;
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
    // An argument whose getter calls a method while the first converts.
    console.log(E.dump(['j', {get k() { return E.dump(['inner', 'x'.repeat(2000)]).length; }}, 'l']));
  )");
  EXPECT_EQ(out, (std::vector<std::string>{"same", "same", "same", "same", "same", "same", "same",
                                           "same", "same", R"(raised with ["h"])", R"(["i"])",
                                           R"([["j",{"k":2014},"l"]])"}));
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

// A module whose promise and callback methods each commit one fault; the
// answers they keep go to `held`.
class FaultyModule : public NativeModule {
 public:
  explicit FaultyModule(HeldAnswers* held) : held_(held) {}
  void ExportMethods(MethodTable& t) override {
    auto boom = [](const char* what) { throw std::runtime_error(what); };
    t.AddPromise("promiseThrows", 0, [boom](const Dynamic&, Promise) { boom("boom"); });
    t.AddPromise("promiseThrowsNonStandard", 0, [](const Dynamic&, Promise) { throw 42; });
    t.AddPromise("promiseDrops", 0, [](const Dynamic&, Promise) {});
    t.AddPromise("promiseTwice", 0, [](const Dynamic&, Promise p) {
      p.Resolve("first");
      p.Reject("E", "second");
    });
    t.AddPromise("promiseAnswersThenThrows", 0, [boom](const Dynamic&, Promise p) {
      p.Resolve("answered");
      boom("late");
    });
    t.AddPromise("promiseKeepsThenThrows", 0, [this, boom](const Dynamic&, Promise p) {
      Hold(std::move(p));
      boom("kept");
    });
    t.AddPromise("promiseDroppedLater", 0, [this](const Dynamic&, Promise p) { Hold(std::move(p)); });
    t.AddCallback("callbackThrows", 0, [boom](const Dynamic&, Callback) { boom("boom"); });
    t.AddCallback("callbackDrops", 0, [](const Dynamic&, Callback) {});
    t.AddCallback("callbackTwice", 0, [](const Dynamic&, Callback cb) {
      cb(Dynamic::array({"first"}));
      cb(Dynamic::array({"second"}));
    });
    t.AddCallback("callbackAnswersThenThrows", 0, [boom](const Dynamic&, Callback cb) {
      cb(Dynamic::array({"answered"}));
      boom("late");
    });
    t.AddCallback("callbackKeepsThenThrows", 0, [this, boom](const Dynamic&, Callback cb) {
      Hold(std::move(cb));
      boom("kept");
    });
    t.AddCallback("callbackDroppedLater", 0,
                  [this](const Dynamic&, Callback cb) { Hold(std::move(cb)); });
    t.AddSync("syncThrows", 0, [boom](const Dynamic&) -> Dynamic {
      boom("boom");
      return nullptr;
    });
    t.AddVoid("voidThrows", 0, [boom](const Dynamic&) { boom("boom"); });
  }

 private:
  void Hold(Promise p) {
    std::lock_guard<std::mutex> l(held_->mu);
    held_->promises.push_back(std::move(p));
  }
  void Hold(Callback cb) {
    std::lock_guard<std::mutex> l(held_->mu);
    held_->callbacks.push_back(std::move(cb));
  }
  HeldAnswers* held_;
};

// Every quick call may run on the script thread (on the shared module
// queue's turn), to check that path as well as the queued one.
class AlwaysQuick : public DispatchPolicy {
 public:
  bool measures() const override { return false; }
  bool Quick(const MethodTiming&) const override { return true; }
  void Ran(MethodTiming&, std::chrono::nanoseconds) const override {}
};

class SettlementTest : public FrameworkTest,
                       public ::testing::WithParamInterface<std::shared_ptr<const DispatchPolicy>> {};

INSTANTIATE_TEST_SUITE_P(Dispatch, SettlementTest,
                         ::testing::Values(QueuedDispatchPolicy(),
                                           std::shared_ptr<const DispatchPolicy>(
                                               std::make_shared<AlwaysQuick>())),
                         [](const auto& param) { return param.index == 0 ? "Queued" : "OnTheScriptThread"; });

// Each method kind by fault: the script sees exactly one settlement, the
// right one. Answers kept by a method that raised are ignored when they come;
// answers kept and later destroyed unrun are answered as dropped.
TEST_P(SettlementTest, EveryCallIsAnsweredExactlyOnceWhateverTheMethodDoes) {
  Remake({ModuleDefinition{"Faulty", false,
                           [this](const ModuleContext&) { return std::make_unique<FaultyModule>(&held); }}},
         GetParam());
  Run(R"(
    const F = host.modules.Faulty;
    const seen = {};
    const note = (name, what) => { (seen[name] = seen[name] || []).push(what); };
    for (const name of Object.keys(F)) {
      if (name.startsWith('promise')) {
        F[name]().then(v => note(name, 'resolved ' + v),
                       e => note(name, 'rejected ' + e.code + ': ' + e.message));
      } else if (name.startsWith('callback')) {
        F[name]((...args) => note(name, 'called ' + JSON.stringify(args)));
      } else {
        try { note(name, 'returned ' + F[name]()); } catch (e) { note(name, 'threw ' + e.message); }
      }
    }
    globalThis.report = () => {
      for (const k of Object.keys(seen).sort()) console.log(k + ': ' + seen[k].join(' | '));
    };
  )");
  // The kept answers: the ones whose method raised come too late, the others
  // are let go without an answer.
  std::vector<Promise> promises;
  std::vector<Callback> callbacks;
  {
    std::lock_guard<std::mutex> l(held.mu);
    ASSERT_EQ(held.promises.size(), 2u);
    ASSERT_EQ(held.callbacks.size(), 2u);
    held.promises[0].Resolve("too late");
    held.callbacks[0](Dynamic::array({"too late"}));
    promises.swap(held.promises);
    callbacks.swap(held.callbacks);
  }
  promises.clear();
  callbacks.clear();
  auto dropped = [](const std::string& method) {
    return "the native method Faulty." + method + " dropped its answer without giving it";
  };
  EXPECT_EQ(Run("report();"),
            (std::vector<std::string>{
                R"(callbackAnswersThenThrows: called ["answered"])",
                R"(callbackDroppedLater: called [{"code":"E_ANSWER_DROPPED","message":")" +
                    dropped("callbackDroppedLater") + R"("}])",
                R"(callbackDrops: called [{"code":"E_ANSWER_DROPPED","message":")" +
                    dropped("callbackDrops") + R"("}])",
                R"(callbackKeepsThenThrows: called [{"code":"E_NATIVE_EXCEPTION","message":"kept"}])",
                R"(callbackThrows: called [{"code":"E_NATIVE_EXCEPTION","message":"boom"}])",
                R"(callbackTwice: called ["first"])",
                "promiseAnswersThenThrows: resolved answered",
                "promiseDroppedLater: rejected E_ANSWER_DROPPED: " + dropped("promiseDroppedLater"),
                "promiseDrops: rejected E_ANSWER_DROPPED: " + dropped("promiseDrops"),
                "promiseKeepsThenThrows: rejected E_NATIVE_EXCEPTION: kept",
                "promiseThrows: rejected E_NATIVE_EXCEPTION: boom",
                "promiseThrowsNonStandard: rejected E_NATIVE_EXCEPTION: an exception that is not a "
                "std::exception",
                "promiseTwice: resolved first",
                "syncThrows: threw boom",
                "voidThrows: returned undefined",
            }));
}

// Answers made on functions instead of for the script settle the same way.
TEST(AnswerObjects, DestroyedUnrunTheyAnswerAsDroppedAndAMoveOntoOneDropsIt) {
  std::vector<std::string> got;
  auto record = [&](std::variant<Dynamic, Rejection> v) {
    got.push_back(v.index() == 0 ? std::get<0>(v).dump() : std::get<1>(v).code);
  };
  { Promise dropped(record); }
  {
    Promise kept(record);
    Promise other(record);
    kept = std::move(other);  // the answer `kept` held is dropped here
    kept.Resolve(1);
  }
  { Callback dropped([&](Dynamic args) { got.push_back(args.dump()); }); }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "E_ANSWER_DROPPED", "E_ANSWER_DROPPED", "1",
                     R"([{"code":"E_ANSWER_DROPPED","message":"the answer was dropped without being given"}])"}));
}

// Arguments nested beyond the depth limit are refused with a TypeError naming
// the method, after visiting each level once; the conversion needs no native
// stack, and is linear: an object referred to from many places is visited
// once per place. Deep answers come back whole.
TEST_F(FrameworkTest, DeepArgumentsAreRefusedAfterOneVisitPerLevelAndDeepAnswersArrive) {
  auto out = Run(R"(
    const E = host.modules.Echo;
    const counted = (target, counter) =>
        new Proxy(target, {ownKeys(t) { counter.n++; return Reflect.ownKeys(t); }});
    const visits = {n: 0};
    let deep = {};
    for (let i = 0; i < 100000; i++) deep = counted({child: deep}, visits);
    try { E.kind(deep); console.log('passed'); } catch (e) { console.log(e.name + ': ' + e.message); }
    console.log('visits', visits.n);

    let arrays = [];
    for (let i = 0; i < 100000; i++) arrays = [arrays];
    try { E.depth(arrays); console.log('passed'); } catch (e) { console.log(e.name); }

    let limit = [];
    for (let i = 1; i < 1000; i++) limit = [limit];
    try { E.depth([limit]); console.log('passed'); } catch (e) { console.log('one level more:', e.name); }
    console.log('at the limit', E.depth(limit));

    const shared = {n: 0};
    const leaf = counted({v: 1}, shared);
    const wide = [];
    for (let i = 0; i < 1000; i++) wide.push({a: leaf, b: [leaf]});
    console.log('wide', E.depth(wide), 'visits', shared.n);

    E.nest(100000).then(v => {
      let depth = 0;
      for (let x = v; Array.isArray(x); x = x[0]) depth++;
      console.log('answer depth', depth);
    });
  )");
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0],
            "TypeError: Echo.kind: argument 1: a value nested deeper than 1000 levels cannot be "
            "passed to a native method");
  EXPECT_EQ(out[1], "visits 1000");
  EXPECT_EQ(out[2], "TypeError");
  EXPECT_EQ(out[3], "one level more: TypeError");
  EXPECT_EQ(out[4], "at the limit 1000");
  EXPECT_EQ(out[5], "wide 2 visits 2000");
  EXPECT_EQ(out[6], "answer depth 100000");
}

// An array's length is checked against what it holds: a huge length over
// holes is refused at once; a few holes cross as null.
TEST_F(FrameworkTest, ArraysMostlyMadeOfHolesAreRefusedInsteadOfWalked) {
  auto out = Run(R"(
    const E = host.modules.Echo;
    const sparse = [];
    sparse.length = 4e9;
    sparse[7] = 'x';
    try { E.dump(sparse); console.log('passed'); } catch (e) { console.log(e.name + ': ' + e.message); }
    console.log(E.dump([1, , 3, undefined]));
  )");
  EXPECT_EQ(out, (std::vector<std::string>{
                     "TypeError: Echo.dump: argument 1: a sparse array (length 4000000000) cannot be "
                     "passed to a native method",
                     "[[1,null,3,null]]"}));
}

// The wrapper code applications write around native methods works.
TEST_F(FrameworkTest, NativeMethodsAreFunctions) {
  auto out = Run(R"(
    const E = host.modules.Echo;
    console.log(typeof E.upper, E.upper instanceof Function,
                Object.getPrototypeOf(E.upper) === Function.prototype,
                E.upper.name, E.upper.length, E.pair.name, E.pair.length);
    console.log(E.upper.call(null, 'call'), E.upper.apply(E, ['apply']), E.upper.bind(null, 'bound')());
    const promisify = fn => (...args) => new Promise((resolve, reject) =>
        fn.apply(E, [...args, (err, v) => err ? reject(err) : resolve(v)]));
    promisify(E.pair)('x').then(v => console.log('promisified', JSON.stringify(v)));
  )");
  EXPECT_EQ(out, (std::vector<std::string>{"function true true upper 1 pair 2", "CALL APPLY BOUND",
                                           R"(promisified ["x","second"])"}));
}

TEST_F(FrameworkTest, ExitTakesAStatusFrom0To255AndRefusesAnythingElseWithATypeError) {
  struct Case {
    const char* call;
    int status;  // -1: a TypeError, and the run goes on
  };
  const Case cases[] = {
      {"host.exit()", 0},        {"host.exit(undefined)", 0}, {"host.exit(0)", 0},
      {"host.exit(3)", 3},       {"host.exit(255)", 255},     {"host.exit(7.0)", 7},
      {"host.exit(-0)", 0},      {"host.exit(256)", -1},      {"host.exit(-1)", -1},
      {"host.exit(NaN)", -1},    {"host.exit(Infinity)", -1}, {"host.exit(1.5)", -1},
      {"host.exit('abc')", -1},  {"host.exit('3')", -1},      {"host.exit(null)", -1},
      {"host.exit({})", -1},     {"host.exit(true)", -1},     {"host.exit(2 ** 32 + 3)", -1},
      {"host.exit(-(2 ** 63))", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    Remake();
    exit_status = -1;
    lines.clear();
    auto out = Run(std::string("try { ") + c.call +
                   "; console.log('went on'); } catch (e) { console.log(e.name); }");
    if (c.status >= 0) {
      EXPECT_EQ(exit_status, c.status);
      EXPECT_EQ(out, (std::vector<std::string>{"went on"})) << "the turn ends first";
    } else {
      EXPECT_EQ(exit_status, -1);
      EXPECT_EQ(out, (std::vector<std::string>{"TypeError"}));
      EXPECT_EQ(Run("console.log('still running')").back(), "still running");
    }
  }
}

// Out-of-range delays follow the web platform: converted to a 32-bit integer
// (missing, NaN and the infinities are 0, fractions are cut off, 2^31 wraps
// to a negative number), and a negative delay is 0; clearing anything but a
// live timer's id does nothing.
TEST_F(FrameworkTest, TimerDelaysOutOfRangeFollowTheBrowserRule) {
  auto out = Run(R"(
    const delays = [['none', undefined], ['NaN', NaN], ['negative', -5], ['string', '100'],
                    ['fraction', 1.9], ['2^31', 2 ** 31], ['Infinity', Infinity],
                    ['largest', 2 ** 31 - 1], ['valueOf', {valueOf() { return 2; }}]];
    for (const [label, delay] of delays) setTimeout(() => console.log(label), delay);
    for (const id of [NaN, -1, 0, 1e300, -1e300, '1', 1.5, {}, 2 ** 32 + 1]) clearTimeout(id);
  )");
  EXPECT_EQ(out, (std::vector<std::string>{"none", "NaN", "negative", "2^31", "Infinity",
                                           "fraction", "valueOf", "string"}));
  EXPECT_EQ(scheduler.Now(), std::chrono::milliseconds(100)) << "the largest delay is still ahead";
}

TEST_F(FrameworkTest, AStopRequestEndsAScriptThatNeverYieldsAndNoScriptRunsAfterIt) {
  framework->Evaluate("console.log('spinning'); while (true) {}");
  WaitForLine("spinning");
  std::thread([&] { framework->RequestStop(); }).join();
  scheduler.WaitUntilQuiet();
  framework->Evaluate("console.log('after the stop')");
  scheduler.WaitUntilQuiet();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"spinning"}));
}

// The owner ends the framework while the script thread waits for a module
// being made on the main thread, which is the owner's thread and busy ending
// it: nothing waits for the other.
TEST_F(FrameworkTest, EndingWhileTheScriptWaitsForAModuleOfTheMainThreadDoesNotHang) {
  framework.reset();
  RunLoop owner_loop(scheduler, "owner", /*own_thread=*/false);  // never run
  bool created = false;
  FrameworkOptions o;
  o.scheduler = &scheduler;
  o.main_thread = &owner_loop;
  o.modules = {ModuleDefinition{"OnMain", true, [&](const ModuleContext&) {
                                  created = true;
                                  return std::make_unique<EchoModule>(&held, nullptr);
                                }}};
  o.console = [this](const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(line);
    lines_cv.notify_all();
  };
  framework = std::make_unique<Framework>(std::move(o));
  framework->Evaluate("console.log('asking'); host.modules.OnMain;");
  WaitForLine("asking");
  framework.reset();
  EXPECT_FALSE(created);
}

// A module with a queue of its own, recording what ran on it and where it
// was invalidated and destroyed.
class RecordingModule : public NativeModule {
 public:
  struct Log {
    std::mutex mu;
    std::vector<std::string> entries;
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool gate_open = true;
    bool waiting = false;
    TaskRunner* script = nullptr;
  };
  RecordingModule(Scheduler& scheduler, Log& log, int instance)
      : log_(log), id_(std::to_string(instance)), queue_(scheduler, "recording " + id_) {}
  ~RecordingModule() override {
    Record(log_.script->RunsTasksOnCurrentThread() ? "destroyed on the script thread"
                                                   : "destroyed elsewhere");
  }
  TaskRunner* MethodQueue() override { return &queue_; }
  void ExportMethods(MethodTable& t) override {
    t.AddVoid("note", 1, [this](const Dynamic& args) { Record("ran " + args[0].get<std::string>()); });
    // Waits until the test opens the gate.
    t.AddVoid("gate", 0, [this](const Dynamic&) {
      std::unique_lock<std::mutex> l(log_.gate_mu);
      log_.waiting = true;
      log_.gate_cv.notify_all();
      log_.gate_cv.wait(l, [&] { return log_.gate_open; });
    });
    t.AddPromise("never", 0, [this](const Dynamic&, Promise p) { kept_ = std::move(p); });
  }
  void Invalidate() override {
    Record(queue_.RunsTasksOnCurrentThread() ? "invalidated on its queue" : "invalidated elsewhere");
  }

 private:
  void Record(const std::string& what) {
    std::lock_guard<std::mutex> l(log_.mu);
    log_.entries.push_back(id_ + " " + what);
  }
  Log& log_;
  std::string id_;
  Promise kept_{[](std::variant<Dynamic, Rejection>) {}};
  SerialQueue queue_;
};

// A reload and the end of the framework with work pending: the calls made
// before run, then the module is invalidated on its queue and destroyed on
// the script thread; the old context's timers never fire and its answers
// never arrive; the new context works.
TEST_F(FrameworkTest, ReloadAndEndWithWorkPendingRetireModulesInOrder) {
  RecordingModule::Log log;
  int instances = 0;
  Remake({ModuleDefinition{"Recording", false, [&](const ModuleContext&) {
    return std::make_unique<RecordingModule>(scheduler, log, ++instances);
  }}});
  log.script = framework->script_thread();
  framework->Evaluate(R"(
    const R = host.modules.Recording;
    R.note('a');
    R.note('b');
    R.never().then(() => console.log('old answer'), e => console.log('old rejection', e.code));
    setTimeout(() => console.log('old timer'), 1000);
  )");
  scheduler.WaitUntilQuiet();  // the timer is still ahead
  framework->Reload();
  Run("host.modules.Recording.note('c'); console.log('new context');");

  // The end: calls queued behind a busy one still run before the module goes.
  {
    std::lock_guard<std::mutex> l(log.gate_mu);
    log.gate_open = false;
  }
  framework->Evaluate("const R = host.modules.Recording; R.gate(); R.note('d'); R.note('e');");
  {
    std::unique_lock<std::mutex> l(log.gate_mu);
    log.gate_cv.wait(l, [&] { return log.waiting; });
  }
  std::thread opener([&] {
    std::lock_guard<std::mutex> l(log.gate_mu);
    log.gate_open = true;
    log.gate_cv.notify_all();
  });
  framework.reset();
  opener.join();

  EXPECT_EQ(lines, (std::vector<std::string>{"new context"}));
  std::vector<std::string> first, second;
  for (const std::string& e : log.entries) (e[0] == '1' ? first : second).push_back(e.substr(2));
  EXPECT_EQ(first, (std::vector<std::string>{"ran a", "ran b", "invalidated on its queue",
                                             "destroyed on the script thread"}));
  EXPECT_EQ(second, (std::vector<std::string>{"ran c", "ran d", "ran e", "invalidated on its queue",
                                              "destroyed on the script thread"}));
}

}  // namespace
}  // namespace vk::script
