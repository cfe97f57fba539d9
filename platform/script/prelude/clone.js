// structuredClone, as the web platform's structured serialization defines it:
// primitives; Boolean, Number, BigInt and String objects; Date; RegExp;
// ArrayBuffer and its views; Map; Set; errors (name, message, stack, cause);
// DOMException; arrays and other objects (own enumerable string keys, the
// prototype not kept). Shared and cyclic references are kept. Anything else
// (functions, symbols, promises, weak collections, host objects such as
// AbortSignal) is a DataCloneError. The `transfer` option moves ArrayBuffers:
// the clone takes their contents and the originals are detached.
//
// The walk keeps its own list of work, so a deeply nested value needs no
// deep native stack.
(function (native, internal) {
  'use strict';
  const {defineProperty, getOwnPropertyDescriptor, getPrototypeOf, keys} = Object;
  internal.require('events');
  const {DOMException, EventTarget, Event} = internal;
  const call = Function.prototype.call;
  const bind = (fn) => call.bind(fn);
  const getter = (proto, name) => bind(getOwnPropertyDescriptor(proto, name).get);
  const TypedArray = getPrototypeOf(Uint8Array);
  const typedArrayTag = getter(TypedArray.prototype, Symbol.toStringTag);
  const typedArrayBuffer = getter(TypedArray.prototype, 'buffer');
  const typedArrayOffset = getter(TypedArray.prototype, 'byteOffset');
  const typedArrayLength = getter(TypedArray.prototype, 'length');
  const dataViewBuffer = getter(DataView.prototype, 'buffer');
  const dataViewOffset = getter(DataView.prototype, 'byteOffset');
  const dataViewLength = getter(DataView.prototype, 'byteLength');
  const arrayBufferLength = getter(ArrayBuffer.prototype, 'byteLength');
  const arrayBufferSlice = bind(ArrayBuffer.prototype.slice);
  const arrayBufferTransfer = ArrayBuffer.prototype.transfer ? bind(ArrayBuffer.prototype.transfer)
                                                             : null;
  const arrayBufferDetached = ArrayBuffer.prototype.transfer
      ? getter(ArrayBuffer.prototype, 'detached') : () => false;
  const dateGetTime = bind(Date.prototype.getTime);
  const mapSize = getter(Map.prototype, 'size');
  const mapEntries = bind(Map.prototype.entries);
  const setSize = getter(Set.prototype, 'size');
  const setValues = bind(Set.prototype.values);
  const regExpSource = getter(RegExp.prototype, 'source');
  const regExpFlags = getter(RegExp.prototype, 'flags');
  const numberValueOf = bind(Number.prototype.valueOf);
  const stringValueOf = bind(String.prototype.valueOf);
  const booleanValueOf = bind(Boolean.prototype.valueOf);
  const bigintValueOf = bind(BigInt.prototype.valueOf);
  const objectToString = bind(Object.prototype.toString);
  const typedArrays = {Int8Array, Uint8Array, Uint8ClampedArray, Int16Array, Uint16Array, Int32Array,
                       Uint32Array, Float32Array, Float64Array, BigInt64Array, BigUint64Array};
  if (typeof Float16Array === 'function') typedArrays.Float16Array = Float16Array;
  const errorNames = new Set(['Error', 'EvalError', 'RangeError', 'ReferenceError',
                              'SyntaxError', 'TypeError', 'URIError']);
  const errorConstructors = {Error, EvalError, RangeError, ReferenceError, SyntaxError, TypeError,
                             URIError};

  function cannotClone(what) {
    return new DOMException(what + ' could not be cloned.', 'DataCloneError');
  }

  function brand(fn, v) {
    try { fn(v); return true; } catch (_) { return false; }
  }

  // What kind of object `v` is: the prototype chain picks the candidate and
  // the internal slots confirm it, so plain objects cost no failed check.
  function kindOf(v) {
    if (Array.isArray(v)) return 'Array';
    if (ArrayBuffer.isView(v)) return typedArrayTag(v) !== undefined ? 'TypedArray' : 'DataView';
    const proto = getPrototypeOf(v);
    if (proto === Object.prototype || proto === null) return 'Object';
    if (v instanceof ArrayBuffer && brand(arrayBufferLength, v)) return 'ArrayBuffer';
    if (v instanceof Date && brand(dateGetTime, v)) return 'Date';
    if (v instanceof Map && brand(mapSize, v)) return 'Map';
    if (v instanceof Set && brand(setSize, v)) return 'Set';
    if (v instanceof RegExp && brand(regExpSource, v)) return 'RegExp';
    if (v instanceof Number && brand(numberValueOf, v)) return 'Number';
    if (v instanceof String && brand(stringValueOf, v)) return 'String';
    if (v instanceof Boolean && brand(booleanValueOf, v)) return 'Boolean';
    if (v instanceof BigInt && brand(bigintValueOf, v)) return 'BigInt';
    if (internal.isDOMException(v)) return 'DOMException';
    if (v instanceof Error) return 'Error';
    if (v instanceof WeakMap || v instanceof WeakSet || v instanceof Promise ||
        (typeof WeakRef === 'function' && v instanceof WeakRef) ||
        v instanceof EventTarget || v instanceof Event) {
      return 'uncloneable';
    }
    const tag = objectToString(v);
    if (tag === '[object Generator]' || tag === '[object AsyncGenerator]') return 'uncloneable';
    return 'Object';
  }

  function structuredClone(value, options = undefined) {
    if (arguments.length < 1) {
      throw new TypeError("Failed to execute 'structuredClone': 1 argument required, but only 0 present");
    }
    const memory = new Map();  // original object -> clone
    const work = [];           // [original, clone, kind] whose members are still to copy
    // Buffers to transfer: the clone takes their contents, copied here
    // before the walk so views over them can be made during it.
    const transferred = [];
    if (options != null && options.transfer !== undefined) {
      const list = options.transfer;
      if (list === null || typeof list !== 'object' || typeof list[Symbol.iterator] !== 'function') {
        throw new TypeError("Failed to execute 'structuredClone': transfer is not a sequence");
      }
      for (const buffer of list) {
        if (!brand(arrayBufferLength, buffer)) throw cannotClone('Value at a transfer index');
        if (memory.has(buffer)) {
          throw new DOMException('ArrayBuffer at a transfer index is a duplicate of an earlier ' +
                                 'ArrayBuffer.', 'DataCloneError');
        }
        if (arrayBufferDetached(buffer)) {
          throw new DOMException('An ArrayBuffer is detached and could not be cloned.',
                                 'DataCloneError');
        }
        if (!arrayBufferTransfer) {
          throw new DOMException('Transferring an ArrayBuffer is not supported.', 'DataCloneError');
        }
        memory.set(buffer, arrayBufferSlice(buffer, 0));
        transferred.push(buffer);
      }
    }

    function cloneBuffer(buffer) {
      if (arrayBufferDetached(buffer)) {
        throw new DOMException('An ArrayBuffer is detached and could not be cloned.', 'DataCloneError');
      }
      return arrayBufferSlice(buffer, 0);
    }

    function clone(v) {
      if (typeof v === 'symbol') throw cannotClone(String(v));
      if (typeof v === 'function') throw cannotClone(v.name ? 'function ' + v.name : 'A function');
      if (v === null || typeof v !== 'object') return v;
      if (memory.has(v)) return memory.get(v);
      const kind = kindOf(v);
      let out;
      switch (kind) {
        case 'Boolean': out = Object(booleanValueOf(v)); break;
        case 'Number': out = Object(numberValueOf(v)); break;
        case 'String': out = Object(stringValueOf(v)); break;
        case 'BigInt': out = Object(bigintValueOf(v)); break;
        case 'Date': out = new Date(dateGetTime(v)); break;
        case 'RegExp': out = new RegExp(regExpSource(v), regExpFlags(v)); break;
        case 'ArrayBuffer': out = cloneBuffer(v); break;
        case 'TypedArray': {
          const ctor = typedArrays[typedArrayTag(v)];
          out = new ctor(clone(typedArrayBuffer(v)), typedArrayOffset(v), typedArrayLength(v));
          break;
        }
        case 'DataView':
          out = new DataView(clone(dataViewBuffer(v)), dataViewOffset(v), dataViewLength(v));
          break;
        case 'DOMException': out = new DOMException(v.message, v.name); break;
        case 'Error': {
          let name = 'Error';
          const n = v.name;
          if (errorNames.has(n)) name = n;
          const d = getOwnPropertyDescriptor(v, 'message');
          out = new errorConstructors[name]();
          if (d && 'value' in d) {
            defineProperty(out, 'message', {value: String(d.value), writable: true,
                                            configurable: true});
          }
          work.push([v, out, kind]);
          break;
        }
        case 'Map': out = new Map(); work.push([v, out, kind]); break;
        case 'Set': out = new Set(); work.push([v, out, kind]); break;
        case 'Array': out = new Array(v.length); work.push([v, out, kind]); break;
        case 'Object': out = {}; work.push([v, out, kind]); break;
        default: {
          const name = objectToString(v).slice(8, -1);
          throw cannotClone(name === 'Object' ? 'An object' : name + ' object');
        }
      }
      memory.set(v, out);
      return out;
    }

    function fill(v, out, kind) {
      switch (kind) {
        case 'Map': {
          // Entries are read first, so a getter cannot change what is copied.
          const entries = [];
          for (const e of mapEntries(v)) entries.push(e);
          for (const [k, x] of entries) out.set(clone(k), clone(x));
          return;
        }
        case 'Set': {
          const values = [];
          for (const x of setValues(v)) values.push(x);
          for (const x of values) out.add(clone(x));
          return;
        }
        case 'Error': {
          const stack = getOwnPropertyDescriptor(v, 'stack');
          if (stack && typeof stack.value === 'string') {
            defineProperty(out, 'stack', {value: stack.value, writable: true, configurable: true});
          }
          const cause = getOwnPropertyDescriptor(v, 'cause');
          if (cause && 'value' in cause) {
            defineProperty(out, 'cause', {value: clone(cause.value), writable: true,
                                          configurable: true});
          }
          return;
        }
      }
      for (const k of keys(v)) {
        if (kind === 'Array' && k === 'length') continue;
        out[k] = clone(v[k]);
      }
    }

    const result = clone(value);
    for (let i = 0; i < work.length; ++i) {
      const [v, out, kind] = work[i];
      work[i] = undefined;
      fill(v, out, kind);
    }
    // The clone holds copies of the transferred buffers' contents; the
    // originals are detached, as a move would leave them.
    for (const buffer of transferred) arrayBufferTransfer(buffer);
    return result;
  }

  defineProperty(globalThis, 'structuredClone',
                 {value: structuredClone, writable: true, configurable: true});
})
