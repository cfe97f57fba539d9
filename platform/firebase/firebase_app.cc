/*
 * Reads the service options from the application package's configuration file, checks them and
 * publishes them as one process-wide app. Configure drives the path: LoadDefaultOptions finds and
 * reads the file, ParseOptions checks its content, and the resulting options move into an App
 * whose address goes into g_default_app. Up to that point problems travel back as Result errors;
 * Configure alone turns them into the end of the process. DefaultApp only loads the pointer, so it
 * gives null until Configure has stored it.
 */
#include "platform/firebase/firebase_app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "platform/foundation/file_system.h"
#include "platform/foundation/log.h"

namespace vk::firebase {
namespace {

constexpr const char* kLogSource = "firebase";

// Null means not configured yet. It is atomic because DefaultApp may be called on any thread while
// Configure stores the pointer.
std::atomic<const App*> g_default_app{nullptr};

// An empty string fails, which is what rejects ids with an empty part such as "1::ios:00ff" or
// "1:42:ios:".
bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
// Plain comparisons are defined for negative char values too, which std::isdigit does not accept.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "1:<digits>:ios:<hex digits>".
bool IsWellFormedAppId(std::string_view id) {
  // For "1:42:ios:00ff" the view shrinks step by step: "42:ios:00ff" after the version, "ios:00ff"
  // after the digits and their colon, and "00ff" is left for the hex check.
  constexpr std::string_view kVersion = "1:";
  if (!id.starts_with(kVersion)) return false;
  id.remove_prefix(kVersion.size());
  const std::size_t colon = id.find(':');
  if (colon == std::string_view::npos || !AllOf(id.substr(0, colon), IsDigit)) return false;
  id.remove_prefix(colon + 1);
  constexpr std::string_view kPlatform = "ios:";
  if (!id.starts_with(kPlatform)) return false;
  return AllOf(id.substr(kPlatform.size()), IsHexDigit);
}

Error Invalid(const std::string& file, const std::string& what) {
  return Error{kFirebaseErrorDomain, kConfigFileInvalid, file + " is invalid: " + what};
}

[[noreturn]] void EndLaunch(const std::string& message) {
  HostLog(kLogSource, LogLevel::kFatal, message);
  std::cout.flush();
  std::cerr.flush();
  // Flushes every open C output stream. std::_Exit need not do so, and a buffered fatal message
  // could be lost.
  std::fflush(nullptr);
  std::_Exit(kConfigureFailureExitStatus);
}

}  // namespace

Result<Options> ParseOptions(const Dynamic& plist, const std::string& file) {
  if (!plist.is_object()) return Invalid(file, "its top level is not a dictionary");
  // Tests in turn for a missing key, a wrong type and an empty value, so the message names the
  // first of these that applies. `out` may already be written when it fails, but the caller then
  // drops the whole Options.
  auto required = [&](const char* key, std::string& out) -> Status {
    auto it = plist.find(key);
    if (it == plist.end()) return Invalid(file, std::string("the key ") + key + " is missing");
    if (!it->is_string()) return Invalid(file, std::string("the value of ") + key + " is not a string");
    out = it->get<std::string>();
    if (out.empty()) return Invalid(file, std::string("the value of ") + key + " is empty");
    return Status::Ok();
  };
  Options options;
  // The pairs point into `options`, so each value lands directly in its field. The first bad key
  // in this order decides the error.
  for (auto [key, field] : {std::pair{"GOOGLE_APP_ID", &options.google_app_id},
                            std::pair{"API_KEY", &options.api_key},
                            std::pair{"GCM_SENDER_ID", &options.gcm_sender_id},
                            std::pair{"PROJECT_ID", &options.project_id},
                            std::pair{"BUNDLE_ID", &options.bundle_id}}) {
    if (Status s = required(key, *field); !s.ok()) return s.error();
  }
  if (!IsWellFormedAppId(options.google_app_id)) {
    return Invalid(file, "GOOGLE_APP_ID \"" + options.google_app_id +
                             "\" is not of the form 1:<project number>:ios:<hex digits>");
  }
  if (!AllOf(options.gcm_sender_id, IsDigit)) {
    return Invalid(file, "GCM_SENDER_ID \"" + options.gcm_sender_id + "\" is not a project number");
  }
  // Only absence is excused: a STORAGE_BUCKET of another type fails, while an empty string is
  // accepted and reads the same as none.
  if (auto it = plist.find("STORAGE_BUCKET"); it != plist.end()) {
    if (!it->is_string()) return Invalid(file, "the value of STORAGE_BUCKET is not a string");
    options.storage_bucket = it->get<std::string>();
  }
  return options;
}

Result<Options> LoadDefaultOptions(const Bundle& bundle) {
  const std::string file = std::string(kConfigResourceName) + "." + kConfigResourceExtension;
  std::optional<std::string> path =
      bundle.PathForResource(kConfigResourceName, kConfigResourceExtension);
  if (!path) {
    return Error{kFirebaseErrorDomain, kConfigFileMissing,
                 file + " was not found in the application package " + bundle.path()};
  }
  Result<Dynamic> plist = ReadPlist(*path);
  if (!plist.ok()) {
    // Replaces the reader's own domain and code with this client's, and keeps its description as
    // the reason.
    return Error{kFirebaseErrorDomain, kConfigFileUnreadable,
                 file + " cannot be read: " + plist.error().description};
  }
  return ParseOptions(plist.value(), file);
}

void App::Configure(const Bundle& bundle) {
  // The test and the store further down are separate steps, so they rely on Configure being called
  // from one thread.
  if (g_default_app.load() != nullptr) {
    EndLaunch("Configuration fails: the default app has already been configured.");
  }
  Result<Options> options = LoadDefaultOptions(bundle);
  if (!options.ok()) {
    // EndLaunch does not return, so `options` holds a value from here on.
    EndLaunch("Configuration fails: " + options.error().description +
              ". The application package needs a valid default configuration file.");
  }
  // Empty when the package has no CFBundleIdentifier. BUNDLE_ID is never empty at this point, so
  // that case logs the warning as well.
  const std::string identifier = bundle.BundleIdentifier();
  if (options.value().bundle_id != identifier) {
    HostLog(kLogSource, LogLevel::kWarning,
            "The BUNDLE_ID \"" + options.value().bundle_id +
                "\" of the configuration file differs from the application's bundle identifier \"" +
                identifier + "\".");
  }
  // Lives until the process ends, like the client's default app.
  const App* app = new App(std::move(options).value());
  // Stored only once the App is fully built, so a thread that sees the pointer also sees its
  // options.
  g_default_app.store(app);
  HostLog(kLogSource, LogLevel::kInfo,
          "configured the default app " + app->options().google_app_id + " of project " +
              app->options().project_id);
}

const App* App::DefaultApp() { return g_default_app.load(); }

}  // namespace vk::firebase
