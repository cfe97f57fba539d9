/*
 * Reference text for script authors, kept as string literals and returned as Markdown: which
 * globals a script finds, and how `console` prints values. The code here neither installs a global
 * nor formats a value, so a change in either behaviour has to be carried into these strings by
 * hand. ScriptGlobals holds the rows as data and ScriptGlobalsMarkdown turns them into a table,
 * while ScriptValuesMarkdown returns one finished block that doesn't draw on the rows. There is no
 * mutable shared state, and the functions can be called in any order.
 */
#include "platform/script/script_globals.h"

namespace vk::script {

// The span views an array with static storage, so a caller may keep it, and the strings its rows
// point to, for the life of the program. The rows come in the order written below, which is also
// the order of the printed table.
std::span<const ScriptGlobal> ScriptGlobals() {
  // `static` keeps the returned span from dangling, and `constexpr` means the rows need no set-up
  // at run time. The first string of a row lists bare identifiers separated by spaces; it is empty
  // for the format specifiers, which are no global, and it repeats for `host` and `console`, so it
  // can't serve as a unique key. The other strings are Markdown: a bare `|` or a line break in
  // them would split the table row. In the timer row the delay wraps modulo 2^32, hence 2^32+5
  // gives 5, while 2^31 wraps to a negative number and so gives 0.
  static constexpr ScriptGlobal kGlobals[] = {
      {"host", "`host.registerApplication(name, run)`",
       "registers the application; the host starts `VeskoraApp` and calls "
       "`run({rootViewId, initialProperties, launchOptions})` once (`initialProperties` and "
       "`launchOptions` are `null` when absent)"},
      {"host", "`host.modules`",
       "the native modules below, by name (enumerable: `Object.keys(host.modules)`); an unknown "
       "name is `undefined`"},
      {"host", "`host.exit(code)`", "ends the run after the current turn with `code` (0 to 255, default 0)"},
      {"console", "`console.log`, `dir`, `dirxml`, `table`, `count`, `timeLog`, `timeEnd`",
       "one entry on standard output per call (`console.log()` an empty line): strings as they "
       "are, plain data as JSON, other values readably (see below); `table` draws a table of "
       "the rows, `count` prints `label: n`, `timeLog` and `timeEnd` print `label: 12.5 ms` of "
       "host time since `time(label)`"},
      {"console", "`console.info`, `warn`, `error`, `debug`, `assert`, `trace`",
       "one entry on standard error with its level (`debug` and `trace` at trace level, "
       "`assert` only when its condition is false, as `Assertion failed: ...`, `trace` as "
       "`Trace: ...` and the stack); hidden like the host's own lines by `--log-level`"},
      {"console", "`console.group`, `groupCollapsed`, `groupEnd`, `time`, `countReset`, `clear`",
       "`group` prints its label and indents what follows by two spaces until `groupEnd`; "
       "`time` starts a timer, `countReset` sets a count to 0 (an unknown label is a warning); "
       "`clear` ends every group"},
      {"", "console format specifiers",
       "in a first argument that is a string: `%s` (string), `%d` and `%i` (integer), `%f` "
       "(number), `%o` and `%O` (the value as shown inside data), `%c` (takes a style, "
       "prints nothing), `%%` (a percent sign)"},
      {"setTimeout setInterval clearTimeout clearInterval", "`setTimeout(fn, delay, ...args)`, `setInterval(...)`, `clearTimeout(id)`, "
       "`clearInterval(id)`",
       "as in browsers, on the host clock (virtual under `--virtual-time`): `args` are passed "
       "to `fn`; the delay is converted to a 32-bit integer and a negative one is 0 "
       "(`Infinity` is 0, 2^32+5 is 5); a handler that is not a function, a string of code "
       "included, throws a `TypeError`"},
      {"setImmediate clearImmediate", "`setImmediate(fn, ...args)`, `clearImmediate(id)`",
       "runs `fn(...args)` as a task of the script thread as soon as it is free"},
      {"requestAnimationFrame cancelAnimationFrame", "`requestAnimationFrame(fn)`, `cancelAnimationFrame(id)`",
       "runs `fn(frameTime)` at the next of 60 frames a second of host time; callbacks asked "
       "for before a frame run in it with one frame time (ms since the context began)"},
      {"queueMicrotask", "`queueMicrotask(fn)`", "runs `fn` as a microtask; an exception it throws is uncaught"},
      {"Promise", "`Promise`", "the engine's own"},
      {"Date", "`Date`",
       "the engine's; under `--virtual-time` `Date.now()` and `new Date()` follow the host "
       "clock from the real time at launch"},
      {"performance Performance", "`performance.now()`, `performance.timeOrigin`, `Performance`",
       "milliseconds of host time since the context began (fractional), and the time of that "
       "beginning in ms since the epoch"},
      {"self globalThis", "`self`, `globalThis`", "the global object"},
      {"URL URLSearchParams", "`URL`, `URLSearchParams`",
       "the WHATWG URL standard's parser and API (its reference implementation), loaded the "
       "first time a script reads either"},
      {"atob btoa", "`atob(text)`, `btoa(binary)`",
       "base64 as browsers do it: `atob` ignores ASCII whitespace and takes text with or "
       "without padding; invalid text, or a character above U+00FF for `btoa`, throws an "
       "`InvalidCharacterError` `DOMException`"},
      {"TextEncoder TextDecoder", "`TextEncoder`, `TextDecoder`",
       "UTF-8 (unpaired surrogates become U+FFFD); `TextDecoder` also takes `utf-16le`, "
       "`utf-16be` and `windows-1252` (`latin1`, `ascii`) with their aliases, `fatal`, "
       "`ignoreBOM` and `{stream: true}`; another encoding label throws a `RangeError`"},
      {"crypto Crypto", "`crypto.getRandomValues(array)`, `crypto.randomUUID()`, `Crypto`",
       "random bytes from the system's generator for an integer typed array of at most 65536 "
       "bytes; a version 4 UUID; there is no `crypto.subtle`"},
      {"structuredClone", "`structuredClone(value, {transfer})`",
       "a deep copy as the web platform's structured clone makes it: plain objects, arrays, "
       "`Map`, `Set`, `Date`, `RegExp`, buffers and typed arrays, errors, boxed primitives, "
       "with shared and cyclic references kept; a function, symbol, promise or other "
       "uncloneable value throws a `DataCloneError` `DOMException`; `transfer` detaches the "
       "listed `ArrayBuffer`s"},
      {"EventTarget Event", "`EventTarget`, `Event`",
       "`addEventListener` (options `capture`, `once`, `passive`, `signal`), "
       "`removeEventListener`, `dispatchEvent`; an exception in a listener is reported as "
       "uncaught and the other listeners still run"},
      {"AbortController AbortSignal", "`AbortController`, `AbortSignal`",
       "`abort(reason)`, `signal.aborted`, `reason`, `throwIfAborted()`, `onabort` and the "
       "`abort` event; `AbortSignal.abort(reason)`, `AbortSignal.any(signals)`, "
       "`AbortSignal.timeout(ms)` (a `TimeoutError` after `ms` of host time); the default "
       "reason is an `AbortError` `DOMException`"},
      {"DOMException", "`DOMException`", "`name`, `message`, `code` and the legacy code constants; an `Error`"},
  };
  // The span takes its length from the array type, so a row can be added or removed above without
  // a count to update.
  return kGlobals;
}

// Builds the table anew on each call, one line per row of ScriptGlobals. Two rows point the reader
// to text "below" (the native modules, and how `console` shows values), so a document using this
// table has to place those sections after it.
std::string ScriptGlobalsMarkdown() {
  // The second line is the delimiter that makes Markdown read the first as a header. Its two
  // columns must match the two cells appended per row.
  std::string md = "| Global | Meaning |\n|---|---|\n";
  // Only `names` and `meaning` are printed; the list of bare identifiers stays out of the table.
  for (const ScriptGlobal& g : ScriptGlobals()) {
    // Starting from a std::string makes each `+` a concatenation, since two plain literals can't
    // be added. The text goes in unescaped, backticks included: the Promise row becomes "|
    // `Promise` | the engine's own |".
    md += std::string("| ") + g.names + " | " + g.meaning + " |\n";
  }
  // The text ends with a single line break, so a caller has to add a blank line before a following
  // paragraph, or Markdown may take it for another row.
  return md;
}

// The description is fixed text, independent of ScriptGlobals. It ends with a blank line, unlike
// the globals table, so more Markdown can follow directly.
std::string ScriptValuesMarkdown() {
  // Adjacent literals join into one string with nothing between them, so each piece must carry its
  // own spaces and each table row its own `\n`. The blank line after the introduction lets the
  // table begin, and the one after the last row ends it before the paragraph on stacks. The
  // examples have to agree with their rules: a typed array of 105 elements shows 100 and then `...
  // 5 more items`.
  return "How `console` shows a value (the rows below `console.log(value)` prints as given):\n\n"
         "| Value | Printed |\n|---|---|\n"
         "| a string | as it is at the top level, `\"quoted\"` inside data |\n"
         "| plain data: objects, arrays, numbers, booleans, `null` | JSON: "
         "`{\"a\":[1,\"x\",null]}` |\n"
         "| `undefined`, `NaN`, `-Infinity`, `-0`, `10n`, `Symbol(s)` | as the language writes "
         "them |\n"
         "| a function, a class | `[Function: name]`, `[class Point]`, "
         "`[class B extends A]` |\n"
         "| an instance of a class | its class name, then its data: `Point {\"x\":3}` |\n"
         "| symbol keys | after the others: `{\"a\":1,[Symbol(k)]:2}` |\n"
         "| `Map`, `Set` | `Map(1) {\"a\" => 1}`, `Set(2) {1, 2}` |\n"
         "| typed arrays | `Uint8Array(3) [1,2,3]`, the first 100 elements, then "
         "`... 5 more items` |\n"
         "| `ArrayBuffer`, `DataView` | `ArrayBuffer(8)`, `DataView(8)` |\n"
         "| `Date`, `RegExp` | `2024-01-02T03:04:05.000Z` (`Invalid Date`), `/a+/g` |\n"
         "| `Number`, `String`, `Boolean` objects | `[Number: 3]`, `[String: \"s\"]` |\n"
         "| a promise | `Promise {}` (the engine does not tell its state) |\n"
         "| an object with `toJSON` (a `URL`) | what `toJSON` gives, as JSON |\n"
         "| an error | `Name: message`, its stack one frame a line (`    at fn (file:line:col)`), "
         "then `Caused by: ` and its `cause`; inside data `[TypeError: message]` |\n"
         "| an object met again inside itself, past 20 levels | `[Circular]`, `[Object]`, "
         "`[Array]` |\n\n"
         "A stack is printed the same way wherever the host prints one: uncaught exceptions, "
         "unhandled rejections, errors given to `console`, `console.trace`. When the script "
         "ends with a `//# sourceMappingURL=` comment, each of its frames shows the place in "
         "the original source instead (`at inner (src/app.ts:10:5)`). The map is read from an "
         "inline `data:` URL or from a file of the application package named relative to the "
         "bundle, never from elsewhere; one that cannot be read or decoded is a warning in the "
         "log, and the frames stay as they are.\n\n";
}

}  // namespace vk::script
