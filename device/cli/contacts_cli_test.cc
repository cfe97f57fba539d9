// End-to-end tests of the contacts module: the real veskora-host runs a test
// package on a temporary device whose address book is seeded with
// `device contacts import`, and the privacy settings change between runs
// through `device privacy`, `device os-version` and the user's answer to the
// permission prompt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/testing/cli_test_util.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/imageio/test_images.h"

namespace {

using vk::device::testing::Outcome;

// Three contacts with known identifiers; Ada has a picture (the file is
// written by the fixture).
constexpr const char* kSeed = R"([
  {"recordID": "ada", "givenName": "Ada", "familyName": "Lovelace", "note": "first programmer",
   "phoneNumbers": [{"label": "mobile", "number": "+44 20 7946 0001"}],
   "thumbnailPath": "PICTURE"},
  {"recordID": "alan", "givenName": "Alan", "familyName": "Turing",
   "emailAddresses": [{"label": "work", "email": "alan@example.org"}]},
  {"recordID": "grace", "givenName": "Grace", "familyName": "Hopper",
   "birthday": {"year": 1906, "month": 12, "day": 9}}
])";

// Prints one line per step; a rejected call prints "error CODE MESSAGE".
// Launch options choose extra steps: request=1 requests permission first,
// add=NAME adds a contact with that given name.
constexpr const char* kProbeBundle = R"JS(
host.registerApplication('VeskoraApp', function (p) {
  const C = host.modules.Contacts;
  const opts = p.launchOptions || {};
  const say = function () { console.log(Array.prototype.join.call(arguments, ' ')); };
  const err = function (e) { return 'error ' + e.code + ' ' + e.message; };
  const names = function (list) { return list.map(function (c) { return c.givenName; }).join(','); };
  (async function () {
    if (opts.request) say('request', await C.requestPermission());
    say('check', await C.checkPermission());
    say('count', await C.countContacts().catch(err));
    if (opts.add) {
      say('add', await C.addContact({ givenName: opts.add }).then(function (c) { return c.givenName; }, err));
    }
    say('list', await C.listContactsWithoutPhotos().then(names, err));
  })().catch(function (e) { say('failed', e.message); });
});
)JS";

// Gives each test its own device, already holding the three seeded contacts. `dir` and `Host` come
// from HostTest; the helpers here change settings, build packages, launch them and read the
// address book back through the device tool.
class ContactsCli : public vk::device::testing::HostTest {
 protected:
  // The order matters: the picture has to be on disk before the import reads a seed that names it.
  // A fatal failure here keeps the test body from running.
  void SetUp() override {
    picture = dir + "/ada.jpg";
    // A picture is an image that decodes; the address book keeps its bytes.
    picture_bytes = vk::imageio::TestImage("jpeg", 5, 4);
    ASSERT_TRUE(fs().WriteFileAtomically(picture, picture_bytes).ok());
    std::string seed = kSeed;
    // 7 is the length of "PICTURE", which must stay in kSeed: if it were missing, find would give
    // npos and replace would throw.
    seed.replace(seed.find("PICTURE"), 7, picture);
    ASSERT_TRUE(fs().WriteFileAtomically(dir + "/seed.json", seed).ok());
    Outcome imported = Host("device contacts import " + dir + "/seed.json");
    ASSERT_EQ(imported.status, 0) << imported.err;
  }
  static vk::FileSystem& fs() { return vk::RealFileSystem(); }

  // Runs a device command that must succeed.
  void Device(const std::string& args) {
    Outcome r = Host("device " + args);
    // A fatal assertion returns from this helper only; the calling test records the failure but
    // carries on with its next statement.
    ASSERT_EQ(r.status, 0) << "device " << args << ": " << r.err;
  }

