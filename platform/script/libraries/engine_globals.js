// What the bundled libraries expect of the global object and this engine
// does not offer, given to them alone (esbuild's inject: their references to
// these globals are replaced by these exports).
//
// SharedArrayBuffer: the engine leaves it out (shared memory is off without
// cross-origin isolation). The URL library reads its prototype's getters to
// tell shared buffers apart; these refuse every value, which is true here:
// no value is a shared buffer.
class NoSharedArrayBuffer {
  get byteLength() { throw new TypeError('not a SharedArrayBuffer'); }
  get growable() { throw new TypeError('not a SharedArrayBuffer'); }
}
const SharedArrayBufferOrStandIn =
    typeof globalThis.SharedArrayBuffer === 'function' ? globalThis.SharedArrayBuffer
                                                       : NoSharedArrayBuffer;
export { SharedArrayBufferOrStandIn as SharedArrayBuffer };
