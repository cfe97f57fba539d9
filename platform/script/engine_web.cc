// The native parts of the web platform's globals, handed to the prelude as
// members of its `native` object: the host clock, base64 and UTF-8 codecs,
// random bytes, the libraries compiled in and source maps. The prelude does
// the argument checks and the web platform's errors; these trust it.
#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/foundation/log.h"
#include "platform/script/embedded_scripts.h"
#include "platform/script/engine_context.h"
#include "platform/script/engine_helpers.h"
#include "platform/script/engine_host.h"
#include "platform/script/js_value.h"
#include "platform/script/source_map_file.h"
#include "platform/script/web_codecs.h"

namespace vk::script {
namespace {

// The code units of String(v).
Utf16String StringUnits(JSContextRef ctx, JSValueRef v) {
  ScopedJSString s = ScopedJSString::Adopt(JSValueToStringCopy(ctx, v, nullptr));
  if (!s) return {};
  return Utf16String(JSStringGetCharactersPtr(s.get()), JSStringGetLength(s.get()));
}

JSValueRef MakeString(JSContextRef ctx, Utf16View units) {
  ScopedJSString s = ScopedJSString::Adopt(JSStringCreateWithCharacters(units.data(), units.size()));
  return JSValueMakeString(ctx, s.get());
}

// A Uint8Array that owns a copy of `bytes`.
JSValueRef MakeBytes(JSContextRef ctx, const void* bytes, std::size_t size, JSValueRef* exception) {
  void* copy = std::malloc(size > 0 ? size : 1);
  if (!copy) {
    *exception = MakeTypeError(ctx, "out of memory");
    return JSValueMakeUndefined(ctx);
  }
  if (size > 0) std::memcpy(copy, bytes, size);
  JSObjectRef array = JSObjectMakeTypedArrayWithBytesNoCopy(
      ctx, kJSTypedArrayTypeUint8Array, copy, size, [](void* p, void*) { std::free(p); }, nullptr,
      exception);
  return array ? static_cast<JSValueRef>(array) : JSValueMakeUndefined(ctx);
}

// The bytes of a typed array argument (the prelude passes Uint8Arrays only).
std::span<std::uint8_t> TypedArrayBytes(JSContextRef ctx, JSValueRef v) {
  if (!JSValueIsObject(ctx, v)) return {};
  JSObjectRef o = JSValueToObject(ctx, v, nullptr);
  if (JSValueGetTypedArrayType(ctx, o, nullptr) == kJSTypedArrayTypeNone) return {};
  auto* base = static_cast<std::uint8_t*>(JSObjectGetTypedArrayBytesPtr(ctx, o, nullptr));
  const std::size_t offset = JSObjectGetTypedArrayByteOffset(ctx, o, nullptr);
  const std::size_t length = JSObjectGetTypedArrayByteLength(ctx, o, nullptr);
  if (!base) return {};
  return {base + offset, length};
}

JSObjectRef FunctionArgument(JSContextRef ctx, size_t argc, const JSValueRef argv[], size_t i) {
  if (i >= argc || !JSValueIsObject(ctx, argv[i])) return nullptr;
  JSObjectRef f = JSValueToObject(ctx, argv[i], nullptr);
  return JSObjectIsFunction(ctx, f) ? f : nullptr;
}

double NumberArgument(JSContextRef ctx, size_t argc, const JSValueRef argv[], size_t i) {
  return i < argc ? JSValueToNumber(ctx, argv[i], nullptr) : NAN;
}

// Milliseconds of a host duration.
double Milliseconds(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The libraries compiled in, by the name the prelude loads them with, as
// engine strings made once (the text is the program's and never changes);
// null for an unknown name.
JSStringRef LibrarySource(const std::string& name) {
  static const auto* strings = new std::pair<ScopedJSString, ScopedJSString>(
      MakeEmbeddedString(kUrlLibrarySource), MakeEmbeddedString(kSourceMapLibrarySource));
  if (name == "url") return strings->first.get();
  if (name == "source-map") return strings->second.get();
  return nullptr;
}

}  // namespace

struct EngineHost::Natives {
#define VK_NATIVE(name)                                                                    \
  static JSValueRef name(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,        \
                         const JSValueRef argv[], JSValueRef* exception)

  // monotonicNow(): host time in ms since the context began.
  VK_NATIVE(MonotonicNow) {
    (void)argc, (void)argv, (void)exception;
    EngineHost* host = From(ctx);
    if (!host || !host->context_) return JSValueMakeNumber(ctx, 0);
    return JSValueMakeNumber(ctx,
                             Milliseconds(host->options_.scheduler->Now() - host->context_->origin));
  }

  // reportError(error, where): logs an exception nobody could catch (in an
  // event listener, a microtask, an animation frame) and reports it.
  VK_NATIVE(ReportError) {
    (void)exception;
    const std::string where = argc > 1 ? ToStdString(ctx, argv[1]) : std::string("script");
    LogUncaughtException(ctx, argc > 0 ? argv[0] : JSValueMakeUndefined(ctx), where);
    return JSValueMakeUndefined(ctx);
  }

