// End-to-end tests of what keeps a device whole: one host per device, device
// tools that remove only a device's own files, device.json checked before it
// is used, and a clean end on SIGINT and SIGTERM. Each runs the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device/testing/cli_test_util.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/imageio/test_images.h"

namespace {

using ::testing::HasSubstr;
using vk::device::testing::HostProcess;
using vk::device::testing::Outcome;

constexpr const char* kBundleId = "com.veskora.app";

// Writes keys k<first>..k<first+count-1> one call at a time, each value
// long enough to live in a value file, and prints "acked KEY" once the store
// has answered for it. Then prints "done" and stays (an interval keeps it
// running) until the test ends it.
std::string WriterBundle(int first, int count) {
  return R"JS(
host.registerApplication('VeskoraApp', function () {
  const S = host.modules.KeyValueStore;
  const long = new Array(1500).join('v');
  let i = )JS" + std::to_string(first) + R"JS(;
  const end = i + )JS" + std::to_string(count) + R"JS(;
  const next = function () {
    if (i >= end) { console.log('done'); setInterval(function () {}, 1000); return; }
    const key = 'k' + i++;
    S.multiSet([[key, key + ':' + long]], function (errors) {
      if (errors) { console.log('error ' + JSON.stringify(errors)); return; }
      console.log('acked ' + key);
      next();
    });
  };
  next();
});
)JS";
}

class DeviceSafety : public vk::device::testing::HostTest {
 protected:
  vk::FileSystem& fs() { return vk::RealFileSystem(); }

  // A package with the sample's plists and `bundle` as main.jsbundle.
  std::string Package(const std::string& name, const std::string& bundle) {
    std::string pkg = dir + "/" + name + ".app";
    EXPECT_TRUE(fs().CreateDirectories(pkg).ok());
    for (const char* f : {"Info.plist", "GoogleService-Info.plist"}) {
      auto bytes = fs().ReadFile(std::string(VK_SAMPLE_PACKAGE) + "/" + f);
      EXPECT_TRUE(fs().WriteFileAtomically(pkg + "/" + f, bytes.value()).ok());
    }
    EXPECT_TRUE(fs().WriteFileAtomically(pkg + "/main.jsbundle", bundle).ok());
    return pkg;
  }

  std::unique_ptr<HostProcess> Start(const std::string& args_text, const std::string& err_name) {
    std::vector<std::string> args;
    std::istringstream in(args_text);
    for (std::string a; in >> a;) args.push_back(a);
    args.push_back("--device");
    args.push_back(device);
    return std::make_unique<HostProcess>(args, dir + "/" + err_name);
  }

  std::string StoreDir() {
    return device + "/Containers/Data/" + kBundleId + "/Library/Application Support/" +
           kBundleId + "/KeyValueStorage_V1";
  }

  // The store as `device kv dump` reads it.
  vk::Dynamic Dump(const std::string& pkg) {
    Outcome dump = Host("device kv dump --package " + pkg);
    EXPECT_EQ(dump.status, 0) << dump.err;
    auto parsed = vk::ParseJson(dump.out);
    return parsed.ok() ? parsed.value() : vk::Dynamic::object();
  }

  // Files of interrupted writes anywhere on the device.
  std::vector<std::string> TemporaryFiles() {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(device)) {
      const std::string name = e.path().filename().string();
      if (name.find(".tmp-") != std::string::npos) {
        found.push_back(e.path().string());
      }
    }
    return found;
  }

  // Every "acked KEY" in `out`.
  static std::vector<std::string> Acked(const std::string& out) {
    std::vector<std::string> keys;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("acked ", 0) == 0) keys.push_back(line.substr(6));
    }
    return keys;
  }
};

