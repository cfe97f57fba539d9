// End-to-end tests of input that is not what it claims to be: device files
// that are FIFOs, a file given as a device, links given as a device with a
// trailing slash, pictures that are no pictures, control bytes in the
// person's lines, and script arguments that throw while they are read. Each
// ends in a clear error or the right answer, at once, with nothing written
// that should not be. Each runs the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device/testing/cli_test_util.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/imageio/test_images.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vk::device::testing::HostProcess;
using vk::device::testing::Outcome;

class HostileInput : public vk::device::testing::HostTest {
 protected:
  vk::FileSystem& fs() { return vk::RealFileSystem(); }

  void Write(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(fs().CreateDirectories(path.substr(0, path.rfind('/'))).ok());
    ASSERT_TRUE(fs().WriteFileAtomically(path, bytes).ok()) << path;
  }

  // A package with the sample's plists whose bundle runs `body` (an async
  // function body with S, C and D the modules and say a printer).
  std::string Package(const std::string& body) {
    const std::string pkg = dir + "/Hostile.app";
    for (const char* f : {"Info.plist", "GoogleService-Info.plist"}) {
      auto bytes = fs().ReadFile(std::string(VK_SAMPLE_PACKAGE) + "/" + f);
      Write(pkg + "/" + f, bytes.value());
    }
    Write(pkg + "/main.jsbundle", R"JS(
host.registerApplication('VeskoraApp', function () {
  const S = host.modules.KeyValueStore, C = host.modules.Contacts, D = host.modules.DeviceIdentity;
  const say = function () { console.log(Array.prototype.join.call(arguments, ' ')); };
  (async function () {
)JS" + body + R"JS(
  })().catch(function (e) { say('failed', e.code, e.message); });
});
)JS");
    return pkg;
  }

  // Runs veskora-host ARGS --device DEVICE with a bound on its time: a host
  // that hangs is killed and reported with status -1.
  Outcome Run(const std::string& args_text, const std::string& device_dir) {
    std::vector<std::string> args;
    std::istringstream in(args_text);
    for (std::string a; in >> a;) args.push_back(a);
    args.push_back("--device");
    args.push_back(device_dir);
    HostProcess host(args, dir + "/err");
    Outcome r;
    r.status = host.Wait(std::chrono::seconds(60));
    r.out = host.out();
    r.err = vk::device::testing::ReadWhole(dir + "/err");
    return r;
  }
  Outcome Run(const std::string& args_text) { return Run(args_text, device); }
};