  // warn(text): a warning of the host about the script's environment.
  VK_NATIVE(Warn) {
    (void)exception;
    if (argc > 0) FrameworkLog(LogLevel::kWarning, ToStdString(ctx, argv[0]));
    return JSValueMakeUndefined(ctx);
  }

  // after(ms, fn): calls fn once `ms` of host time have passed (any number
  // of milliseconds, unlike setTimeout's 32-bit delays).
  VK_NATIVE(After) {
    (void)exception;
    EngineHost* host = From(ctx);
    JSObjectRef fn = FunctionArgument(ctx, argc, argv, 1);
    if (!host || !host->context_ || !fn) return JSValueMakeUndefined(ctx);
    double ms = NumberArgument(ctx, argc, argv, 0);
    if (!(ms >= 0)) ms = 0;
    // Far enough never to come, near enough not to overflow the clock.
    constexpr double kLongestMs = 1e12;
    const auto delay = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double, std::milli>(std::min(ms, kLongestMs)));
    host->AddInternalTimer(fn, {}, delay);
    return JSValueMakeUndefined(ctx);
  }

  // requestFrame(fn): calls fn(frameTime) at the next animation frame:
  // frames come at the multiples of 1/60 s of host time since the context
  // began, and frameTime is the frame's time in ms since then.
  VK_NATIVE(RequestFrame) {
    (void)exception;
    EngineHost* host = From(ctx);
    JSObjectRef fn = FunctionArgument(ctx, argc, argv, 0);
    if (!host || !host->context_ || !fn) return JSValueMakeUndefined(ctx);
    const std::int64_t now =
        (host->options_.scheduler->Now() - host->context_->origin).count();  // ns
    constexpr std::int64_t kSecond = 1'000'000'000;
    const std::int64_t frame = now * 60 / kSecond + 1;
    const std::int64_t at = (frame * kSecond + 59) / 60;  // the frame's first nanosecond
    JSValueRef frame_time = JSValueMakeNumber(ctx, static_cast<double>(frame) * 1000.0 / 60.0);
    host->AddInternalTimer(fn, {frame_time}, Duration(at - now));
    return JSValueMakeUndefined(ctx);
  }

  // load(name): runs a library compiled into the host and returns what it
  // exports.
  VK_NATIVE(Load) {
    const std::string name = argc > 0 ? ToStdString(ctx, argv[0]) : std::string();
    JSStringRef source = LibrarySource(name);
    if (!source) {
      *exception = MakeTypeError(ctx, "no library " + name);
      return JSValueMakeUndefined(ctx);
    }
    JSObjectRef body = JSObjectMakeFunction(ctx, nullptr, 0, nullptr, source,
                                            ScopedJSString("prelude:" + name + ".js").get(), 1,
                                            exception);
    if (!body) return JSValueMakeUndefined(ctx);
    JSValueRef exports = JSObjectCallAsFunction(ctx, body, nullptr, 0, nullptr, exception);
    return exports ? exports : JSValueMakeUndefined(ctx);
  }

  // sourceMapText(url): the text of the source map of the script at `url`,
  // or null when it has none or it cannot be read (logged).
  VK_NATIVE(SourceMapText) {
    (void)exception;
    EngineHost* host = From(ctx);
    if (!host || !host->context_ || argc < 1) return JSValueMakeNull(ctx);
    const std::string url = ToStdString(ctx, argv[0]);
    const auto& urls = host->context_->source_map_urls;
    auto it = urls.find(url);
    if (it == urls.end()) return JSValueMakeNull(ctx);
    const FileSystem& fs = host->options_.fs ? *host->options_.fs : RealFileSystem();
    Result<std::string> text = ReadSourceMap(fs, it->second, url, host->options_.package_path);
    if (!text.ok()) {
      FrameworkLog(LogLevel::kWarning, "The source map of " + url + " could not be read: " +
                                           text.error().description);
      return JSValueMakeNull(ctx);
    }
    return JSValueMakeString(ctx, ScopedJSString(text.value()).get());
  }

  // base64Encode(binaryString): the base64 text, or null when a code unit
  // is above 0xFF.
  VK_NATIVE(Base64Encode) {
    (void)exception;
    std::optional<std::string> out = EncodeBase64(StringUnits(ctx, argc > 0 ? argv[0] : nullptr));
    if (!out) return JSValueMakeNull(ctx);
    return JSValueMakeString(ctx, ScopedJSString(*out).get());
  }

  // base64Decode(text): the bytes as a binary string, or null when the text
  // is not base64.
  VK_NATIVE(Base64Decode) {
    (void)exception;
    std::optional<Utf16String> out = DecodeBase64(StringUnits(ctx, argc > 0 ? argv[0] : nullptr));
    if (!out) return JSValueMakeNull(ctx);
    return MakeString(ctx, *out);
  }

