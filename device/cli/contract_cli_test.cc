// The Contacts contract held against the program: a bundle calls every
// method of the module through the real veskora-host, and each answer must
// have the shape contacts/answers.h gives it, each rejection must be one of
// the method's failures there, every record answered must keep to the record
// format, and every contact screen must carry exactly the bar buttons of
// contacts/screen_kinds.h. The generated document is made from those tables,
// so what it says is what the program does.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "contacts/answers.h"
#include "contacts/record.h"
#include "contacts/screen_kinds.h"
#include "device/testing/cli_test_util.h"
#include "device/cli/script_api.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"

namespace vk::contacts {
namespace {

using device::testing::Outcome;
using device::testing::RunHost;

// Each step calls C[method](...args) and prints {call, value} or {call,
// code, message}. "$group" in an argument stands for the group made by
// addGroup, "$added" for the contact made by addContact.
constexpr const char* kBundle = R"JS(
host.registerApplication('VeskoraApp', function () {
  const C = host.modules.Contacts;
  const made = {};
  const fill = function (v) {
    if (v === '$group') return made.group;
    if (v === '$added') return made.added;
    if (Array.isArray(v)) return v.map(fill);
    if (v && typeof v === 'object') {
      const o = {};
      Object.keys(v).forEach(function (k) { o[k] = fill(v[k]); });
      return o;
    }
    return v;
  };
  const STEPS;
  (async function () {
    for (const [name, args] of steps) {
      try {
        const value = await C[name].apply(C, fill(args));
        if (name === 'addGroup' && value) made.group = value.identifier;
        if (name === 'addContact' && value) made.added = value.recordID;
        console.log(JSON.stringify({ call: name, args: fill(args),
                                     value: value === undefined ? '<undefined>' : value }));
      } catch (e) {
        console.log(JSON.stringify({ call: name, code: e.code, message: e.message }));
      }
    }
  })();
});
)JS";

// Successes for every method, then failures; the screens are left by the
// user file below, in this order.
constexpr const char* kSteps = R"([
  ["countContacts", []],
  ["requestPermission", []],
  ["checkPermission", []],
  ["enableNotes", [true]],
  ["listContacts", []],
  ["listContactsWithoutPhotos", []],
  ["countContacts", []],
  ["getContact", ["ada"]],
  ["getContact", ["nobody"]],
  ["getContactPhoto", ["ada"]],
  ["searchByName", ["Ada"]],
  ["searchByPhoneNumber", ["+44 20 7946 0001"]],
  ["searchByEmailAddress", ["alan@example.org"]],
  ["addContact", [{"givenName": "Grace", "birthday": {"month": 12, "day": 9}}]],
  ["updateContact", [{"recordID": "alan", "givenName": "Alan", "jobTitle": "Codebreaker"}]],
  ["deleteContact", [{"recordID": "$added"}]],
  ["writePhoto", ["a", "b"]],
  ["listGroups", []],
  ["addGroup", [{"name": "Family"}]],
  ["getGroup", ["$group"]],
  ["updateGroup", ["$group", {"name": "Kin"}]],
  ["addGroupMembers", ["$group", ["ada"]]],
  ["listGroupMembers", ["$group"]],
  ["removeGroupMembers", ["$group", ["ada"]]],
  ["deleteGroup", ["$group"]],
  ["editExistingContact", [{"recordID": "ada", "phoneNumbers": [{"number": "555"}]}]],
  ["openExistingContact", [{"recordID": "alan"}]],
  ["viewExistingContact", [{"recordID": "alan", "backTitle": "Back"}]],
  ["openNewContactForm", [{"givenName": "Kit"}]],
  ["getContact", [5]],
  ["addContact", [{"givenName": "Bad", "birthday": {"month": 99, "day": 0}}]],
  ["addContact", [{"givenName": "Bad", "phoneNumbers": [{"label": "home"}]}]],
  ["deleteContact", [{"recordID": "nobody"}]],
  ["viewExistingContact", [{"recordID": "nobody"}]],
  ["getGroup", ["nobody"]],
  ["getGroup", [1]],
  ["updateGroup", ["nobody", {}]],
  ["deleteGroup", ["nobody"]],
  ["addGroup", [[]]],
  ["addGroup", [{"name": ""}]],
  ["addGroup", [{"name": "LONGNAME"}]],
  ["addGroup", [{"name": "Friends"}]],
  ["addGroupMembers", ["$group", ["ada", "nobody"]]],
  ["removeGroupMembers", ["$group", "ada"]],
  ["addGroupMembers", ["nobody", ["ada"]]]
])";

