// Time and scheduling on the host clock: Date (under virtual time),
// performance, queueMicrotask, requestAnimationFrame, and `self`.
(function (native, internal) {
  'use strict';
  const {defineProperty, getOwnPropertyDescriptor} = Object;

  function define(name, value) {
    defineProperty(globalThis, name, {value, writable: true, configurable: true});
  }

  define('self', globalThis);

  // Host time in milliseconds since this context began.
  internal.monotonicNow = native.monotonicNow;

  define('queueMicrotask', function queueMicrotask(callback) {
    if (typeof callback !== 'function') {
      throw new TypeError("Failed to execute 'queueMicrotask': parameter 1 is not of type 'Function'");
    }
    Promise.resolve().then(() => {
      try { callback(); } catch (e) { native.reportError(e, 'microtask'); }
    });
  });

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
    defineProperty(HostDate, 'now', {value: function now_() { return now(); },
                                     writable: true, configurable: true});
    defineProperty(EngineDate.prototype, 'constructor',
                   {value: HostDate, writable: true, configurable: true});
    define('Date', HostDate);
  }

  // --- performance -----------------------------------------------------------------

  const timeOrigin = native.timeOrigin;
  const construct = Symbol('construct');
  class Performance {
    constructor(token) {
      if (token !== construct) throw new TypeError('Illegal constructor');
    }
    now() { return native.monotonicNow(); }
    get timeOrigin() { return timeOrigin; }
    toJSON() { return {timeOrigin}; }
  }
  for (const name of ['now', 'timeOrigin', 'toJSON']) {
    const d = getOwnPropertyDescriptor(Performance.prototype, name);
    d.enumerable = true;
    defineProperty(Performance.prototype, name, d);
  }
  defineProperty(Performance.prototype, Symbol.toStringTag,
                 {value: 'Performance', configurable: true});
  define('Performance', Performance);
  define('performance', new Performance(construct));

  // --- animation frames ----------------------------------------------------------
  // Frames come 60 times a second of host time, on the multiples of 1/60 s
  // since the context began. Each frame runs the callbacks requested before
  // it, in order, each given the frame's time; a callback requested during a
  // frame runs in the next one.

  let frameCallbacks = new Map();  // id -> callback
  let lastFrameId = 0;
  let runningCallbacks = null;     // the frame's callbacks while it runs
  let frameRequested = false;

  function runFrame(frameTime) {
    frameRequested = false;
    const callbacks = runningCallbacks = frameCallbacks;
    frameCallbacks = new Map();
    try {
      for (const [id, callback] of callbacks) {
        if (!callbacks.has(id)) continue;  // cancelled by an earlier callback of this frame
        try { callback(frameTime); } catch (e) { native.reportError(e, 'animation frame'); }
      }
    } finally {
      runningCallbacks = null;
    }
  }

  define('requestAnimationFrame', function requestAnimationFrame(callback) {
    if (typeof callback !== 'function') {
      throw new TypeError("Failed to execute 'requestAnimationFrame': " +
                          "parameter 1 is not of type 'Function'");
    }
    const id = ++lastFrameId;
    frameCallbacks.set(id, callback);
    if (!frameRequested) {
      frameRequested = true;
      native.requestFrame(runFrame);
    }
    return id;
  });

  define('cancelAnimationFrame', function cancelAnimationFrame(handle) {
    const id = Number(handle);
    frameCallbacks.delete(id);
    if (runningCallbacks) runningCallbacks.delete(id);
  });
})
