// The web platform's globals as a bundle meets them: each behaviour as a
// table of cases, most of them the web platform's own examples. Time is
// virtual and randomness comes from a counting source, so every result is
// exact.
#include <gtest/gtest.h>

#include <JavaScriptCore/JavaScript.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/log.h"
#include "platform/script/framework.h"
#include "platform/script/script_globals.h"

namespace vk::script {
namespace {

// One row of a table for WebGlobalsTest::Expect.
struct Case {
  // Pasted into the script as the argument list of console.log, so statements have to be wrapped
  // in a function that is called at once.
  const char* expression;  // printed with console.log
  std::string printed;
};

// Runs scripts in a real Framework whose surroundings are under the test's control: console lines
// and log entries are collected in vectors, the clock moves when Advance is called, and random
// bytes are a running count. A test calls Run or Expect, moves time if it needs to, and compares
// Lines().
class WebGlobalsTest : public ::testing::Test {
 protected:
  // The callbacks capture `this` and the options hold pointers to `scheduler` and `main`, so these
  // members must outlive the framework.
  WebGlobalsTest() {
    FrameworkOptions o;
    o.scheduler = &scheduler;
    o.main_thread = &main;
    o.console = [this](const std::string& line) {
      // The console callback and the test may be on different threads, hence the lock here and in
      // Lines().
      std::lock_guard<std::mutex> l(mu);
      lines.push_back(line);
    };
    o.terminate = [](int) {};
    // Counts error reports, so a test can tell an error that was reported from one the script
    // caught itself.
    o.on_script_error = [this] { ++script_errors; };
    // 0, 1, 2, ... so that random results are known.
    o.random_bytes = [this](std::span<std::uint8_t> bytes) {
      // The counter carries on from one request to the next, so results depend on the order of the
      // calls. As an 8-bit value it goes from 255 back to 0.
      for (std::uint8_t& b : bytes) b = next_random++;
      return true;
    };
    framework = std::make_unique<Framework>(std::move(o));
  }
  // Destroys the framework while the members its callbacks use still exist. `script_errors` and
  // `next_random` are declared after it and would otherwise end their lifetime first.
  ~WebGlobalsTest() override { framework.reset(); }

  // Returns the lines printed since the fixture was made, not just those of this source, so a
  // second Run in a test gets the earlier lines as well. Timers set for a later time don't fire
  // here; they need Advance.
  std::vector<std::string> Run(const std::string& source) {
    framework->Evaluate(source, "app.js");
    scheduler.WaitUntilQuiet();
    return Lines();
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }
  // The collected log entries as one text, used to search for a report and to explain a failed
  // comparison.
  std::string Log() {
    std::lock_guard<std::mutex> l(mu);
    std::string all;
    for (const auto& e : entries) all += e + "\n";
    return all;
  }
  // Prints each case's expression on a line of its own (an exception as
  // "throws NAME: message") and compares the lines.
  void Expect(const std::vector<Case>& cases) {
    // The cases become one script, each in a try block of its own, so an exception in one doesn't
    // stop those after it. A syntax error in one expression would keep the whole script from
    // running. Cases run in table order in the same context, so state left by one is seen by the
    // next.
    std::string source;
    for (const Case& c : cases) {
      source += std::string("try { console.log(") + c.expression +
                "); } catch (e) { console.log('throws ' + e.name + ': ' + e.message); }\n";
    }
    std::vector<std::string> out = Run(source);
    // Checked first because the loop indexes `cases` by output line. As Run also returns earlier
    // lines, Expect fits a test that has printed nothing before.
    ASSERT_EQ(out.size(), cases.size()) << Log();
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], cases[i].printed) << cases[i].expression;
    }
  }
  // Moves the virtual clock, then waits for the work that became due, so Lines() can be read
  // straight afterwards.
  void Advance(std::chrono::milliseconds d) {
    scheduler.AdvanceBy(d);
    scheduler.WaitUntilQuiet();
  }

  // Guards `lines` and `entries`.
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> entries;
  // Declared after the mutex and vector it uses and before the scheduler and framework, so it also
  // receives what they log while starting and while shutting down.
  ScopedLogSink sink{[this](std::string_view source, LogLevel level, std::string_view text) {
    std::lock_guard<std::mutex> l(mu);
    entries.push_back(std::string(source) + " " + LogLevelName(level) + ": " + std::string(text));
  }};
  // Virtual time stands still between calls of Advance, which lets tests expect exact
  // milliseconds.
  Scheduler scheduler{Scheduler::Mode::kVirtualManual};
  // Takes the scheduler by reference, so it has to be declared after it.
  RunLoop main{scheduler, "main", true};
  std::unique_ptr<Framework> framework;
  // Atomic because the error callback may run on another thread than the test's check.
  std::atomic<int> script_errors{0};
  std::uint8_t next_random = 0;
};