// The open screen is editing when the person comes to it: its first Cancel
// leaves editing, the second is the back button.
constexpr const char* kUser = "tap Done\ntap Cancel\ntap Cancel\ntap Back\nsave\n";

// The thumbnailPath member must be present exactly when `thumbnails` is true, so a record that
// carries it where the table promises none fails just like one that lacks it. RecordFault gives
// nullopt when strict checking finds nothing wrong.
bool IsRecord(const Dynamic& v, bool thumbnails) {
  return v.is_object() && v.contains("recordID") && v["recordID"].is_string() &&
         v.contains("thumbnailPath") == thumbnails &&
         RecordFault(v, RecordInput::kStrict) == std::nullopt;
}

// An empty list passes, since there is no record in it to break the rule.
bool IsRecordList(const Dynamic& v, bool thumbnails) {
  if (!v.is_array()) return false;
  for (const Dynamic& r : v) {
    if (!IsRecord(r, thumbnails)) return false;
  }
  return true;
}

// The size check refuses extra members: an identifier and a name, both texts, and nothing else.
bool IsGroup(const Dynamic& v) {
  return v.is_object() && v.size() == 2 && v.contains("identifier") && v["identifier"].is_string() &&
         v.contains("name") && v["name"].is_string();
}

// Whether `value`, answered to a call with `args`, has `shape`.
bool HasShape(AnswerShape shape, const Dynamic& value, const Dynamic& args) {
  // There is no default case, so a compiler that checks enum switches can point out a shape added
  // to AnswerShape without a rule here.
  switch (shape) {
    case AnswerShape::kRecords: return IsRecordList(value, false);
    case AnswerShape::kRecordsWithThumbnails: return IsRecordList(value, true);
    case AnswerShape::kCount: return value.is_number_integer();
    // Records from plain lookups must not carry thumbnailPath, while the screens' records further
    // down must; that is the difference between the two cases that also accept null.
    case AnswerShape::kRecordOrNull: return value.is_null() || IsRecord(value, false);
    case AnswerShape::kPathOrEmpty: return value.is_string();
    case AnswerShape::kRecord: return IsRecord(value, false);
    // The bundle logs its arguments after filling in "$added" and "$group", so this compares with
    // the real ID. For the updateContact step, args[0]["recordID"] is "alan" and the answer must
    // be "alan" too.
    case AnswerShape::kIdentifier: return value == args[0]["recordID"];
    case AnswerShape::kPermissionWord:
      return value == "authorized" || value == "denied" || value == "undefined";
    // Any value at all is wrong for such a method; its step has to arrive as a rejection and be
    // judged by IsListedFailure.
    case AnswerShape::kAlwaysRejects: return false;
    // JSON.stringify drops members that are undefined, and a line without "value" would be read as
    // a rejection. The bundle therefore writes this marker text in place of undefined.
    case AnswerShape::kNothing: return value == "<undefined>";
    case AnswerShape::kScreenRecord: return value.is_null() || IsRecord(value, true);
    case AnswerShape::kGroups: {
      if (!value.is_array()) return false;
      for (const Dynamic& g : value) {
        if (!IsGroup(g)) return false;
      }
      return true;
    }
    case AnswerShape::kGroup: return IsGroup(value);
    case AnswerShape::kTrue: return value == true;
  }
  return false;
}