  // A package with the sample's plists (its usage description included) and
  // `bundle` as main.jsbundle; one package per name.
  std::string Package(const std::string& name, const std::string& bundle) {
    std::string pkg = dir + "/" + name + ".app";
    // EXPECT rather than ASSERT throughout, because a fatal assertion cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(fs().CreateDirectories(pkg).ok());
    // Both plists are needed for a launch to start at all; without them it ends with the usage
    // status before any script runs.
    for (const char* f : {"Info.plist", "GoogleService-Info.plist"}) {
      auto bytes = fs().ReadFile(std::string(VK_SAMPLE_PACKAGE) + "/" + f);
      EXPECT_TRUE(fs().WriteFileAtomically(pkg + "/" + f, bytes.value()).ok());
    }
    EXPECT_TRUE(fs().WriteFileAtomically(pkg + "/main.jsbundle", bundle).ok());
    return pkg;
  }

  Outcome Launch(const std::string& pkg, const std::string& extra = "") {
    // With virtual time the launch ends by itself once nothing is left to run, so no test has to
    // stop it. `extra` is appended as written, so callers do their own quoting.
    return Host("launch --virtual-time --package " + pkg + " " + extra);
  }

  vk::Dynamic AddressBook() {
    Outcome r = Host("device contacts list");
    EXPECT_EQ(r.status, 0) << r.err;
    auto parsed = vk::ParseJson(r.out);
    EXPECT_TRUE(parsed.ok()) << r.out;
    // Output that does not parse becomes an empty array after the failed expectation, so a caller
    // that checks the size first fails cleanly instead of indexing into nothing.
    return parsed.ok() ? parsed.value() : vk::Dynamic::array();
  }

  // Kept for the tests that compare a thumbnail file with the exact bytes that were imported.
  std::string picture, picture_bytes;
};

TEST_F(ContactsCli, SeededContactsAreCheckedListedCountedReadAndAddedThroughTheModule) {
  // Access is granted before the launch, so the script's requestPermission is answered
  // "authorized" without a prompt, and no user file is needed.
  Device("privacy grant contacts");
  std::string pkg = Package("Reader", R"JS(
host.registerApplication('VeskoraApp', function () {
  const C = host.modules.Contacts;
  const say = function () { console.log(Array.prototype.join.call(arguments, ' ')); };
  (async function () {
    say('check', await C.checkPermission());
    say('request', await C.requestPermission());
    say('count', await C.countContacts());
    const list = await C.listContactsWithoutPhotos();
    say('list', list.map(function (c) { return c.recordID + ':' + c.givenName + ' ' + c.familyName; }).join(','));
    say('ada', JSON.stringify(list[0].phoneNumbers), list[0].hasThumbnail, 'thumbnailPath' in list[0],
        'note' in list[0]);
    say('grace', JSON.stringify(await C.getContact('grace')));
    say('nobody', JSON.stringify(await C.getContact('nobody')));
    const added = await C.addContact({
      givenName: 'Katherine', familyName: 'Johnson',
      phoneNumbers: [{ label: 'main', number: '+1 757 555 0199' }],
      birthday: { month: 8, day: 26 },
    });
    const back = await C.getContact(added.recordID);
    say('added', added.recordID.length > 0, back.givenName, back.familyName,
        JSON.stringify(back.phoneNumbers), JSON.stringify(back.birthday));
    say('count', await C.countContacts());
  })().catch(function (e) { say('failed', e.code, e.message); });
});
)JS");
  Outcome r = Launch(pkg);
  ASSERT_EQ(r.status, 0) << r.err;
  // Compares the whole output, so an extra or missing line fails too. Ada's line shows that a
  // listing without photos still reports hasThumbnail but leaves out thumbnailPath, and that her
  // note is not handed to the script. An unknown identifier resolves to null rather than
  // rejecting, and Katherine's birthday comes back without a year because none was given. The
  // objects print their keys in alphabetical order, not in the order the seed wrote them.
  EXPECT_EQ(r.out,
            "check authorized\n"
            "request authorized\n"
            "count 3\n"
            "list ada:Ada Lovelace,alan:Alan Turing,grace:Grace Hopper\n"
            "ada [{\"label\":\"mobile\",\"number\":\"+44 20 7946 0001\"}] true false false\n"
            "grace {\"birthday\":{\"day\":9,\"month\":12,\"year\":1906},\"emailAddresses\":[],"
            "\"familyName\":\"Hopper\",\"givenName\":\"Grace\",\"hasThumbnail\":false,"
            "\"imAddresses\":[],\"phoneNumbers\":[],\"postalAddresses\":[],\"recordID\":\"grace\","
            "\"urlAddresses\":[]}\n"
            "nobody null\n"
            "added true Katherine Johnson [{\"label\":\"main\",\"number\":\"+1 757 555 0199\"}] "
            "{\"day\":26,\"month\":8}\n"
            "count 4\n")
      << r.err;

  // The device tool sees the application's contact, and the seeded note is
  // untouched by the application, which never enabled notes.
  vk::Dynamic book = AddressBook();
  // Three seeded contacts and the one the script added. New contacts go to the end, which is why
  // Katherine is at index 3; the size check guards that index.
  ASSERT_EQ(book.size(), 4u) << book.dump();
  EXPECT_EQ(book[0].value("note", ""), "first programmer");
  EXPECT_EQ(book[3].value("givenName", ""), "Katherine");
  EXPECT_EQ(book[3].value("familyName", ""), "Johnson");
}

