#include "app/application_modules.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/test_temp_dir.h"
#include "platform/script/framework.h"

namespace vk::app {
namespace {

// The person at the permission prompt: keeps the prompt's answer function
// until the test answers.
class HeldPrompter : public PermissionPrompter {
 public:
  void Ask(std::string, std::string, OnceFunction<void(std::string)> done) override {
    std::lock_guard<std::mutex> l(mu_);
    pending_ = std::move(done);
    cv_.notify_all();
  }
  void WaitForPrompt() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return pending_.has_value(); });
  }
  void Answer(const std::string& answer) {
    std::optional<OnceFunction<void(std::string)>> done;
    {
      std::lock_guard<std::mutex> l(mu_);
      done.swap(pending_);
    }
    ASSERT_TRUE(done.has_value());
    (*done)(answer);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<OnceFunction<void(std::string)>> pending_;
};

// The application's modules in a framework on a simulated device whose
// contacts permission is not determined yet.
class ApplicationModulesTest : public ::testing::Test {
 protected:
  ApplicationModulesTest() {
    const std::string package = dir.Path("VeskoraApp.app");
    EXPECT_TRUE(RealFileSystem().CreateDirectories(package).ok());
    EXPECT_TRUE(WritePlist(JoinPath(package, "Info.plist"),
                           Dynamic{{"CFBundleIdentifier", "com.example.veskora"},
                                   {"NSContactsUsageDescription", "To find your friends"}})
                    .ok());
    bundle = std::make_unique<Bundle>(Bundle::Open(package).value());
    const std::string device = dir.Path("device");
    auto config = DeviceConfig::Open(device);
    EXPECT_TRUE(config.ok());

    platform.scheduler = &scheduler;
    platform.main_loop = &main;
    platform.fs = &RealFileSystem();
    platform.main_bundle = bundle.get();
    platform.device_dir = device;
    platform.container = Container{config.value().ContainerPath("com.example.veskora")};
    platform.permission_prompter = &prompter;

    script::FrameworkOptions o;
    o.scheduler = &scheduler;
    o.main_thread = &main;
    o.module_context.fs = platform.fs;
    o.module_context.main_bundle = platform.main_bundle;
    o.module_context.container = platform.container;
    o.module_context.device_dir = platform.device_dir;
    o.modules = ApplicationModules(platform);
    o.console = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu);
      lines.push_back(line);
    };
    framework = std::make_unique<script::Framework>(std::move(o));
  }

  std::vector<std::string> Run(const std::string& source) {
    framework->Evaluate(source);
    scheduler.RunUntilIdle();
    std::lock_guard<std::mutex> l(mu);
    return lines;
  }

  TestTempDir dir;
  Scheduler scheduler{Scheduler::Mode::kVirtualManual};
  RunLoop main{scheduler, "main", true};
  HeldPrompter prompter;  // outlives the framework, as the device's does
  std::unique_ptr<Bundle> bundle;
  uikit::Platform platform;
  std::unique_ptr<script::Framework> framework;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(ApplicationModulesTest, AreTheStoreTheIdentifierAndTheContactsBridge) {
  auto out = Run(R"(
    const m = host.modules;
    console.log(typeof m.KeyValueStore.multiGet, typeof m.DeviceIdentity.getIdentifierSync,
                typeof m.Contacts.requestPermission, typeof m.Other);
  )");
  EXPECT_EQ(out, (std::vector<std::string>{"function function function undefined"}));
}

// The user reloads while the permission prompt is up, then answers it: the
// old context's request gets no answer, the new context works, and the
// answer's path through the contacts platform reaches nothing that the
// reload freed (the contacts module and its platform queue are gone by then).
TEST_F(ApplicationModulesTest, APromptAnsweredAfterAReloadReachesNothingFreed) {
  framework->Evaluate(R"(
    host.modules.Contacts.requestPermission().then(v => console.log('old context got', v),
                                                   e => console.log('old context failed', e.code));
  )");
  prompter.WaitForPrompt();
  framework->Reload();
  EXPECT_EQ(Run("host.modules.Contacts.checkPermission().then(v => console.log('new context', v));"),
            (std::vector<std::string>{"new context undefined"}));
  prompter.Answer("grant");
  scheduler.RunUntilIdle();
  EXPECT_EQ(Run("host.modules.Contacts.checkPermission().then(v => console.log('then', v));"),
            (std::vector<std::string>{"new context undefined", "then authorized"}));
}

}  // namespace
}  // namespace vk::app