TEST_F(WebGlobalsTest, UrlParsesAsTheUrlStandardSays) {
  // Escapes pass through two languages. The eight backslashes in the C++ literal reach the script
  // source as four and the URL parser as two, which it reads like "//" for a special scheme.
  Expect({
      // Relative references against a base.
      {"new URL('../c?d#e', 'http://a/b/x').href", "http://a/c?d#e"},
      {"new URL('//other/p', 'https://a/b').href", "https://other/p"},
      {"new URL('?q', 'http://a/b/c').href", "http://a/b/c?q"},
      // Special schemes: case, default ports, dot segments, backslashes.
      {"new URL('HTTP://EXAMPLE.com:80/a/./b/../c').href", "http://example.com/a/c"},
      {"new URL('https://x:443/').href", "https://x/"},
      {"new URL('http:\\\\\\\\h\\\\p').href", "http://h/p"},
      {"new URL('foo://Host/a b').href", "foo://Host/a%20b"},
      // Hosts: IPv6, IPv4 in other forms, international names.
      {"new URL('http://[::1]:8080/').host", "[::1]:8080"},
      {"new URL('http://[0:0:0:0:0:ffff:7f00:1]/').hostname", "[::ffff:7f00:1]"},
      {"new URL('http://0x7f.1/').hostname", "127.0.0.1"},
      {"new URL('http://B\\u00fccher.example/').hostname", "xn--bcher-kva.example"},
      // Percent-encoding of paths, queries and fragments.
      {"new URL('http://ex.com/\\u00fc?q=a b#f g').href", "http://ex.com/%C3%BC?q=a%20b#f%20g"},
      {"new URL('http://ex.com/a%2fb').pathname", "/a%2fb"},
      {"new URL('file:///C:/x/../y').href", "file:///C:/y"},
      // Failures.
      {"new URL('http://[::1')", "throws TypeError: Invalid URL: http://[::1"},
      {"new URL('no scheme')", "throws TypeError: Invalid URL: no scheme"},
      {"[URL.canParse('a:b'), URL.canParse('b', 'not a base')].join()", "true,false"},
      // The search parameters and the URL stay in step.
      {"(() => { const u = new URL('http://h/?a=1&b=2&a=3'); u.searchParams.append('c', 'x y');"
       " return u.searchParams.getAll('a').join() + ' ' + u.href; })()",
       "1,3 http://h/?a=1&b=2&a=3&c=x+y"},
      {"new URLSearchParams({q: 'a b&c', r: '\\u00e9'}).toString()", "q=a+b%26c&r=%C3%A9"},
      {"JSON.stringify({u: new URL('http://h/p')})", R"({"u":"http://h/p"})"},
      {"typeof URL + ' ' + typeof URLSearchParams", "function function"},
  });
}

// atob converts its argument to a string first. null becomes "null", four valid characters that
// decode to the bytes 9E E9 65. undefined becomes "undefined", whose nine characters leave one
// over and are refused. A call without an argument is a different error, a TypeError about the
// count.
TEST_F(WebGlobalsTest, Base64AsBrowsersDoIt) {
  Expect({
      {"btoa('')", ""},
      {"btoa('a')", "YQ=="},
      {"btoa('\\u00ff\\u00fe')", "//4="},
      {"btoa('\\u0100')", "throws InvalidCharacterError: The string to be encoded contains "
                          "characters outside of the Latin1 range."},
      {"atob('YWJj')", "abc"},
      {"atob('YWI')", "ab"},
      {"atob(' YW\\nI= ')", "ab"},
      {"atob('YQ=')", "throws InvalidCharacterError: The string to be decoded is not correctly "
                      "encoded."},
      {"atob('Y')", "throws InvalidCharacterError: The string to be decoded is not correctly "
                    "encoded."},
      {"atob(undefined)", "throws InvalidCharacterError: The string to be decoded is not "
                          "correctly encoded."},
      {"atob(null)", "\u009e\u00e9e"},  // "null" is base64 too
      {"atob()", "throws TypeError: Failed to execute 'atob': 1 argument required, but only 0 "
                 "present"},
      {"atob('/w==').charCodeAt(0)", "255"},
  });
}

// In the streaming case the three bytes of the euro sign, E2 82 AC, arrive in three chunks. The
// first two calls return nothing, which leaves the two bars, and the third returns the whole
// character. Without the stream option the same cut gives U+FFFD, as the case after it shows.
TEST_F(WebGlobalsTest, TextEncoderAndDecoderRoundTripUtf8) {
  // The UTF-16 bytes 3D D8 00 DE are the little-endian units D83D DE00, a pair for U+1F600. The
  // labels latin1 and ascii both mean windows-1252, so 0x80 is the euro sign, while 0x81 has no
  // character there and stays U+0081. encodeInto has room for four bytes: 'a' takes one and the
  // euro sign three, so it reports 2 read and 4 written and leaves 'b' out.
  Expect({
      {"new TextEncoder().encode('a\\u00e9\\u{1F600}').join()", "97,195,169,240,159,152,128"},
      {"new TextEncoder().encode('\\ud800x').join()", "239,191,189,120"},
      {"new TextDecoder().decode(new TextEncoder().encode('a\\u00e9\\u{1F600}'))",
       "a\u00e9\U0001F600"},
      // Lone surrogates do not survive: they come back as U+FFFD.
      {"new TextDecoder().decode(new TextEncoder().encode('x\\udc00y')) === 'x\\ufffdy'", "true"},
      {"new TextDecoder().decode(new Uint8Array([0xff, 0x61])).charCodeAt(0)", "65533"},
      {"new TextDecoder('utf-8', {fatal: true}).decode(new Uint8Array([0xff]))",
       "throws TypeError: Failed to execute 'decode' on 'TextDecoder': The encoded data was "
       "not valid utf-8."},
      // A byte order mark is dropped unless asked for.
      {"new TextDecoder().decode(new Uint8Array([0xef, 0xbb, 0xbf, 0x61])).length", "1"},
      {"new TextDecoder('utf8', {ignoreBOM: true}).decode(new Uint8Array([0xef, 0xbb, 0xbf]))"
       ".length", "1"},
      // Streaming keeps a character cut between chunks.
      {"(() => { const d = new TextDecoder(); const b = new TextEncoder().encode('\\u20ac!');"
       " return d.decode(b.subarray(0, 1), {stream: true}) + '|' +"
       " d.decode(b.subarray(1, 2), {stream: true}) + '|' + d.decode(b.subarray(2)); })()",
       "||\u20ac!"},
      {"new TextDecoder().decode(new Uint8Array([0xe2, 0x82]))", "\uFFFD"},
      {"new TextDecoder().decode(new Uint8Array([1, 0x61, 0x62, 3]).buffer.slice(1, 3))", "ab"},
      {"new TextDecoder().decode(new DataView(new Uint8Array([0x61, 0x62]).buffer, 1))", "b"},
      {"new TextDecoder().decode('text')",
       "throws TypeError: Failed to execute 'decode' on 'TextDecoder': the argument is not an "
       "ArrayBuffer or a view of one"},
      // UTF-16 and labels.
      {"new TextDecoder('UTF-16').decode(new Uint8Array([0x61, 0, 0x3d, 0xd8, 0, 0xde]))",
       "a\U0001F600"},
      {"new TextDecoder('utf-16be').decode(new Uint8Array([0, 0x61, 0xd8, 0]))", "a\uFFFD"},
      {"new TextDecoder(' Unicode-1-1-UTF-8 ').encoding", "utf-8"},
      {"new TextDecoder('latin1').encoding", "windows-1252"},
      {"new TextDecoder('ascii').decode(new Uint8Array([0x80, 0x81, 0xe9, 0x41]))",
       "\u20ac\u0081\u00e9A"},
      {"new TextDecoder('shift_jis')",
       "throws RangeError: Failed to construct 'TextDecoder': The encoding label provided "
       "('shift_jis') is invalid or not supported."},
      {"(() => { const b = new Uint8Array(4); const r = new TextEncoder().encodeInto('a\\u20acb', b);"
       " return r.read + ' ' + r.written + ' ' + b.join(); })()",
       "2 4 97,226,130,172"},
  });
}

// Identity inside the value has to survive: a cycle points to the clone, and an object used twice
// is cloned once. What belongs to a class doesn't survive, so an instance of P comes back as a
// plain object with its own fields. A hole in an array stays a hole and isn't filled with
// undefined.
TEST_F(WebGlobalsTest, StructuredCloneCopiesDeeplyAndRefusesWhatCannotBeCloned) {
  // Cloning a view copies its whole buffer. subarray(1) of three 16-bit numbers keeps byte offset
  // 2 and a buffer of 6 bytes. In the transfer case the source buffer is detached, so its length
  // reads 0, while the clone holds the 4 bytes and its view shares the cloned buffer.
  Expect({
      {"(() => { const m = new Map([[{k: 1}, new Set([1, 2])]]); const c = structuredClone(m);"
       " const [[k, s]] = c; return (c !== m) + ' ' + k.k + ' ' + [...s].join(); })()",
       "true 1 1,2"},
      {"structuredClone(new Date(5)).getTime()", "5"},
      {"(() => { const o = {name: 'loop'}; o.self = o; o.list = [o]; const c = structuredClone(o);"
       " return (c.self === c) + ' ' + (c.list[0] === c) + ' ' + (c !== o); })()",
       "true true true"},
      {"(() => { const shared = {}; const c = structuredClone([shared, shared]);"
       " return c[0] === c[1]; })()",
       "true"},
      {"structuredClone(/a+b/gi).toString()", "/a+b/gi"},
      {"(() => { const a = new Uint16Array([1, 2, 3]); const c = structuredClone(a.subarray(1));"
       " return c.join() + ' ' + c.byteOffset + ' ' + c.buffer.byteLength; })()",
       "2,3 2 6"},
      {"(() => { const e = new RangeError('far', {cause: 'x'}); const c = structuredClone(e);"
       " return [c instanceof RangeError, c.message, c.cause, c !== e].join(); })()",
       "true,far,x,true"},
      {"structuredClone(new (class P { constructor() { this.x = 1; } })()).constructor === Object",
       "true"},
      {"[1, , 3].length === structuredClone([1, , 3]).length && !(1 in structuredClone([1, , 3]))",
       "true"},
      {"structuredClone(Object(1n)) + 1n", "2n"},
      {"structuredClone({f() {}})", "throws DataCloneError: function f could not be cloned."},
      {"structuredClone(() => 1)", "throws DataCloneError: A function could not be cloned."},
      {"structuredClone(Symbol('s'))", "throws DataCloneError: Symbol(s) could not be cloned."},
      {"structuredClone(Promise.resolve())",
       "throws DataCloneError: Promise object could not be cloned."},
      {"structuredClone(new WeakMap())", "throws DataCloneError: WeakMap object could not be cloned."},
      {"structuredClone(new AbortController().signal)",
       "throws DataCloneError: AbortSignal object could not be cloned."},
      {"structuredClone(new DOMException('m', 'AbortError')).name", "AbortError"},
      {"structuredClone()",
       "throws TypeError: Failed to execute 'structuredClone': 1 argument required, but only 0 "
       "present"},
      {"(() => { const b = new ArrayBuffer(4); new Uint8Array(b)[0] = 7;"
       " const c = structuredClone({b, v: new Uint8Array(b, 1)}, {transfer: [b]});"
       " return [b.byteLength, c.b.byteLength, new Uint8Array(c.b)[0], c.v.buffer === c.b].join();"
       " })()",
       "0,4,7,true"},
      {"(() => { const b = new ArrayBuffer(1); return structuredClone(1, {transfer: [b, b]}); })()",
       "throws DataCloneError: ArrayBuffer at a transfer index is a duplicate of an earlier "
       "ArrayBuffer."},
  });
}

// A clone that called itself for each level would need 100000 nested calls and run out of stack.
// The script builds and counts the chain with loops, so structuredClone is the one step that could
// recurse.
TEST_F(WebGlobalsTest, DeeplyNestedValuesCloneWithoutExhaustingTheStack) {
  auto out = Run(
      "let v = {}; const top = v; for (let i = 0; i < 100000; ++i) v = v.next = {};\n"
      "let c = structuredClone(top), n = 0; while (c.next) { c = c.next; ++n; }\n"
      "console.log(n);");
  // The count is the number of links followed in the clone, which shows that the chain was copied
  // to its end.
  EXPECT_EQ(out, std::vector<std::string>{"100000"}) << Log();
}

// The first abort decides. A second abort() changes neither the reason nor calls the listeners
// again, so "abort:true" and "onabort" appear once. AbortSignal.any likewise keeps "second", the
// reason of the signal that aborted first in time, although it is later in the list.
TEST_F(WebGlobalsTest, AbortSignalsCarryTheirReasonAndTellTheirListeners) {
  // Without an argument the reason is a DOMException named AbortError with code 20. In the
  // listener case the first event raises n to 1, the abort removes the listener, and the second
  // event leaves n at 1.
  Expect({
      {"(() => { const c = new AbortController(); const seen = [];"
       " c.signal.addEventListener('abort', e => seen.push(e.type + ':' + e.isTrusted));"
       " c.signal.onabort = () => seen.push('onabort'); c.abort(); c.abort('again');"
       " return [c.signal.aborted, c.signal.reason.name, c.signal.reason.message,"
       " c.signal.reason instanceof DOMException, c.signal.reason.code, seen.join()].join(); })()",
       "true,AbortError,signal is aborted without reason,true,20,abort:true,onabort"},
      {"(() => { const c = new AbortController(); c.abort('mine'); return c.signal.reason; })()",
       "mine"},
      {"(() => { const s = AbortSignal.abort(new Error('why')); try { s.throwIfAborted(); }"
       " catch (e) { return e.message; } })()",
       "why"},
      {"(() => { const a = new AbortController(), b = new AbortController();"
       " const any = AbortSignal.any([a.signal, b.signal]); b.abort('second');"
       " a.abort('first'); return any.aborted + ' ' + any.reason; })()",
       "true second"},
      {"AbortSignal.any([AbortSignal.abort('early'), new AbortController().signal]).reason",
       "early"},
      // A listener added with a signal goes when it aborts.
      {"(() => { const t = new EventTarget(), c = new AbortController(); let n = 0;"
       " t.addEventListener('x', () => ++n, {signal: c.signal}); t.dispatchEvent(new Event('x'));"
       " c.abort(); t.dispatchEvent(new Event('x')); return n; })()",
       "1"},
      {"new AbortSignal()", "throws TypeError: Illegal constructor"},
      {"AbortSignal.timeout(-1)",
       "throws TypeError: Failed to execute 'timeout' on 'AbortSignal': the delay is outside "
       "the range of an unsigned long long"},
  });
}

// Checks both sides of the deadline: nothing at 999 ms, the abort at 1000 ms.
TEST_F(WebGlobalsTest, AbortSignalTimeoutAbortsAfterHostTime) {
  // The handler is set after the timeout is created. That is early enough because the clock
  // doesn't move until Advance.
  Run("globalThis.s = AbortSignal.timeout(1000);\n"
      "s.onabort = () => console.log('aborted', s.reason.name, s.reason.message);\n"
      "console.log('start', s.aborted);");
  Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(Lines(), std::vector<std::string>{"start false"});
  Advance(std::chrono::milliseconds(1));
  // The lines accumulate, so "start false" is still the first one.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"start false",
                                               "aborted TimeoutError signal timed out"}));
}