// The same probe runs after each change of the device's settings, in order,
// on one device: what it sees follows the settings of that run only.
TEST_F(ContactsCli, PrivacySettingsChangedBetweenRunsDecideWhatTheApplicationSees) {
  // One package serves every case, so a difference in output can come only from the device's
  // settings and the launch arguments.
  std::string pkg = Package("Probe", kProbeBundle);
  // User files for the two reset cases, each with a single step that answers the permission
  // prompt.
  std::ofstream(dir + "/allow") << "allow\n";
  std::ofstream(dir + "/deny") << "deny\n";
  // `name` is more than a label: the loop below picks its extra checks by how it begins, so
  // renaming a case can switch a check off.
  struct Case {
    const char* name;
    std::vector<std::string> settings;  // device commands before the run
    std::string launch;                 // extra launch arguments
    std::string out;
  };
  // The probe prints a rejection as "error CODE MESSAGE"; here the code is "Error" and the message
  // is the permission state.
  const std::string error_undefined = "error Error undefined";
  const std::string error_denied = "error Error denied";
  // The order of the cases is part of the test, as contacts and settings carry over from one to
  // the next. The book starts with 3 contacts; "granted" counts 3 and then adds Made, making 4;
  // "limited" adds Mine, making 5, which is what the later cases with full access count. In the
  // limited case the count is 2, for the shared ada and grace, and the list printed after the add
  // has 3 names. A new case that adds a contact changes the numbers of those after it.
  const Case cases[] = {
      {"not determined, nobody asked",
       {},
       "",
       "check undefined\ncount " + error_undefined + "\nlist " + error_undefined + "\n"},
      {"granted",
       {"privacy grant contacts"},
       "--launch-option add=Made",
       "check authorized\ncount 3\nadd Made\nlist Ada,Alan,Grace,Made\n"},
      {"denied: the store check rejects every read and write",
       {"privacy deny contacts"},
       "--launch-option add=Refused",
       "check denied\ncount " + error_denied + "\nadd " + error_denied + "\nlist " + error_denied + "\n"},
      {"restricted reads as denied",
       {"privacy restrict contacts"},
       "",
       "check denied\ncount " + error_denied + "\nlist " + error_denied + "\n"},
      {"limited: only shared contacts, plus the one the application creates",
       {"privacy limit contacts --ids ada,grace"},
       "--launch-option add=Mine",
       "check undefined\ncount 2\nadd Mine\nlist Ada,Grace,Mine\n"},
      {"limited on OS 17 is full access",
       {"os-version 17.0"},
       "",
       "check authorized\ncount 5\nlist Ada,Alan,Grace,Made,Mine\n"},
      {"reset, the user allows at the prompt",
       {"os-version 18.0", "privacy reset contacts"},
       "--launch-option request=1 --user " + dir + "/allow",
       "request authorized\ncheck authorized\ncount 5\nlist Ada,Alan,Grace,Made,Mine\n"},
      {"reset, the user denies at the prompt",
       {"privacy reset contacts"},
       "--launch-option request=1 --user " + dir + "/deny",
       "request denied\ncheck denied\ncount " + error_denied + "\nlist " + error_denied + "\n"},
  };
  for (const Case& c : cases) {
    // Puts the case's name in each failure message of this round.
    SCOPED_TRACE(c.name);
    for (const std::string& s : c.settings) Device(s);
    Outcome r = Launch(pkg, c.launch);
    // Not fatal, so the remaining cases still run; since they build on the same device, the first
    // failing case is the one to look at.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    // rfind with position 0 tests for a prefix. The colon belongs to it: "limited on OS 17 is full
    // access" must not match, because that run adds nothing.
    if (std::string(c.name).rfind("limited:", 0) == 0) {
      // The created contact joined the shared list on the device.
      Outcome show = Host("device privacy show");
      vk::Dynamic book = AddressBook();
      // Three seeded contacts, Made and Mine; fatal because index 4 is read next.
      ASSERT_EQ(book.size(), 5u);
      // Mine was added last, and its identifier is made up during the run, so it is read from the
      // book instead of being written into the expected text.
      EXPECT_EQ(show.out, "contacts: limited (shared: ada grace " +
                              book[4].value("recordID", "?") + ")\n");
    }
    // Matches both reset cases: the log on standard error must show that the prompt really
    // appeared, so the answer came from the user file and not from a leftover setting.
    if (std::string(c.name).rfind("reset", 0) == 0) {
      EXPECT_NE(r.err.find("permission prompt contacts"), std::string::npos) << r.err;
    }
  }
  // Nothing the denied run tried to add reached the address book.
  for (const vk::Dynamic& contact : AddressBook()) {
    EXPECT_NE(contact.value("givenName", ""), "Refused");
  }
}

