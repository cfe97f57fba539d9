// End-to-end tests of veskora-host: each runs the real program on a fresh
// simulated device under virtual time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "device/testing/cli_test_util.h"
#include "platform/foundation/file_system.h"

namespace {

using vk::device::testing::Outcome;

// Adds a package builder to HostTest, which supplies the scratch directory `dir`, the device
// directory `device`, and Host, which runs the program with the given arguments and returns its
// exit status and both output streams.
class Cli : public vk::device::testing::HostTest {
 protected:

  // A package with the sample's plists and `bundle` as main.jsbundle.
  std::string Package(const std::string& bundle) {
    // The path is the same at each call, so a second package in one test is written over the
    // first.
    std::string pkg = dir + "/Test.app";
    vk::FileSystem& fs = vk::RealFileSystem();
    EXPECT_TRUE(fs.CreateDirectories(pkg).ok());
    // The real plists give the package the sample's bundle identifier, so `--package` leads device
    // commands to the container of com.veskora.app that several tests fill by hand.
    for (const char* f : {"Info.plist", "GoogleService-Info.plist"}) {
      auto bytes = fs.ReadFile(std::string(VK_SAMPLE_PACKAGE) + "/" + f);
      EXPECT_TRUE(fs.WriteFileAtomically(pkg + "/" + f, bytes.value()).ok());
    }
    // An empty `bundle` means no main.jsbundle at all, not an empty one. A bundle from an earlier
    // call would stay, so a test that needs it gone removes the package first.
    if (!bundle.empty()) {
      EXPECT_TRUE(fs.WriteFileAtomically(pkg + "/main.jsbundle", bundle).ok());
    }
    return pkg;
  }
};

TEST_F(Cli, TheSampleApplicationRunsAndShowsTheWindowOnTheDeviceScreen) {
  // The answer is given to the device beforehand, because a run that ends with a prompt still
  // waiting fails, as a Prompt.app row further down shows.
  ASSERT_EQ(Host("device prompt-answer grant").status, 0);
  Outcome r = Host("launch --virtual-time");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("VeskoraApp started in root view"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("VeskoraApp is running"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("added and read back: Sample Contact"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("scene info: window {{0, 0}, {390, 844}} made key and visible"),
            std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("made key"), std::string::npos) << "scene events stay off standard output";

  // The store keeps the launch count and the long value between launches.
  EXPECT_NE(r.out.find("launch count: 1\nlong value: 1521 characters written; from the last "
                       "launch: none\n"),
            std::string::npos) << r.out;
  // The same device again: the count goes from 1 to 2, and the long value, "none" the first time,
  // now comes back with all its 1521 characters.
  Outcome second = Host("launch --virtual-time");
  EXPECT_NE(second.out.find("launch count: 2\nlong value: 1521 characters written; from the last "
                            "launch: 1521 characters, intact\n"),
            std::string::npos) << second.out;
  // No application is named. The launches left a single container on the device, and the command
  // takes that one.
  Outcome check = Host("device kv check");
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("2 keys, 0 problems, 0 unreferenced value files"), std::string::npos)
      << check.out;
}

TEST_F(Cli, LaunchOptionsReachTheBundleUnderTheirNamesOrAsNull) {
  // The callback prints both members of its argument, so the expected output is exact and shows
  // the launch options first and the initial properties second.
  std::string pkg = Package(
      "host.registerApplication('VeskoraApp', p => console.log(JSON.stringify(p.launchOptions), "
      "p.initialProperties));");
  Outcome plain = Host("launch --virtual-time --package " + pkg);
  // Missing options must be null. An undefined value would print as "undefined" and fail the
  // comparison.
  EXPECT_EQ(plain.out, "null null\n") << plain.err;
  Outcome url = Host("launch --virtual-time --package " + pkg +
                 " --url veskora://open/1 --launch-option UIApplicationLaunchOptionsSourceApplicationKey=com.other");
  // The source application comes before the URL although --url was given first. The comparison is
  // exact, so it holds the order of the keys as well as their values.
  EXPECT_EQ(url.out,
            "{\"UIApplicationLaunchOptionsSourceApplicationKey\":\"com.other\","
            "\"UIApplicationLaunchOptionsURLKey\":\"veskora://open/1\"} null\n")
      << url.err;
}

TEST_F(Cli, ExitStatusComesFromTheScriptAndMissingPackagesOrBundlesAreClearErrors) {
  // The status 3 is chosen by the script; it must come through unchanged rather than become a
  // general failure.
  Outcome exit3 = Host("launch --virtual-time --package " +
                   Package("host.registerApplication('VeskoraApp', () => host.exit(3));"));
  EXPECT_EQ(exit3.status, 3);

  // Only a failing status and the path in the message are asked for here. The table of arguments
  // below pins exact statuses and texts.
  Outcome missing = Host("launch --virtual-time --package " + dir + "/Nowhere.app");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find(dir + "/Nowhere.app"), std::string::npos) << missing.err;

  (void)vk::RealFileSystem().RemoveItem(dir + "/Test.app");
  // The earlier package was removed first, since Package("") writes no bundle and would have left
  // the old main.jsbundle in place.
  std::string empty = Package("");
  Outcome no_bundle = Host("launch --virtual-time --package " + empty);
  EXPECT_NE(no_bundle.status, 0);
  EXPECT_NE(no_bundle.err.find("No script bundle"), std::string::npos) << no_bundle.err;
  EXPECT_NE(no_bundle.err.find(empty), std::string::npos) << no_bundle.err;
}

TEST_F(Cli, UserActionsRunInOrderAndOneThatNeverAppliesFailsTheLaunch) {
  // The interval keeps the script busy, so the launch goes on until the user script ends it.
  std::string pkg = Package(
      "host.registerApplication('VeskoraApp', () => { console.log('run'); "
      "setInterval(() => {}, 100000); });");
  // The bundle runs once at the start and again after `reload`, which makes two lines of "run";
  // `quit` then ends the launch with status 0.
  std::ofstream(dir + "/user") << "wait 1\nreload\nquit\n";
  Outcome ok = Host("launch --virtual-time --package " + pkg + " --user " + dir + "/user");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "run\nrun\n");

