// Conversion between JavaScriptCore values and dynamic values. Must run on
// the thread that owns the context.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/foundation/json.h"
#include "platform/foundation/shared_text.h"

namespace vk::script {

// UTF-16 <-> WTF-8 (UTF-8 that may hold an unpaired surrogate as its
// three-byte form, so every script string crosses whole).
std::string Utf16ToWtf8(const JSChar* chars, std::size_t length);
// The same into `out`, reusing its buffer.
void AssignWtf8(std::string& out, const JSChar* chars, std::size_t length);
std::u16string Wtf8ToUtf16(std::string_view s);

std::string ToStdString(JSContextRef ctx, JSStringRef s);
std::string ToStdString(JSContextRef ctx, JSValueRef v);  // String(v)
JSStringRef MakeJSString(std::string_view wtf8);           // caller releases

// Converts a script value to a dynamic value: undefined and null become null,
// arrays and plain objects are converted deeply. Functions, symbols and cyclic
// objects have no dynamic form: the result is empty and `*error` names why.
std::optional<Dynamic> ToDynamic(JSContextRef ctx, JSValueRef value, std::string* error);
// The same, into `out` (a string's buffer is reused when `out` holds a
// string); returns false (with `*error` set) where the above is empty.
bool ToDynamic(JSContextRef ctx, JSValueRef value, Dynamic& out, std::string* error);

// Converts a dynamic value to a script value. A text placeholder (see
// AnswerWithTexts in module.h) becomes the string texts[index]; without its
// text it becomes null, as any binary value does.
JSValueRef FromDynamic(JSContextRef ctx, const Dynamic& value,
                       std::span<const SharedText> texts = {});

// A TypeError with `message`, for *exception.
JSValueRef MakeTypeError(JSContextRef ctx, std::string_view message);

}  // namespace vk::script
