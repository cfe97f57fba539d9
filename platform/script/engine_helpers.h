// Small helpers over the engine's C API: an owning handle for engine strings,
// property access by name, and the prototypes of functions the engine library
// exports without an installed header.
//
// Threads: every helper calls into the engine, so it runs on the thread that
// owns the context (the script thread). The handle itself may be moved and
// destroyed anywhere: releasing an engine string is thread-safe.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <string_view>
#include <utility>

#include "platform/script/js_value.h"

// Exported by the engine library without an installed header.
extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double seconds,
                                         JSShouldTerminateCallback callback, void* context);
void JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef ctx, JSObjectRef function,
                                                  JSValueRef* exception);
}

namespace vk::script {

// Owns one reference to an engine string and releases it when destroyed.
class ScopedJSString {
 public:
  ScopedJSString() = default;
  // From text in WTF-8 (UTF-8 that may hold unpaired surrogates).
  explicit ScopedJSString(std::string_view wtf8) : s_(MakeJSString(wtf8)) {}
  explicit ScopedJSString(const char* utf8) : s_(JSStringCreateWithUTF8CString(utf8)) {}
  // Takes over a reference the caller owns (a Create or Copy result).
  static ScopedJSString Adopt(JSStringRef s) {
    ScopedJSString r;
    r.s_ = s;
    return r;
  }
  ~ScopedJSString() {
    if (s_) JSStringRelease(s_);
  }
  ScopedJSString(ScopedJSString&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  ScopedJSString& operator=(ScopedJSString&& o) noexcept {
    if (this != &o) {
      if (s_) JSStringRelease(s_);
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  ScopedJSString(const ScopedJSString&) = delete;
  ScopedJSString& operator=(const ScopedJSString&) = delete;

  JSStringRef get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  JSStringRef s_ = nullptr;
};

// Sets `object[name] = value`; an exception the setter throws is dropped.
inline void SetProperty(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value,
                        JSPropertyAttributes attributes = kJSPropertyAttributeNone) {
  JSObjectSetProperty(ctx, object, ScopedJSString(name).get(), value, attributes, nullptr);
}

// Sets `object[name]` to a native function of that name, not enumerable.
inline void SetFunction(JSContextRef ctx, JSObjectRef object, const char* name,
                        JSObjectCallAsFunctionCallback callback) {
  ScopedJSString n(name);
  JSObjectSetProperty(ctx, object, n.get(), JSObjectMakeFunctionWithCallback(ctx, n.get(), callback),
                      kJSPropertyAttributeDontEnum, nullptr);
}

// `object[name]`; undefined when the getter throws.
inline JSValueRef GetProperty(JSContextRef ctx, JSObjectRef object, const char* name) {
  JSValueRef exception = nullptr;
  JSValueRef v = JSObjectGetProperty(ctx, object, ScopedJSString(name).get(), &exception);
  return exception || !v ? JSValueMakeUndefined(ctx) : v;
}

// `object[name]` when it is an object (a function included), otherwise null.
inline JSObjectRef GetObjectProperty(JSContextRef ctx, JSObjectRef object, const char* name) {
  JSValueRef v = GetProperty(ctx, object, name);
  return JSValueIsObject(ctx, v) ? JSValueToObject(ctx, v, nullptr) : nullptr;
}

}  // namespace vk::script