  // The bundle shows nothing that could be tapped, so this action can never apply. The launch must
  // fail and name the action instead of ending as if it had been done.
  std::ofstream(dir + "/user2") << "tap Done\n";
  Outcome stuck = Host("launch --virtual-time --package " + pkg + " --user " + dir + "/user2");
  EXPECT_NE(stuck.status, 0);
  EXPECT_NE(stuck.err.find("tap Done"), std::string::npos) << stuck.err;

  // A word that is no user action fails as well, and the error repeats it.
  std::ofstream(dir + "/user3") << "dance\n";
  Outcome bad = Host("launch --virtual-time --package " + pkg + " --user " + dir + "/user3");
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("dance"), std::string::npos) << bad.err;
}

TEST_F(Cli, TheDeviceIdentifierSurvivesUninstallThroughTheKeychainAndEraseMakesANewOne) {
  // The script prints the identifier and nothing else, so whole outputs can be compared between
  // launches.
  std::string pkg = Package(
      "host.registerApplication('VeskoraApp', () => "
      "host.modules.DeviceIdentity.getIdentifier().then(id => console.log(id)));");
  Outcome first = Host("launch --virtual-time --package " + pkg);
  ASSERT_EQ(first.status, 0) << first.err;
  // 36 characters of identifier and the newline from console.log.
  ASSERT_EQ(first.out.size(), 37u) << first.out;
  // Uninstalling removes the data container but leaves the keychain, so the next launch must find
  // the same identifier.
  EXPECT_EQ(Host("device uninstall --package " + pkg).status, 0);
  Outcome again = Host("launch --virtual-time --package " + pkg);
  EXPECT_EQ(again.out, first.out);
  // Erasing takes the keychain too. The identifier has the same length afterwards but must be a
  // different one.
  EXPECT_EQ(Host("device erase").status, 0);
  Outcome erased = Host("launch --virtual-time --package " + pkg);
  EXPECT_EQ(erased.out.size(), 37u);
  EXPECT_NE(erased.out, first.out);
}

