// A small application using the web platform's globals, bundled as an
// application's bundler would bundle it (see ../README.md).
import { Clock } from './clock.js';
import { explode } from './fail.js';

host.registerApplication('VeskoraApp', () => {
  const clock = new Clock();
  const url = new URL('../items?id=7&tag=a b', 'https://api.example.com/v1/users/');
  console.log('url', url.href, url.searchParams.get('tag'));
  console.log('base64', btoa('host'), atob('aG9zdA'));
  const bytes = new TextEncoder().encode('h\u00e9\u{1F600}');
  console.log('utf8', bytes.length, new TextDecoder().decode(bytes) === 'h\u00e9\u{1F600}');
  console.log('uuid', /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/
                          .test(crypto.randomUUID()));
  const state = { seen: new Set(['a']), when: new Date(0) };
  state.self = state;
  const copy = structuredClone(state);
  console.log('clone', copy.self === copy, copy.seen.has('a'), copy.when.getTime());
  console.log('self', self === globalThis);

  const controller = new AbortController();
  controller.signal.addEventListener('abort', () => console.log('aborted', controller.signal.reason));
  const timeout = AbortSignal.timeout(2500);
  timeout.onabort = () => console.log('timed out', clock.elapsed(), timeout.reason.name);

  queueMicrotask(() => console.log('microtask'));
  setImmediate((what) => console.log('immediate', what), 'now');
  setTimeout((a, b) => {
    console.log('timeout', clock.elapsed(), a, b);
    controller.abort('done');
  }, 2 ** 32 + 1000, 'x', 5);  // the delay wraps as a 32-bit integer: 1000 ms
  requestAnimationFrame((t) => console.log('frame', t.toFixed(3)));
  console.count('launch');
  console.table([{ name: 'a', n: 1 }]);
  setTimeout(explode, 3000, 'the end');
});
