#include "platform/script/js_value.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/script/module.h"

namespace vk::script {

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

// A scalar script value (not an object) into `out`; false for a symbol or a
// kind with no dynamic form.
bool ScalarToDynamic(JSContextRef ctx, JSValueRef value, JSType type, Dynamic& out,
                     std::string* error) {
  switch (type) {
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
      if (!s) {
        out = nullptr;
        return true;
      }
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
      *error = "a value of this kind cannot be passed to a native method";
      return false;
  }
}

// An array or plain object being converted: its dynamic form is filled one
// element at a time.
struct Frame {
  JSObjectRef object;
  Dynamic* out;
  bool is_array;
  std::uint32_t length = 0;  // arrays
  std::uint32_t holes = 0;   // arrays: elements that read as undefined
  JSPropertyNameArrayRef names = nullptr;  // objects
  std::size_t count = 0;
  std::size_t next = 0;
};

// The objects of the frames being converted must stay reachable even if a
// getter or a proxy trap run by the conversion detaches them and the
// collector runs: it sees the native stack, not the frames (on the heap). The
// first levels are kept in an array on the native stack, deeper ones in a
// script array held from there.
class PathRoots {
 public:
  explicit PathRoots(JSContextRef ctx) : ctx_(ctx) {}
  void Set(std::size_t level, JSObjectRef object) {
    if (level < kNear) {
      near_[level] = object;
      return;
    }
    if (!far_) far_ = JSObjectMakeArray(ctx_, 0, nullptr, nullptr);
    JSObjectSetPropertyAtIndex(ctx_, far_, static_cast<unsigned>(level - kNear), object, nullptr);
  }

 private:
  static constexpr std::size_t kNear = 64;
  JSContextRef ctx_;
  JSObjectRef volatile near_[kNear];  // only the levels in use are set
  JSObjectRef volatile far_ = nullptr;
};

// The objects on the path from the top to the frame being converted, to
// refuse cycles: a scan of the frames while the path is short, a hash set
// once it is long.
class OnPath {
 public:
  bool Contains(const std::vector<Frame>& frames, JSObjectRef object) const {
    if (!deep_) {
      for (const Frame& f : frames) {
        if (f.object == object) return true;
      }
      return false;
    }
    return set_.count(object) != 0;
  }
  void Pushed(const std::vector<Frame>& frames) {
    if (!deep_ && frames.size() > kScan) {
      deep_ = true;
      for (const Frame& f : frames) set_.insert(f.object);
    } else if (deep_) {
      set_.insert(frames.back().object);
    }
  }
  void Popping(const Frame& frame) {
    if (deep_) set_.erase(frame.object);
  }

 private:
  static constexpr std::size_t kScan = 16;
  bool deep_ = false;
  std::unordered_set<JSObjectRef> set_;
};

}  // namespace

std::optional<Dynamic> ToDynamic(JSContextRef ctx, JSValueRef value, std::string* error,
                                 JSValueRef* exception) {
  Dynamic out;
  if (!ToDynamic(ctx, value, out, error, exception)) return std::nullopt;
  return out;
}