TEST_F(Cli, StoredValuesPersistAcrossLaunchesAndReadBackWithoutLaunching) {
  // One key has a slash in it, and the other value is 2000 characters long, the size that later
  // tests keep in a value file of its own.
  std::string pkg = Package(
      "host.registerApplication('VeskoraApp', () => host.modules.KeyValueStore.multiSet("
      "[['a/b', 'x'], ['long', 'y'.repeat(2000)]], e => console.log(JSON.stringify(e))));");
  Outcome set = Host("launch --virtual-time --package " + pkg);
  // The callback gets null when no pair failed.
  EXPECT_EQ(set.out, "null\n") << set.err;
  // Reads the store straight from the device directory: no script runs, and the value is followed
  // by a newline.
  Outcome get = Host("device kv get a/b --package " + pkg);
  EXPECT_EQ(get.out, "x\n");
  Outcome check = Host("device kv check --package " + pkg);
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("2 keys, 0 problems"), std::string::npos) << check.out;
}

TEST_F(Cli, DataOfTheOldestLocationIsMigratedAtFirstUseAndAClearSticksAcrossLaunches) {
  vk::FileSystem& fs = vk::RealFileSystem();
  // The container is made by hand before any launch, so its name must equal the bundle identifier
  // in the sample's Info.plist.
  const std::string docs = device + "/Containers/Data/com.veskora.app/Documents";
  const std::string l1 = docs + "/LocalKeyValueStorage_V1";
  ASSERT_TRUE(fs.CreateDirectories(l1).ok());
  // The raw string keeps the backslash, so the file holds a\/b, which JSON reads as a/b. The
  // migration must keep the meaning of the value, and the launch below prints it without the
  // backslash.
  ASSERT_TRUE(fs.WriteFileAtomically(l1 + "/manifest.json", R"({"old":"kept","path":"a\/b"})").ok());
  std::string pkg = Package(
      "host.registerApplication('VeskoraApp', () => host.modules.KeyValueStore.multiGet("
      "['old', 'path'], (e, pairs) => console.log(JSON.stringify(pairs))));");
  Outcome read = Host("launch --virtual-time --package " + pkg);
  EXPECT_EQ(read.out, "[[\"old\",\"kept\"],[\"path\",\"a/b\"]]\n") << read.err;
  // The oldest directory is gone after the first use, while a manifest remains in
  // Documents/KeyValueStorage_V1. That remaining copy is what the last launch of this test is
  // about.
  EXPECT_FALSE(fs.Exists(l1));
  EXPECT_TRUE(fs.Exists(docs + "/KeyValueStorage_V1/manifest.json"));
  EXPECT_EQ(Host("device kv get old --package " + pkg).out, "kept\n");

  (void)fs.RemoveItem(pkg);
  pkg = Package(
      "host.registerApplication('VeskoraApp', () => host.modules.KeyValueStore.clear("
      "e => console.log('cleared', e)));");
  // A second launch clears the store; null again means no error.
  EXPECT_EQ(Host("launch --virtual-time --package " + pkg).out, "cleared null\n");
  (void)fs.RemoveItem(pkg);
  pkg = Package(
      "host.registerApplication('VeskoraApp', () => host.modules.KeyValueStore.getAllKeys("
      "(e, keys) => console.log(JSON.stringify(keys))));");
  // A third launch starts with the copy in Documents possibly still there. If an empty store were
  // taken for one not yet migrated, "old" and "path" would come back.
  Outcome after = Host("launch --virtual-time --package " + pkg);
  EXPECT_EQ(after.out, "[]\n") << "the intermediate location must not bring cleared data back";
}