// Whether a rejection (code, message) is one of `method`'s failures.
bool IsListedFailure(const MethodAnswer& method, const std::string& code, const std::string& message) {
  // Several failures may share a code, so a message that does not match moves on to the next one.
  // A failure with an empty message ends the search at once: with its code, any message that is
  // not empty is accepted.
  for (const Failure* f : method.failures) {
    if (code != f->code) continue;
    const std::string fixed = f->message;
    if (fixed.empty()) return !message.empty();
    std::string pattern;
    // Each regex metacharacter in the table's text gets a backslash so that it matches itself.
    // Braces are not in the list, which leaves "{id}" intact for the replacement below: a text "no
    // {id}." becomes "no {id}\." and then "no .+\.".
    for (char c : fixed) pattern += std::string(std::strchr(".^$|()[]*+?\\", c) ? "\\" : "") + c;
    pattern = std::regex_replace(pattern, std::regex("\\{id\\}"), ".+");
    // regex_match needs the whole message to fit, so extra text before or after the documented
    // words is a mismatch, and an {id} must stand for at least one character.
    if (std::regex_match(message, std::regex(pattern))) return true;
  }
  return false;
}

// Everything a test writes goes under the fixture's dir: the seed and user files, the application
// package and the scene log.
class ContractCli : public device::testing::HostTest {
 protected:
  void Write(const std::string& name, const std::string& text) {
    // A failed ASSERT leaves only this function, not the test that called it. Package below uses
    // EXPECT instead because ASSERT macros can return only from functions whose result is void.
    ASSERT_TRUE(RealFileSystem().WriteFileAtomically(dir + "/" + name, text).ok());
  }
  // Builds an application package around kBundle with `steps`, a JSON array, pasted in as
  // JavaScript, and returns its path. The two plists are copied from the sample package.
  std::string Package(const std::string& steps) {
    auto& fs = RealFileSystem();
    const std::string pkg = dir + "/Contract.app";
    EXPECT_TRUE(fs.CreateDirectories(pkg).ok());
    for (const char* f : {"Info.plist", "GoogleService-Info.plist"}) {
      EXPECT_TRUE(fs.WriteFileAtomically(pkg + "/" + f,
                                         fs.ReadFile(std::string(VK_SAMPLE_PACKAGE) + "/" + f).value())
                      .ok());
    }
    std::string bundle = kBundle;
    // The search is case-sensitive, so it finds the placeholder in "const STEPS;" and not the
    // loop's lower-case `steps`. With "[]" the line becomes "const steps = [];". The 5 is the
    // placeholder's length.
    bundle.replace(bundle.find("STEPS"), 5, "steps = " + steps);
    EXPECT_TRUE(fs.WriteFileAtomically(pkg + "/main.jsbundle", bundle).ok());
    return pkg;
  }
};