TEST_F(ContactsCli, PicturesComeFromImportedFilesAndFromThePhotoLibrary) {
  Device("privacy grant contacts");
  const std::string photo = dir + "/library.png";
  // A PNG of another size than Ada's JPEG, so the two pictures have different bytes and a mix-up
  // between the contacts would show.
  const std::string photo_bytes = vk::imageio::TestImage("png", 6, 6);
  ASSERT_TRUE(fs().WriteFileAtomically(photo, photo_bytes).ok());
  Outcome added = Host("device photos add " + photo);
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(added.out.rfind("assets-library://", 0), 0u) << added.out;
  // Cuts the line break that ends the tool's output. The check above ensures the output is not
  // empty, so the subtraction cannot wrap around.
  const std::string url = added.out.substr(0, added.out.size() - 1);

  // Lists with thumbnails twice: the second reads the same files back.
  std::string pkg = Package("Pictures", R"JS(
host.registerApplication('VeskoraApp', function (p) {
  const C = host.modules.Contacts;
  const say = function () { console.log(Array.prototype.join.call(arguments, ' ')); };
  (async function () {
    const made = await C.addContact({ givenName: 'Pic', thumbnailPath: p.launchOptions.photo });
    const none = await C.addContact({ givenName: 'NoPic', thumbnailPath: 'assets-library://asset/asset.png?id=00000000-0000-0000-0000-000000000000&ext=png' });
    say('added', made.hasThumbnail, none.hasThumbnail);
    for (const round of [1, 2]) {
      const list = await C.listContacts();
      list.forEach(function (c) { say(round, c.givenName, c.hasThumbnail, c.thumbnailPath); });
    }
    say('photo', await C.getContactPhoto(made.recordID));
  })().catch(function (e) { say('failed', e.code, e.message); });
});
)JS");
  // The single quotes keep the URL in one argument, as asset URLs can hold characters such as '?'
  // and '&'.
  Outcome r = Launch(pkg, "--launch-option 'photo=" + url + "'");
  ASSERT_EQ(r.status, 0) << r.err;

  std::istringstream lines(r.out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "added true false") << r.out << r.err;
  std::vector<std::string> paths;  // per round: Ada, Pic
  for (int round = 1; round <= 2; ++round) {
    // The order the address book lists them in: the seeded contacts first, then the two the script
    // added, in the order it added them.
    for (const std::string name : {"Ada", "Alan", "Grace", "Pic", "NoPic"}) {
      ASSERT_TRUE(std::getline(lines, line)) << r.out;
      std::istringstream words(line);
      std::string got_round, got_name, has, path;
      // A contact without a picture has an undefined thumbnailPath, which JavaScript's join prints
      // as nothing; the last read then fails and `path` stays empty. Reading by words also means
      // that a path must contain no spaces.
      words >> got_round >> got_name >> has >> path;
      EXPECT_EQ(got_round, std::to_string(round));
      EXPECT_EQ(got_name, name);
      const bool pictured = name == "Ada" || name == "Pic";
      EXPECT_EQ(has, pictured ? "true" : "false") << line;
      if (!pictured) {
        EXPECT_EQ(path, "") << line;
        continue;
      }
      // Fatal, so that an empty path is not opened and does not end up in `paths`.
      ASSERT_FALSE(path.empty()) << line;
      EXPECT_EQ(vk::device::testing::ReadWhole(path), name == "Ada" ? picture_bytes : photo_bytes) << line;
      paths.push_back(path);
    }
  }
  // Two rounds with two pictured contacts each: indexes 0 and 1 are Ada and Pic in the first
  // round, 2 and 3 the same in the second.
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_EQ(paths[0], paths[2]) << "each contact keeps its one thumbnail file";
  EXPECT_EQ(paths[1], paths[3]);
  ASSERT_TRUE(std::getline(lines, line));
  // Asking for Pic's photo alone gives the same file that the listings named.
  EXPECT_EQ(line, "photo " + paths[1]);
  // Nothing may follow, such as a "failed" line from the script's final catch.
  EXPECT_FALSE(std::getline(lines, line)) << r.out;
}

