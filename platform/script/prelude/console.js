// console, and how the host shows script values and errors.
//
// Values: strings print as they are; plain data (objects, arrays, numbers,
// booleans, null) as JSON; everything else readably:
//   undefined, NaN, -Infinity, 10n, Symbol(s)       as the language writes them
//   [Function: name], [class Point]                 functions and classes
//   Point {"x":3}                                   an instance of a class
//   {"a":1,[Symbol(k)]:2}                           enumerable symbol keys
//   Map(1) {"a" => 1}, Set(2) {1, 2}                maps and sets
//   Uint8Array(3) [1,2,3]                           typed arrays (100 elements at most)
//   ArrayBuffer(8), DataView(8)                     binary buffers, by size
//   2024-01-02T03:04:05.000Z, /a+/g                 dates and regular expressions
//   [Number: 3], [String: "s"]                      boxed primitives
//   Promise {}                                      a promise (the engine does not show its state)
//   [Circular]                                      an object met again inside itself
//   [Object], [Array]                               past 20 levels
// An error prints as its name and message, then its stack (mapped through
// the bundle's source map when it has one), then "Caused by: " and its cause;
// nested inside a value it prints as [TypeError: message].
// Formatting never throws: a value whose getter throws prints as String(v).
(function (native, internal) {
  'use strict';
  const kMaxDepth = 20;
  const kMaxTypedArrayItems = 100;
  const ObjectProto = Object.prototype;
  const {keys, getPrototypeOf, getOwnPropertyDescriptor, getOwnPropertySymbols,
         defineProperty} = Object;
  const isEnumerable = Function.prototype.call.bind(ObjectProto.propertyIsEnumerable);
  const objectToString = Function.prototype.call.bind(ObjectProto.toString);
  const functionToString = Function.prototype.call.bind(Function.prototype.toString);
  const dateToISOString = Function.prototype.call.bind(Date.prototype.toISOString);
  const dateGetTime = Function.prototype.call.bind(Date.prototype.getTime);
  const regExpToString = Function.prototype.call.bind(RegExp.prototype.toString);
  const regExpSource = Function.prototype.call.bind(
      getOwnPropertyDescriptor(RegExp.prototype, 'source').get);
  const numberValueOf = Function.prototype.call.bind(Number.prototype.valueOf);
  const stringValueOf = Function.prototype.call.bind(String.prototype.valueOf);
  const booleanValueOf = Function.prototype.call.bind(Boolean.prototype.valueOf);
  const stringify = JSON.stringify;
  const isArray = Array.isArray;
  const isView = ArrayBuffer.isView;
  const TypedArray = getPrototypeOf(Uint8Array);
  const typedArrayTag = Function.prototype.call.bind(
      getOwnPropertyDescriptor(TypedArray.prototype, Symbol.toStringTag).get);
  const arrayBufferByteLength = Function.prototype.call.bind(
      getOwnPropertyDescriptor(ArrayBuffer.prototype, 'byteLength').get);
  const dataViewByteLength = Function.prototype.call.bind(
      getOwnPropertyDescriptor(DataView.prototype, 'byteLength').get);
  const mapSize = Function.prototype.call.bind(getOwnPropertyDescriptor(Map.prototype, 'size').get);
  const setSize = Function.prototype.call.bind(getOwnPropertyDescriptor(Set.prototype, 'size').get);

  function isError(v) {
    return v instanceof Error ||
        (v !== null && typeof v === 'object' && typeof v.message === 'string' &&
         typeof v.stack === 'string');
  }

  function brand(check, v) {
    try { check(v); return true; } catch (_) { return false; }
  }

  // Which builtin kind an object is: 'Date', 'RegExp', 'Map', ... or '' for
  // any other. The prototype chain picks the candidate and the internal
  // slots confirm it, so plain objects cost no failed check.
  function builtinKind(v) {
    if (isArray(v)) return 'Array';
    if (isView(v)) return brand(typedArrayTag, v) && typedArrayTag(v) !== undefined
                              ? 'TypedArray' : 'DataView';
    const proto = getPrototypeOf(v);
    if (proto === ObjectProto || proto === null) return '';
    if (v instanceof Date) return brand(dateGetTime, v) ? 'Date' : '';
    if (v instanceof Map) return brand(mapSize, v) ? 'Map' : '';
    if (v instanceof Set) return brand(setSize, v) ? 'Set' : '';
    if (v instanceof ArrayBuffer) return brand(arrayBufferByteLength, v) ? 'ArrayBuffer' : '';
    if (v instanceof RegExp) return brand(regExpSource, v) ? 'RegExp' : '';
    if (v instanceof Number) return brand(numberValueOf, v) ? 'Number' : '';
    if (v instanceof String) return brand(stringValueOf, v) ? 'String' : '';
    if (v instanceof Boolean) return brand(booleanValueOf, v) ? 'Boolean' : '';
    if (v instanceof Promise && objectToString(v) === '[object Promise]') return 'Promise';
    return '';
  }

  // The name of the class an object was made by, or '' for plain objects
  // (made by Object, or with no prototype).
  function className(v) {
    let proto;
    try { proto = getPrototypeOf(v); } catch (_) { return ''; }
    if (proto === null || proto === ObjectProto) return '';
    const d = getOwnPropertyDescriptor(proto, 'constructor');
    const ctor = d && d.value;
    if (typeof ctor === 'function' && typeof ctor.name === 'string' && ctor.name) {
      return ctor === Object ? '' : ctor.name;
    }
    const tag = v[Symbol.toStringTag];
    return typeof tag === 'string' ? tag : '';
  }

  // --- stacks -----------------------------------------------------------------

  // A frame of an engine stack: "name@url:line:column", "url:line:column"
  // or "name@[native code]".
  function parseFrame(line) {
    const at = line.lastIndexOf('@');
    const name = at > 0 ? line.slice(0, at) : '';
    const place = line.slice(at + 1);
    const m = /^(.*):(\d+):(\d+)$/.exec(place);
    if (!m) return {name, place};
    return {name, url: m[1], line: +m[2], column: +m[3], place};
  }

  function isHostFrame(frame) {
    return typeof frame.url === 'string' && frame.url.startsWith('prelude:');
  }

  // The frames of an engine stack as lines "    at name (file:line:column)",
  // mapped to the original sources where the file has a source map.
  function stackLines(stack, skipHostFrames) {
    const out = [];
    if (typeof stack !== 'string') return out;
    for (const line of stack.split('\n')) {
      if (!line) continue;
      const frame = parseFrame(line);
      if (skipHostFrames && isHostFrame(frame)) continue;
      let place = frame.place;
      if (frame.url !== undefined && internal.mapPosition) {
        const original = internal.mapPosition(frame.url, frame.line, frame.column);
        if (original) place = original.source + ':' + original.line + ':' + original.column;
      }
      out.push('    at ' + (frame.name ? frame.name + ' (' + place + ')' : place));
    }
    return out;
  }

  function errorHead(e) {
    try { return String(e); } catch (_) { return 'Error'; }
  }

  function formatError(e, seen) {
    const head = errorHead(e);
    let stack;
    try { stack = e.stack; } catch (_) {}
    const lines = stackLines(stack, false);
    let text;
    // A syntax error has no stack: the place is its file and line.
    if (lines.length === 0 && typeof e.sourceURL === 'string' && e.line !== undefined) {
      text = e.sourceURL + ':' + e.line + ': ' + head;
    } else {
      text = [head].concat(lines).join('\n');
    }
    let cause;
    try {
      if (!('cause' in e)) return text;
      cause = e.cause;
    } catch (_) { return text; }
    if (seen.includes(e) || seen.length >= kMaxDepth) return text + '\nCaused by: [Circular]';
    seen.push(e);
    try {
      const shown = isError(cause) ? formatError(cause, seen) : format(cause, 1, []);
      return text + '\nCaused by: ' + shown;
    } finally {
      seen.pop();
    }
  }

  // --- values -----------------------------------------------------------------

  function formatKey(k) {
    return typeof k === 'symbol' ? '[' + k.toString() + ']' : stringify(k);
  }

  function formatFunction(v) {
    let source = '';
    try { source = functionToString(v); } catch (_) {}
    const name = typeof v.name === 'string' ? v.name : '';
    if (/^class\b/.test(source)) {
      const base = getPrototypeOf(v);
      const extendsPart = typeof base === 'function' && base.name ? ' extends ' + base.name : '';
      return '[class ' + (name || '(anonymous)') + extendsPart + ']';
    }
    return '[Function: ' + (name || '(anonymous)') + ']';
  }

  function format(v, depth, seen) {
    switch (typeof v) {
      case 'string': return depth === 0 ? v : stringify(v);
      case 'number': return Number.isFinite(v) ? (Object.is(v, -0) ? '-0' : stringify(v)) : String(v);
      case 'boolean': return String(v);
      case 'undefined': return 'undefined';
      case 'bigint': return String(v) + 'n';
      case 'symbol': return v.toString();
      case 'function': return formatFunction(v);
    }
    if (v === null) return 'null';
    if (seen.includes(v)) return '[Circular]';
    if (isError(v)) return depth === 0 ? formatError(v, []) : '[' + errorHead(v) + ']';
    const kind = builtinKind(v);
    const name = className(v);
    const prefix = name && name !== kind ? name + ' ' : '';
    switch (kind) {
      case 'Date': {
        const time = dateGetTime(v);
        return prefix + (Number.isNaN(time) ? 'Invalid Date' : dateToISOString(v));
      }
      case 'RegExp': return prefix + regExpToString(v);
      case 'Number': return '[Number: ' + format(numberValueOf(v), 1, seen) + ']';
      case 'String': return '[String: ' + format(stringValueOf(v), 1, seen) + ']';
      case 'Boolean': return '[Boolean: ' + booleanValueOf(v) + ']';
      case 'ArrayBuffer': return (name || 'ArrayBuffer') + '(' + arrayBufferByteLength(v) + ')';
      case 'DataView': return (name || 'DataView') + '(' + dataViewByteLength(v) + ')';
    }
    if (kind === '' && typeof v.toJSON === 'function') {
      const j = v.toJSON();
      return j === v ? prefix + '{}' : format(j, depth === 0 ? 1 : depth, seen);
    }
    if (depth >= kMaxDepth) return kind === 'Array' ? '[Array]' : '[Object]';
    seen.push(v);
    try {
      switch (kind) {
        case 'Map': {
          const items = [];
          for (const [k, x] of Map.prototype.entries.call(v)) {
            items.push(format(k, depth + 1, seen) + ' => ' + format(x, depth + 1, seen));
          }
          return (name || 'Map') + '(' + mapSize(v) + ') {' + items.join(', ') + '}';
        }
        case 'Set': {
          const items = [];
          for (const x of Set.prototype.values.call(v)) items.push(format(x, depth + 1, seen));
          return (name || 'Set') + '(' + setSize(v) + ') {' + items.join(', ') + '}';
        }
        case 'TypedArray': {
          const n = v.length;
          const items = [];
          for (let i = 0; i < n && i < kMaxTypedArrayItems; ++i) items.push(format(v[i], 1, seen));
          if (n > kMaxTypedArrayItems) items.push('... ' + (n - kMaxTypedArrayItems) + ' more items');
          return (name || typedArrayTag(v)) + '(' + n + ') [' + items.join(',') + ']';
        }
        case 'Promise': return (name || 'Promise') + ' {}';
        case 'Array': {
          const items = [];
          for (let i = 0; i < v.length; ++i) {
            const x = v[i];
            items.push(x === undefined || typeof x === 'function' || typeof x === 'symbol'
                           ? 'null' : format(x, depth + 1, seen));
          }
          return prefix + '[' + items.join(',') + ']';
        }
      }
      const items = [];
      for (const k of keys(v)) {
        const x = v[k];
        if (x === undefined || typeof x === 'function' || typeof x === 'symbol') continue;
        items.push(stringify(k) + ':' + format(x, depth + 1, seen));
      }
      for (const s of getOwnPropertySymbols(v)) {
        if (!isEnumerable(v, s)) continue;
        items.push(formatKey(s) + ':' + format(v[s], depth + 1, seen));
      }
      return prefix + '{' + items.join(',') + '}';
    } finally {
      seen.pop();
    }
  }

  // A value as the console shows it; `nested` quotes strings, as inside data.
  function show(v, nested) {
    try { return format(v, nested ? 1 : 0, []); } catch (_) {
      try { return String(v); } catch (_) { return '[unprintable value]'; }
    }
  }

  // --- the console ------------------------------------------------------------

  // %s %d %i %f %o %O %c in a first argument that is a string take the
  // following arguments in turn; %% is a percent sign. The arguments left
  // over follow, each shown as console.log shows it.
  function formatArguments(args) {
    const parts = [];
    let next = 0;
    if (typeof args[0] === 'string' && args.length > 1) {
      const text = args[0];
      next = 1;
      let out = '';
      let i = 0;
      while (i < text.length) {
        const pct = text.indexOf('%', i);
        if (pct === -1 || pct + 1 >= text.length) { out += text.slice(i); break; }
        out += text.slice(i, pct);
        const spec = text[pct + 1];
        i = pct + 2;
        if (spec === '%') { out += '%'; continue; }
        if (!'sdifoOc'.includes(spec) || next >= args.length) { out += '%' + spec; continue; }
        const arg = args[next++];
        out += convert(spec, arg);
      }
      parts.push(out);
    }
    for (; next < args.length; ++next) parts.push(show(args[next], false));
    return parts.join(' ');
  }

  function convert(spec, arg) {
    try {
      switch (spec) {
        case 's':
          if (arg !== null && typeof arg === 'object' && arg.toString === ObjectProto.toString) {
            return show(arg, false);
          }
          return typeof arg === 'symbol' ? arg.toString() : String(arg);
        case 'd':
        case 'i': return typeof arg === 'symbol' ? 'NaN' : String(parseInt(arg, 10));
        case 'f': return typeof arg === 'symbol' ? 'NaN' : String(parseFloat(arg));
        case 'o':
        case 'O': return show(arg, true);
        case 'c': return '';
      }
    } catch (_) {}
    return show(arg, false);
  }

  let groupIndent = '';
  const counts = new Map();
  const timers = new Map();

  // Writes one entry at `level`: 'log' to standard output, 'info', 'warn',
  // 'error' and 'debug' to the host log; every line indented by the groups
  // open.
  function print(level, text) {
    if (groupIndent) text = groupIndent + text.split('\n').join('\n' + groupIndent);
    native.write(level, text);
  }

  // One line per call, an empty one for no arguments.
  function logger(level) {
    return function () { print(level, formatArguments(arguments)); };
  }

  // A label argument: undefined is 'default', anything else its string.
  function label(value) {
    return value === undefined ? 'default' : String(value);
  }

  function elapsed(start) {
    return +(internal.monotonicNow() - start).toFixed(3) + ' ms';
  }

  function traceText(args) {
    const head = args.length ? 'Trace: ' + formatArguments(args) : 'Trace';
    return [head].concat(stackLines(new Error().stack, true)).join('\n');
  }

  // console.table: rows are the data's own enumerable entries, columns the
  // keys of the rows that are objects ("Values" for those that are not), or
  // the `columns` given.
  function tableText(data, columns) {
    const rows = [];  // [index, value]
    const kind = builtinKind(data);
    let indexHeader = '(index)';
    if (kind === 'Map') {
      indexHeader = '(iteration index)';
      let i = 0;
      for (const [k, x] of Map.prototype.entries.call(data)) rows.push([String(i++), x, k]);
    } else if (kind === 'Set') {
      indexHeader = '(iteration index)';
      let i = 0;
      for (const x of Set.prototype.values.call(data)) rows.push([String(i++), x]);
    } else {
      for (const k of keys(data)) rows.push([k, data[k]]);
    }
    const cell = v => (v === undefined ? '' : show(v, true));
    const header = [indexHeader];
    if (kind === 'Map') header.push('Key');
    const names = [];
    let values = false;
    for (const [, v] of rows) {
      if (v !== null && typeof v === 'object') {
        for (const k of keys(v)) if (!names.includes(k)) names.push(k);
      } else {
        values = true;
      }
    }
    const shown = isArray(columns) ? columns.map(String) : names;
    const body = rows.map(([index, v, key]) => {
      const line = [index];
      if (kind === 'Map') line.push(cell(key));
      const object = v !== null && typeof v === 'object';
      for (const k of shown) line.push(object && k in v ? cell(v[k]) : '');
      if (values) line.push(object ? '' : cell(v));
      return line;
    });
    header.push(...shown);
    if (values) header.push('Values');
    const widths = header.map((h, c) => Math.max(h.length, ...body.map(r => r[c].length)));
    const rule = (l, m, r) => l + widths.map(w => '─'.repeat(w + 2)).join(m) + r;
    const row = cells => '│' + cells.map((s, c) => ' ' + s + ' '.repeat(widths[c] - s.length) + ' ').join('│') + '│';
    return [rule('┌', '┬', '┐'), row(header), rule('├', '┼', '┤')]
        .concat(body.map(row), [rule('└', '┴', '┘')]).join('\n');
  }

  const methods = {
    log: logger('log'),
    info: logger('info'),
    warn: logger('warn'),
    error: logger('error'),
    debug: logger('debug'),
    dirxml: logger('log'),
    assert(condition, ...data) {
      if (condition) return;
      if (typeof data[0] === 'string') {
        data[0] = 'Assertion failed: ' + data[0];
      } else {
        data.unshift('Assertion failed');
      }
      print('error', formatArguments(data));
    },
    clear() { groupIndent = ''; },
    count(name) {
      const l = label(name);
      const n = (counts.get(l) || 0) + 1;
      counts.set(l, n);
      print('log', l + ': ' + n);
    },
    countReset(name) {
      const l = label(name);
      if (counts.has(l)) counts.set(l, 0);
      else print('warn', "Count for '" + l + "' does not exist");
    },
    dir(item) { print('log', show(item, true)); },
    group(...data) {
      if (data.length) print('log', formatArguments(data));
      groupIndent += '  ';
    },
    groupCollapsed(...data) {
      if (data.length) print('log', formatArguments(data));
      groupIndent += '  ';
    },
    groupEnd() { groupIndent = groupIndent.slice(2); },
    table(data, columns) {
      if (data === null || typeof data !== 'object') {
        print('log', formatArguments([data]));
        return;
      }
      let text;
      try { text = tableText(data, columns); } catch (_) { text = show(data, false); }
      print('log', text);
    },
    time(name) {
      const l = label(name);
      if (timers.has(l)) print('warn', "Timer '" + l + "' already exists");
      else timers.set(l, internal.monotonicNow());
    },
    timeLog(name, ...data) {
      const l = label(name);
      if (!timers.has(l)) { print('warn', "Timer '" + l + "' does not exist"); return; }
      const text = l + ': ' + elapsed(timers.get(l));
      print('log', data.length ? text + ' ' + formatArguments(data) : text);
    },
    timeEnd(name) {
      const l = label(name);
      if (!timers.has(l)) { print('warn', "Timer '" + l + "' does not exist"); return; }
      const start = timers.get(l);
      timers.delete(l);
      print('log', l + ': ' + elapsed(start));
    },
    trace(...data) { print('debug', traceText(data)); },
  };

  const console = {};
  for (const name of keys(methods)) {
    const fn = methods[name];
    defineProperty(fn, 'name', {value: name});
    defineProperty(console, name, {value: fn, writable: true, configurable: true, enumerable: true});
  }
  defineProperty(console, Symbol.toStringTag, {value: 'console', configurable: true});
  defineProperty(globalThis, 'console', {value: console, writable: true, configurable: true});

  internal.show = show;
  internal.stackLines = stackLines;
  // The host's formatter of uncaught errors and rejections.
  native.formatError = function (v) {
    if (v !== null && typeof v === 'object' && isError(v)) {
      try { return formatError(v, []); } catch (_) {}
    }
    return show(v, false);
  };
})