// Covers dispatch order, the listener options, the return value of dispatchEvent and the errors
// for wrong arguments.
TEST_F(WebGlobalsTest, EventsReachTheirListenersAsTheDomSays) {
  // In the first case the capturing listener was added after f but runs before it, the second
  // addition of f is ignored, and the `once` listener is missing from the second round. For a
  // handleEvent object `this` is the object, not the target. dispatchEvent returns false just when
  // a cancelable event was prevented, and a passive listener can't prevent it. Dispatching an
  // event again from its own listener throws InvalidStateError, and after the dispatch its phase
  // is back at 0.
  Expect({
      // Capturing listeners first, then the others, each in order; once,
      // duplicates ignored, handleEvent objects.
      {"(() => { const t = new EventTarget(), seen = []; const f = () => seen.push('f');"
       " t.addEventListener('e', f); t.addEventListener('e', f);"
       " t.addEventListener('e', () => seen.push('capture'), true);"
       " t.addEventListener('e', {handleEvent(e) { seen.push('object:' + (this !== t)); }});"
       " t.addEventListener('e', () => seen.push('once'), {once: true});"
       " t.dispatchEvent(new Event('e')); t.dispatchEvent(new Event('e'));"
       " return seen.join(); })()",
       "capture,f,object:true,once,capture,f,object:true"},
      {"(() => { const t = new EventTarget(); t.addEventListener('e', e => e.preventDefault());"
       " return [t.dispatchEvent(new Event('e')), t.dispatchEvent(new Event('e', {cancelable: true}))]"
       ".join(); })()",
       "true,false"},
      {"(() => { const t = new EventTarget();"
       " t.addEventListener('e', e => e.preventDefault(), {passive: true});"
       " return t.dispatchEvent(new Event('e', {cancelable: true})); })()",
       "true"},
      {"(() => { const t = new EventTarget(), seen = [];"
       " t.addEventListener('e', e => { seen.push(1); e.stopImmediatePropagation(); });"
       " t.addEventListener('e', () => seen.push(2)); t.dispatchEvent(new Event('e'));"
       " return seen.join(); })()",
       "1"},
      {"(() => { const t = new EventTarget(), e = new Event('e'); let inner;"
       " t.addEventListener('e', () => { try { t.dispatchEvent(e); } catch (x) { inner = x.name; } });"
       " t.dispatchEvent(e); return inner + ' ' + e.eventPhase + ' ' + e.isTrusted; })()",
       "InvalidStateError 0 false"},
      {"new EventTarget().dispatchEvent({type: 'x'})",
       "throws TypeError: Failed to execute 'dispatchEvent' on 'EventTarget': parameter 1 is "
       "not of type 'Event'"},
      {"new Event()", "throws TypeError: Failed to construct 'Event': 1 argument required, but "
                      "only 0 present"},
      {"[new DOMException('m', 'DataCloneError').code, new DOMException().name,"
       " DOMException.ABORT_ERR, new DOMException('x') instanceof Error,"
       " String(new DOMException('gone', 'NotFoundError'))].join()",
       "25,Error,20,true,NotFoundError: gone"},
  });
}