TEST_F(Cli, KvCheckListsLeftoversApartPrunesThemAndFailsOnAMemberWithoutItsFile) {
  vk::FileSystem& fs = vk::RealFileSystem();
  const std::string store = device +
                            "/Containers/Data/com.veskora.app/Library/Application Support/"
                            "com.veskora.app/KeyValueStorage_V1";
  // A null in the manifest says that the value lies in a file named by the MD5 of its key, so this
  // file belongs to "long".
  const std::string named = store + "/0f5264038205edfb1ac05fbb0e8c5e94";  // md5 of "long"
  // Shaped like a value file name, 32 hexadecimal digits, but no key in the manifest leads to it.
  const std::string orphan = store + "/0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(fs.CreateDirectories(store).ok());
  ASSERT_TRUE(fs.WriteFileAtomically(store + "/manifest.json", R"({"a":"x","long":null})").ok());
  ASSERT_TRUE(fs.WriteFileAtomically(named, std::string(2000, 'y')).ok());
  ASSERT_TRUE(fs.WriteFileAtomically(orphan, "left by an interrupted write").ok());
  // The store commands do not launch anything, so a package without a bundle is enough to name the
  // application.
  const std::string pkg = Package("");

  // A leftover file is listed but is not a problem, so the status stays 0. The total also says
  // "file" for one and "files" for none.
  Outcome ok = Host("device kv check --package " + pkg);
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("unreferenced value file 0123456789abcdef0123456789abcdef\n"),
            std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("2 keys, 0 problems, 1 unreferenced value file\n"), std::string::npos)
      << ok.out;

  // --prune deletes what is left over, and nothing the manifest names.
  const std::string interrupted = store + "/.manifest.json.tmp-Ab12cd";
  // Has the name and the half-written content of a temporary manifest whose write was cut off
  // before the rename.
  ASSERT_TRUE(fs.WriteFileAtomically(interrupted, "{\"half").ok());
  Outcome pruned = Host("device kv check --prune --package " + pkg);
  EXPECT_EQ(pruned.status, 0) << pruned.out << pruned.err;
  EXPECT_NE(pruned.out.find("interrupted write file .manifest.json.tmp-Ab12cd\n"),
            std::string::npos) << pruned.out;
  // The two are the orphan and the interrupted write. The manifest and the value file it names
  // must stay.
  EXPECT_NE(pruned.out.find("2 files removed"), std::string::npos) << pruned.out;
  EXPECT_FALSE(fs.Exists(orphan));
  EXPECT_FALSE(fs.Exists(interrupted));
  EXPECT_TRUE(fs.Exists(named));
  // Reading the value back shows that its file kept its content, not just its name.
  EXPECT_EQ(Host("device kv get long --package " + pkg).out, std::string(2000, 'y') + "\n");
  Outcome clean = Host("device kv check --package " + pkg);
  EXPECT_NE(clean.out.find("2 keys, 0 problems, 0 unreferenced value files"), std::string::npos)
      << clean.out;

  // The reverse case: the manifest still says null for "long" but the file is gone. Data is
  // missing now, so the check reports one problem and exits with 1.
  ASSERT_TRUE(fs.RemoveItem(named).ok());
  Outcome missing = Host("device kv check --package " + pkg);
  EXPECT_EQ(missing.status, 1) << missing.out << missing.err;
  EXPECT_NE(missing.out.find("key \"long\": value file 0f5264038205edfb1ac05fbb0e8c5e94"),
            std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("2 keys, 1 problem,"), std::string::npos) << missing.out;
}

TEST_F(Cli, AManifestThatFailsToParseIsKeptAsideAndSurvivesPrune) {
  vk::FileSystem& fs = vk::RealFileSystem();
  const std::string store = device +
                            "/Containers/Data/com.veskora.app/Library/Application Support/"
                            "com.veskora.app/KeyValueStorage_V1";
  const std::string named = store + "/0f5264038205edfb1ac05fbb0e8c5e94";  // md5 of "long"
  // The text stops in the middle of a string, so no part of it parses as a whole document,
  // although "long" can still be read in it by eye.
  const std::string broken = R"({"a":"x","long":null,"b":"cut sh)";
  ASSERT_TRUE(fs.CreateDirectories(store).ok());
  ASSERT_TRUE(fs.WriteFileAtomically(store + "/manifest.json", broken).ok());
  ASSERT_TRUE(fs.WriteFileAtomically(named, std::string(2000, 'y')).ok());
  const std::string pkg = Package(
      "host.registerApplication('VeskoraApp', () => host.modules.KeyValueStore.multiSet("
      "[['new', 'v']], e => console.log(JSON.stringify(e))));");
  // The store must go on working: the write succeeds with a new manifest, and the broken one is
  // set aside under another name.
  Outcome set = Host("launch --virtual-time --package " + pkg);
  EXPECT_EQ(set.out, "null\n") << set.err;
  EXPECT_NE(set.err.find("kept as manifest.json.corrupt-"), std::string::npos) << set.err;
  EXPECT_EQ(Host("device kv get new --package " + pkg).out, "v\n");

  // The new manifest does not name the value file of "long", so by the plain rule it would be
  // pruned. It must be kept as long as a manifest set aside might still need it.
  Outcome pruned = Host("device kv check --prune --package " + pkg);
  EXPECT_EQ(pruned.status, 0) << pruned.out << pruned.err;
  EXPECT_NE(pruned.out.find("kept-aside manifest manifest.json.corrupt-"), std::string::npos)
      << pruned.out;
  EXPECT_NE(pruned.out.find("value file 0f5264038205edfb1ac05fbb0e8c5e94 kept for a kept-aside "
                            "manifest"),
            std::string::npos)
      << pruned.out;
  EXPECT_NE(pruned.out.find("0 files removed"), std::string::npos) << pruned.out;
  EXPECT_TRUE(fs.Exists(named));
  int kept = 0;
  for (const std::string& name : fs.ListDirectory(store)) {
    // Compares the start of the name only, because what follows "corrupt-" is not fixed. rfind
    // with position 0 can match nowhere but at the beginning.
    if (name.rfind("manifest.json.corrupt-", 0) == 0) {
      ++kept;
      // The kept manifest must hold the same bytes as before, so that what was in it can still be
      // recovered.
      EXPECT_EQ(fs.ReadFile(store + "/" + name).value(), broken);
    }
  }
  // Exactly one copy: the commands after the launch must not set another manifest aside.
  EXPECT_EQ(kept, 1);
}

