#include "platform/script/js_value.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/script/module.h"

namespace vk::script {

std::string Utf16ToWtf8(const JSChar* chars, std::size_t length) {
  std::string out;
  AssignWtf8(out, chars, length);
  return out;
}

void AssignWtf8(std::string& out, const JSChar* chars, std::size_t length) {
  out.clear();
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t c = chars[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && chars[i + 1] >= 0xDC00 &&
        chars[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

std::u16string Wtf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    std::uint32_t c;
    std::size_t n;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      n = 4;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    if (i + n > s.size()) {
      out.push_back(0xFFFD);
      break;
    }
    bool bad = false;
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) bad = true;
      c = (c << 6) | (cb & 0x3F);
    }
    if (bad) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string ToStdString(JSContextRef, JSStringRef s) {
  return Utf16ToWtf8(JSStringGetCharactersPtr(s), JSStringGetLength(s));
}

std::string ToStdString(JSContextRef ctx, JSValueRef v) {
  JSStringRef s = JSValueToStringCopy(ctx, v, nullptr);
  if (!s) return "";
  std::string out = ToStdString(ctx, s);
  JSStringRelease(s);
  return out;
}

JSStringRef MakeJSString(std::string_view wtf8) {
  // Short ASCII text (the common case) goes in as a C string, which the engine
  // keeps in its compact one-byte form, without a UTF-16 copy on the way.
  constexpr std::size_t kShort = 256;
  if (wtf8.size() < kShort &&
      std::all_of(wtf8.begin(), wtf8.end(), [](char c) { return static_cast<unsigned char>(c) - 1u < 0x7Fu; })) {
    char buffer[kShort];
    std::memcpy(buffer, wtf8.data(), wtf8.size());
    buffer[wtf8.size()] = '\0';
    return JSStringCreateWithUTF8CString(buffer);
  }
  std::u16string u = Wtf8ToUtf16(wtf8);
  return JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(u.data()), u.size());
}

namespace {

bool ToDynamicRec(JSContextRef ctx, JSValueRef value, std::vector<JSObjectRef>& stack,
                  Dynamic& out, std::string* error) {
  switch (JSValueGetType(ctx, value)) {
    case kJSTypeUndefined:
    case kJSTypeNull:
      out = nullptr;
      return true;
    case kJSTypeBoolean:
      out = JSValueToBoolean(ctx, value);
      return true;
    case kJSTypeNumber: {
      double d = JSValueToNumber(ctx, value, nullptr);
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0) {
        out = static_cast<std::int64_t>(d);
      } else if (std::isfinite(d)) {
        out = d;
      } else {
        out = nullptr;  // as JSON does
      }
      return true;
    }
    case kJSTypeString: {
      JSStringRef s = JSValueToStringCopy(ctx, value, nullptr);
      if (out.is_string()) {
        AssignWtf8(out.get_ref<std::string&>(), JSStringGetCharactersPtr(s), JSStringGetLength(s));
      } else {
        out = ToStdString(ctx, s);
      }
      JSStringRelease(s);
      return true;
    }
    case kJSTypeSymbol:
      *error = "a symbol cannot be passed to a native method";
      return false;
    default:
      break;
  }
  JSObjectRef obj = JSValueToObject(ctx, value, nullptr);
  if (!obj) {
    *error = "a value of this kind cannot be passed to a native method";
    return false;
  }
  if (JSObjectIsFunction(ctx, obj)) {
    *error = "a function cannot be passed to a native method";
    return false;
  }
  for (JSObjectRef seen : stack) {
    if (JSValueIsStrictEqual(ctx, seen, obj)) {
      *error = "a cyclic object cannot be passed to a native method";
      return false;
    }
  }
  stack.push_back(obj);
  bool ok = true;
  if (JSValueIsArray(ctx, value)) {
    out = Dynamic::array();
    JSStringRef len_name = JSStringCreateWithUTF8CString("length");
    unsigned n = static_cast<unsigned>(
        JSValueToNumber(ctx, JSObjectGetProperty(ctx, obj, len_name, nullptr), nullptr));
    JSStringRelease(len_name);
    for (unsigned i = 0; i < n && ok; ++i) {
      Dynamic elem;
      ok = ToDynamicRec(ctx, JSObjectGetPropertyAtIndex(ctx, obj, i, nullptr), stack, elem, error);
      out.push_back(std::move(elem));
    }
  } else {
    out = Dynamic::object();
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, obj);
    std::size_t n = JSPropertyNameArrayGetCount(names);
    for (std::size_t i = 0; i < n && ok; ++i) {
      JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
      JSValueRef v = JSObjectGetProperty(ctx, obj, name, nullptr);
      if (JSValueIsUndefined(ctx, v)) continue;  // as JSON does
      Dynamic elem;
      ok = ToDynamicRec(ctx, v, stack, elem, error);
      out[ToStdString(ctx, name)] = std::move(elem);
    }
    JSPropertyNameArrayRelease(names);
  }
  stack.pop_back();
  return ok;
}

}  // namespace

