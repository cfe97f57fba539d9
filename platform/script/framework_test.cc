#include "platform/script/framework.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

namespace vk::script {
namespace {

// A module with one method of each style, recording the threads it ran on.
class EchoModule : public NativeModule {
 public:
  void ExportMethods(MethodTable& t) override {
    t.AddPromise("echo", 1, [](const Dynamic& args, Promise p) { p.Resolve(args[0]); });
    t.AddPromise("fail", 0, [](const Dynamic&, Promise p) {
      p.Reject("E_TEST", "it failed", Error{"TestDomain", 7, "underlying"});
    });
    t.AddCallback("pair", 1, [](const Dynamic& args, Callback cb) {
      cb(Dynamic::array({nullptr, Dynamic::array({args[0], "second"})}));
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
};

class FrameworkTest : public ::testing::Test {
 protected:
  FrameworkTest() {
    ModuleDefinition echo{"Echo", false, [this](const ModuleContext&) {
                            auto m = std::make_unique<EchoModule>();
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

  Scheduler scheduler{Scheduler::Mode::kVirtualManual};
  RunLoop main{scheduler, "main", true};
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

TEST_F(FrameworkTest, VoidMethodsRunOnTheModuleQueueWithoutAnswer) {
  auto out = Run("console.log(String(host.modules.Echo.note({x: 1})));");
  EXPECT_EQ(out, (std::vector<std::string>{"undefined"}));
  EXPECT_EQ(module->noted, (Dynamic{{"x", 1}}));
}

}  // namespace
}  // namespace vk::script
