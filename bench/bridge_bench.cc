// The cost of crossing between script and native code through the module
// system, against bare JavaScriptCore doing the same conversions and the same
// kind of task posting.
//
// Timing: one benchmark iteration is one whole round of 100,000 calls: the
// round's script is evaluated on the script thread and the main thread waits
// until the host is quiet (Framework::Evaluate + Scheduler::RunUntilIdle for
// the rows; a task posted to a SerialQueue + RunUntilIdle for the
// baselines). Rows and baselines run the very same script source, only the
// function under test differs, and both wait the same way, so the fixed cost
// of a round (two thread hand-offs, a few microseconds) is the same on both
// sides and tiny next to 100,000 calls. Context creation and a first, untimed
// round (engine warm-up, module creation) happen before timing starts.
//
// Every round ends with the script reporting how many answers were right;
// a round that reports anything else fails the benchmark.
#include <JavaScriptCore/JavaScript.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
#include "bench/script_rounds.h"
#include "platform/foundation/dispatch.h"
#include "platform/script/framework.h"
#include "platform/script/js_value.h"

namespace vk::bench {
namespace {

constexpr int kBatch = 100;

// Calls per round: 100,000, or VK_BENCH_BRIDGE_CALLS (a multiple of 100) for
// a quick run under a profiler.
int Calls() {
  static const int calls = [] {
    const char* env = std::getenv("VK_BENCH_BRIDGE_CALLS");
    int n = env ? std::atoi(env) : 0;
    return n >= kBatch && n % kBatch == 0 ? n : 100000;
  }();
  return calls;
}

// Defines `bench`, the three loops. `f` is the function under test; `report`
// is called once at the end of a round with the number of right answers.
std::string Loops() {
  return R"JS(
var N = )JS" + std::to_string(Calls()) + R"JS(, B = )JS" + std::to_string(kBatch) + R"JS(;
var S = 'veskora-bridge';
var bench = {
  // One string in, one string out, synchronously.
  sync: function (f) {
    var ok = 0;
    for (var i = 0; i < N; i++) if (f(S) === S) ok++;
    report(ok);
  },
  // Promises answering a string, awaited in batches of B.
  promise: async function (f) {
    var ok = 0;
    for (var b = 0; b < N / B; b++) {
      var batch = new Array(B);
      for (var i = 0; i < B; i++) batch[i] = f(S);
      var answers = await Promise.all(batch);
      for (var j = 0; j < B; j++) if (answers[j] === S) ok++;
    }
    report(ok);
  },
  // Callbacks answering two strings (S, 'second'), B in flight at a time.
  callback: function (f) {
    var ok = 0, left = 0, batches = 0;
    function answer(a, b) {
      if (a === S && b === 'second') ok++;
      if (--left === 0) next();
    }
    function next() {
      if (batches++ === N / B) { report(ok); return; }
      left = B;
      for (var i = 0; i < B; i++) f(S, answer);
    }
    next();
  },
};
)JS";
}

std::string ExpectedReport() { return "ok " + std::to_string(Calls()); }

// ---------------------------------------------------------------------------
// Rows: a test module behind vk::script::Framework.

class BridgeModule : public script::NativeModule {
 public:
  void ExportMethods(script::MethodTable& t) override {
    t.AddSync("echoSync", 1, [](const Dynamic& args) -> Dynamic {
      return args[0].get<std::string>();
    });
    t.AddPromise("echo", 1, [](const Dynamic& args, script::Promise answer) {
      answer.Resolve(args[0].get<std::string>());
    });
    t.AddCallback("pair", 1, [](const Dynamic& args, script::Callback answer) {
      answer(Dynamic::array({args[0].get<std::string>(), "second"}));
    });
  }
};

class FrameworkHarness {
 public:
  std::string Round(const std::string& source) { return rounds_.Round(source); }

 private:
  Scheduler scheduler_{Scheduler::Mode::kVirtualManual};
  ScriptRounds rounds_{
      scheduler_,
      {script::ModuleDefinition{"Bridge", false,
                                [](const script::ModuleContext&) {
                                  return std::make_unique<BridgeModule>();
                                }}},
      Loops() + "function report(n) { console.log('ok ' + n); }"};
};

// ---------------------------------------------------------------------------
// Baselines: a bare JSGlobalContext on a serial queue of its own.

class BareHarness;
// The harness whose context is running; JSObjectMakeFunctionWithCallback
// functions carry no data of their own. One bare harness exists at a time.
BareHarness* g_bare = nullptr;

class BareHarness {
 public:
  BareHarness() {
    g_bare = this;
    queue_.PostAndWait([this] {
      ctx_ = JSGlobalContextCreate(nullptr);
      Define("report", &Report);
      Define("bareEcho", &Echo);
      Define("barePromise", &PromiseEcho);
      Eval(Loops());
    });
  }
  ~BareHarness() {
    queue_.PostAndWait([this] { JSGlobalContextRelease(ctx_); });
    g_bare = nullptr;
  }