// One launch runs all of kSteps, and its outputs are then checked three ways: stdout against the
// answer tables, the answered methods against the script API listing, and the scene log against
// the screen kinds. The steps depend on their order, since later ones use the group and contact
// that earlier ones made.
TEST_F(ContractCli, EveryContactsMethodAnswersAsItsTableSaysAndTheScreensCarryTheirButtons) {
  Write("seed.json", R"([
    {"recordID": "ada", "givenName": "Ada", "familyName": "Lovelace",
     "phoneNumbers": [{"label": "mobile", "number": "+44 20 7946 0001"}]},
    {"recordID": "alan", "givenName": "Alan", "familyName": "Turing",
     "emailAddresses": [{"label": "work", "email": "alan@example.org"}]}])");
  // The seed gives its contacts fixed IDs so that the steps can name "ada" and "alan". These setup
  // commands are asserted because later checks mean nothing without them.
  ASSERT_EQ(Host("device contacts import " + dir + "/seed.json").status, 0);
  // The answer is stored on the device before the launch. countContacts stands twice in the steps
  // for this reason: the first call comes before requestPermission and is refused with
  // "undefined", the second comes after it.
  ASSERT_EQ(Host("device prompt-answer grant").status, 0);
  std::string steps = kSteps;
  // One byte past the limit is the shortest name that exceeds it, and building it from the
  // constant keeps the step right if the limit changes. It must be put in before Package copies
  // the steps into the bundle.
  steps.replace(steps.find("LONGNAME"), 8, std::string(kMaxGroupNameBytes + 1, 'n'));
  Write("user", kUser);
  // The user file is already written at this point, and its taps must follow the order in which
  // the steps open screens. The scene log is read back near the end of the test.
  Outcome r = Host("launch --virtual-time --package " + Package(steps) + " --user " + dir +
                   "/user --scene-json " + dir + "/scene.jsonl");
  ASSERT_EQ(r.status, 0) << r.err;

  // The call refused before any permission request says what to do.
  EXPECT_NE(r.err.find("script warning: Contacts.countContacts was refused with \"undefined\": "
                       "contacts access was never requested; call Contacts.requestPermission() "
                       "first"),
            std::string::npos)
      << r.err;

  std::set<std::string> answered;
  std::istringstream lines(r.out);
  // Counts output lines so that the total can be compared with the number of steps after the loop.
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    SCOPED_TRACE(line.substr(0, 300));
    // Each stdout line must be one JSON object from the bundle; a stray line of other output fails
    // here.
    auto parsed = ParseJson(line);
    ASSERT_TRUE(parsed.ok());
    const Dynamic& o = parsed.value();
    const MethodAnswer* method = FindMethodAnswer(o["call"].get<std::string>());
    ASSERT_NE(method, nullptr) << "not in contacts/answers.h";
    // The bundle writes "value" only when the call resolved, so its absence means a rejection with
    // code and message.
    if (o.contains("value")) {
      EXPECT_TRUE(HasShape(method->shape, o["value"], o["args"])) << "answers other than documented";
      // Only resolved calls are noted, so a method whose steps all reject is reported by the
      // coverage check below. The note is made even when the shape was wrong, which avoids a
      // second report for the same method.
      answered.insert(method->method);
    } else {
      EXPECT_TRUE(IsListedFailure(*method, o["code"].get<std::string>(), o["message"].get<std::string>()))
          << "rejects with a failure its table row does not list";
    }
  }
  // A script that stops early would leave fewer lines, each of them fine by itself; this
  // comparison catches that.
  EXPECT_EQ(n, static_cast<int>(ParseJson(steps).value().size())) << r.err;

  // Every exported method answered at least once (the one that always
  // rejects apart).
  auto listing = device::ScriptApiListing();
  ASSERT_TRUE(listing.ok());
  std::istringstream methods(listing.value());
  for (std::string row; std::getline(methods, row);) {
    // Searching backwards from position 0 can match only at the start, so this keeps the rows that
    // begin with "Contacts.".
    if (row.rfind("Contacts.", 0) != 0) continue;
    // The prefix is 9 characters long and the name runs to the first space: "Contacts.getGroup
    // (x)" gives "getGroup". In a row without a space the length becomes a huge unsigned number,
    // which substr cuts to the end of the row.
    const std::string name = row.substr(9, row.find(' ') - 9);
    const MethodAnswer* method = FindMethodAnswer(name);
    ASSERT_NE(method, nullptr) << name;
    // A method that always rejects can never enter `answered`, so it is left out of this check.
    if (method->shape != AnswerShape::kAlwaysRejects) {
      EXPECT_EQ(answered.count(name), 1u) << name << " never answered here: add a step for it";
    }
  }

  // Each screen, as presented, has the bar buttons of its table row (a back
  // button with the backTitle given) and the screen's own: Edit on a
  // contact's card, Cancel and Done on the new-contact form.
  std::vector<Dynamic> shown;
  std::istringstream scene(device::testing::ReadWhole(dir + "/scene.jsonl"));
  for (std::string line; std::getline(scene, line);) {
    auto event = ParseJson(line);
    ASSERT_TRUE(event.ok());
    // Only the scene at the moment of presentation counts; events of other kinds are skipped, so
    // each screen is judged by the buttons it comes up with.
    if (event.value()["change"]["kind"] != "presented") continue;
    const std::string what = event.value()["change"]["description"].get<std::string>();
    // Presentations whose description does not name the contact view controller are no contact
    // screens and are passed over.
    if (what.find("CNContactViewController") == std::string::npos) continue;
    for (const Dynamic& c : event.value()["scene"]["windows"][0]["controllers"]) {
      if (c["kind"] == "UINavigationController") {
        // The bar buttons are read from the navigation controller around the screen. One without
        // the member counts as an empty list, so the comparison below reports it instead of an
        // exception ending the test.
        shown.push_back(c.value("barButtonItems", Dynamic::array()));
      }
    }
  }
  std::vector<Dynamic> expected;
  // The expected list follows the table's row order while `shown` follows the order of the steps,
  // so the four screen steps in kSteps must stay in the order of ContactScreenKinds().
  for (const ScreenKind& k : ContactScreenKinds()) {
    Dynamic items = Dynamic::array();
    for (const ScreenButton& b : k.buttons) {
      // The viewExistingContact step passes backTitle "Back", which takes the place of the title
      // in the table; the other rows keep their own titles.
      const bool retitled = std::string(k.operation) == "viewExistingContact";
      items.push_back({{"title", retitled ? "Back" : b.title},
                       {"style", uikit::StyleName(b.style)},
                       {"placement", PlacementName(b.placement)}});
    }
    // The screen's own buttons are added after the table's, and the order matters because JSON
    // arrays are compared element by element.
    if (std::string(k.kind) == "contact") {
      items.push_back({{"title", "Edit"}, {"style", "plain"}, {"placement", "right"}});
    } else {
      items.push_back({{"title", "Cancel"}, {"style", "plain"}, {"placement", "left"}});
      items.push_back({{"title", "Done"}, {"style", "done"}, {"placement", "right"}});
    }
    expected.push_back(items);
  }
  // A single comparison covers the number of screens, their order, and every button's title, style
  // and placement. A screen shown for a step that should have been rejected would make the lists
  // differ in length.
  EXPECT_EQ(Dynamic(shown), Dynamic(expected)) << "screens shown in the steps' order";
}