TEST_F(Cli, AValueFileThatIsAFifoOrALinkOutOfTheContainerIsAnErrorAndTheNextCallAnswers) {
  vk::FileSystem& fs = vk::RealFileSystem();
  const std::string store = device +
                            "/Containers/Data/com.veskora.app/Library/Application Support/"
                            "com.veskora.app/KeyValueStorage_V1";
  // Lies beside the packages, outside the application's container. Its text is searched for later
  // to tell whether it leaked.
  const std::string secret = dir + "/secret.txt";
  ASSERT_TRUE(fs.CreateDirectories(store).ok());
  ASSERT_TRUE(fs.WriteFileAtomically(secret, "not the application's").ok());
  // Both keys are null, so reading them means opening their files. Opening a FIFO for reading
  // normally waits for a writer, and none comes here, so a careless open would hang the launch.
  ASSERT_TRUE(fs.WriteFileAtomically(store + "/manifest.json",
                                     R"({"a":"x","fifo":null,"link":null})").ok());
  // md5 of "fifo" and of "link".
  ASSERT_EQ(::mkfifo((store + "/cf54937a2330ac17aa523bf7130911a3").c_str(), 0644), 0);
  // The link has the name of a value file but points to the text outside the container.
  ASSERT_EQ(::symlink(secret.c_str(), (store + "/2a304a1348456ccd2234cd71a81bd338").c_str()), 0);
  // The second call is made from the callback of the first, so its answer shows that the failed
  // reads did not block the store. The keys are sorted because the test does not rely on their
  // order.
  const std::string pkg = Package(
      "host.registerApplication('VeskoraApp', () => {"
      "  const kv = host.modules.KeyValueStore;"
      "  kv.multiGet(['fifo', 'link', 'a'], (e, pairs) => {"
      "    console.log(JSON.stringify(pairs), e.map(x => x.key + ': ' + x.message).join(' | '));"
      "    kv.getAllKeys((e2, keys) => console.log(JSON.stringify(keys.sort())));"
      "  });"
      "});");
  // A value that cannot be read is an error for its key only: "a" still returns its value and the
  // run ends with 0.
  Outcome run = Host("launch --virtual-time --package " + pkg);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"([["fifo",null],["link",null],["a","x"]])"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("fifo: Failed to read storage file."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("link: Failed to read storage file."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("leads out of the application"), std::string::npos) << run.out;
  // The text behind the link must not appear in the output, neither as a value nor within an error
  // message.
  EXPECT_EQ(run.out.find("not the application's"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"(["a","fifo","link"])"), std::string::npos) << run.out;

  // The check counts these files as problems, unlike unreferenced files, because the manifest
  // names them.
  Outcome check = Host("device kv check --package " + pkg);
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("key \"fifo\": value file cf54937a2330ac17aa523bf7130911a3"),
            std::string::npos) << check.out;
  EXPECT_NE(check.out.find("key \"link\": value file 2a304a1348456ccd2234cd71a81bd338"),
            std::string::npos) << check.out;
  // Dumping the store is another way to the same files and must not print the linked text either.
  EXPECT_EQ(Host("device kv dump --package " + pkg).out.find("not the application's"),
            std::string::npos);
}

