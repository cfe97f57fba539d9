// The prelude, run in every new context before the bundle. It is a function
// of `native`, the host's own parts it wraps (console output by level, the
// host clock), so the bundle never sees them.
//
// console: strings print as they are; other values as JSON, except what
// JSON cannot show: errors (their name, message and stack), functions,
// undefined, NaN and the infinities, symbols, big integers, maps and sets,
// objects met again inside themselves ([Circular]) and values nested deeper
// than 20 levels ([Object], [Array]). Formatting never throws.
(function (native) {
  'use strict';
  const kMaxDepth = 20;
  function isError(v) {
    return v instanceof Error ||
        (v !== null && typeof v === 'object' && typeof v.message === 'string' &&
         typeof v.stack === 'string');
  }
  function stackLines(e) {
    const stack = typeof e.stack === 'string' ? e.stack : '';
    const out = [];
    for (const line of stack.split('\n')) {
      if (!line) continue;
      const at = line.lastIndexOf('@');
      out.push('    at ' + (at > 0 ? line.slice(0, at) + ' (' + line.slice(at + 1) + ')'
                                   : line.slice(at + 1)));
    }
    return out;
  }
  function formatError(e) {
    let head;
    try { head = String(e); } catch (_) { head = 'Error'; }
    const lines = stackLines(e);
    // A syntax error has no stack: the place is its file and line.
    if (lines.length === 0 && typeof e.sourceURL === 'string' && e.line !== undefined) {
      return e.sourceURL + ':' + e.line + ': ' + head;
    }
    return [head].concat(lines).join('\n');
  }
  function format(v, depth, seen) {
    switch (typeof v) {
      case 'string': return depth === 0 ? v : JSON.stringify(v);
      case 'number': return Number.isFinite(v) ? JSON.stringify(v) : String(v);
      case 'boolean': return String(v);
      case 'undefined': return 'undefined';
      case 'bigint': return String(v) + 'n';
      case 'symbol': return v.toString();
      case 'function': return '[Function: ' + (v.name || '(anonymous)') + ']';
    }
    if (v === null) return 'null';
    if (seen.includes(v)) return '[Circular]';
    if (isError(v)) return depth === 0 ? formatError(v) : '[' + String(v) + ']';
    if (typeof v.toJSON === 'function') {
      const j = v.toJSON();
      return j === v ? '{}' : format(j, depth === 0 ? 1 : depth, seen);
    }
    const isArray = Array.isArray(v);
    if (depth >= kMaxDepth) return isArray ? '[Array]' : '[Object]';
    seen.push(v);
    try {
      if (v instanceof Map) {
        const items = [];
        for (const [k, x] of v) items.push(format(k, depth + 1, seen) + ' => ' + format(x, depth + 1, seen));
        return 'Map(' + v.size + ') {' + items.join(', ') + '}';
      }
      if (v instanceof Set) {
        const items = [];
        for (const x of v) items.push(format(x, depth + 1, seen));
        return 'Set(' + v.size + ') {' + items.join(', ') + '}';
      }
      if (isArray) {
        const items = [];
        for (let i = 0; i < v.length; ++i) {
          const x = v[i];
          items.push(x === undefined || typeof x === 'function' || typeof x === 'symbol'
                         ? 'null' : format(x, depth + 1, seen));
        }
        return '[' + items.join(',') + ']';
      }
      const items = [];
      for (const k of Object.keys(v)) {
        const x = v[k];
        if (x === undefined || typeof x === 'function' || typeof x === 'symbol') continue;
        items.push(JSON.stringify(k) + ':' + format(x, depth + 1, seen));
      }
      return '{' + items.join(',') + '}';
    } finally {
      seen.pop();
    }
  }
  function formatSafely(v) {
    try { return format(v, 0, []); } catch (_) {
      try { return String(v); } catch (_) { return '[unprintable value]'; }
    }
  }
  function line(args) {
    const parts = [];
    for (let i = 0; i < args.length; ++i) parts.push(formatSafely(args[i]));
    return parts.join(' ');
  }
  const console = {};
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    Object.defineProperty(console, level, {
      value: function () { native.write(level, line(arguments)); },
      writable: true, configurable: true, enumerable: true,
    });
  }
  Object.defineProperty(globalThis, 'console',
                        { value: console, writable: true, configurable: true });
  native.formatError = formatSafely;

  globalThis.queueMicrotask = function (fn) {
    if (typeof fn !== 'function') throw new TypeError('queueMicrotask expects a function');
    Promise.resolve().then(function () { fn(); });
  };

  // Date on the host clock: new Date() and Date.now() read it; every other
  // use is the engine's own Date.
  if (typeof native.now === 'function') {
    const EngineDate = Date;
    const now = native.now;
    const HostDate = function Date(...args) {
      if (new.target === undefined) return new EngineDate(now()).toString();
      return Reflect.construct(EngineDate, args.length === 0 ? [now()] : args, new.target);
    };
    HostDate.prototype = EngineDate.prototype;
    Object.setPrototypeOf(HostDate, EngineDate);
    Object.defineProperty(HostDate, 'now', { value: function now_() { return now(); },
                                             writable: true, configurable: true });
    Object.defineProperty(EngineDate.prototype, 'constructor',
                          { value: HostDate, writable: true, configurable: true });
    Object.defineProperty(globalThis, 'Date',
                          { value: HostDate, writable: true, configurable: true });
  }
})