// An exception in a listener must not reach the code that called dispatchEvent. It goes to the
// host's error report, and the call still returns true.
TEST_F(WebGlobalsTest, AListenerThatThrowsIsReportedAndTheOthersStillRun) {
  auto out = Run(
      "const t = new EventTarget();\n"
      "t.addEventListener('e', function boom() { throw new Error('in listener'); });\n"
      "t.addEventListener('e', () => console.log('second ran'));\n"
      "console.log(t.dispatchEvent(new Event('e')));");
  EXPECT_EQ(out, (std::vector<std::string>{"second ran", "true"}));
  // One throw gives exactly one report; a second would mean that the error was also passed on
  // elsewhere.
  EXPECT_EQ(script_errors, 1);
  EXPECT_NE(Log().find("Uncaught exception in event listener: Error: in listener\n    at boom "
                       "(app.js:2:"),
            std::string::npos)
      << Log();
}

// Delays are taken modulo 2^32 as signed numbers. 2^32 + 5 becomes 5, 2^31 becomes -2147483648 and
// so counts as 0 like other negative delays, and Infinity, NaN and undefined become 0. Fractions
// are cut, so 3.9 fires at 3. Strings and objects are converted to numbers first, which gives 7
// and 12.
TEST_F(WebGlobalsTest, TimersPassTheirArgumentsAndConvertDelaysAs32BitIntegers) {
  // Each timer prints its name and arguments; the order and the host time at
  // which each fires show the delay it was given.
  Run("const t0 = performance.now();\n"
      "const at = (name, ...args) => console.log(performance.now() - t0, name, ...args);\n"
      "setTimeout(at, 20, 'twenty', 1, {k: 2});\n"
      "setTimeout(at, Infinity, 'Infinity');\n"
      "setTimeout(at, -5, 'negative');\n"
      "setTimeout(at, 2 ** 32 + 5, '2^32+5');\n"
      "setTimeout(at, 2 ** 31, '2^31');\n"
      "setTimeout(at, '7', 'string 7');\n"
      "setTimeout(at, 3.9, '3.9');\n"
      "setTimeout(at, NaN, 'NaN');\n"
      "setTimeout(at, undefined, 'undefined');\n"
      "setTimeout(at, {valueOf() { return 12; }}, 'valueOf 12');\n"
      "const iv = setInterval(at, 10, 'interval');\n"
      "setTimeout(() => clearTimeout(iv), 25);\n"
      "setImmediate(at, 'immediate', 'x');\n"
      "clearImmediate(setImmediate(at, 'cleared immediate'));\n"
      "clearImmediate(setTimeout(at, 1, 'not an immediate'));\n"
      "setTimeout(function () { console.log('this is global', this === globalThis); }, 30);\n");
  // Far enough for the timer at 30 and past the interval's third turn at 30. That turn must be
  // missing, because clearTimeout at 25 stops an interval too.
  Advance(std::chrono::milliseconds(40));
  // The immediate comes first although it was set after the timeouts with delay 0, and those keep
  // the order in which they were set. "not an immediate" fires at 1, so clearImmediate leaves a
  // timeout alone. At 20 the timeout runs before the interval, which was set later.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "0 immediate x",
                         "0 Infinity",
                         "0 negative",
                         "0 2^31",
                         "0 NaN",
                         "0 undefined",
                         "1 not an immediate",
                         "3 3.9",
                         "5 2^32+5",
                         "7 string 7",
                         "10 interval",
                         "12 valueOf 12",
                         "20 twenty 1 {\"k\":2}",
                         "20 interval",
                         "this is global true",
                     }))
      << Log();
}