// Arguments to exit status, standard output and the first line of standard
// error, run in order on one device on which two applications are installed
// (com.veskora.app holding a key whose value file is gone). `{dir}` in the
// arguments is the scratch directory with the packages made below. An
// expected output that is empty means none; otherwise it must appear.
TEST_F(Cli, ArgumentsGiveTheirStatusOutputAndFirstLineOfStandardError) {
  vk::FileSystem& fs = vk::RealFileSystem();
  ASSERT_EQ(Host("device os-version 18.0").status, 0);
  const std::string data = device + "/Containers/Data/";
  const std::string store =
      data + "com.veskora.app/Library/Application Support/com.veskora.app/KeyValueStorage_V1";
  ASSERT_TRUE(fs.CreateDirectories(store).ok());
  // The key has no value file, which lets the rows below try the read error and the failing check.
  ASSERT_TRUE(fs.WriteFileAtomically(store + "/manifest.json", R"({"gone":null})").ok());
  // An empty directory with a valid name is enough to count as an installed application.
  ASSERT_TRUE(fs.CreateDirectories(data + "com.other.app").ok());
  // A failed ASSERT leaves only this lambda, not the test, so the rows still run after a package
  // could not be written.
  auto package = [&](const std::string& name, const std::map<std::string, std::string>& files) {
    ASSERT_TRUE(fs.CreateDirectories(dir + "/" + name).ok());
    for (const auto& [file, text] : files) {
      ASSERT_TRUE(fs.WriteFileAtomically(dir + "/" + name + "/" + file, text).ok());
    }
  };
  // The real plists are used wherever a package should be wrong in one respect only, so that no
  // other error is reported first.
  const std::string info = fs.ReadFile(std::string(VK_SAMPLE_PACKAGE) + "/Info.plist").value();
  const std::string google =
      fs.ReadFile(std::string(VK_SAMPLE_PACKAGE) + "/GoogleService-Info.plist").value();
  package("NoBundle.app", {{"Info.plist", info}, {"GoogleService-Info.plist", google}});
  package("NoInfo.app", {{"GoogleService-Info.plist", google}, {"main.jsbundle", ""}});
  package("BadInfo.app", {{"Info.plist", "<plist"}, {"main.jsbundle", ""}});
  ASSERT_TRUE(fs.WriteFileAtomically(dir + "/one.json", R"([{"givenName":"Ann"}])").ok());
  package("Prompt.app",
          {{"Info.plist", info},
           {"GoogleService-Info.plist", google},
           {"main.jsbundle",
            "host.registerApplication('VeskoraApp', () => host.modules.Contacts."
            "requestPermission().then(s => console.log(s)));"}});
  // One row feeds this file to the program on standard input, with `--user -`.
  ASSERT_TRUE(fs.WriteFileAtomically(dir + "/allow", "allow\n").ok());
  auto bundle = [&](const std::string& name, const std::string& script) {
    package(name, {{"Info.plist", info}, {"GoogleService-Info.plist", google},
                   {"main.jsbundle", script}});
  };
  bundle("Syntax.app", "// one\n// two\nhost.registerApplication('VeskoraApp', () => ;);\n");
  // Prints before it throws, so the row also shows that earlier output is kept when the script
  // fails.
  bundle("Throws.app", "host.registerApplication('VeskoraApp', function run() {\n"
                       "  console.log('before');\n  null.x;\n});\n");
  // No handler is attached to the promise, so the rejection itself has to fail the run.
  bundle("Rejects.app", "host.registerApplication('VeskoraApp', () => "
                        "Promise.reject(new Error('nobody listens')));\n");
  // The name differs from the one the host starts, and the error must tell which names the bundle
  // did register.
  bundle("OtherName.app", "host.registerApplication('MyApp', () => {});\n");
  package("NoUsage.app",
          {{"Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>com.veskora.app</string></dict></plist>"},
           {"GoogleService-Info.plist", google},
           {"main.jsbundle", "host.registerApplication('VeskoraApp', () => "
                             "host.modules.Contacts.requestPermission());"}});

  // `status` must match exactly. `out` may appear anywhere in standard output, but `err` must be
  // within the first line of standard error.
  struct Row {
    std::string args;
    int status;
    std::string out;
    std::string err;
  };
  // The order matters. Rows about several installed applications come before com.other.app is
  // uninstalled; the last row then needs no --app. "notDetermined" is expected before a prompt is
  // answered, and the unanswered Prompt.app run must leave the question open for the next one.
  // Launches checked for a script error use -q, since scene lines would otherwise take the first
  // line of standard error.
  const Row rows[] = {
      {"lunch", 2, "",
       "veskora-host: unknown command \"veskora-host lunch\"; did you mean \"veskora-host launch\"?"},
      {"device kv dmp", 2, "", "did you mean \"veskora-host device kv dump\"?"},
      {"device privacy contacts grant", 2, "",
       "the commands of \"veskora-host device privacy\" are grant, deny, limit, restrict, reset, "
       "show"},
      {"", 2, "", "\"veskora-host\" needs a command: launch, modules, device, test, help"},
      {"device kv get", 2, "", "key is required"},
      {"device privacy grant contacts --ids a,b", 2, "",
       "unknown option --ids for \"veskora-host device privacy grant\"; it is an option of "
       "\"veskora-host device privacy limit\" only"},
      {"launch --virtal-time", 2, "",
       "unknown option --virtal-time for \"veskora-host launch\"; did you mean --virtual-time?"},
      {"--quite device apps", 2, "", "unknown option --quite for \"veskora-host\"; did you mean --quiet?"},
      {"device kv dump --app com.veskora.app --package {dir}/NoInfo.app", 2, "",
       "--app excludes --package"},
      {"device kv dump --app ../etc", 2, "", "\"../etc\" is not a bundle identifier"},
      {"device os-version 18", 2, "", "the OS version must look like X.Y"},
      {"--log-level loud device apps", 2, "", "--log-level: loud not in"},
      {"--version", 0, "veskora-host ", ""},
      {"help device kv", 0, "Usage: veskora-host device kv [OPTIONS] SUBCOMMAND", ""},
      {"help device kv get", 0, "--app", ""},
      {"help lunch", 2, "", "did you mean \"veskora-host launch\"?"},
      {"device apps", 0, "com.other.app\ncom.veskora.app\n", ""},
      {"device apps --json", 0, "\"bundleIdentifier\": \"com.other.app\"", ""},
      {"device kv dump", 1, "",
       "veskora-host: several applications are installed on the device (com.other.app, "
       "com.veskora.app); name one with --app BUNDLE_ID or --package DIR"},
      {"device uninstall", 1, "", "several applications are installed"},
      {"device kv dump --app com.absent.app", 1, "",
       "com.absent.app is not installed on the device"},
      {"device kv get gone --app com.veskora.app", 1, "",
       "veskora-host: the value of \"gone\" cannot be read: value file"},
      {"device kv get never --app com.veskora.app", 1, "", "no value stored under \"never\""},
      {"device kv check --app com.veskora.app", 1, "1 key, 1 problem, 0 unreferenced value files\n",
       ""},
      {"device kv check --json --app com.veskora.app", 1, "\"keys\": 1", ""},
      {"device kv get x --package {dir}/NoInfo.app", 1, "",
       "NoInfo.app/Info.plist is missing"},
      {"device privacy show --json", 0, "\"status\": \"notDetermined\"", ""},
      {"device contacts import {dir}/one.json", 0, "", "imported 1 contact"},
      {"launch --virtual-time --package {dir}/NoInfo.app", 2, "",
       "NoInfo.app/Info.plist is missing"},
      {"launch --virtual-time --package {dir}/BadInfo.app", 2, "",
       "BadInfo.app/Info.plist cannot be read"},
      {"launch --virtual-time --package {dir}/NoBundle.app", 2, "",
       "veskora-host: No script bundle: the application package " + dir +
           "/NoBundle.app has no main.jsbundle"},
      {"-q launch --virtual-time --package {dir}/Syntax.app", 1, "",
       "Syntax.app/main.jsbundle:3: SyntaxError:"},
      {"-q launch --virtual-time --package {dir}/Throws.app", 1, "before\n",
       "script error: Uncaught exception in application VeskoraApp: TypeError: null is not an "
       "object"},
      {"-q launch --virtual-time --keep-going --package {dir}/Throws.app", 1, "before\n",
       "script error: Uncaught exception in application VeskoraApp: TypeError:"},
      {"-q launch --virtual-time --package {dir}/Rejects.app", 1, "",
       "script error: Unhandled promise rejection: Error: nobody listens"},
      {"-q launch --virtual-time --package {dir}/OtherName.app", 1, "",
       "Module VeskoraApp has not been registered by the script bundle: it registered \"MyApp\""},
      {"-q launch --virtual-time --package {dir}/NoUsage.app", 1, "",
       "system fatal: This app has crashed because it attempted to access privacy-sensitive data "
       "without a usage description."},
      {"-q launch --virtual-time --package {dir}/Prompt.app", 1, "",
       "the run ended with the contacts permission prompt waiting for an answer; answer it with "
       "allow, deny or limit"},
      {"launch -q --virtual-time --package {dir}/Prompt.app --user - <{dir}/allow", 0,
       "authorized\n", ""},
      {"launch --virtual-time --package {dir}/Prompt.app --user /dev/zero", 2, "",
       "veskora-host: /dev/zero: line 1 is longer than 1048576 bytes"},
      {"launch --virtual-time --package {dir}/Prompt.app --user {dir}", 2, "",
       "veskora-host: cannot read the user script " + dir},
      {"device uninstall --app com.other.app", 0, "removed " + data + "com.other.app\n", ""},
      {"device uninstall --app com.other.app", 0, "",
       "veskora-host: com.other.app has no data container on the device; nothing to remove"},
      {"device kv get gone", 1, "", "the value of \"gone\" cannot be read"},
  };
  for (const Row& row : rows) {
    std::string args = row.args;
    // Each turn replaces one five-character "{dir}" and the loop ends when none is left, so the
    // scratch path must not contain that text itself.
    for (std::size_t at; (at = args.find("{dir}")) != std::string::npos;) args.replace(at, 5, dir);
    // Names the failing row by its arguments, with the directory already filled in.
    SCOPED_TRACE(args);
    Outcome r = Host(args);
    EXPECT_EQ(r.status, row.status) << r.err;
    if (row.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
    }
    // With no newline, find gives npos and substr takes the whole text; empty output stays empty.
    const std::string first_err = r.err.substr(0, r.err.find('\n'));
    // An empty first line is all that is asked for here; it is not compared with the full error
    // output.
    if (row.err.empty()) {
      EXPECT_EQ(first_err, "");
    } else {
      EXPECT_NE(first_err.find(row.err), std::string::npos) << r.err;
    }
  }
}

