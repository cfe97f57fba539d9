// The first part of the prelude: how the others are loaded. The parts that
// make globals a bundle may never use are loaded the first time a script
// reads one of their globals (a `typeof` check included), so a context
// costs little to make; assigning such a global first replaces it unloaded.
(function (native, internal) {
  'use strict';
  const {defineProperty, getOwnPropertyDescriptor} = Object;
  const loaded = new Set();

  // Runs the part `name` once, with the same native parts and shared object.
  internal.require = function (name) {
    if (loaded.has(name)) return;
    loaded.add(name);
    try {
      native.part(name)(native, internal);
    } catch (e) {
      loaded.delete(name);
      throw e;
    }
  };

  function lazy(part, names) {
    for (const name of names) {
      defineProperty(globalThis, name, {
        get() {
          internal.require(part);
          const d = getOwnPropertyDescriptor(globalThis, name);
          return d && 'value' in d ? d.value : undefined;
        },
        set(value) {
          defineProperty(globalThis, name, {value, writable: true, configurable: true});
        },
        configurable: true,
      });
    }
  }

  lazy('events', ['DOMException', 'Event', 'EventTarget', 'AbortController', 'AbortSignal']);
  lazy('encoding', ['TextEncoder', 'TextDecoder', 'atob', 'btoa', 'crypto', 'Crypto']);
  lazy('clone', ['structuredClone']);
  lazy('url', ['URL', 'URLSearchParams']);
})
