// Conversion between JavaScriptCore values and dynamic values. Must run on
// the thread that owns the context.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/foundation/json.h"
#include "platform/foundation/shared_text.h"
#include "platform/foundation/unicode.h"

namespace vk::script {

// Script strings cross as WTF-8 (platform/foundation/unicode.h): UTF-8 that
// may hold an unpaired surrogate, so every string crosses whole.
std::string ToStdString(JSContextRef ctx, JSStringRef s);
std::string ToStdString(JSContextRef ctx, JSValueRef v);  // String(v)
JSStringRef MakeJSString(std::string_view wtf8);           // caller releases

// How deep a script value may be nested to cross to native code: an array or
// object at the top counts as level 1. Deeper values are refused (see
// ToDynamic), so native code never meets a value deep enough to strain the
// recursive operations of dynamic values (copy, compare, JSON).
inline constexpr int kMaxValueDepth = 1000;
// An array may hold holes (or undefined, which crosses as null) only up to
// this many more than its other elements: an array whose length far exceeds
// what it holds is refused instead of being walked index by index.
inline constexpr std::uint32_t kMaxSurplusHoles = 1024;

// Converts a script value to a dynamic value: undefined and null become null,
// arrays and plain objects are converted deeply. Functions, symbols, cyclic
// objects, values nested deeper than kMaxValueDepth and arrays mostly made of
// holes have no dynamic form: the result is empty and `*error` names why.
// Reading the value may run script (getters, proxy traps, valueOf); when that
// script throws, or the script is ended meanwhile, the conversion stops: the
// result is empty, `*error` says so and `*exception` (when given) is the
// exception, for the caller to throw on. Nothing of a value that threw is
// ever given as converted (no member dropped, no element made null).
// The conversion is iterative, independent of the native stack, and visits
// each object once per place it has in the value: an object referred to from
// two places is converted at each, one that contains itself is refused.
std::optional<Dynamic> ToDynamic(JSContextRef ctx, JSValueRef value, std::string* error,
                                 JSValueRef* exception = nullptr);
// The same, into `out` (a string's buffer is reused when `out` holds a
// string); returns false (with `*error` set) where the above is empty; `out`
// is then partly converted and must not be used.
bool ToDynamic(JSContextRef ctx, JSValueRef value, Dynamic& out, std::string* error,
               JSValueRef* exception = nullptr);

// Converts a dynamic value to a script value, iteratively (any depth). A text
// placeholder (see AnswerWithTexts in module.h) becomes the string
// texts[index]; without its text it becomes null, as any binary value does.
JSValueRef FromDynamic(JSContextRef ctx, const Dynamic& value,
                       std::span<const SharedText> texts = {});

// A TypeError with `message`, for *exception.
JSValueRef MakeTypeError(JSContextRef ctx, std::string_view message);

}  // namespace vk::script
