/*
 * Checks the configuration client at three levels: the content rules through ParseOptions, the
 * file handling through LoadDefaultOptions on temporary packages, and the process-wide effects of
 * Configure in child processes. Most tests start from ValidConfig and change one thing, so a
 * failure points at that change. The temporary packages hold a real Info.plist and, where a test
 * writes one, a configuration file, so the code under test goes through the same reading path as a
 * launch.
 */
#include "platform/firebase/firebase_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/file_system.h"

namespace vk::firebase {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

const std::string kSamplePackage = std::string(VK_SOURCE_DIR) + "/examples/VeskoraApp.app";

// Passes every check as it stands. IS_ADS_ENABLED is a key the client does not read, and its
// boolean value would fail if unknown keys were checked like the needed ones.
Dynamic ValidConfig() {
  return Dynamic{{"GOOGLE_APP_ID", "1:42:ios:00ff"}, {"API_KEY", "key"},
                 {"GCM_SENDER_ID", "42"},            {"PROJECT_ID", "project"},
                 {"BUNDLE_ID", "com.example.test"},  {"IS_ADS_ENABLED", false}};
}

// A package in a fresh temporary directory, removed afterwards.
class Package {
 public:
  // The default identifier equals the BUNDLE_ID of ValidConfig, so a test gets the mismatch
  // warning only when it passes another one.
  explicit Package(const std::string& bundle_id = "com.example.test") {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vk-firebase-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and does not
    // compile in a constructor.
    EXPECT_TRUE(WritePlist(JoinPath(path_, "Info.plist"),
                           Dynamic{{"CFBundleIdentifier", bundle_id}})
                    .ok());
  }
  ~Package() { (void)RealFileSystem().RemoveItem(path_); }

  std::string ConfigPath() const { return JoinPath(path_, "GoogleService-Info.plist"); }
  // A fatal failure leaves only this helper; the calling test is marked as failed but runs on.
  void WriteConfig(const Dynamic& plist) const { ASSERT_TRUE(WritePlist(ConfigPath(), plist).ok()); }
  void WriteConfigBytes(std::string_view bytes) const {
    ASSERT_TRUE(RealFileSystem().WriteFileAtomically(ConfigPath(), bytes).ok());
  }
  // Info.plist is read on opening, whereas the configuration file is looked for only when options
  // are loaded.
  Bundle Open() const { return Bundle::Open(path_).value(); }

 private:
  std::string path_;
};

// Guards the sample package itself: an edit that makes its configuration unusable fails here.
TEST(FirebaseOptionsTest, SamplePackageCarriesAValidConfiguration) {
  auto bundle = Bundle::Open(kSamplePackage);
  ASSERT_TRUE(bundle.ok()) << bundle.error().description;
  auto options = LoadDefaultOptions(bundle.value());
  ASSERT_TRUE(options.ok()) << options.error().description;
  EXPECT_EQ(options.value().bundle_id, "com.veskora.app");
  EXPECT_FALSE(options.value().storage_bucket.empty());
}

TEST(FirebaseOptionsTest, ReadsTheNeededKeys) {
  auto options = ParseOptions(ValidConfig(), "config");
  ASSERT_TRUE(options.ok()) << options.error().description;
  EXPECT_EQ(options.value().google_app_id, "1:42:ios:00ff");
  EXPECT_EQ(options.value().api_key, "key");
  EXPECT_EQ(options.value().gcm_sender_id, "42");
  EXPECT_EQ(options.value().project_id, "project");
  EXPECT_EQ(options.value().bundle_id, "com.example.test");
  // ValidConfig has no STORAGE_BUCKET, so this covers the optional key being absent.
  EXPECT_EQ(options.value().storage_bucket, "");
}

// Each case damages a valid configuration in one way and names the word the error must mention, so
// a rejection for some other reason does not pass.
TEST(FirebaseOptionsTest, RejectsContentTheClientCannotUse) {
  struct Case {
    std::string label;
    std::function<void(Dynamic&)> change;
    std::string named;  // what the description must mention
  };
  std::vector<Case> cases;
  for (const char* key : {"GOOGLE_APP_ID", "API_KEY", "GCM_SENDER_ID", "PROJECT_ID", "BUNDLE_ID"}) {
    // The lambdas below capture this by value, since they run after the loop that creates them has
    // ended.
    std::string k = key;
    cases.push_back({k + " missing", [k](Dynamic& d) { d.erase(k); }, k});
    cases.push_back({k + " empty", [k](Dynamic& d) { d[k] = ""; }, k});
    cases.push_back({k + " not a string", [k](Dynamic& d) { d[k] = 42; }, k});
  }
  // Each id breaks a different step of the form check: no version, another platform, a letter in
  // the number, an empty number, no hex digits, a "g" among them, and no second colon.
  for (const char* bad_id : {"42:ios:00ff", "1:42:android:00ff", "1:x42:ios:00ff", "1::ios:00ff",
                             "1:42:ios:", "1:42:ios:00fg", "1:42"}) {
    cases.push_back({std::string("app id ") + bad_id,
                     [bad_id](Dynamic& d) { d["GOOGLE_APP_ID"] = bad_id; }, "GOOGLE_APP_ID"});
  }
  cases.push_back({"sender id not a number", [](Dynamic& d) { d["GCM_SENDER_ID"] = "4x2"; },
                   "GCM_SENDER_ID"});
  cases.push_back({"storage bucket not a string",
                   [](Dynamic& d) { d["STORAGE_BUCKET"] = Dynamic::array(); }, "STORAGE_BUCKET"});
  // The array holds a perfectly valid dictionary, so only the type of the top level can be the
  // reason for the error.
  cases.push_back({"top level not a dictionary",
                   [](Dynamic& d) { d = Dynamic::array({ValidConfig()}); }, "dictionary"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, so changes do not add up.
    Dynamic config = ValidConfig();
    c.change(config);
    auto options = ParseOptions(config, "GoogleService-Info.plist");
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.error().domain, kFirebaseErrorDomain);
    EXPECT_EQ(options.error().code, kConfigFileInvalid);
    EXPECT_THAT(options.error().description, HasSubstr("GoogleService-Info.plist"));
    EXPECT_THAT(options.error().description, HasSubstr(c.named));
  }
}

TEST(FirebaseOptionsTest, MissingOrUnreadableFileIsAnError) {
  {
    SCOPED_TRACE("no file");
    Package package;
    auto options = LoadDefaultOptions(package.Open());
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.error().code, kConfigFileMissing);
    EXPECT_THAT(options.error().description, HasSubstr("GoogleService-Info.plist"));
  }
  {
    SCOPED_TRACE("a directory of that name");
    Package package;
    // PathForResource does not return directories, so this counts as a missing file and not as an
    // unreadable one.
    ASSERT_TRUE(RealFileSystem().CreateDirectories(package.ConfigPath()).ok());
    auto options = LoadDefaultOptions(package.Open());
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.error().code, kConfigFileMissing);
  }
  // An empty file, text in no plist format, and XML that breaks off inside a key all give the same
  // code.
  for (std::string_view bytes : {std::string_view(""), std::string_view("API_KEY = key\n"),
                                 std::string_view("<?xml version=\"1.0\"?><plist><dict><key>")}) {
    SCOPED_TRACE(bytes);
    Package package;
    package.WriteConfigBytes(bytes);
    auto options = LoadDefaultOptions(package.Open());
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.error().code, kConfigFileUnreadable);
    EXPECT_THAT(options.error().description, HasSubstr("GoogleService-Info.plist"));
  }
}