// A string handler gets a message of its own and is not evaluated as code. With a valid handler
// and a Symbol as delay, the error comes from converting the delay to a number. The other
// functions that take a callback check its type when called, not when it would run.
TEST_F(WebGlobalsTest, ATimerHandlerMustBeAFunction) {
  Expect({
      {"setTimeout('console.log(1)', 0)",
       "throws TypeError: setTimeout: a string handler is not run; pass a function"},
      {"setTimeout(undefined)",
       "throws TypeError: setTimeout: the handler (argument 1) must be a function"},
      {"setInterval({}, 5)",
       "throws TypeError: setInterval: the handler (argument 1) must be a function"},
      {"setImmediate(null)",
       "throws TypeError: setImmediate: the handler (argument 1) must be a function"},
      {"setTimeout(() => 0, Symbol())", "throws TypeError: Cannot convert a symbol to a number"},
      {"requestAnimationFrame(1)",
       "throws TypeError: Failed to execute 'requestAnimationFrame': parameter 1 is not of type "
       "'Function'"},
      {"queueMicrotask('x')",
       "throws TypeError: Failed to execute 'queueMicrotask': parameter 1 is not of type "
       "'Function'"},
  });
}

// A frame lasts 1000 / 60 = 16.667 ms. Callbacks requested before the same frame run together in
// order, and one requested inside a callback waits for the next frame, here at 33.333. The time
// passed to the callback equals performance.now() during the frame.
TEST_F(WebGlobalsTest, AnimationFramesComeSixtyTimesASecondOfHostTime) {
  Run("const frame = name => t => console.log(name, t.toFixed(3), performance.now().toFixed(3));\n"
      "requestAnimationFrame(frame('a'));\n"
      "const cancelled = requestAnimationFrame(frame('cancelled'));\n"
      "requestAnimationFrame(t => { console.log('b', t.toFixed(3));"
      "  requestAnimationFrame(frame('next')); });\n"
      "cancelAnimationFrame(cancelled);\n");
  // Just short of the first frame at 16.667, so nothing may have run.
  Advance(std::chrono::milliseconds(16));
  EXPECT_TRUE(Lines().empty());
  // Now at 36 ms: past the second frame at 33.333 and before a third at 50.
  Advance(std::chrono::milliseconds(20));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"a 16.667 16.667", "b 16.667",
                                               "next 33.333 33.333"}));
}

