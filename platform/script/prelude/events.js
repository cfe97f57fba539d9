// DOMException, Event, EventTarget, AbortController and AbortSignal, as the
// web platform defines them, for a target that is in no tree: an event is
// dispatched to its target alone (capturing listeners first), and an
// exception a listener throws is reported as uncaught and does not stop the
// others.
(function (native, internal) {
  'use strict';
  const {defineProperty, defineProperties, getOwnPropertyDescriptor} = Object;

  function define(name, value) {
    defineProperty(globalThis, name, {value, writable: true, configurable: true});
  }

  // Interface members are enumerable accessors and methods on the prototype.
  function expose(proto, names) {
    for (const name of names) {
      const d = getOwnPropertyDescriptor(proto, name);
      d.enumerable = true;
      defineProperty(proto, name, d);
    }
  }

  function requireArguments(count, given, what) {
    if (given < count) {
      throw new TypeError(what + ': ' + count + ' argument' + (count > 1 ? 's' : '') +
                          ' required, but only ' + given + ' present');
    }
  }

  // --- DOMException ----------------------------------------------------------

  const legacyCodes = {
    IndexSizeError: 1, HierarchyRequestError: 3, WrongDocumentError: 4, InvalidCharacterError: 5,
    NoModificationAllowedError: 7, NotFoundError: 8, NotSupportedError: 9,
    InUseAttributeError: 10, InvalidStateError: 11, SyntaxError: 12, InvalidModificationError: 13,
    NamespaceError: 14, InvalidAccessError: 15, TypeMismatchError: 17, SecurityError: 18,
    NetworkError: 19, AbortError: 20, URLMismatchError: 21, QuotaExceededError: 22,
    TimeoutError: 23, InvalidNodeTypeError: 24, DataCloneError: 25,
  };
  const legacyConstants = {
    INDEX_SIZE_ERR: 1, DOMSTRING_SIZE_ERR: 2, HIERARCHY_REQUEST_ERR: 3, WRONG_DOCUMENT_ERR: 4,
    INVALID_CHARACTER_ERR: 5, NO_DATA_ALLOWED_ERR: 6, NO_MODIFICATION_ALLOWED_ERR: 7,
    NOT_FOUND_ERR: 8, NOT_SUPPORTED_ERR: 9, INUSE_ATTRIBUTE_ERR: 10, INVALID_STATE_ERR: 11,
    SYNTAX_ERR: 12, INVALID_MODIFICATION_ERR: 13, NAMESPACE_ERR: 14, INVALID_ACCESS_ERR: 15,
    VALIDATION_ERR: 16, TYPE_MISMATCH_ERR: 17, SECURITY_ERR: 18, NETWORK_ERR: 19, ABORT_ERR: 20,
    URL_MISMATCH_ERR: 21, QUOTA_EXCEEDED_ERR: 22, TIMEOUT_ERR: 23, INVALID_NODE_TYPE_ERR: 24,
    DATA_CLONE_ERR: 25,
  };

  class DOMException extends Error {
    #name;
    #message;
    constructor(message = '', name = 'Error') {
      super();
      this.#message = String(message);
      this.#name = String(name);
    }
    get name() { return this.#name; }
    get message() { return this.#message; }
    get code() { return legacyCodes[this.#name] || 0; }
    static isDOMException(v) { return v !== null && typeof v === 'object' && #name in v; }
  }
  const isDOMException = DOMException.isDOMException;
  delete DOMException.isDOMException;
  expose(DOMException.prototype, ['name', 'message', 'code']);
  for (const [k, v] of Object.entries(legacyConstants)) {
    defineProperty(DOMException, k, {value: v, enumerable: true});
    defineProperty(DOMException.prototype, k, {value: v, enumerable: true});
  }
  defineProperty(DOMException.prototype, Symbol.toStringTag,
                 {value: 'DOMException', configurable: true});
  define('DOMException', DOMException);
  internal.DOMException = DOMException;
  internal.isDOMException = isDOMException;

  // --- Event -----------------------------------------------------------------

  const NONE = 0, CAPTURING_PHASE = 1, AT_TARGET = 2, BUBBLING_PHASE = 3;
  const trusted = Symbol('trusted');

  class Event {
    #type;
    #bubbles;
    #cancelable;
    #composed;
    #target = null;
    #currentTarget = null;
    #phase = NONE;
    #canceled = false;
    #stopPropagation = false;
    #stopImmediate = false;
    #dispatching = false;
    #inPassiveListener = false;
    #trusted = false;
    #timeStamp = internal.monotonicNow();

    constructor(type, eventInitDict = undefined) {
      requireArguments(1, arguments.length, "Failed to construct 'Event'");
      this.#type = String(type);
      if (eventInitDict === trusted) {
        this.#trusted = true;
        eventInitDict = undefined;
      }
      const init = eventInitDict == null ? {} : eventInitDict;
      if (typeof init !== 'object' && typeof init !== 'function') {
        throw new TypeError("Failed to construct 'Event': the event init is not an object");
      }
      this.#bubbles = !!init.bubbles;
      this.#cancelable = !!init.cancelable;
      this.#composed = !!init.composed;
    }
    get type() { return this.#type; }
    get target() { return this.#target; }
    get srcElement() { return this.#target; }
    get currentTarget() { return this.#currentTarget; }
    composedPath() { return this.#currentTarget ? [this.#currentTarget] : []; }
    get eventPhase() { return this.#phase; }
    stopPropagation() { this.#stopPropagation = true; }
    get cancelBubble() { return this.#stopPropagation; }
    set cancelBubble(v) { if (v) this.#stopPropagation = true; }
    stopImmediatePropagation() { this.#stopPropagation = true; this.#stopImmediate = true; }
    get bubbles() { return this.#bubbles; }
    get cancelable() { return this.#cancelable; }
    get returnValue() { return !this.#canceled; }
    set returnValue(v) { if (!v) this.preventDefault(); }
    preventDefault() {
      if (this.#cancelable && !this.#inPassiveListener) this.#canceled = true;
    }
    get defaultPrevented() { return this.#canceled; }
    get composed() { return this.#composed; }
    get isTrusted() { return this.#trusted; }
    get timeStamp() { return this.#timeStamp; }

    // Dispatches this event to `target`, whose listeners are `listeners`
    // (a map of type to listener records); returns !defaultPrevented.
    static dispatch(event, target, listeners) {
      if (event.#dispatching) {
        throw new internal.DOMException('The event is already being dispatched.', 'InvalidStateError');
      }
      event.#dispatching = true;
      event.#target = target;
      event.#currentTarget = target;
      event.#phase = AT_TARGET;
      try {
        const list = listeners.get(event.#type);
        if (list) {
          const snapshot = list.slice();
          for (const capturing of [true, false]) {
            for (const l of snapshot) {
              if (event.#stopImmediate) break;
              if (l.removed || l.capture !== capturing) continue;
              if (l.once) removeListener(listeners, event.#type, l);
              event.#inPassiveListener = l.passive;
              try {
                const cb = l.callback;
                if (typeof cb === 'function') {
                  cb.call(target, event);
                } else {
                  const handle = cb.handleEvent;
                  if (typeof handle !== 'function') {
                    throw new TypeError("The listener's handleEvent is not a function");
                  }
                  handle.call(cb, event);
                }
              } catch (e) {
                native.reportError(e, 'event listener');
              }
              event.#inPassiveListener = false;
            }
          }
        }
      } finally {
        event.#dispatching = false;
        event.#phase = NONE;
        event.#currentTarget = null;
        event.#stopPropagation = false;
        event.#stopImmediate = false;
      }
      return !event.#canceled;
    }
    static isEvent(v) { return v !== null && typeof v === 'object' && #type in v; }
  }
  const dispatch = Event.dispatch;
  const isEvent = Event.isEvent;
  delete Event.dispatch;
  delete Event.isEvent;
  expose(Event.prototype, ['type', 'target', 'srcElement', 'currentTarget', 'composedPath',
                           'eventPhase', 'stopPropagation', 'cancelBubble',
                           'stopImmediatePropagation', 'bubbles', 'cancelable', 'returnValue',
                           'preventDefault', 'defaultPrevented', 'composed', 'isTrusted',
                           'timeStamp']);
  for (const [k, v] of [['NONE', NONE], ['CAPTURING_PHASE', CAPTURING_PHASE],
                        ['AT_TARGET', AT_TARGET], ['BUBBLING_PHASE', BUBBLING_PHASE]]) {
    defineProperty(Event, k, {value: v, enumerable: true});
    defineProperty(Event.prototype, k, {value: v, enumerable: true});
  }
  defineProperty(Event.prototype, Symbol.toStringTag, {value: 'Event', configurable: true});
  define('Event', Event);
  internal.Event = Event;

  // --- EventTarget -----------------------------------------------------------

  function flattenOptions(options) {
    if (options !== null && (typeof options === 'object' || typeof options === 'function')) {
      return !!options.capture;
    }
    return !!options;
  }

  function removeListener(listeners, type, record) {
    const list = listeners.get(type);
    if (!list) return;
    const i = list.indexOf(record);
    if (i >= 0) list.splice(i, 1);
    record.removed = true;
  }

  class EventTarget {
    #listeners = new Map();  // type -> [{callback, capture, once, passive, removed}]

    constructor() {}

    addEventListener(type, callback, options = undefined) {
      requireArguments(2, arguments.length, "Failed to execute 'addEventListener' on 'EventTarget'");
      type = String(type);
      if (callback === null || callback === undefined) return;
      if (typeof callback !== 'function' && typeof callback !== 'object') {
        throw new TypeError("Failed to execute 'addEventListener' on 'EventTarget': " +
                            'the listener is not a function or an object');
      }
      const capture = flattenOptions(options);
      let once = false, passive = false, signal = null;
      if (options !== null && typeof options === 'object') {
        once = !!options.once;
        passive = !!options.passive;
        if (options.signal !== undefined) {
          signal = options.signal;
          if (!(signal instanceof AbortSignal)) {
            throw new TypeError("Failed to execute 'addEventListener' on 'EventTarget': " +
                                "member signal is not of type 'AbortSignal'");
          }
        }
      }
      if (signal && signal.aborted) return;
      let list = this.#listeners.get(type);
      if (!list) this.#listeners.set(type, list = []);
      if (list.some(l => l.callback === callback && l.capture === capture)) return;
      const record = {callback, capture, once, passive, removed: false};
      list.push(record);
      if (signal) {
        const listeners = this.#listeners;
        addAbortAlgorithm(signal, () => removeListener(listeners, type, record));
      }
    }

    removeEventListener(type, callback, options = undefined) {
      requireArguments(2, arguments.length,
                       "Failed to execute 'removeEventListener' on 'EventTarget'");
      type = String(type);
      const capture = flattenOptions(options);
      const list = this.#listeners.get(type);
      if (!list) return;
      const record = list.find(l => l.callback === callback && l.capture === capture);
      if (record) removeListener(this.#listeners, type, record);
    }

    dispatchEvent(event) {
      requireArguments(1, arguments.length, "Failed to execute 'dispatchEvent' on 'EventTarget'");
      if (!isEvent(event)) {
        throw new TypeError("Failed to execute 'dispatchEvent' on 'EventTarget': " +
                            "parameter 1 is not of type 'Event'");
      }
      return dispatch(event, this, this.#listeners);
    }
  }
  expose(EventTarget.prototype, ['addEventListener', 'removeEventListener', 'dispatchEvent']);
  defineProperty(EventTarget.prototype, Symbol.toStringTag,
                 {value: 'EventTarget', configurable: true});
  define('EventTarget', EventTarget);
  internal.EventTarget = EventTarget;

  // --- AbortSignal and AbortController ----------------------------------------

  const construct = Symbol('construct');
  const abortAlgorithms = new WeakMap();  // signal -> [function]

  function addAbortAlgorithm(signal, fn) {
    abortAlgorithms.get(signal).push(fn);
  }

  class AbortSignal extends EventTarget {
    #aborted = false;
    #reason = undefined;
    #onabort = null;

    constructor(token) {
      if (token !== construct) throw new TypeError('Illegal constructor');
      super();
      abortAlgorithms.set(this, []);
    }
    get aborted() { return this.#aborted; }
    get reason() { return this.#reason; }
    throwIfAborted() {
      if (this.#aborted) throw this.#reason;
    }
    get onabort() { return this.#onabort; }
    set onabort(handler) {
      const wasSet = this.#onabort !== null;
      this.#onabort = typeof handler === 'function' || (handler !== null && typeof handler === 'object')
                          ? handler : null;
      if (!wasSet && this.#onabort !== null) {
        this.addEventListener('abort', event => {
          const h = this.#onabort;
          if (typeof h === 'function') h.call(this, event);
        });
      }
    }

    static abort(reason = undefined) {
      const signal = new AbortSignal(construct);
      signal.#aborted = true;
      signal.#reason = reason !== undefined
          ? reason : new DOMException('signal is aborted without reason', 'AbortError');
      return signal;
    }

    // Aborts with a TimeoutError after `milliseconds` of host time.
    static timeout(milliseconds) {
      requireArguments(1, arguments.length, "Failed to execute 'timeout' on 'AbortSignal'");
      const ms = Number(milliseconds);
      if (!Number.isFinite(ms) || Math.trunc(ms) < 0 || Math.trunc(ms) > Number.MAX_SAFE_INTEGER) {
        throw new TypeError("Failed to execute 'timeout' on 'AbortSignal': " +
                            'the delay is outside the range of an unsigned long long');
      }
      const signal = new AbortSignal(construct);
      native.after(Math.trunc(ms), () => {
        signalAbort(signal, new DOMException('signal timed out', 'TimeoutError'));
      });
      return signal;
    }

    // A signal that aborts when the first of `signals` does.
    static any(signals) {
      requireArguments(1, arguments.length, "Failed to execute 'any' on 'AbortSignal'");
      if (signals === null || typeof signals !== 'object' ||
          typeof signals[Symbol.iterator] !== 'function') {
        throw new TypeError("Failed to execute 'any' on 'AbortSignal': " +
                            'the argument is not a sequence of signals');
      }
      const sources = [];
      for (const s of signals) {
        if (!(s instanceof AbortSignal)) {
          throw new TypeError("Failed to execute 'any' on 'AbortSignal': " +
                              "an element is not of type 'AbortSignal'");
        }
        sources.push(s);
      }
      const result = new AbortSignal(construct);
      for (const s of sources) {
        if (s.#aborted) {
          result.#aborted = true;
          result.#reason = s.#reason;
          return result;
        }
      }
      for (const s of sources) {
        addAbortAlgorithm(s, () => signalAbort(result, s.#reason));
      }
      return result;
    }

    static signalAbort(signal, reason) {
      if (signal.#aborted) return;
      signal.#aborted = true;
      signal.#reason = reason !== undefined
          ? reason : new DOMException('signal is aborted without reason', 'AbortError');
      const algorithms = abortAlgorithms.get(signal);
      abortAlgorithms.set(signal, []);
      for (const fn of algorithms) fn();
      signal.dispatchEvent(new Event('abort', trusted));
    }
  }
  const signalAbort = AbortSignal.signalAbort;
  delete AbortSignal.signalAbort;
  expose(AbortSignal.prototype, ['aborted', 'reason', 'throwIfAborted', 'onabort']);
  defineProperty(AbortSignal.prototype, Symbol.toStringTag,
                 {value: 'AbortSignal', configurable: true});
  define('AbortSignal', AbortSignal);

  class AbortController {
    #signal = new AbortSignal(construct);
    get signal() { return this.#signal; }
    abort(reason = undefined) { signalAbort(this.#signal, reason); }
  }
  expose(AbortController.prototype, ['signal', 'abort']);
  defineProperty(AbortController.prototype, Symbol.toStringTag,
                 {value: 'AbortController', configurable: true});
  define('AbortController', AbortController);
})