// While one launch runs, every other program that would write to the device
// is refused at once, names the holder and writes nothing; reading still
// works. Everything the first acknowledged is on disk afterwards.
TEST_F(DeviceSafety, OneHostPerDevice) {
  const std::string pkg = Package("Writer", WriterBundle(0, 300));
  auto first = Start("launch --package " + pkg, "first.err");
  ASSERT_TRUE(first->WaitFor("done\n")) << first->out();

  const std::string second_pkg = Package("Second", WriterBundle(1000, 5));
  struct Case {
    std::string command;
  };
  const Case refused[] = {
      {"launch --virtual-time --package " + second_pkg},
      {"device privacy grant contacts"},
      {"device os-version 17.0"},
      {"device erase"},
      {"device uninstall --package " + pkg},
      {"device kv check --prune --package " + pkg},
  };
  const std::string holder = "in use by process " + std::to_string(first->pid()) +
                             " (veskora-host launch)";
  for (const Case& c : refused) {
    Outcome r = Host(c.command);
    EXPECT_EQ(r.status, 3) << c.command << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(holder)) << c.command;
  }
  Outcome show = Host("device privacy show");
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, "contacts: notDetermined\n");

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 143);
  const vk::Dynamic stored = Dump(pkg);
  EXPECT_EQ(Acked(first->out()).size(), 300u);
  for (const std::string& key : Acked(first->out())) {
    ASSERT_TRUE(stored.contains(key)) << key;
    EXPECT_EQ(stored[key].get<std::string>().rfind(key + ":", 0), 0u);
  }
  EXPECT_FALSE(stored.contains("k1000")) << "the refused launch wrote nothing";
  EXPECT_EQ(vk::ParseJson(vk::device::testing::ReadWhole(device + "/device.json"))
                .value()["osVersion"],
            "18.0");
}

// SIGTERM at any moment of a run of writes ends the host cleanly: status
// 143, "terminated" logged, no file of an interrupted write, and every write
// the application saw acknowledged is there.
TEST_F(DeviceSafety, SigtermDuringWritesEndsCleanlyKeepingEveryAcknowledgedWrite) {
  std::vector<std::string> acked;
  std::string pkg;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pkg = Package("Writer" + std::to_string(round), WriterBundle(round * 1000, 1000));
    auto host = Start("launch --package " + pkg, "round.err");
    // A different moment each round: after 1 to 7 acknowledged writes.
    ASSERT_TRUE(host->WaitFor("acked k" + std::to_string(round * 1000 + round % 7) + "\n"))
        << host->out();
    host->Signal(SIGTERM);
    EXPECT_EQ(host->Wait(), 143);
    EXPECT_THAT(vk::device::testing::ReadWhole(dir + "/round.err"),
                HasSubstr("host info: terminated"));
    const std::vector<std::string> now = Acked(host->out());
    acked.insert(acked.end(), now.begin(), now.end());
    EXPECT_THAT(TemporaryFiles(), ::testing::IsEmpty());
  }
  const vk::Dynamic stored = Dump(pkg);
  for (const std::string& key : acked) {
    ASSERT_TRUE(stored.contains(key)) << key;
    EXPECT_EQ(stored[key].get<std::string>().rfind(key + ":", 0), 0u);
  }
  Outcome check = Host("device kv check --package " + pkg);
  EXPECT_EQ(check.status, 0) << check.out;
}

