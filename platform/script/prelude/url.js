// URL and URLSearchParams, from the WHATWG URL standard's reference
// implementation, compiled into the host (libraries/url.js).
(function (native, internal) {
  'use strict';
  const library = native.load('url');
  for (const name of ['URL', 'URLSearchParams']) {
    Object.defineProperty(globalThis, name,
                          {value: library[name], writable: true, configurable: true});
  }
})
