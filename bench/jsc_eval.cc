// jsc-eval BUNDLE [NAME]: the floor for a launch. Runs a script bundle in a
// bare JavaScriptCore context with the least the bundle needs:
// host.registerApplication, an empty host.modules and console.log. Then runs
// the application registered as NAME (default VeskoraApp) with
// { rootViewId: 1, initialProperties: null, launchOptions: null }. Promise
// reactions run before the outermost engine call returns.
//
// Exit status: 0 when the bundle ran and the application was called; 1 when
// the file cannot be read, the script raised or nothing was registered.
#include <JavaScriptCore/JavaScript.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Set by RegisterApplication while the bundle is evaluated and read by main afterwards; null means
// nothing was registered under the wanted name. The function is held with JSValueProtect, because
// the garbage collector does not look in C++ globals for references.
JSObjectRef g_application = nullptr;
std::string g_application_name = "VeskoraApp";

// The maximum size already has room for the terminating NUL, and the count returned includes it,
// hence n - 1: "ab" gives n = 3 and a string of 2 bytes. A count of 0 gives an empty string.
std::string ToUtf8(JSStringRef s) {
  std::vector<char> buf(JSStringGetMaximumUTF8CStringSize(s));
  size_t n = JSStringGetUTF8CString(s, buf.data(), buf.size());
  return std::string(buf.data(), n ? n - 1 : 0);
}

// Converts as script's String(v) would, so an object's own toString may run. If that throws, the
// copy is null, the exception is dropped and the result is empty.
std::string ToUtf8(JSContextRef ctx, JSValueRef v) {
  JSStringRef s = JSValueToStringCopy(ctx, v, nullptr);
  if (!s) return {};
  std::string out = ToUtf8(s);
  JSStringRelease(s);
  return out;
}

// Joins the arguments with spaces, objects as JSON: log("a", {b: 1}) prints a {"b":1}. Strings
// skip JSON so that they print without quotes.
JSValueRef ConsoleLog(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                      const JSValueRef argv[], JSValueRef*) {
  std::string line;
  for (size_t i = 0; i < argc; ++i) {
    if (i) line += ' ';
    JSStringRef json = nullptr;
    // The order of the tests matters: json is assigned only by the last one, so the else branch
    // always has a string to release. A value with no JSON form, such as a function, falls back to
    // its plain text.
    if (JSValueIsString(ctx, argv[i]) || JSValueIsUndefined(ctx, argv[i]) ||
        !(json = JSValueCreateJSONString(ctx, argv[i], 0, nullptr))) {
      line += ToUtf8(ctx, argv[i]);
    } else {
      line += ToUtf8(json);
      JSStringRelease(json);
    }
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  return JSValueMakeUndefined(ctx);
}

// A call with too few arguments, other types or another name is ignored without an error, so a
// bundle may register several applications.
JSValueRef RegisterApplication(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                               const JSValueRef argv[], JSValueRef*) {
  if (argc >= 2 && JSValueIsString(ctx, argv[0]) && JSValueIsObject(ctx, argv[1]) &&
      ToUtf8(ctx, argv[0]) == g_application_name) {
    JSObjectRef fn = JSValueToObject(ctx, argv[1], nullptr);
    if (JSObjectIsFunction(ctx, fn)) {
      // A later registration under the same name replaces the earlier one, whose protection is
      // dropped here; main drops the last one's.
      if (g_application) JSValueUnprotect(ctx, g_application);
      JSValueProtect(ctx, fn);
      g_application = fn;
    }
  }
  return JSValueMakeUndefined(ctx);
}

void Set(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value) {
  JSStringRef n = JSStringCreateWithUTF8CString(name);
  JSObjectSetProperty(ctx, object, n, value, kJSPropertyAttributeNone, nullptr);
  JSStringRelease(n);
}

void SetFunction(JSContextRef ctx, JSObjectRef object, const char* name,
                 JSObjectCallAsFunctionCallback fn) {
  // The one string serves as both the property key and the function's own name, so it is released
  // only after both uses.
  JSStringRef n = JSStringCreateWithUTF8CString(name);
  JSObjectSetProperty(ctx, object, n, JSObjectMakeFunctionWithCallback(ctx, n, fn),
                      kJSPropertyAttributeNone, nullptr);
  JSStringRelease(n);
}

// JavaScriptCore leaves the exception slot null when nothing was thrown, so main passes its
// variable here after each engine call.
bool Failed(JSContextRef ctx, JSValueRef exception, const char* what) {
  if (!exception) return false;
  std::cerr << "jsc-eval: " << what << ": " << ToUtf8(ctx, exception) << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: jsc-eval BUNDLE [NAME]\n";
    // Wrong usage has its own status, apart from the 1 of a failed run.
    return 2;
  }
  if (argc == 3) g_application_name = argv[2];
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream source;
  if (in.is_open()) source << in.rdbuf();
  if (!in.is_open() || in.bad()) {
    std::cerr << "jsc-eval: cannot read " << argv[1] << "\n";
    return 1;
  }

  JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  JSObjectRef host = JSObjectMake(ctx, nullptr, nullptr);
  // The host and console objects must be in place before evaluation, since the bundle registers
  // its application while it runs.
  SetFunction(ctx, host, "registerApplication", &RegisterApplication);
  Set(ctx, host, "modules", JSObjectMake(ctx, nullptr, nullptr));
  Set(ctx, global, "host", host);
  JSObjectRef console = JSObjectMake(ctx, nullptr, nullptr);
  SetFunction(ctx, console, "log", &ConsoleLog);
  Set(ctx, global, "console", console);

  int status = 0;
  std::string text = source.str();
  JSStringRef script = JSStringCreateWithUTF8CString(text.c_str());
  JSStringRef url = JSStringCreateWithUTF8CString(argv[1]);
  JSValueRef exception = nullptr;
  JSEvaluateScript(ctx, script, nullptr, url, 1, &exception);
  JSStringRelease(script);
  JSStringRelease(url);
  // The exception is tested first: a bundle that registers its application and then throws counts
  // as failed, and the application is not called.
  if (Failed(ctx, exception, "the bundle raised")) {
    status = 1;
  } else if (!g_application) {
    std::cerr << "jsc-eval: the bundle registered no application " << g_application_name << "\n";
    status = 1;
  } else {
    JSObjectRef props = JSObjectMake(ctx, nullptr, nullptr);
    Set(ctx, props, "rootViewId", JSValueMakeNumber(ctx, 1));
    Set(ctx, props, "initialProperties", JSValueMakeNull(ctx));
    Set(ctx, props, "launchOptions", JSValueMakeNull(ctx));
    JSValueRef arg = props;
    JSObjectCallAsFunction(ctx, g_application, nullptr, 1, &arg, &exception);
    if (Failed(ctx, exception, "the application raised")) status = 1;
    // Unprotecting needs a live context, so it comes before the release below.
    JSValueUnprotect(ctx, g_application);
  }
  JSGlobalContextRelease(ctx);
  std::fflush(stdout);
  return status;
}