// SIGINT ends a run the same way, with status 130; under virtual time too,
// even while the script is busy in a loop that never yields.
TEST_F(DeviceSafety, SignalsEndEveryRun) {
  struct Case {
    const char* what;
    std::string bundle;
    const char* mode;
    int signal;
    int status;
    const char* logged;
  };
  const Case cases[] = {
      {"idle, real time", "host.registerApplication('VeskoraApp', function () { "
                          "console.log('ready'); setInterval(function () {}, 1000); });",
       "", SIGINT, 130, "host info: interrupted"},
      {"busy script, virtual time", "host.registerApplication('VeskoraApp', function () { "
                                    "console.log('ready'); while (true) {} });",
       "--virtual-time", SIGTERM, 143, "host info: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string pkg = Package("Signals", c.bundle);
    auto host = Start(std::string("launch ") + c.mode + " --package " + pkg, "signal.err");
    ASSERT_TRUE(host->WaitFor("ready\n")) << host->out();
    host->Signal(c.signal);
    EXPECT_EQ(host->Wait(), c.status);
    const std::string err = vk::device::testing::ReadWhole(dir + "/signal.err");
    EXPECT_THAT(err, HasSubstr(c.logged));
    // The framework's stop request ends the busy script: the watcher's
    // last-resort ending (after seconds) is not needed.
    EXPECT_THAT(err, ::testing::Not(HasSubstr("did not end in time")));
  }
}

// A script that never yields again, wherever it got busy (a store callback,
// a promise reaction, a timer), still ends soon after SIGTERM through the
// framework's stop request, in real and in virtual time: status 143, the
// last-resort ending not used, every write the script saw acknowledged kept.
// (The bound is generous; the stop itself comes within about a second.)
TEST_F(DeviceSafety, ABusyScriptEndsOnSigtermKeepingItsAcknowledgedWrites) {
  struct Place {
    const char* what;
    const char* busy;  // script that gets busy, run after the third write's answer
  };
  const Place places[] = {
      {"in a store callback", "spin();"},
      {"in a promise reaction", "Promise.resolve().then(spin);"},
      {"after an await of a store answer",
       "(async function () { await new Promise(function (done) { S.multiGet(['k0'], done); });"
       " spin(); })();"},
      {"in a timer", "setTimeout(spin, 0);"},
  };
  int run = 0;
  for (const char* mode : {"--virtual-time", ""}) {
    for (const Place& p : places) {
      SCOPED_TRACE(std::string(p.what) + (*mode ? ", virtual time" : ", real time"));
      // Keys of their own each run: the runs share the device.
      const std::string prefix = "r" + std::to_string(run++) + "k";
      const std::string pkg = Package("Busy", R"JS(
host.registerApplication('VeskoraApp', function () {
  const S = host.modules.KeyValueStore;
  const spin = function () { console.log('busy'); while (true) {} };
  let i = 0;
  const next = function () {
    const key = ')JS" + prefix + R"JS(' + i++;
    S.multiSet([[key, key + ':' + new Array(1500).join('v')]], function (errors) {
      if (errors) { console.log('error ' + JSON.stringify(errors)); return; }
      console.log('acked ' + key);
      if (i < 3) { next(); return; }
      )JS" + p.busy + R"JS(
    });
  };
  next();
});
)JS");
      auto host = Start(std::string("launch ") + mode + " --package " + pkg, "busy.err");
      ASSERT_TRUE(host->WaitFor("busy\n")) << host->out();
      host->Signal(SIGTERM);
      EXPECT_EQ(host->Wait(std::chrono::seconds(10)), 143) << "not ended within 10 s";
      const std::string err = vk::device::testing::ReadWhole(dir + "/busy.err");
      EXPECT_THAT(err, HasSubstr("host info: terminated"));
      EXPECT_THAT(err, ::testing::Not(HasSubstr("did not end in time")));
      const std::vector<std::string> keys = {prefix + "0", prefix + "1", prefix + "2"};
      EXPECT_EQ(Acked(host->out()), keys);
      const vk::Dynamic stored = Dump(pkg);
      for (const std::string& key : keys) {
        ASSERT_TRUE(stored.contains(key)) << key;
        EXPECT_EQ(stored[key].get<std::string>().rfind(key + ":", 0), 0u);
      }
      EXPECT_EQ(Host("device kv check --package " + pkg).status, 0);
      EXPECT_THAT(TemporaryFiles(), ::testing::IsEmpty());
    }
  }
}

// Erase and uninstall remove only what is a device's own.
TEST_F(DeviceSafety, EraseAndUninstallRemoveOnlyTheDevicesOwn) {
  // A folder that is no device: refused, untouched (not even a lock file).
  const std::string folder = dir + "/Documents";
  ASSERT_TRUE(fs().CreateDirectories(folder).ok());
  ASSERT_TRUE(fs().WriteFileAtomically(folder + "/important.txt", "keep me").ok());
  for (const std::string& command : {std::string("device erase"),
                                     "device uninstall --package " + std::string(VK_SAMPLE_PACKAGE)}) {
    Outcome r = vk::device::testing::RunHost(command, folder, dir);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_THAT(r.err, HasSubstr("is not a simulated device")) << command;
    EXPECT_THAT(fs().ListDirectory(folder), ::testing::ElementsAre("important.txt")) << command;
  }
  // A folder with a device.json that is not a device's.
  ASSERT_TRUE(fs().WriteFileAtomically(folder + "/device.json", "{\"name\": \"my notes\"}").ok());
  EXPECT_EQ(vk::device::testing::RunHost("device erase", folder, dir).status, 1);
  EXPECT_EQ(vk::device::testing::ReadWhole(folder + "/important.txt"), "keep me");

  // A link given as the device: refused, whatever it points to.
  ASSERT_EQ(::symlink(folder.c_str(), (dir + "/link-device").c_str()), 0);
  Outcome link = vk::device::testing::RunHost("device erase", dir + "/link-device", dir);
  EXPECT_EQ(link.status, 1);
  EXPECT_THAT(link.err, HasSubstr("symbolic link"));

  // A real device holding links to elsewhere and a file of the user's: the
  // links go as links, the user's file and what the links point to stay.
  ASSERT_EQ(Host("device os-version 17.4").status, 0);
  const std::string precious = dir + "/precious";
  ASSERT_TRUE(fs().CreateDirectories(precious + "/inner").ok());
  ASSERT_TRUE(fs().WriteFileAtomically(precious + "/inner/data", "precious").ok());
  const std::string container = device + "/Containers/Data/" + kBundleId;
  ASSERT_EQ(::symlink(precious.c_str(), container.c_str()), 0);
  ASSERT_EQ(::symlink(precious.c_str(), (device + "/Media/DCIM").c_str()), 0);
  ASSERT_TRUE(fs().WriteFileAtomically(device + "/notes.txt", "mine").ok());

  Outcome uninstall = Host(std::string("device uninstall --package ") + VK_SAMPLE_PACKAGE);
  EXPECT_EQ(uninstall.status, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "removed " + container + "\n");
  Outcome erase = Host("device erase");
  EXPECT_EQ(erase.status, 0) << erase.err;
  for (const char* own : {"Keychain", "AddressBook", "Media", "Containers", "device.json"}) {
    EXPECT_THAT(erase.out, HasSubstr("removed " + device + "/" + own + "\n"));
  }
  EXPECT_THAT(erase.err, HasSubstr("kept " + device + "/notes.txt"));
  EXPECT_EQ(vk::device::testing::ReadWhole(precious + "/inner/data"), "precious");
  EXPECT_EQ(vk::device::testing::ReadWhole(device + "/notes.txt"), "mine");
  EXPECT_EQ(vk::ParseJson(vk::device::testing::ReadWhole(device + "/device.json"))
                .value()["osVersion"],
            "18.0")
      << "a fresh device";
}

// A device.json member of the wrong type or value is a clear error naming
// the member and what it must be, for every command that reads it; nothing
// aborts and the file is left as it was.
TEST_F(DeviceSafety, WrongDeviceJsonMembersAreClearErrors) {
  const std::string pkg = Package("Reader", "host.registerApplication('VeskoraApp', "
                                            "function () { console.log('ran'); });");
  struct Case {
    const char* member;
    const char* json;
    std::string command;
    const char* message;
  };
  const Case cases[] = {
      {"screen", R"({"screen":"big"})", "launch --virtual-time --package " + pkg,
       "member \"screen\" must be an object, not a text (\"big\")"},
      {"screen.width", R"({"screen":{"width":"wide"}})", "launch --virtual-time --package " + pkg,
       "member \"screen.width\" must be a positive number"},
      {"privacy", R"({"privacy":[]})", "device privacy grant contacts",
       "member \"privacy\" must be an object, not a list"},
      {"privacy.contacts", R"({"privacy":{"contacts":7}})", "device privacy show",
       "member \"privacy.contacts\" must be one of"},
      {"vendorIdentifiers", R"({"vendorIdentifiers":[]})",
       "device vendor-id reset --package " + pkg, "member \"vendorIdentifiers\" must be an object"},
      {"vendorIdentifiers.x", R"({"vendorIdentifiers":{"com.veskora":5}})",
       "launch --virtual-time --package " + pkg,
       "member \"vendorIdentifiers.com.veskora\" must be a text or null"},
      {"limitedIds", R"({"limitedIds":[]})", "device privacy limit contacts --ids a,b",
       "member \"limitedIds\" must be an object, not a list"},
      {"limitedIds.contacts", R"({"limitedIds":{"contacts":[1]}})", "device privacy show",
       "member \"limitedIds.contacts\" must be a list of texts"},
      {"promptAnswers", R"({"promptAnswers":[]})", "device prompt-answer grant",
       "member \"promptAnswers\" must be an object, not a list"},
      {"osVersion", R"({"osVersion":18})", "device os-version 17.0",
       "member \"osVersion\" must be a text"},
      {"not JSON", R"({"osVersion":)", "device privacy show", "not JSON"},
      {"not an object", R"([1,2])", "device kv dump --package " + pkg,
       "must hold a JSON object, not a list"},
  };
  ASSERT_EQ(Host("device privacy show").status, 0);
  ASSERT_TRUE(fs().CreateDirectories(device).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    ASSERT_TRUE(fs().WriteFileAtomically(device + "/device.json", c.json).ok());
    Outcome r = Host(c.command);
    EXPECT_THAT(r.status, ::testing::AnyOf(1, 2)) << r.err;
    EXPECT_THAT(r.err, HasSubstr(device + "/device.json: " + c.message));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(vk::device::testing::ReadWhole(device + "/device.json"), c.json);
  }
}

// Picture paths that are not what they claim (a FIFO that no one writes, a
// link out of the container, text named like a picture) give a contact
// without a picture, at once: every call answers, and the run ends.
TEST_F(DeviceSafety, PicturePathsThatAreNotPicturesAreRefusedAndTheNextCallAnswers) {
  ASSERT_EQ(Host("device privacy grant contacts").status, 0);
  const std::string docs = device + "/Containers/Data/" + kBundleId + "/Documents";
  ASSERT_TRUE(fs().CreateDirectories(docs).ok());
  ASSERT_EQ(::mkfifo((docs + "/fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((docs + "/fifo.png").c_str(), (docs + "/fifo-link.png").c_str()), 0);
  ASSERT_TRUE(fs().WriteFileAtomically(dir + "/outside.png", vk::imageio::TestImage("png")).ok());
  ASSERT_EQ(::symlink((dir + "/outside.png").c_str(), (docs + "/outside-link.png").c_str()), 0);
  ASSERT_TRUE(fs().WriteFileAtomically(docs + "/notes.png", "not a picture").ok());
  ASSERT_TRUE(fs().WriteFileAtomically(docs + "/face.png", vk::imageio::TestImage("png")).ok());
  const std::string pkg = Package("Pictures", R"JS(
host.registerApplication('VeskoraApp', function (p) {
  const C = host.modules.Contacts;
  const docs = p.launchOptions.docs;
  (async function () {
    for (const name of ['fifo.png', 'fifo-link.png', 'outside-link.png', 'notes.png', 'face.png']) {
      const c = await C.addContact({ givenName: name, thumbnailPath: docs + '/' + name });
      console.log(name, c.hasThumbnail);
    }
    console.log('count', await C.countContacts());
  })().catch(function (e) { console.log('failed', e.message); });
});
)JS");
  Outcome r = Host("launch --virtual-time --package " + pkg + " --launch-option docs=" + docs);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "fifo.png false\nfifo-link.png false\noutside-link.png false\nnotes.png false\n"
            "face.png true\ncount 5\n")
      << r.err;
  EXPECT_THAT(r.err, HasSubstr("not a regular file (a FIFO)"));
}

// Reading a device creates nothing: neither the device directory nor any
// file in it.
TEST_F(DeviceSafety, ReadOnlyCommandsCreateNothing) {
  for (const std::string& command :
       {std::string("device privacy show"), std::string("device contacts list"),
        std::string("device kv dump"), std::string("device kv get missing"),
        std::string("device kv check")}) {
    Outcome r = Host(command);
    EXPECT_NE(r.status, 3) << command;
    EXPECT_FALSE(fs().Exists(device)) << command << " created the device";
  }
  EXPECT_EQ(Host("device contacts list").out, "[]\n");
  EXPECT_EQ(Host("device privacy show").out, "contacts: notDetermined\n");
}

}  // namespace