// A FIFO where the device keeps a database, or a file given as the device:
// every command ends at once with an error naming it (a FIFO would otherwise
// hold SQLite's open until a writer came, deaf to SIGTERM), and nothing is
// read as if it were empty.
TEST_F(HostileInput, DeviceFilesThatAreNotFilesAreClearErrorsAtOnce) {
  const std::string book = device + "/AddressBook/AddressBook.sqlitedb";
  Write(dir + "/contacts.json", R"([{"givenName": "Ada"}])");
  Write(dir + "/plain-file", "not a device");
  const std::string pkg = Package(R"JS(
    say('identifier', typeof D.getIdentifierSync());
    say('count', await C.countContacts().catch(function (e) { return e.code + ' ' + e.message; }));
)JS");
  struct Case {
    const char* what;
    std::vector<std::string> fifos;  // made FIFOs before the command
    std::string command;
    std::string device;
    int status;
    std::string message;
  };
  const std::string not_regular = "\u201d couldn\u2019t be opened because it is not a regular file";
  const Case cases[] = {
      {"list, database", {book}, "device contacts list", device, 1,
       "AddressBook.sqlitedb" + not_regular + " (a FIFO)"},
      {"groups, database", {book}, "device contacts groups", device, 1, not_regular + " (a FIFO)"},
      {"list, journal", {book + "-journal"}, "device contacts list", device, 1,
       "AddressBook.sqlitedb-journal" + not_regular + " (a FIFO)"},
      {"import, database", {book}, "device contacts import " + dir + "/contacts.json", device, 1,
       not_regular + " (a FIFO)"},
      {"launch, both databases", {device + "/Keychain/keychain.db", book},
       "launch --virtual-time --package " + pkg, device, 0,
       "the keychain database " + device + "/Keychain/keychain.db cannot be opened"},
      {"privacy show on a file", {}, "device privacy show", dir + "/plain-file", 1,
       dir + "/plain-file is a regular file, not a device directory"},
      {"privacy show --json on a file", {}, "device privacy show --json", dir + "/plain-file", 1,
       "not a device directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)fs().RemoveItem(device);
    ASSERT_EQ(Run("device privacy grant contacts").status, 0);
    ASSERT_EQ(Run("device contacts import " + dir + "/contacts.json").status, 0);
    for (const std::string& fifo : c.fifos) {
      (void)fs().RemoveItem(fifo);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    Outcome r = Run(c.command, c.device);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    if (c.status == 0) {
      EXPECT_EQ(r.out, "identifier string\ncount Error undefined\n");
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(vk::device::testing::ReadWhole(dir + "/plain-file"), "not a device");
}

// A link given as the device is refused by erase and uninstall however it is
// spelled: "link/" and "link/." name the link's target to the system, and
// were taken for a device.
TEST_F(HostileInput, EraseAndUninstallRefuseALinkWithATrailingSlash) {
  ASSERT_EQ(Run("device os-version 17.4").status, 0);
  Write(device + "/Containers/Data/com.veskora.app/Documents/notes", "kept");
  const std::string link = dir + "/link";
  ASSERT_EQ(::symlink(device.c_str(), link.c_str()), 0);
  const std::string commands[] = {"device erase",
                                  "device uninstall --package " + std::string(VK_SAMPLE_PACKAGE)};
  for (const std::string& command : commands) {
    for (const std::string& spelling : {link, link + "/", link + "//", link + "/.", link + "/./"}) {
      SCOPED_TRACE(command + " --device " + spelling);
      Outcome r = Run(command, spelling);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr(link + " is a symbolic link; give the device directory itself"));
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(vk::ParseJson(vk::device::testing::ReadWhole(device + "/device.json"))
                .value()["osVersion"],
            "17.4");
  EXPECT_EQ(vk::device::testing::ReadWhole(device + "/Containers/Data/com.veskora.app/Documents/notes"),
            "kept");
  // The directory itself, with a trailing slash, is still a device.
  Outcome erased = Run("device erase", device + "/");
  EXPECT_EQ(erased.status, 0) << erased.err;
  EXPECT_THAT(erased.out, HasSubstr("removed " + device + "/Containers\n"));
}

// The person's picture on a contact screen follows the rules of every image
// the host takes in: a kernel file, a large file that is no image, a FIFO
// and an image whose data is damaged are refused at once, failing the run
// at the line that names them (with the reason) and leaving the contact
// without a picture; only a whole image within the caps is stored.
TEST_F(HostileInput, ThePersonsPictureMustBeAWholeImageWithinTheCaps) {
  Write(dir + "/seed.json", R"([{"recordID": "alan", "givenName": "Alan"}])");
  ASSERT_EQ(Run("device contacts import " + dir + "/seed.json").status, 0);
  ASSERT_EQ(Run("device privacy grant contacts").status, 0);
  Write(dir + "/face.png", vk::imageio::TestImage("png", 8, 8));
  Write(dir + "/huge.txt", "");
  ASSERT_EQ(::truncate((dir + "/huge.txt").c_str(), 50 * 1000 * 1000), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo.png").c_str(), 0600), 0);
  std::string damaged = vk::imageio::TestImage("jpeg", 64, 64);
  damaged.resize(damaged.size() * 2 / 3);
  Write(dir + "/cut.jpg", damaged);
  const std::string pkg = Package(R"JS(
    await C.openExistingContact({ recordID: 'alan' }).catch(function () {});
    say('left');
)JS");
  struct Case {
    std::string picture;
    bool stored;
    std::string logged;
  };
  const Case cases[] = {
      {"/proc/self/environ", false, "the data is not a PNG, JPEG or GIF image"},
      {dir + "/huge.txt", false, "larger than 20971520 bytes"},
      {dir + "/fifo.png", false, "not a regular file (a FIFO)"},
      {dir + "/cut.jpg", false, "the jpeg image cannot be decoded"},
      {dir + "/face.png", true, ""},
  };
  // A picture refused fails the run at its line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    Write(dir + "/user", "edit {\"thumbnailPath\": \"" + c.picture + "\"}\ncancel\n");
    Outcome r = Run("launch --virtual-time --package " + pkg + " --user " + dir + "/user");
    EXPECT_EQ(r.status, c.stored ? 0 : 1) << r.err;
    EXPECT_EQ(r.out, c.stored ? "left\n" : "");
    if (!c.logged.empty()) {
      EXPECT_THAT(r.err, HasSubstr("user:1: edit {\"thumbnailPath\": \"" + c.picture +
                                   "\"}: the contact screen refused the picture: " + c.picture + ": "));
      EXPECT_THAT(r.err, HasSubstr(c.logged));
    }
    auto list = vk::ParseJson(Run("device contacts list").out);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list.value()[0]["hasThumbnail"], c.stored);
  }
}

// Control bytes in the person's lines (an escape sequence that would clear
// the terminal or retitle its window) reach the terminal escaped, in every
// message that quotes the line.
TEST_F(HostileInput, MessagesQuotingThePersonsLinesEscapeControlBytes) {
  struct Case {
    std::string line;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"frobnicate \x1b[2J\x1b]0;owned\x07", 2,
       "unknown user action \"frobnicate \\x1b[2J\\x1b]0;owned\\x07\""},
      {"edit {\"givenName\": \"\x1b[31m", 2, "edit takes a contact record as JSON"},
      {"tap \x1b[31mRed\xC2\x9B", 1, "tap \\x1b[31mRed\\u009b: could not be carried out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Write(dir + "/user", c.line + "\n");
    Outcome r = Run("launch --virtual-time --package " + std::string(VK_SAMPLE_PACKAGE) +
                    " --user " + dir + "/user");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, Not(HasSubstr("\x1b"))) << "no raw escape reaches the terminal";
    EXPECT_THAT(r.err, Not(HasSubstr("\xC2\x9B")));
  }
}

// An argument that throws while the bridge reads it (a getter, a proxy, a
// getter of an array element) fails the call with that exception and writes
// nothing: no entry is stored without a member, or with null in place of an
// element.
TEST_F(HostileInput, AnArgumentThatThrowsWhileReadFailsTheCallAndWritesNothing) {
  ASSERT_EQ(Run("device privacy grant contacts").status, 0);
  const std::string pkg = Package(R"JS(
    const boom = new Error('boom');
    const entry = ['b', 'two'];
    Object.defineProperty(entry, 1, { get: function () { throw boom; } });
    const record = { givenName: 'Eve', get familyName() { throw boom; } };
    const attempts = {
      'multiSet, element': function () { S.multiSet([['a', 'one'], entry], function () { say('answered'); }); },
      'multiSet, proxy': function () { S.multiSet(new Proxy([], { ownKeys: function () { throw boom; } }), function () { say('answered'); }); },
      'addContact, member': function () { return C.addContact(record).then(function () { say('answered'); }); },
    };
    for (const what in attempts) {
      try { attempts[what](); say(what, 'no throw'); }
      catch (e) { say(what, e === boom ? 'threw boom' : 'threw ' + e); }
    }
    // One after the other: the store and the address book answer on queues
    // of their own.
    await new Promise(function (done) {
      S.getAllKeys(function (e, keys) { say('keys', JSON.stringify(keys)); done(); });
    });
    say('contacts', await C.countContacts());
)JS");
  Outcome r = Run("launch --virtual-time --package " + pkg);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "multiSet, element threw boom\nmultiSet, proxy threw boom\naddContact, member threw "
            "boom\nkeys []\ncontacts 0\n");
  EXPECT_EQ(Run("device kv dump --package " + std::string(VK_SAMPLE_PACKAGE)).out, "{}\n");
}

}  // namespace