  // utf8Encode(string): a new Uint8Array of its UTF-8.
  VK_NATIVE(Utf8Encode) {
    const std::string bytes = EncodeUtf8(StringUnits(ctx, argc > 0 ? argv[0] : nullptr));
    return MakeBytes(ctx, bytes.data(), bytes.size(), exception);
  }

  // utf8EncodeInto(string, uint8Array): [code units read, bytes written].
  VK_NATIVE(Utf8EncodeInto) {
    const Utf16String text = StringUnits(ctx, argc > 0 ? argv[0] : nullptr);
    const EncodeIntoResult r =
        EncodeUtf8Into(text, TypedArrayBytes(ctx, argc > 1 ? argv[1] : JSValueMakeUndefined(ctx)));
    JSValueRef items[] = {JSValueMakeNumber(ctx, static_cast<double>(r.read)),
                          JSValueMakeNumber(ctx, static_cast<double>(r.written))};
    return JSObjectMakeArray(ctx, 2, items, exception);
  }

  // utf8Decode(uint8Array, fatal, stream): [text, bytes used], or null when
  // `fatal` and the bytes are not UTF-8. When streaming, an incomplete
  // sequence at the end is left unused, for the next call.
  VK_NATIVE(Utf8Decode) {
    std::span<const std::uint8_t> bytes =
        TypedArrayBytes(ctx, argc > 0 ? argv[0] : JSValueMakeUndefined(ctx));
    const bool fatal = argc > 1 && JSValueToBoolean(ctx, argv[1]);
    const bool stream = argc > 2 && JSValueToBoolean(ctx, argv[2]);
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
      *exception = MakeTypeError(ctx, "TextDecoder: the input is larger than 2 GiB");
      return JSValueMakeUndefined(ctx);
    }
    const std::size_t used = bytes.size() - (stream ? IncompleteUtf8Tail(bytes) : 0);
    std::optional<Utf16String> text = DecodeUtf8(bytes.first(used), fatal);
    if (!text) return JSValueMakeNull(ctx);
    JSValueRef items[] = {MakeString(ctx, *text), JSValueMakeNumber(ctx, static_cast<double>(used))};
    return JSObjectMakeArray(ctx, 2, items, exception);
  }

  // randomBytes(n): a new Uint8Array of n random bytes (n <= 65536).
  VK_NATIVE(RandomBytes) {
    EngineHost* host = From(ctx);
    const double n = NumberArgument(ctx, argc, argv, 0);
    if (!host || !(n >= 0 && n <= 65536)) {
      *exception = MakeTypeError(ctx, "randomBytes: a length from 0 to 65536 is needed");
      return JSValueMakeUndefined(ctx);
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
    if (!host->RandomFill(bytes)) {
      *exception = MakeTypeError(ctx, "no random bytes are available");
      return JSValueMakeUndefined(ctx);
    }
    return MakeBytes(ctx, bytes.data(), bytes.size(), exception);
  }

  // randomUUID(): a version 4 UUID in lower case.
  VK_NATIVE(RandomUUID) {
    (void)argc, (void)argv;
    EngineHost* host = From(ctx);
    std::uint8_t b[16];
    if (!host || !host->RandomFill(b)) {
      *exception = MakeTypeError(ctx, "no random bytes are available");
      return JSValueMakeUndefined(ctx);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return JSValueMakeString(ctx, ScopedJSString(text).get());
  }
#undef VK_NATIVE

  static void Install(JSContextRef ctx, JSObjectRef native, double time_origin_ms) {
    SetFunction(ctx, native, "monotonicNow", &MonotonicNow);
    SetProperty(ctx, native, "timeOrigin", JSValueMakeNumber(ctx, time_origin_ms));
    SetFunction(ctx, native, "reportError", &ReportError);
    SetFunction(ctx, native, "warn", &Warn);
    SetFunction(ctx, native, "after", &After);
    SetFunction(ctx, native, "requestFrame", &RequestFrame);
    SetFunction(ctx, native, "load", &Load);
    SetFunction(ctx, native, "sourceMapText", &SourceMapText);
    SetFunction(ctx, native, "base64Encode", &Base64Encode);
    SetFunction(ctx, native, "base64Decode", &Base64Decode);
    SetFunction(ctx, native, "utf8Encode", &Utf8Encode);
    SetFunction(ctx, native, "utf8EncodeInto", &Utf8EncodeInto);
    SetFunction(ctx, native, "utf8Decode", &Utf8Decode);
    SetFunction(ctx, native, "randomBytes", &RandomBytes);
    SetFunction(ctx, native, "randomUUID", &RandomUUID);
  }
};

void EngineHost::InstallWebNatives(JSObjectRef native) {
  // The epoch time at the context's origin, on the clock Date reads.
  const double origin_ms =
      options_.now_ms ? options_.now_ms()
                      : std::chrono::duration<double, std::milli>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  Natives::Install(context_->ctx, native, origin_ms);
}

bool EngineHost::RandomFill(std::span<std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (options_.random_bytes) return options_.random_bytes(bytes);
  return RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
}

}  // namespace vk::script