bool ToDynamic(JSContextRef ctx, JSValueRef value, Dynamic& out, std::string* error,
               JSValueRef* exception) {
  std::string local_error;
  if (!error) error = &local_error;
  JSType type = JSValueGetType(ctx, value);
  if (type != kJSTypeObject) return ScalarToDynamic(ctx, value, type, out, error);

  std::vector<Frame> frames;
  PathRoots roots(ctx);
  OnPath on_path;
  JSStringRef length_name = nullptr;
  // What the script threw while the value was read (a getter, a proxy's
  // trap, a valueOf, or the end of the script itself): the conversion stops
  // there and the exception is the caller's.
  JSValueRef thrown = nullptr;
  bool ok = true;

  auto threw = [&]() -> bool {
    if (!thrown) return false;
    *error = "the script threw while the value was read";
    if (exception) *exception = thrown;
    return true;
  };

  // Starts the conversion of the object `v` into `slot`: a new frame, or a
  // refusal.
  auto enter = [&](JSValueRef v, Dynamic& slot) -> bool {
    JSObjectRef object = JSValueToObject(ctx, v, &thrown);
    if (threw()) return false;
    if (!object) {
      *error = "a value of this kind cannot be passed to a native method";
      return false;
    }
    if (JSObjectIsFunction(ctx, object)) {
      *error = "a function cannot be passed to a native method";
      return false;
    }
    if (on_path.Contains(frames, object)) {
      *error = "a cyclic object cannot be passed to a native method";
      return false;
    }
    if (frames.size() >= static_cast<std::size_t>(kMaxValueDepth)) {
      *error = "a value nested deeper than " + std::to_string(kMaxValueDepth) +
               " levels cannot be passed to a native method";
      return false;
    }
    Frame frame{object, &slot, JSValueIsArray(ctx, v)};
    if (frame.is_array) {
      if (!length_name) length_name = JSStringCreateWithUTF8CString("length");
      JSValueRef length_value = JSObjectGetProperty(ctx, object, length_name, &thrown);
      if (threw()) return false;
      const double length = JSValueToNumber(ctx, length_value, &thrown);
      if (threw()) return false;
      frame.length = length > 0 && length <= 4294967295.0 ? static_cast<std::uint32_t>(length) : 0;
      slot = Dynamic::array();
    } else {
      // A proxy's trap that throws here leaves the exception pending in the
      // engine (this call takes no exception argument): the next call that
      // takes one reports it, at the latest the check at the end.
      frame.names = JSObjectCopyPropertyNames(ctx, object);
      frame.count = JSPropertyNameArrayGetCount(frame.names);
      slot = Dynamic::object();
    }
    roots.Set(frames.size(), object);
    frames.push_back(frame);
    on_path.Pushed(frames);
    return true;
  };

  // Converts `v` into `slot`: scalars at once, objects through a new frame.
  auto convert = [&](JSValueRef v, Dynamic& slot) -> bool {
    const JSType t = JSValueGetType(ctx, v);
    if (t != kJSTypeObject) return ScalarToDynamic(ctx, v, t, slot, error);
    return enter(v, slot);
  };

  ok = enter(value, out);
  while (ok && !frames.empty()) {
    Frame& top = frames.back();
    if (top.is_array) {
      if (top.next == top.length) {
        on_path.Popping(top);
        frames.pop_back();
        continue;
      }
      JSValueRef element =
          JSObjectGetPropertyAtIndex(ctx, top.object, static_cast<unsigned>(top.next++), &thrown);
      if (threw()) {
        ok = false;
        break;
      }
      if (JSValueIsUndefined(ctx, element) && ++top.holes > kMaxSurplusHoles &&
          top.holes - kMaxSurplusHoles > top.next - top.holes) {
        *error = "a sparse array (length " + std::to_string(top.length) +
                 ") cannot be passed to a native method";
        ok = false;
        break;
      }
      Dynamic* parent = top.out;  // `top` may move when a frame is pushed
      parent->push_back(nullptr);
      ok = convert(element, parent->back());
    } else {
      if (top.next == top.count) {
        JSPropertyNameArrayRelease(top.names);
        on_path.Popping(top);
        frames.pop_back();
        continue;
      }
      JSStringRef name = JSPropertyNameArrayGetNameAtIndex(top.names, top.next++);
      JSValueRef v = JSObjectGetProperty(ctx, top.object, name, &thrown);
      if (threw()) {
        ok = false;
        break;
      }
      if (JSValueIsUndefined(ctx, v)) continue;  // as JSON does
      Dynamic& slot = (*top.out)[ToStdString(ctx, name)];
      ok = convert(v, slot);
    }
  }
  if (ok) {
    // An exception still pending from the last listing of names.
    (void)JSValueToNumber(ctx, JSValueMakeNumber(ctx, 0), &thrown);
    if (threw()) ok = false;
  }
  for (Frame& f : frames) {
    if (f.names) JSPropertyNameArrayRelease(f.names);
  }
  if (length_name) JSStringRelease(length_name);
  return ok;
}