// The host's own inputs refuse what the record format does not hold, naming
// the record, the member and the closest known one; nothing of a refused
// file is imported, and a refused user line stops the launch before it
// starts. What `device contacts list` prints imports again as it is.
TEST_F(ContractCli, ImportAndTheUsersEditRefuseWhatTheFormatDoesNotHold) {
  // Makes 500 entries, well over the 100 a contact may hold. The comma goes before every entry but
  // the first, so the list has no trailing comma, which JSON does not allow.
  const std::string numbers = [] {
    std::string list;
    for (int i = 0; i < 500; ++i) list += std::string(i ? "," : "") + R"({"number":"1"})";
    return list;
  }();
  // Both tables below use this type. `message` is a fragment looked for anywhere in stderr, so a
  // case need not spell out the temporary path that comes before it.
  struct Case {
    const char* what;
    std::string input;  // an import file, or a user line
    int status;
    std::string message;
  };
  // Record and entry numbers in the messages count from zero: in the second case the bad record is
  // the second in the list and is named "contact record 1". A refused import exits with 1.
  const Case imports[] = {
      {"a first guess at the format", R"([{"recordID": "ada", "firstName": "Ada", "phone": "555"}])", 1,
       R"(: contact record 0 ("ada"): unknown member "firstName" in the contact record; did you mean "givenName"?)"},
      {"the platform's name", R"([{"givenName": "A"}, {"organizationName": "Acme"}])", 1,
       R"(: contact record 1: unknown member "organizationName" in the contact record; did you mean "company"?)"},
      {"an entry's member", R"([{"postalAddresses": [{"label": "home", "street": "1 St", "postalCode": "N1"}]}])",
       1, R"(unknown member "postalCode" in "postalAddresses" entry 0; did you mean "postCode"?)"},
      {"a wrong type", R"([{"givenName": ["Ada"]}])", 1, R"("givenName" must be a text, not a list)"},
      {"a misspelt label", R"([{"phoneNumbers": [{"label": "Mobile", "number": "1"}]}])", 1,
       R"(label "Mobile" is not one the format knows; did you mean "mobile"?)"},
      {"a birthday out of range", R"([{"birthday": {"month": 99, "day": 0}}])", 1,
       R"("birthday" member "month" must be from 1 to 12, got 99)"},
      {"a name over its limit", R"([{"givenName": ")" + std::string(2000, 'a') + R"("}])", 1,
       R"("givenName" is 2000 bytes long; the limit is 1024)"},
      {"too many numbers", R"([{"phoneNumbers": [)" + numbers + "]}]", 1,
       R"("phoneNumbers" has 500 entries; a contact holds at most 100)"},
      {"a group name over its limit", R"({"groups": [{"name": ")" + std::string(1025, 'g') + R"("}]})",
       1, "group 0: Group name is 1025 bytes long; the limit is 1024"},
  };
  // All cases run against the same device, so each also depends on the earlier ones having left
  // nothing behind.
  for (const Case& c : imports) {
    SCOPED_TRACE(c.what);
    Write("import.json", c.input);
    Outcome r = Host("device contacts import " + dir + "/import.json");
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(0, 500);
    // The second case has a valid first record, {"givenName": "A"}, so an empty list there shows
    // that the good records of a refused file are not kept either.
    EXPECT_EQ(Host("device contacts list").out, "[]\n");
  }

  // What the address book gives back imports again, whole.
  Write("seed.json", R"([{"recordID": "ada", "givenName": "Ada", "company": "Engines", "note": "n",
    "birthday": {"month": 12, "day": 10}, "phoneNumbers": [{"label": "Grandma's", "number": "1"}],
    "postalAddresses": [{"label": "home", "street": "1 St", "state": "LDN", "postCode": "N1"}],
    "imAddresses": [{"service": "Skype", "username": "ada"}]}])");
  // The seed's label "Grandma's" is one of a person's own making and is accepted, while "Mobile"
  // above, a near miss of a known label, is refused.
  ASSERT_EQ(Host("device contacts import " + dir + "/seed.json").status, 0);
  const std::string listed = Host("device contacts list").out;
  Write("listed.json", listed);
  // The second import goes to a different device directory, so the listing compared below can come
  // only from listed.json. Byte equality means that IDs, values and their order survive the round
  // trip.
  Outcome again = RunHost("device contacts import " + dir + "/listed.json", dir + "/other-device", dir);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(RunHost("device contacts list", dir + "/other-device", dir).out, listed);

  // With no steps the bundle calls nothing, which leaves the user file as the only input under
  // test.
  const std::string pkg = Package("[]");
  // A bad user line exits with 2, not the 1 of a refused import. The first case also checks the
  // "user:1:" prefix, file name and line number, and the quoting of the line.
  const Case edits[] = {
      {"the platform's name", R"(edit {"organizationName": "Acme"})", 2,
       R"(user:1: "edit {\"organizationName\": \"Acme\"}": edit takes a contact record as JSON: )"
       R"(unknown member "organizationName" in the contact record; did you mean "company"?)"},
      {"a birthday past the month's end", R"(save {"birthday": {"month": 2, "day": 30}})", 2,
       R"("birthday" member "day" must be from 1 to 29 in month 2, got 30)"},
      {"a misspelt label", R"(edit {"emailAddresses": [{"label": "wrok", "email": "a@b"}]})", 2,
       R"(label "wrok" is not one the format knows; did you mean "work"?)"},
      {"a wrong type", R"(edit {"birthday": {"month": "2", "day": 1}})", 2,
       R"("birthday" member "month" must be an integer, not a text)"},
  };
  for (const Case& c : edits) {
    SCOPED_TRACE(c.what);
    // The user file is overwritten for each case while the package is reused.
    Write("user", c.input + "\n");
    Outcome r = Host("launch --virtual-time --package " + pkg + " --user " + dir + "/user");
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vk::contacts