  std::string Round(const std::string& source) {
    last_line_.clear();
    queue_.Post([this, source] { Eval(source); });
    scheduler_.RunUntilIdle();
    return last_line_;  // written on the queue, which is quiet now
  }

 private:
  void Define(const char* name, JSObjectCallAsFunctionCallback fn) {
    JSStringRef n = JSStringCreateWithUTF8CString(name);
    JSObjectSetProperty(ctx_, JSContextGetGlobalObject(ctx_), n,
                        JSObjectMakeFunctionWithCallback(ctx_, n, fn), kJSPropertyAttributeNone,
                        nullptr);
    JSStringRelease(n);
  }

  void Eval(const std::string& source) {
    JSStringRef s = script::MakeJSString(source);
    JSValueRef exception = nullptr;
    JSEvaluateScript(ctx_, s, nullptr, nullptr, 1, &exception);
    JSStringRelease(s);
    if (exception) last_line_ = "exception: " + script::ToStdString(ctx_, exception);
  }

  static JSValueRef Report(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                           const JSValueRef argv[], JSValueRef*) {
    g_bare->last_line_ = "ok " + (argc ? script::ToStdString(ctx, argv[0]) : std::string());
    return JSValueMakeUndefined(ctx);
  }

  // JS string -> std::string -> JS string, with the same conversion helpers
  // the module system uses, so only the module system's own work differs.
  static JSValueRef Echo(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                         const JSValueRef argv[], JSValueRef*) {
    std::string s = argc ? script::ToStdString(ctx, argv[0]) : std::string();
    JSStringRef js = script::MakeJSString(s);
    JSValueRef v = JSValueMakeString(ctx, js);
    JSStringRelease(js);
    return v;
  }

  // A deferred promise resolved with the argument from a task posted to the
  // script's own queue, so it settles after the script yields.
  static JSValueRef PromiseEcho(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                const JSValueRef argv[], JSValueRef* exception) {
    std::string s = argc ? script::ToStdString(ctx, argv[0]) : std::string();
    JSObjectRef resolve = nullptr;
    JSObjectRef reject = nullptr;
    JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, exception);
    if (!promise) return JSValueMakeUndefined(ctx);
    JSValueProtect(ctx, resolve);
    JSGlobalContextRef global = g_bare->ctx_;
    g_bare->queue_.Post([global, resolve, s = std::move(s)] {
      JSStringRef js = script::MakeJSString(s);
      JSValueRef v = JSValueMakeString(global, js);
      JSStringRelease(js);
      JSObjectCallAsFunction(global, resolve, nullptr, 1, &v, nullptr);
      JSValueUnprotect(global, resolve);
    });
    return promise;
  }

  Scheduler scheduler_{Scheduler::Mode::kVirtualManual};
  SerialQueue queue_{scheduler_, "bare script"};
  JSGlobalContextRef ctx_ = nullptr;
  std::string last_line_;  // queue thread while a round runs
};

// ---------------------------------------------------------------------------

// Runs the warm-up round, then one round per iteration.
template <class Harness>
void RunRounds(benchmark::State& state, const std::string& source) {
  Harness harness;
  std::string got = harness.Round(source);
  if (got != ExpectedReport()) {
    state.SkipWithError(("warm-up round reported '" + got + "'").c_str());
    return;
  }
  for (auto _ : state) {
    got = harness.Round(source);
    if (got != ExpectedReport()) {
      state.SkipWithError(("round reported '" + got + "'").c_str());
      break;
    }
  }
  state.counters["ops"] = Calls();
}

}  // namespace

void Register() {
  const double aim = 1.15;
  auto configure = [](benchmark::internal::Benchmark* b, int iterations) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
  };
  configure(Baseline("jsc_function",
                     "bare JSC native function, JS string -> std::string -> JS string",
                     [](benchmark::State& s) { RunRounds<BareHarness>(s, "bench.sync(bareEcho)"); }),
            8);
  configure(Baseline("jsc_promise",
                     "bare JSC deferred promise resolved from a posted task",
                     [](benchmark::State& s) { RunRounds<BareHarness>(s, "bench.promise(barePromise)"); }),
            3);
  configure(Row("synchronous method, string in, string out", "jsc_function", aim,
                [](benchmark::State& s) {
                  RunRounds<FrameworkHarness>(s, "bench.sync(host.modules.Bridge.echoSync)");
                }),
            8);
  configure(Row("promise method answering a string, batches of 100", "jsc_promise", aim,
                [](benchmark::State& s) {
                  RunRounds<FrameworkHarness>(s, "bench.promise(host.modules.Bridge.echo)");
                }),
            3);
  configure(Row("callback method answering two strings, batches of 100", "jsc_promise", aim,
                [](benchmark::State& s) {
                  RunRounds<FrameworkHarness>(s, "bench.callback(host.modules.Bridge.pair)");
                }),
            3);
}

}  // namespace vk::bench