namespace {

JSValueRef MakeString(JSContextRef ctx, std::string_view text) {
  JSStringRef s = MakeJSString(text);
  JSValueRef v = JSValueMakeString(ctx, s);
  JSStringRelease(s);
  return v;
}

// A value that needs no container of its own; null for an array or object.
JSValueRef ScalarFromDynamic(JSContextRef ctx, const Dynamic& value,
                             std::span<const SharedText> texts) {
  switch (value.type()) {
    case Dynamic::value_t::binary:
      if (auto index = TextPlaceholderIndex(value); index && *index < texts.size()) {
        return MakeString(ctx, texts[*index].view());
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
    case Dynamic::value_t::string:
      return MakeString(ctx, value.get_ref<const std::string&>());
    case Dynamic::value_t::array:
    case Dynamic::value_t::object:
      return nullptr;
  }
  return JSValueMakeNull(ctx);
}

// A short array of scalars, made in one step from values gathered on the
// native stack (where the collector sees them); null when `value` is not one.
constexpr std::size_t kOnStack = 16;
JSObjectRef FlatArrayFromDynamic(JSContextRef ctx, const Dynamic& value,
                                 std::span<const SharedText> texts) {
  if (!value.is_array() || value.size() > kOnStack) return nullptr;
  JSValueRef elements[kOnStack];
  std::size_t n = 0;
  for (const Dynamic& e : value) {
    if (e.is_structured()) return nullptr;
    elements[n++] = ScalarFromDynamic(ctx, e, texts);
  }
  return JSObjectMakeArray(ctx, n, elements, nullptr);
}

}  // namespace

JSValueRef FromDynamic(JSContextRef ctx, const Dynamic& value, std::span<const SharedText> texts) {
  if (JSValueRef scalar = ScalarFromDynamic(ctx, value, texts)) return scalar;
  if (JSObjectRef flat = FlatArrayFromDynamic(ctx, value, texts)) return flat;

  // Made from the top down: each container is attached to its parent as soon
  // as it exists, so everything made is reachable from `root`, which stays on
  // the native stack.
  struct Node {
    const Dynamic* value;
    JSObjectRef object;
    Dynamic::const_iterator next;
    unsigned index = 0;
  };
  auto make_container = [&](const Dynamic& v) {
    return v.is_array() ? JSObjectMakeArray(ctx, 0, nullptr, nullptr) : JSObjectMake(ctx, nullptr, nullptr);
  };
  JSObjectRef volatile root = make_container(value);
  std::vector<Node> nodes;
  nodes.push_back(Node{&value, root, value.cbegin()});
  while (!nodes.empty()) {
    Node& top = nodes.back();
    if (top.next == top.value->cend()) {
      nodes.pop_back();
      continue;
    }
    const Dynamic& child = *top.next;
    JSObjectRef to_fill = nullptr;  // a container made empty, filled next
    JSValueRef made = ScalarFromDynamic(ctx, child, texts);
    if (!made) made = FlatArrayFromDynamic(ctx, child, texts);
    if (!made) made = to_fill = make_container(child);
    if (top.value->is_array()) {
      JSObjectSetPropertyAtIndex(ctx, top.object, top.index++, made, nullptr);
    } else {
      JSStringRef name = MakeJSString(top.next.key());
      JSObjectSetProperty(ctx, top.object, name, made, kJSPropertyAttributeNone, nullptr);
      JSStringRelease(name);
    }
    ++top.next;
    if (to_fill) nodes.push_back(Node{&child, to_fill, child.cbegin()});
  }
  return root;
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