// The host's trace lines are for looking into the host: shown with -v only.
TEST_F(Cli, TraceLinesAreShownWithVerboseOnly) {
  // Logged when the store finds no manifest, so the launch has to start from a device without one.
  const std::string trace = "script trace: Manifest does not exist - creating a new one.";
  const std::string pkg =
      Package("host.registerApplication('VeskoraApp', () => host.modules.KeyValueStore.getAllKeys(() => {}));");
  // The scene line must be there while trace lines are not. Without it, a host that logged nothing
  // at all would pass.
  Outcome plain = Host("launch --virtual-time --package " + pkg);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find(" trace: "), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("scene info: "), std::string::npos) << plain.err;
  // The first launch has created a manifest. Without erasing the device, the second would find it
  // and have no reason to log the trace line.
  ASSERT_EQ(Host("device erase").status, 0);
  Outcome verbose = Host("-v launch --virtual-time --package " + pkg);
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_NE(verbose.err.find(trace), std::string::npos) << verbose.err;
}

TEST_F(Cli, EveryCommandHasHelp) {
  // Covers the program, a command, a group and commands within groups. Help must win over missing
  // subcommands and options, so none of these needs an application or a package.
  for (const char* cmd : {"--help", "launch --help", "device --help", "device privacy --help",
                          "device kv --help", "device uninstall --help"}) {
    Outcome r = Host(cmd);
    EXPECT_EQ(r.status, 0) << cmd;
    // Help is asked for, so it belongs on standard output and the status is 0.
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << cmd;
  }
}

}  // namespace
