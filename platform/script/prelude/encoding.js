// TextEncoder, TextDecoder, atob, btoa and crypto, on the host's native
// codecs and its random source.
//
// TextDecoder knows UTF-8 (the default), UTF-16LE, UTF-16BE and
// windows-1252 (which "latin1", "ascii" and "iso-8859-1" also name) under
// every label the Encoding standard gives them; any other label is a
// RangeError.
// crypto has getRandomValues and randomUUID; there is no crypto.subtle.
(function (native, internal) {
  'use strict';
  const {defineProperty, getOwnPropertyDescriptor, getPrototypeOf} = Object;
  internal.require('events');
  const DOMException = internal.DOMException;
  const TypedArray = getPrototypeOf(Uint8Array);
  const typedArrayTag = Function.prototype.call.bind(
      getOwnPropertyDescriptor(TypedArray.prototype, Symbol.toStringTag).get);
  const typedArrayBuffer = Function.prototype.call.bind(
      getOwnPropertyDescriptor(TypedArray.prototype, 'buffer').get);
  const typedArrayOffset = Function.prototype.call.bind(
      getOwnPropertyDescriptor(TypedArray.prototype, 'byteOffset').get);
  const typedArrayLength = Function.prototype.call.bind(
      getOwnPropertyDescriptor(TypedArray.prototype, 'byteLength').get);
  const getter = (proto, name) =>
      Function.prototype.call.bind(getOwnPropertyDescriptor(proto, name).get);
  const dataViewBuffer = getter(DataView.prototype, 'buffer');
  const dataViewOffset = getter(DataView.prototype, 'byteOffset');
  const dataViewLength = getter(DataView.prototype, 'byteLength');
  const arrayBufferLength = getter(ArrayBuffer.prototype, 'byteLength');

  function define(name, value) {
    defineProperty(globalThis, name, {value, writable: true, configurable: true});
  }

  function expose(proto, names, tag) {
    for (const name of names) {
      const d = getOwnPropertyDescriptor(proto, name);
      d.enumerable = true;
      defineProperty(proto, name, d);
    }
    defineProperty(proto, Symbol.toStringTag, {value: tag, configurable: true});
  }

  function requireArguments(count, given, what) {
    if (given < count) {
      throw new TypeError(what + ': ' + count + ' argument' + (count > 1 ? 's' : '') +
                          ' required, but only ' + given + ' present');
    }
  }

  // WebIDL DOMString: a symbol is refused.
  function toDOMString(v) {
    if (typeof v === 'symbol') throw new TypeError('Cannot convert a Symbol value to a string');
    return String(v);
  }

  // The bytes of a BufferSource (an ArrayBuffer or a view of one), as a
  // Uint8Array over the same memory.
  function bytesOf(source, what) {
    if (ArrayBuffer.isView(source)) {
      if (typedArrayTag(source) !== undefined) {
        return new Uint8Array(typedArrayBuffer(source), typedArrayOffset(source),
                              typedArrayLength(source));
      }
      return new Uint8Array(dataViewBuffer(source), dataViewOffset(source), dataViewLength(source));
    }
    let length;
    try { length = arrayBufferLength(source); } catch (_) {
      throw new TypeError(what + ': the argument is not an ArrayBuffer or a view of one');
    }
    return new Uint8Array(source, 0, length);
  }

  // --- atob and btoa -----------------------------------------------------------

  define('btoa', function btoa(data) {
    requireArguments(1, arguments.length, "Failed to execute 'btoa'");
    const out = native.base64Encode(toDOMString(data));
    if (out === null) {
      throw new DOMException('The string to be encoded contains characters outside of the ' +
                             'Latin1 range.', 'InvalidCharacterError');
    }
    return out;
  });

  define('atob', function atob(data) {
    requireArguments(1, arguments.length, "Failed to execute 'atob'");
    const out = native.base64Decode(toDOMString(data));
    if (out === null) {
      throw new DOMException('The string to be decoded is not correctly encoded.',
                             'InvalidCharacterError');
    }
    return out;
  });

  // --- TextEncoder ---------------------------------------------------------------

  class TextEncoder {
    get encoding() { return 'utf-8'; }
    encode(input = '') { return native.utf8Encode(toDOMString(input)); }
    encodeInto(source, destination) {
      requireArguments(2, arguments.length, "Failed to execute 'encodeInto' on 'TextEncoder'");
      if (!(destination instanceof Uint8Array)) {
        throw new TypeError("Failed to execute 'encodeInto' on 'TextEncoder': " +
                            "parameter 2 is not of type 'Uint8Array'");
      }
      const [read, written] = native.utf8EncodeInto(toDOMString(source), destination);
      return {read, written};
    }
  }
  expose(TextEncoder.prototype, ['encoding', 'encode', 'encodeInto'], 'TextEncoder');
  define('TextEncoder', TextEncoder);

  // --- TextDecoder ---------------------------------------------------------------

  const labels = new Map();
  for (const l of ['unicode-1-1-utf-8', 'unicode11utf8', 'unicode20utf8', 'utf-8', 'utf8',
                   'x-unicode20utf8']) {
    labels.set(l, 'utf-8');
  }
  for (const l of ['csunicode', 'iso-10646-ucs-2', 'ucs-2', 'unicode', 'unicodefeff', 'utf-16',
                   'utf-16le']) {
    labels.set(l, 'utf-16le');
  }
  for (const l of ['unicodefffe', 'utf-16be']) labels.set(l, 'utf-16be');
  for (const l of ['ansi_x3.4-1968', 'ascii', 'cp1252', 'cp819', 'csisolatin1', 'ibm819',
                   'iso-8859-1', 'iso-ir-100', 'iso8859-1', 'iso88591', 'iso_8859-1',
                   'iso_8859-1:1987', 'l1', 'latin1', 'us-ascii', 'windows-1252', 'x-cp1252']) {
    labels.set(l, 'windows-1252');
  }

  // windows-1252 differs from the first 256 code points only in 0x80-0x9F.
  const windows1252High = [
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  ];

  function decodeWindows1252(bytes) {
    const parts = [];
    const kChunk = 8192;
    for (let start = 0; start < bytes.length; start += kChunk) {
      const end = Math.min(bytes.length, start + kChunk);
      const units = new Array(end - start);
      for (let i = start; i < end; ++i) {
        const b = bytes[i];
        units[i - start] = b >= 0x80 && b <= 0x9F ? windows1252High[b - 0x80] : b;
      }
      parts.push(String.fromCharCode.apply(null, units));
    }
    return parts.join('');
  }

  // UTF-16 code units from bytes; an odd byte left over is returned too.
  function utf16Units(bytes, bigEndian) {
    const n = bytes.length >> 1;
    const units = new Array(n);
    for (let i = 0; i < n; ++i) {
      const a = bytes[2 * i], b = bytes[2 * i + 1];
      units[i] = bigEndian ? (a << 8) | b : (b << 8) | a;
    }
    return units;
  }

  class TextDecoder {
    #encoding;
    #fatal;
    #ignoreBOM;
    #pending = null;   // bytes of an incomplete sequence kept for the next call
    #bomSeen = false;  // the start of the stream has been decoded

    constructor(label = 'utf-8', options = undefined) {
      const name = labels.get(toDOMString(label).replace(/^[\t\n\f\r ]+|[\t\n\f\r ]+$/g, '')
                                                .toLowerCase());
      if (name === undefined) {
        throw new RangeError("Failed to construct 'TextDecoder': The encoding label provided ('" +
                             String(label) + "') is invalid or not supported.");
      }
      const o = options == null ? {} : options;
      this.#encoding = name;
      this.#fatal = !!o.fatal;
      this.#ignoreBOM = !!o.ignoreBOM;
    }
    get encoding() { return this.#encoding; }
    get fatal() { return this.#fatal; }
    get ignoreBOM() { return this.#ignoreBOM; }

    decode(input = undefined, options = undefined) {
      const stream = options != null && !!options.stream;
      let bytes = input === undefined ? new Uint8Array(0)
                                      : bytesOf(input, "Failed to execute 'decode' on 'TextDecoder'");
      if (this.#pending) {
        const joined = new Uint8Array(this.#pending.length + bytes.length);
        joined.set(this.#pending);
        joined.set(bytes, this.#pending.length);
        bytes = joined;
        this.#pending = null;
      }
      let text;
      try {
        text = this.#encoding === 'utf-8'          ? this.#decodeUtf8(bytes, stream)
             : this.#encoding === 'windows-1252' ? decodeWindows1252(bytes)
                                                 : this.#decodeUtf16(bytes, stream);
      } catch (e) {
        this.#bomSeen = false;
        throw e;
      }
      if (!this.#bomSeen && text.length > 0) {
        this.#bomSeen = true;
        if (!this.#ignoreBOM && text.charCodeAt(0) === 0xFEFF) text = text.slice(1);
      }
      if (!stream) {
        this.#bomSeen = false;
        this.#pending = null;
      }
      return text;
    }

    #decodeUtf8(bytes, stream) {
      // The engine's copy of the bytes, so the caller's buffer stays its own.
      const own = new Uint8Array(bytes);
      const result = native.utf8Decode(own, this.#fatal, stream);
      if (result === null) {
        this.#pending = null;
        throw new TypeError("Failed to execute 'decode' on 'TextDecoder': " +
                            'The encoded data was not valid utf-8.');
      }
      const [text, used] = result;
      if (used < own.length) this.#pending = own.slice(used);
      return text;
    }

    #decodeUtf16(bytes, stream) {
      const units = utf16Units(bytes, this.#encoding === 'utf-16be');
      let end = units.length;
      let keep = bytes.length & 1;
      // A high surrogate at the end may be completed by the next chunk.
      if (stream && end > 0 && units[end - 1] >= 0xD800 && units[end - 1] <= 0xDBFF) {
        --end;
        keep += 2;
      }
      let text = '';
      for (let i = 0; i < end; ++i) {
        const u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < end && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
          text += String.fromCharCode(u, units[++i]);
        } else if (u >= 0xD800 && u <= 0xDFFF) {
          if (this.#fatal) {
            throw new TypeError("Failed to execute 'decode' on 'TextDecoder': " +
                                'The encoded data was not valid utf-16.');
          }
          text += '\uFFFD';
        } else {
          text += String.fromCharCode(u);
        }
      }
      if (keep > 0) {
        if (stream) {
          this.#pending = bytes.slice(bytes.length - keep);
        } else if (this.#fatal) {
          throw new TypeError("Failed to execute 'decode' on 'TextDecoder': " +
                              'The encoded data was not valid utf-16.');
        } else {
          text += '\uFFFD';
        }
      }
      return text;
    }
  }
  expose(TextDecoder.prototype, ['encoding', 'fatal', 'ignoreBOM', 'decode'], 'TextDecoder');
  define('TextDecoder', TextDecoder);

  // --- crypto ------------------------------------------------------------------------

  const integerArrays = new Set(['Int8Array', 'Uint8Array', 'Uint8ClampedArray', 'Int16Array',
                                 'Uint16Array', 'Int32Array', 'Uint32Array', 'BigInt64Array',
                                 'BigUint64Array']);
  const construct = Symbol('construct');

  class Crypto {
    constructor(token) {
      if (token !== construct) throw new TypeError('Illegal constructor');
    }
    getRandomValues(array) {
      requireArguments(1, arguments.length, "Failed to execute 'getRandomValues' on 'Crypto'");
      const tag = ArrayBuffer.isView(array) ? typedArrayTag(array) : undefined;
      if (!integerArrays.has(tag)) {
        throw new DOMException("Failed to execute 'getRandomValues' on 'Crypto': " +
                               'The provided ArrayBufferView is not an integer array type.',
                               'TypeMismatchError');
      }
      const length = typedArrayLength(array);
      if (length > 65536) {
        throw new DOMException("Failed to execute 'getRandomValues' on 'Crypto': The " +
                               "ArrayBufferView's byte length (" + length + ') exceeds the ' +
                               'number of bytes of entropy available via this API (65536).',
                               'QuotaExceededError');
      }
      new Uint8Array(typedArrayBuffer(array), typedArrayOffset(array), length)
          .set(native.randomBytes(length));
      return array;
    }
    randomUUID() { return native.randomUUID(); }
  }
  expose(Crypto.prototype, ['getRandomValues', 'randomUUID'], 'Crypto');
  define('Crypto', Crypto);
  define('crypto', new Crypto(construct));
})