// Groups end to end: seeded from a file, then created, filled, listed with
// thumbnails, renamed, emptied and deleted by the script; the device tool
// reads what is left. A rejection carries its code and, where the platform
// failed, the platform's error.
TEST_F(ContactsCli, GroupsAreManagedFromTheScriptAndSeededAndReadByTheDeviceTool) {
  Device("privacy grant contacts");
  ASSERT_TRUE(fs().WriteFileAtomically(
                      dir + "/groups.json",
                      R"({"groups": [{"identifier": "pioneers", "name": "Pioneers", "members": ["ada", "alan"]}]})")
                  .ok());
  // This file holds groups only. Its members refer to contacts that SetUp already imported, and
  // those stay in the book: the script goes on to use ada, alan and grace.
  Device("contacts import " + dir + "/groups.json");
  // One package covers both runs: the launch option `denied` selects a short branch with two calls
  // that must be rejected, and without it the script goes through the whole life of a group.
  std::string pkg = Package("Groups", R"JS(
host.registerApplication('VeskoraApp', function (p) {
  const C = host.modules.Contacts;
  const say = function () { console.log(Array.prototype.join.call(arguments, ' ')); };
  const err = function (e) {
    return 'error ' + e.code + ' ' + e.message +
        (e.nativeError ? ' (' + e.nativeError.domain + ' ' + e.nativeError.code + ')' : '');
  };
  (async function () {
    if ((p.launchOptions || {}).denied) {
      say('groups', await C.listGroups().catch(err));
      say('add members', await C.addGroupMembers('pioneers', ['grace']).catch(err));
      return;
    }
    say('groups', JSON.stringify(await C.listGroups()));
    const g = await C.addGroup({ name: 'Computing' });
    say('added', g.name, g.identifier.length > 0);
    say('add members', await C.addGroupMembers(g.identifier, ['grace', 'ada']));
    (await C.listGroupMembers(g.identifier)).forEach(function (m) {
      say('member', m.recordID, m.hasThumbnail, m.thumbnailPath);
    });
    say('renamed', (await C.updateGroup(g.identifier, { name: 'Computer science' })).name,
        (await C.getGroup(g.identifier)).name);
    say('remove members', await C.removeGroupMembers(g.identifier, ['ada']));
    say('left', (await C.listGroupMembers(g.identifier)).map(function (m) { return m.recordID; }).join(','));
    say('unknown member', await C.addGroupMembers(g.identifier, ['alan', 'nobody']).catch(err));
    say('deleted', await C.deleteGroup(g.identifier));
    say('get deleted', await C.getGroup(g.identifier).catch(err));
    say('number as identifier', await C.deleteGroup(7).catch(err));
  })().catch(function (e) { say('failed', e.code, e.message); });
});
)JS");
  Outcome r = Launch(pkg);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // One line for each step, with two for the members of the new group. Fatal, because the checks
  // below index up to 11.
  ASSERT_EQ(got.size(), 12u) << r.out << r.err;
  EXPECT_EQ(got[0], R"(groups [{"identifier":"pioneers","name":"Pioneers"}])");
  EXPECT_EQ(got[1], "added Computing true");
  EXPECT_EQ(got[2], "add members true");
  // Members in the address book's order; Ada's thumbnail is a file holding
  // her picture.
  const std::string ada_prefix = "member ada true ";
  // Only the start of the line is fixed; what follows the prefix is the path of the thumbnail
  // file, which the next check opens.
  ASSERT_EQ(got[3].rfind(ada_prefix, 0), 0u) << got[3];
  EXPECT_EQ(vk::device::testing::ReadWhole(got[3].substr(ada_prefix.size())), picture_bytes);
  // The trailing space is expected: Grace has no picture, and her undefined path is joined as an
  // empty string.
  EXPECT_EQ(got[4], "member grace false ");
  // The name appears twice, once from the answer to the update and once from reading the group
  // again, which shows that the change was stored.
  EXPECT_EQ(got[5], "renamed Computer science Computer science");
  EXPECT_EQ(got[6], "remove members true");
  EXPECT_EQ(got[7], "left grace");
  // The request mixes a known contact with an unknown one; the whole call is rejected and the
  // message names the unknown identifier.
  EXPECT_EQ(got[8], "unknown member error contact_not_found No contact found with ID nobody");
  EXPECT_EQ(got[9], "deleted true");
  EXPECT_EQ(got[10], "get deleted error get_group_not_found No group found with the given identifier");
  EXPECT_EQ(got[11], "number as identifier error invalid_group_id Group identifier must be a string");

  Outcome groups = Host("device contacts groups");
  ASSERT_EQ(groups.status, 0) << groups.err;
  auto parsed = vk::ParseJson(groups.out);
  ASSERT_TRUE(parsed.ok()) << groups.out;
  // The script deleted its own group, so only the imported one is left, with its members
  // unchanged. Parsed values are compared, so spacing and key order in the tool's output do not
  // matter.
  EXPECT_EQ(parsed.value(), vk::Dynamic::parse(
                                R"([{"identifier":"pioneers","name":"Pioneers","members":["ada","alan"]}])"));

  // Changed only now, because the first run needed full access; the device keeps the setting for
  // the second launch.
  Device("privacy deny contacts");
  r = Launch(pkg, "--launch-option denied=1");
  ASSERT_EQ(r.status, 0) << r.err;
  // The two rejections differ on purpose in this check: listing groups passes on the platform's
  // error, shown as domain and code in parentheses, while adding members is refused with a code of
  // its own and no platform error.
  EXPECT_EQ(r.out,
            "groups error get_groups_error Failed to fetch groups (CNErrorDomain 100)\n"
            "add members error permission_denied Contacts permission denied\n");
}

}  // namespace