// Both clocks must advance by the same host time. The start values are unknown to the test, so it
// stores them and compares differences. A timeOrigin above 1.6e12 ms, a time in September 2020,
// shows that it counts from 1970 and not from the start of the script.
TEST_F(WebGlobalsTest, PerformanceAndDateFollowTheHostClock) {
  Run("globalThis.p0 = performance.now(); globalThis.d0 = Date.now();\n"
      "console.log(typeof performance.timeOrigin, performance.timeOrigin > 1.6e12,"
      " Math.abs(performance.timeOrigin - Date.now()) < 1000);");
  Advance(std::chrono::milliseconds(1500));
  // The expected lines include the one printed by the first Run.
  auto out = Run("console.log(performance.now() - p0, Date.now() - d0);");
  EXPECT_EQ(out, (std::vector<std::string>{"number true true", "1500 1500"}));
}

// The order of the cases matters, since they draw from one running count. The first takes bytes 0
// to 3. The second takes 4 and 5, read as a little-endian number: 5 * 256 + 4 = 1284. The third
// fills just the view, so 6 and 7 land at indexes 2 and 3 of the array.
TEST_F(WebGlobalsTest, CryptoTakesItsBytesFromTheRandomSourceItIsGiven) {
  // The UUID takes the next sixteen bytes, 08 to 17 in hex. Its version replaces the high half of
  // byte 0e, giving 4e, and its variant sets the top bits of byte 10, giving 90. The two size
  // cases lie on either side of the limit of 65536 bytes.
  Expect({
      {"crypto.getRandomValues(new Uint8Array(4)).join()", "0,1,2,3"},
      {"crypto.getRandomValues(new Uint16Array(1))[0]", "1284"},  // bytes 4, 5
      {"(() => { const a = new Uint8Array(6); crypto.getRandomValues(a.subarray(2, 4));"
       " return a.join(); })()",
       "0,0,6,7,0,0"},
      {"crypto.randomUUID()", "08090a0b-0c0d-4e0f-9011-121314151617"},
      {"crypto.getRandomValues(new Float32Array(1))",
       "throws TypeMismatchError: Failed to execute 'getRandomValues' on 'Crypto': The "
       "provided ArrayBufferView is not an integer array type."},
      {"crypto.getRandomValues(new Uint8Array(65537))",
       "throws QuotaExceededError: Failed to execute 'getRandomValues' on 'Crypto': The "
       "ArrayBufferView's byte length (65537) exceeds the number of bytes of entropy available "
       "via this API (65536)."},
      {"crypto.getRandomValues(new Uint8Array(65536)).length", "65536"},
      {"typeof crypto.subtle + ' ' + (crypto instanceof Crypto)", "undefined true"},
  });
}