// Configure changes process-wide state and may end the process, so each
// request runs in a child process.
TEST(FirebaseConfigureDeathTest, ValidFileConfiguresTheDefaultApp) {
  Package package;
  package.WriteConfig(ValidConfig());
  // The child can report only through its exit status and its output: 2 means an app existed
  // before Configure, 3 that the stored app is missing or wrong, 0 success. The pattern is matched
  // against the child's standard error.
  EXPECT_EXIT(
      {
        if (App::DefaultApp() != nullptr) std::_Exit(2);
        App::Configure(package.Open());
        const App* app = App::DefaultApp();
        std::_Exit(app != nullptr && app->options().project_id == "project" ? 0 : 3);
      },
      ExitedWithCode(0), "firebase info: configured the default app 1:42:ios:00ff");
}

TEST(FirebaseConfigureDeathTest, OtherBundleIdentifierIsOnlyAWarning) {
  // Info.plist says "com.example.other" while the file keeps "com.example.test". The pattern below
  // expects the file's identifier first, as the warning words it.
  Package package("com.example.other");
  package.WriteConfig(ValidConfig());
  EXPECT_EXIT(
      {
        App::Configure(package.Open());
        std::_Exit(App::DefaultApp() != nullptr ? 0 : 3);
      },
      ExitedWithCode(0), "firebase warning: .*com.example.test.*com.example.other");
}

TEST(FirebaseConfigureDeathTest, MissingOrInvalidFileEndsTheLaunch) {
  Package missing;
  // No configuration file was written, so the launch ends at the lookup; the second half of the
  // test gets as far as the content checks.
  EXPECT_EXIT(App::Configure(missing.Open()), ExitedWithCode(kConfigureFailureExitStatus),
              "firebase fatal: .*GoogleService-Info.plist was not found");

  Package invalid;
  Dynamic config = ValidConfig();
  config.erase("API_KEY");
  invalid.WriteConfig(config);
  EXPECT_EXIT(App::Configure(invalid.Open()), ExitedWithCode(kConfigureFailureExitStatus),
              "firebase fatal: .*GoogleService-Info.plist is invalid: the key API_KEY is missing");
}

TEST(FirebaseConfigureDeathTest, SecondConfigureRequestEndsTheLaunch) {
  Package package;
  package.WriteConfig(ValidConfig());
  // Every failed configure request exits with the same status, so the message is what shows that
  // the first request succeeded and the second one ended the process.
  EXPECT_EXIT(
      {
        App::Configure(package.Open());
        App::Configure(package.Open());
      },
      ExitedWithCode(kConfigureFailureExitStatus), "already been configured");
}

}  // namespace
}  // namespace vk::firebase
