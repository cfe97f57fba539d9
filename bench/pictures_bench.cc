// The cost of pictures: a whole `veskora-host launch --virtual-time` of a
// flow through the contact screens that draws 12 pictures, with
// --screenshots, against the same launch without it.
//
// The flow: the permission prompt answered, the edit screen with its alert
// and an edit, Done, the open screen with its activity indicator, editing
// switch and an edit, Cancel, the view screen, Back, the new-contact form,
// cancel. Each iteration runs the host as a
// process on a fresh copy of a device holding one contact (the copy is not
// timed); the row checks that the run drew its 12 pictures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/test_temp_dir.h"

extern char** environ;

namespace vk::bench {
namespace {

constexpr const char* kBundle = R"JS(
host.registerApplication('VeskoraApp', async function () {
  const C = host.modules.Contacts;
  console.log('permission', await C.requestPermission());
  const edited = await C.editExistingContact({ recordID: 'ada', phoneNumbers: [{ number: '+1 555 0123' }] });
  console.log('edited', edited.phoneNumbers.length);
  console.log('opened', await C.openExistingContact({ recordID: 'ada' }));
  console.log('viewed', await C.viewExistingContact({ recordID: 'ada', backTitle: 'Back' }));
  console.log('form', await C.openNewContactForm({ givenName: 'Grace', familyName: 'Hopper' }));
});
)JS";

constexpr const char* kUser =
    "allow\nedit {\"jobTitle\": \"Countess\"}\ntap Done\nedit {\"jobTitle\": \"Analyst\"}\n"
    "tap Cancel\ntap Back\ncancel\n";

class Setting {
 public:
  Setting() {
    FileSystem& fs = RealFileSystem();
    const std::string pkg = dir_.path() + "/Flow.app";
    (void)fs.CreateDirectories(pkg);
    for (const char* f : {"Info.plist", "GoogleService-Info.plist"}) {
      (void)fs.CopyItem(std::string(VK_SAMPLE_PACKAGE) + "/" + f, pkg + "/" + f);
    }
    (void)fs.WriteFileAtomically(pkg + "/main.jsbundle", kBundle);
    (void)fs.WriteFileAtomically(dir_.path() + "/user", kUser);
    (void)fs.WriteFileAtomically(dir_.path() + "/seed.json",
                                 R"([{"recordID": "ada", "givenName": "Ada", "familyName": "Lovelace",
                                      "phoneNumbers": [{"label": "mobile", "number": "+44 20 7946 0001"}]}])");
    Run({"--device", Template(), "device", "contacts", "import", dir_.path() + "/seed.json"});
    package_ = pkg;
  }

  std::string Template() const { return dir_.path() + "/template"; }
  std::string Device() const { return dir_.path() + "/device"; }
  std::string Shots() const { return dir_.path() + "/shots"; }

  // A fresh device: the template copied.
  void Fresh() {
    FileSystem& fs = RealFileSystem();
    if (fs.Exists(Device())) (void)fs.RemoveItem(Device());
    (void)fs.CopyItem(Template(), Device());
  }

  bool Launch(bool pictures) {
    std::vector<std::string> args = {"--device", Device(), "-q", "launch", "--virtual-time",
                                     "--package", package_, "--user", dir_.path() + "/user"};
    if (pictures) {
      args.push_back("--screenshots");
      args.push_back(Shots());
    }
    return Run(args);
  }

  static bool Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string host = VK_HOST_BINARY;
    argv.push_back(host.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  TestTempDir dir_;
  std::string package_;
};

Setting& TheSetting() {
  static Setting* const setting = new Setting();
  return *setting;
}

void LaunchFlow(benchmark::State& state, bool pictures) {
  Setting& s = TheSetting();
  for (auto _ : state) {
    state.PauseTiming();
    s.Fresh();
    state.ResumeTiming();
    if (!s.Launch(pictures)) {
      state.SkipWithError("the launch failed");
      return;
    }
  }
  if (pictures) {
    int drawn = 0;
    for (const std::string& n : RealFileSystem().ListDirectory(s.Shots())) drawn += n.ends_with(".png");
    if (drawn != 12) state.SkipWithError(("drew " + std::to_string(drawn) + " pictures, not 12").c_str());
  }
}

}  // namespace

void Register() {
  Baseline("no_pictures", "the same launch without --screenshots",
           [](benchmark::State& state) { LaunchFlow(state, false); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  Row("launch of a contact-screen flow with --screenshots (12 pictures)", "no_pictures", 1.3,
      [](benchmark::State& state) { LaunchFlow(state, true); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace vk::bench
