// Stand-in for the Firebase services client: the one configure request the
// launch sequence makes, which takes the default options from the application
// package's GoogleService-Info.plist.
//
// The file is an XML or binary plist whose top level is a dictionary. The
// client needs these keys, each a non-empty string:
//   GOOGLE_APP_ID   the app's identifier, "1:<project number>:ios:<hex digits>"
//   API_KEY         the key the services are called with
//   GCM_SENDER_ID   the project number (digits)
//   PROJECT_ID      the project's identifier
//   BUNDLE_ID       the bundle identifier the file was issued for
// STORAGE_BUCKET is read when present (a string). Other keys are ignored.
// A BUNDLE_ID that differs from the package's CFBundleIdentifier is only
// warned about, as the client accepts a configuration file copied between
// packages (the test packages carry the sample's).
#pragma once

#include <string>

#include "platform/foundation/bundle.h"
#include "platform/foundation/json.h"
#include "platform/foundation/status.h"

namespace vk::firebase {

inline constexpr const char* kFirebaseErrorDomain = "VKFirebaseErrorDomain";
enum FirebaseErrorCode : long {
  kConfigFileMissing = 1,  // the package has no GoogleService-Info.plist
  kConfigFileUnreadable = 2,  // it cannot be read or is not a plist
  kConfigFileInvalid = 3,  // it lacks a needed key, or a value is malformed
};

// The exit status of a launch whose configure request fails: the host's
// status of a launch that cannot start (its package is incomplete).
inline constexpr int kConfigureFailureExitStatus = 2;

// Resource name and extension of the default configuration file.
inline constexpr const char* kConfigResourceName = "GoogleService-Info";
inline constexpr const char* kConfigResourceExtension = "plist";

struct Options {
  std::string google_app_id;
  std::string api_key;
  std::string gcm_sender_id;
  std::string project_id;
  std::string bundle_id;
  std::string storage_bucket;  // empty when the file has none
};

// Checks the content of a configuration file (see the top of this file).
// `file` names the file in error descriptions.
Result<Options> ParseOptions(const Dynamic& plist, const std::string& file);

// Reads and checks the package's GoogleService-Info.plist. Errors are in
// kFirebaseErrorDomain and name the file and what is wrong with it.
Result<Options> LoadDefaultOptions(const Bundle& bundle);

// The configured default app.
class App {
 public:
  // The one configure request, on the main thread. Loads the default
  // options from `bundle`, warns about a BUNDLE_ID that differs from the
  // package's identifier, and logs "configured" on the "firebase" log. A
  // missing or invalid file, or a second configure request, is the client's
  // own error: it logs a fatal message naming the file and the fault and ends
  // the process at once with kConfigureFailureExitStatus (flushing standard
  // streams first, but running no exit handlers or static destructors, since
  // other threads of the host may already be running).
  static void Configure(const Bundle& bundle);

  // The default app after Configure, or null before. Any thread.
  static const App* DefaultApp();

  const Options& options() const { return options_; }

 private:
  explicit App(Options options) : options_(std::move(options)) {}
  Options options_;
};

}  // namespace vk::firebase