// self must be the same object as globalThis, not a copy, so that the functions added by the host
// are found through it.
TEST_F(WebGlobalsTest, SelfIsTheGlobalObject) {
  Expect({{"self === globalThis", "true"}, {"typeof self.setTimeout", "function"}});
}

// Every global the host adds is described in the script interface document,
// and every global described is there.
TEST_F(WebGlobalsTest, EveryAddedGlobalIsDocumented) {
  // A row of the table may cover several globals, so its names are split at the blanks.
  std::set<std::string> documented;
  for (const ScriptGlobal& g : ScriptGlobals()) {
    std::istringstream names(g.globals);
    for (std::string n; names >> n;) documented.insert(n);
  }
  // What a bare context of the engine has, to tell the host's own apart.
  std::set<std::string> builtin;
  {
    // A context made straight from the engine, without the framework, holds the built-in names
    // alone. Taking them from the running engine avoids a fixed list that would go stale when the
    // engine changes.
    JSGlobalContextRef bare = JSGlobalContextCreate(nullptr);
    JSStringRef src = JSStringCreateWithUTF8CString("Object.getOwnPropertyNames(globalThis).join(' ')");
    // The string copy belongs to this test and is released below, as is the script's source.
    JSStringRef names = JSValueToStringCopy(bare, JSEvaluateScript(bare, src, nullptr, nullptr, 1, nullptr),
                                            nullptr);
    // The maximum size includes room for the terminating NUL.
    std::string text(JSStringGetMaximumUTF8CStringSize(names), '\0');
    // The number of bytes written counts the NUL, so one is taken off to leave the text alone.
    text.resize(JSStringGetUTF8CString(names, text.data(), text.size()) - 1);
    JSStringRelease(names);
    JSStringRelease(src);
    JSGlobalContextRelease(bare);
    std::istringstream in(text);
    for (std::string n; in >> n;) builtin.insert(n);
  }

  // The same expression as in the bare context, so the two lists can be compared name by name.
  auto out = Run("console.log(Object.getOwnPropertyNames(globalThis).join(' '));");
  // The names are read from the single console line; a further line would mean that something else
  // was printed.
  ASSERT_EQ(out.size(), 1u);
  std::istringstream present(out[0]);
  std::set<std::string> added;
  std::set<std::string> all;
  for (std::string n; present >> n;) {
    all.insert(n);
    // Collects what is neither built in nor described, so that a failure can name the globals
    // still lacking a row.
    if (!builtin.count(n) && !documented.count(n)) added.insert(n);
  }
  EXPECT_TRUE(added.empty()) << "globals without a description in script_globals.cc: "
                             << ::testing::PrintToString(added);
  // The opposite direction looks in the full list, built-in names included, so a row may describe
  // a global that the engine has as well.
  for (const std::string& n : documented) EXPECT_TRUE(all.count(n)) << n << " is documented only";
}

}  // namespace
}  // namespace vk::script