std::optional<Dynamic> ToDynamic(JSContextRef ctx, JSValueRef value, std::string* error) {
  Dynamic out;
  if (!ToDynamic(ctx, value, out, error)) return std::nullopt;
  return out;
}

bool ToDynamic(JSContextRef ctx, JSValueRef value, Dynamic& out, std::string* error) {
  std::vector<JSObjectRef> stack;
  std::string local_error;
  return ToDynamicRec(ctx, value, stack, out, error ? error : &local_error);
}

JSValueRef FromDynamic(JSContextRef ctx, const Dynamic& value, std::span<const SharedText> texts) {
  switch (value.type()) {
    case Dynamic::value_t::binary:
      if (auto index = TextPlaceholderIndex(value); index && *index < texts.size()) {
        JSStringRef s = MakeJSString(texts[*index].view());
        JSValueRef v = JSValueMakeString(ctx, s);
        JSStringRelease(s);
        return v;
      }
      return JSValueMakeNull(ctx);
    case Dynamic::value_t::null:
    case Dynamic::value_t::discarded:
      return JSValueMakeNull(ctx);
    case Dynamic::value_t::boolean:
      return JSValueMakeBoolean(ctx, value.get<bool>());
    case Dynamic::value_t::number_integer:
      return JSValueMakeNumber(ctx, static_cast<double>(value.get<std::int64_t>()));
    case Dynamic::value_t::number_unsigned:
      return JSValueMakeNumber(ctx, static_cast<double>(value.get<std::uint64_t>()));
    case Dynamic::value_t::number_float:
      return JSValueMakeNumber(ctx, value.get<double>());
    case Dynamic::value_t::string: {
      JSStringRef s = MakeJSString(value.get_ref<const std::string&>());
      JSValueRef v = JSValueMakeString(ctx, s);
      JSStringRelease(s);
      return v;
    }
    case Dynamic::value_t::array: {
      // Values made so far must stay reachable while the next ones are made
      // (making one may collect): the collector sees this thread's stack, not
      // the heap, so a short array is gathered on the stack and a long one is
      // filled in place.
      constexpr std::size_t kOnStack = 16;
      if (value.size() <= kOnStack) {
        JSValueRef elems[kOnStack];
        std::size_t n = 0;
        for (const auto& e : value) elems[n++] = FromDynamic(ctx, e, texts);
        return JSObjectMakeArray(ctx, n, elems, nullptr);
      }
      JSObjectRef array = JSObjectMakeArray(ctx, 0, nullptr, nullptr);
      unsigned index = 0;
      for (const auto& e : value) JSObjectSetPropertyAtIndex(ctx, array, index++, FromDynamic(ctx, e, texts), nullptr);
      return array;
    }
    case Dynamic::value_t::object: {
      JSObjectRef obj = JSObjectMake(ctx, nullptr, nullptr);
      for (auto it = value.begin(); it != value.end(); ++it) {
        JSStringRef name = MakeJSString(it.key());
        JSObjectSetProperty(ctx, obj, name, FromDynamic(ctx, it.value(), texts), kJSPropertyAttributeNone,
                            nullptr);
        JSStringRelease(name);
      }
      return obj;
    }
  }
  return JSValueMakeNull(ctx);
}

JSValueRef MakeTypeError(JSContextRef ctx, std::string_view message) {
  JSValueRef arg = FromDynamic(ctx, std::string(message));
  JSStringRef name = JSStringCreateWithUTF8CString("TypeError");
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  JSValueRef ctor = JSObjectGetProperty(ctx, global, name, nullptr);
  JSStringRelease(name);
  JSObjectRef ctor_obj = JSValueToObject(ctx, ctor, nullptr);
  return JSObjectCallAsConstructor(ctx, ctor_obj, 1, &arg, nullptr);
}

}  // namespace vk::script
