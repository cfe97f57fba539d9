/*
 * Checks how records are read from contacts, validated and written back, and how the thumbnail
 * cache stores its files. The RecordTest fixture sends each record through ValidateRecord and then
 * ApplyRecord, and reads contacts with ContactToRecord while a sink collects the log. A table of
 * JSON texts compares the strict and the script reading of the same input, and one fully filled
 * contact ties the format table to what reads really give. The cache tests use the real file
 * system in temporary directories and play the part of another writer by changing files directly.
 */
#include "contacts/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "contacts/record_format.h"
#include "platform/contacts/labels.h"
#include "platform/contactsui/contact_view_controller.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_read_counting_fs.h"

namespace vk::contacts {
namespace {

using ::testing::ElementsAre;

// Owns copies of the source and text, because the sink receives them as views that need not
// outlive the call. The log level is dropped. The defaulted comparison lets ElementsAre match
// whole lines in order.
struct LogLine {
  std::string source;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// Gives each test an own temporary directory, an empty log and a cache for the mapping to
// recognise paths by. No test stores a picture through `cache_`; the one that writes a thumbnail
// makes a second cache inside `dir_`.
class RecordTest : public ::testing::Test {
 protected:
  RecordTest()
      : sink_([this](std::string_view source, LogLevel, std::string_view text) {
          logs_.push_back({std::string(source), std::string(text)});
        }) {
    // mkdtemp replaces the six X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/vk_record_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~RecordTest() override { std::filesystem::remove_all(dir_); }

  // Validates the record as the script's methods do and then maps it. The contact is passed by
  // value and returned, so a test can start several mappings from one contact and compare the
  // results.
  CNMutableContact Mapped(const Dynamic& record, CNMutableContact c = {}, bool notes = false) {
    // An ASSERT would not compile here, since it returns without a value and this method returns a
    // contact. A record with a fault is therefore reported and still mapped.
    EXPECT_EQ(ValidateRecord(record), std::nullopt);
    // The loader knows one source, "good.png"; any other text stands for a picture that cannot be
    // loaded. `identifiers` stays null, so new labelled values get random identifiers and the
    // tests compare only labels and values.
    MappingOptions o{notes, &cache_, [](const std::string& s) -> std::optional<std::string> {
                       if (s == "good.png") return std::string("PNGDATA");
                       return std::nullopt;
                     }};
    ApplyRecord(record, c, o);
    return c;
  }

  std::string dir_;
  ThumbnailCache cache_{RealFileSystem(), "/tmp/vk_record_caches"};
  std::vector<LogLine> logs_;
  // Declared after `logs_` because its callback appends to it: members are built in this order and
  // destroyed in reverse, so the list exists for as long as the sink does.
  ScopedLogSink sink_;
};

TEST_F(RecordTest, BirthdayRead) {
  struct Case {
    std::optional<NSDateComponents> birthday;
    Dynamic expected;  // null: no "birthday" member
  };
  // A missing year only leaves "year" out, but a missing day drops the whole birthday, even though
  // year and month are known.
  const Case cases[] = {
      {NSDateComponents{1990, 4, 12}, Dynamic{{"year", 1990}, {"month", 4}, {"day", 12}}},
      {NSDateComponents{std::nullopt, 4, 12}, Dynamic{{"month", 4}, {"day", 12}}},
      {NSDateComponents{1990, 4, std::nullopt}, nullptr},
      {std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    CNMutableContact contact;
    contact.set_birthday(c.birthday);
    Dynamic r = ContactToRecord(contact, {});
    // A null expectation means the key itself must be absent; a "birthday" that holds null would
    // fail here.
    if (c.expected.is_null()) {
      EXPECT_FALSE(r.contains("birthday")) << r.dump();
    } else {
      EXPECT_EQ(r["birthday"], c.expected);
    }
  }
}

TEST_F(RecordTest, BirthdayWrite) {
  struct Case {
    const char* name;
    std::optional<NSDateComponents> before;
    Dynamic birthday;
    std::optional<NSDateComponents> after;
  };
  // Month and day are taken together or not at all: with {year 1999, month 5} and no day, even the
  // year is left alone and 1980-01-02 stays. The script's reading also takes numbers held in
  // texts, with a leading space allowed, so " 7" becomes 7. In the last row the result is a
  // birthday with no parts set, which differs from having no birthday.
  const Case cases[] = {
      {"no year keeps the year", NSDateComponents{1980, 1, 2}, Dynamic{{"month", 5}, {"day", 6}},
       NSDateComponents{1980, 5, 6}},
      {"texts holding numbers", std::nullopt, Dynamic{{"year", "2001"}, {"month", " 7"}, {"day", 8}},
       NSDateComponents{2001, 7, 8}},
      {"no day leaves it as it was", NSDateComponents{1980, 1, 2}, Dynamic{{"year", 1999}, {"month", 5}},
       NSDateComponents{1980, 1, 2}},
      {"no day on a contact without one assigns empty components", std::nullopt,
       Dynamic{{"month", 5}}, NSDateComponents{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CNMutableContact contact;
    contact.set_birthday(c.before);
    EXPECT_EQ(Mapped({{"birthday", c.birthday}}, contact).birthday(), c.after);
  }
  // Without "birthday" the contact's birthday stays.
  CNMutableContact contact;
  contact.set_birthday(NSDateComponents{1980, 1, 2});
  EXPECT_EQ(Mapped(Dynamic::object(), contact).birthday(), (NSDateComponents{1980, 1, 2}));
}

// Only the exact texts "mobile", "main" and "iPhone" turn into platform labels. "Mobile" differs
// in case and is kept as a custom label, which gets this far because the script's check does not
// look at labels.
TEST_F(RecordTest, PhoneLabelsOnWrite) {
  CNMutableContact c = Mapped({{"phoneNumbers",
                                {{{"label", "mobile"}, {"number", "1"}},
                                 {{"label", "Mobile"}, {"number", "2"}},
                                 {{"label", "main"}, {"number", "3"}},
                                 {{"label", "iPhone"}, {"number", "4"}},
                                 {{"label", "work"}, {"number", "5"}},
                                 {{"number", "6"}}}}});
  std::vector<std::optional<std::string>> labels;
  for (const auto& v : c.phone_numbers()) labels.push_back(v.label);
  EXPECT_THAT(labels, ElementsAre(kCNLabelPhoneNumberMobile, "Mobile", kCNLabelPhoneNumberMain,
                                  kCNLabelPhoneNumberiPhone, "work", std::nullopt));
  // Read back: predefined labels in their localized text, no label as "other".
  Dynamic r = ContactToRecord(c, {});
  // Reading back is not a full round trip: the sixth number was written without a label and comes
  // back as "other". Writing that record again would give the number a real label.
  std::vector<std::string> read;
  for (const auto& p : r["phoneNumbers"]) read.push_back(p["label"]);
  EXPECT_THAT(read, ElementsAre("mobile", "Mobile", "main", "iPhone", "work", "other"));
}

// Each list holds one entry without a needed member and one complete entry. The incomplete one is
// dropped silently and does not make the record invalid, unlike a phone entry without "number".
TEST_F(RecordTest, EntriesLackingAMemberAreSkippedOnWrite) {
  CNMutableContact c = Mapped(
      {{"urlAddresses", {{{"url", "https://a"}}, {{"label", "home"}, {"url", "https://b"}}}},
       {"emailAddresses", {{{"label", "work"}}, {{"label", "work"}, {"email", "a@b"}}}},
       {"postalAddresses",
        {{{"label", "home"}, {"city", "X"}},
         {{"label", "work"}, {"street", "1 St"}, {"state", "CA"}, {"region", "ignored"}}}},
       {"imAddresses", {{{"service", "Skype"}}, {{"service", "Skype"}, {"username", "ada"}}}}});
  // The sizes are asserted, not expected, because the lines after them index the first element,
  // which would be out of bounds in an empty list.
  ASSERT_EQ(c.url_addresses().size(), 1u);
  EXPECT_EQ(c.url_addresses()[0].value, "https://b");
  ASSERT_EQ(c.email_addresses().size(), 1u);
  ASSERT_EQ(c.postal_addresses().size(), 1u);
  // The fields run street, city, state, post code, country. "region" was given as well but leaves
  // no trace: the state comes from "state" alone, and members not given become empty texts.
  EXPECT_EQ(c.postal_addresses()[0].value, (CNPostalAddress{"1 St", "", "CA", "", ""}));
  ASSERT_EQ(c.instant_message_addresses().size(), 1u);
  // The label is the same fixed text for instant-message entries; the service chosen in the record
  // goes into the value, after the username.
  EXPECT_EQ(c.instant_message_addresses()[0].label, "instantMessageAddress");
  EXPECT_EQ(c.instant_message_addresses()[0].value, (CNInstantMessageAddress{"ada", "Skype"}));
}

// The fallback for a missing label differs by list: a URL reads as "home", an e-mail address as
// "other", and a postal address is left out. For instant messages a blank service reads as
// "other", while a blank username drops the entry.
TEST_F(RecordTest, ReadFallbacksAndBlankEntries) {
  CNMutableContact c;
  c.set_url_addresses({{std::nullopt, "https://a"}, {kCNLabelWork, ""}});
  c.set_email_addresses({{std::nullopt, "a@b"}, {kCNLabelWork, ""}});
  c.set_postal_addresses({{kCNLabelHome, CNPostalAddress{"1 St", "", "CA", "", ""}},
                          {std::nullopt, CNPostalAddress{"2 St", "", "", "", ""}}});
  c.set_instant_message_addresses({{"x", CNInstantMessageAddress{"ada", ""}},
                                   {"x", CNInstantMessageAddress{"", "Skype"}}});
  c.set_phone_numbers({{kCNLabelHome, CNPhoneNumber{""}}});
  Dynamic r = ContactToRecord(c, {});
  EXPECT_EQ(r["urlAddresses"], Dynamic::parse(R"([{"label":"home","url":"https://a"}])"));
  EXPECT_EQ(r["emailAddresses"], Dynamic::parse(R"([{"label":"other","email":"a@b"}])"));
  // The state appears twice, as "state" and as "region", and the blank city, post code and country
  // give no members at all.
  EXPECT_EQ(r["postalAddresses"],
            Dynamic::parse(R"([{"label":"home","street":"1 St","state":"CA","region":"CA"}])"));
  EXPECT_EQ(r["imAddresses"], Dynamic::parse(R"([{"username":"ada","service":"other"}])"));
  EXPECT_EQ(r["phoneNumbers"], Dynamic::array());
  // The match is exact, so it also proves that the blank phone number and the unlabelled postal
  // address are dropped without a log line. The order follows the reading, URLs before e-mail
  // before instant messages, and the URL line has a different source from the other two.
  EXPECT_THAT(logs_, ElementsAre(LogLine{"system", "ignoring blank url"},
                                 LogLine{"script", "ignoring blank email"},
                                 LogLine{"script", "ignoring blank instant message address"}));
}

// A write replaces the contact's names and lists instead of merging into them: what the record
// leaves out is cleared. A caller that wants to change one member must therefore send back the
// others too. The note is the exception here, as the switch is off.
TEST_F(RecordTest, MissingMembersClearTheContact) {
  CNMutableContact c;
  c.set_job_title("Boss");
  c.set_given_name("Ada");
  c.set_note("secret");
  c.set_phone_numbers({{kCNLabelHome, CNPhoneNumber{"1"}}});
  c.set_email_addresses({{kCNLabelHome, "a@b"}});
  c.set_url_addresses({{kCNLabelHome, "u"}});
  c.set_postal_addresses({{kCNLabelHome, CNPostalAddress{"s", "", "", "", ""}}});
  c.set_instant_message_addresses({{"x", CNInstantMessageAddress{"a", "b"}}});
  CNMutableContact out = Mapped({{"givenName", "Ada"}}, c);
  EXPECT_EQ(out.job_title(), "");
  EXPECT_EQ(out.given_name(), "Ada");
  EXPECT_EQ(out.note(), "secret");  // notes switch off: untouched
  EXPECT_TRUE(out.phone_numbers().empty());
  EXPECT_TRUE(out.email_addresses().empty());
  EXPECT_TRUE(out.url_addresses().empty());
  EXPECT_TRUE(out.postal_addresses().empty());
  EXPECT_TRUE(out.instant_message_addresses().empty());
}

// The switch governs both directions. While it is off a read leaves the note out and a write
// ignores a given one; while it is on, a record without "note" clears it, just as with the names.
TEST_F(RecordTest, NotesSwitch) {
  CNMutableContact c;
  c.set_note("secret");
  EXPECT_FALSE(ContactToRecord(c, {false, nullptr}).contains("note"));
  EXPECT_EQ(ContactToRecord(c, {true, nullptr})["note"], "secret");
  EXPECT_EQ(Mapped({{"note", "new"}}, c, false).note(), "secret");
  EXPECT_EQ(Mapped({{"note", "new"}}, c, true).note(), "new");
  EXPECT_EQ(Mapped(Dynamic::object(), c, true).note(), "");
  // Reading the note without having fetched it raises.
  EXPECT_THROW(ContactToRecord(CNContact(), {true, nullptr}), ContactsException);
}

TEST_F(RecordTest, Picture) {
  CNMutableContact c;
  c.set_image_data(std::string("OLD"));
  // Only the path is computed and no file is stored by this test, so the next check shows that the
  // picture is kept because the path is recognised, not because a file is read.
  const std::string cached = cache_.PathFor(c.identifier());
  EXPECT_EQ(Mapped({{"thumbnailPath", cached}}, c).image_data(), "OLD");
  // Unlike the names and lists, a record without "thumbnailPath" leaves the picture alone.
  // Removing it takes a source that yields no image, as "missing.png" does below.
  EXPECT_EQ(Mapped(Dynamic::object(), c).image_data(), "OLD");
  EXPECT_EQ(Mapped({{"thumbnailPath", "good.png"}}, c).image_data(), "PNGDATA");
  CNMutableContact removed = Mapped({{"thumbnailPath", "missing.png"}}, c);
  EXPECT_EQ(removed.image_data(), std::nullopt);
  EXPECT_FALSE(removed.image_data_available());
}

TEST_F(RecordTest, ValidationNamesTheFault) {
  // Each fault is matched as a part of the message, so the rows leave out the prefix
  // ValidateRecord adds. "May" fails although texts are allowed for a birthday's numbers, because
  // it holds no number. The first surrogate text is split into two literals since a hex escape
  // takes in as many hex digits as follow, and "bad" consists of them.
  const std::pair<Dynamic, const char*> cases[] = {
      {Dynamic::array(), "expected a map"},
      {{{"givenName", 5}}, "\"givenName\" must be a text"},
      {{{"phoneNumbers", "123"}}, "\"phoneNumbers\" must be a list"},
      {{{"phoneNumbers", {{{"label", "home"}}}}}, "\"phoneNumbers\" entry 0 has no \"number\""},
      {{{"emailAddresses", {1}}}, "\"emailAddresses\" entry 0 must be a map"},
      {{{"postalAddresses", {{{"street", 1}}}}}, "member \"street\" must be a text"},
      {{{"birthday", {{"month", "May"}, {"day", 1}}}}, "member \"month\" must be an integer"},
      {{{"birthday", "1990-01-01"}}, "\"birthday\" must be a map"},
      // Unpaired surrogates, as WTF-8 from the script: lead, trail, and a
      // lead at the very end.
      {{{"givenName", "\xED\xA0\x80" "bad"}}, "\"givenName\" is not valid Unicode text"},
      {{{"note", "ok \xED\xB0\x80"}}, "\"note\" is not valid Unicode text"},
      {{{"emailAddresses", {{{"label", "home"}, {"email", "a@b\xED\xA0\xBD"}}}}},
       "\"emailAddresses\" entry 0 member \"email\" is not valid Unicode text"},
      {{{"postalAddresses", {{{"label", "\xED\xA0\x80"}, {"street", "s"}}}}},
       "member \"label\" is not valid Unicode text"},
  };
  for (const auto& [record, fault] : cases) {
    auto got = ValidateRecord(record);
    // Asserted because the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << record.dump();
    EXPECT_THAT(*got, ::testing::HasSubstr(fault));
  }
  // Null counts as absent for a list as well as for a text, so the type check must skip it instead
  // of reporting a wrong type.
  EXPECT_EQ(ValidateRecord({{"givenName", nullptr}, {"phoneNumbers", nullptr}}), std::nullopt);
}

// The host's own inputs (import, the user's edit and save) refuse what the
// script's methods let pass; both refuse what the address book must not
// keep. Each row: the record, the fault the strict reading names (empty:
// accepted), the fault the script's reading names (empty: accepted).
TEST(RecordFaultTest, StrictAndScriptReadingsNameTheFault) {
  // 101 entries, one more than the limit of 100. Each entry is valid by itself, so the count is
  // the only fault to report.
  const std::string many_numbers = [] {
    std::string list;
    for (int i = 0; i < 101; ++i) list += std::string(i ? "," : "") + R"({"number":"1"})";
    return R"({"phoneNumbers":[)" + list + "]}";
  }();
  const std::string long_name = R"({"givenName":")" + std::string(1025, 'a') + R"("})";
  // Exactly at the limit and accepted by both readings, which fixes the limit as inclusive. The
  // name and the URL around it are one byte over theirs, 1,025 and 2,049.
  const std::string longest_note = R"({"note":")" + std::string(65536, 'n') + R"("})";
  const std::string long_url =
      R"({"urlAddresses":[{"label":"home","url":")" + std::string(2049, 'u') + R"("}]})";
  struct Case {
    std::string record;
    std::string strict;
    std::string script;
  };
  // The birthday rows also fix the order of checks: with month 99 and day 0 the month is named,
  // because the day's range depends on it. For 29 February, 1900 is no leap year (divisible by 100
  // but not by 400), 2000 is one, and a birthday without a year gets the benefit of 29 days. The
  // month "13" as a text shows the readings part: strict objects to the type, the script's reading
  // converts it first and then objects to the range.
  const Case cases[] = {
      {R"({"firstName":"Ada"})",
       R"(unknown member "firstName" in the contact record; did you mean "givenName"?)", ""},
      {R"({"organizationName":"Acme"})",
       R"(unknown member "organizationName" in the contact record; did you mean "company"?)", ""},
      {R"({"famlyName":"Lovelace"})", R"(did you mean "familyName"?)", ""},
      {R"({"xyzzy":1})",
       R"(unknown member "xyzzy" in the contact record (its members are recordID, givenName,)", ""},
      {"{\"a\\u001b[31m\":1}", R"(unknown member "a\u001b[31m")", ""},
      {R"({"phoneNumbers":[{"type":"home","number":"1"}]})",
       R"(unknown member "type" in "phoneNumbers" entry 0; did you mean "label"?)", ""},
      {R"({"postalAddresses":[{"label":"home","street":"1 St","postalCode":"N1"}]})",
       R"(unknown member "postalCode" in "postalAddresses" entry 0; did you mean "postCode"?)", ""},
      {R"({"birthday":{"mon":12,"day":1}})",
       R"(unknown member "mon" in "birthday"; did you mean "month"?)", ""},
      {R"({"givenName":5})", R"("givenName" must be a text, not a number)",
       R"("givenName" must be a text, not a number)"},
      {R"({"hasThumbnail":"yes"})", R"("hasThumbnail" must be a Boolean, not a text)", ""},
      {R"({"phoneNumbers":{"label":"home"}})", R"("phoneNumbers" must be a list, not a map)",
       R"("phoneNumbers" must be a list, not a map)"},
      {R"({"phoneNumbers":[{"label":"home"}]})", R"("phoneNumbers" entry 0 has no "number")",
       R"("phoneNumbers" entry 0 has no "number")"},
      {"[]", "expected a map (a JSON object), not a list", "expected a map (a JSON object), not a list"},
      // Labels: a near miss of a known one is refused, a label of one's own kept.
      {R"({"phoneNumbers":[{"label":"Mobile","number":"1"}]})",
       R"("phoneNumbers" entry 0: label "Mobile" is not one the format knows; did you mean "mobile"?)",
       ""},
      {R"({"phoneNumbers":[{"label":"mobil","number":"1"}]})", R"(did you mean "mobile"?)", ""},
      {R"({"imAddresses":[{"service":"skype","username":"ada"}]})",
       R"("imAddresses" entry 0: service "skype" is not one the format knows; did you mean "Skype"?)",
       ""},
      {R"({"phoneNumbers":[{"label":"Grandma's","number":"1"}],"imAddresses":[{"service":"Signal","username":"a"}]})",
       "", ""},
      // Birthdays.
      {R"({"birthday":{"month":99,"day":0}})",
       R"("birthday" member "month" must be from 1 to 12, got 99)",
       R"("birthday" member "month" must be from 1 to 12, got 99)"},
      {R"({"birthday":{"month":1,"day":0}})", R"("birthday" member "day" must be from 1 to 31 in month 1, got 0)",
       R"("birthday" member "day" must be from 1 to 31 in month 1, got 0)"},
      {R"({"birthday":{"month":4,"day":31}})", "must be from 1 to 30 in month 4, got 31",
       "must be from 1 to 30 in month 4, got 31"},
      {R"({"birthday":{"year":1900,"month":2,"day":29}})",
       "must be from 1 to 28 in month 2 of 1900, got 29", "must be from 1 to 28 in month 2 of 1900, got 29"},
      {R"({"birthday":{"year":2000,"month":2,"day":29}})", "", ""},
      {R"({"birthday":{"month":2,"day":29}})", "", ""},
      {R"({"birthday":{"month":"12","day":1}})",
       R"("birthday" member "month" must be an integer, not a text)", ""},
      {R"({"birthday":{"month":12.5,"day":1}})", R"(must be an integer, not 12.5)", ""},
      {R"({"birthday":{"month":"13","day":1}})", R"(must be an integer, not a text)",
       R"("birthday" member "month" must be from 1 to 12, got 13)"},
      // Limits.
      {long_name, R"("givenName" is 1025 bytes long; the limit is 1024)",
       R"("givenName" is 1025 bytes long; the limit is 1024)"},
      {longest_note, "", ""},
      {many_numbers, R"("phoneNumbers" has 101 entries; a contact holds at most 100)",
       R"("phoneNumbers" has 101 entries; a contact holds at most 100)"},
      {long_url, R"("urlAddresses" entry 0 member "url" is 2049 bytes long; the limit is 2048)",
       R"("urlAddresses" entry 0 member "url" is 2049 bytes long; the limit is 2048)"},
  };
  for (const Case& c : cases) {
    // Cut to 120 characters, since a failure would otherwise print the whole 65,536-byte note.
    SCOPED_TRACE(c.record.substr(0, 120));
    const Dynamic record = Dynamic::parse(c.record);
    // Both readings get the same parsed record, so a difference in outcome comes from the input
    // kind alone.
    for (const auto& [input, expected] :
         {std::pair{RecordInput::kStrict, c.strict}, std::pair{RecordInput::kScript, c.script}}) {
      auto fault = RecordFault(record, input);
      if (expected.empty()) {
        EXPECT_EQ(fault, std::nullopt) << (input == RecordInput::kStrict ? "strict" : "script");
      } else {
        // A missing fault ends the whole test here, so the rows after it are not run; a wrong
        // message below only marks a failure and goes on.
        ASSERT_TRUE(fault.has_value()) << (input == RecordInput::kStrict ? "strict" : "script");
        EXPECT_THAT(*fault, ::testing::HasSubstr(expected));
      }
    }
  }
}

// A contact with every property set. Its record (as `device contacts list`
// prints it, and with thumbnails as the script gets it) uses only members the
// format lists, and every member a read gives appears; the strict reading
// takes it back; the scene shows its fields under the record's names.
TEST_F(RecordTest, RecordsAndTheSceneUseOnlyTheFormatsMembers) {
  // Every property must be set, because the loop over ContactRecordMembers below expects each
  // member to appear, and a read leaves out blank names and a missing birthday. A new member in
  // the table needs a value here too.
  CNMutableContact c = CNMutableContact::WithIdentifier("full");
  c.set_given_name("Ada");
  c.set_middle_name("Augusta");
  c.set_family_name("Lovelace");
  c.set_organization_name("Analytical Engines");
  c.set_job_title("Programmer");
  c.set_note("first");
  c.set_birthday(NSDateComponents{1815, 12, 10});
  c.set_phone_numbers({{kCNLabelPhoneNumberMobile, CNPhoneNumber{"1"}}, {"Grandma's", CNPhoneNumber{"2"}}});
  c.set_url_addresses({{kCNLabelURLAddressHomePage, "https://a"}});
  c.set_email_addresses({{kCNLabelEmailiCloud, "a@b"}});
  c.set_postal_addresses({{kCNLabelHome, CNPostalAddress{"1 St", "London", "LDN", "N1", "UK"}}});
  c.set_instant_message_addresses({{"instantMessageAddress", CNInstantMessageAddress{"ada", "Skype"}}});
  c.set_image_data(std::string("IMG"));

  // Checks one direction, that each key found in the fields is listed in the format, down to
  // birthday parts and entry members. The failing ASSERT returns from this lambda only, so the
  // test itself continues with its other checks.
  auto check_members = [](const Dynamic& fields, bool scene) {
    for (const auto& [key, value] : fields.items()) {
      const RecordMember* m = FindRecordMember(key);
      ASSERT_NE(m, nullptr) << key << " is not a member of contacts/record_format.cc";
      if (m->type == MemberType::kBirthday) {
        for (const auto& [part, n] : value.items()) {
          EXPECT_NE(std::find(BirthdayMembers().begin(), BirthdayMembers().end(), part),
                    BirthdayMembers().end()) << part;
        }
      }
      if (m->type != MemberType::kList) continue;
      for (const Dynamic& entry : value) {
        for (const auto& [member, text] : entry.items()) {
          bool listed = false;
          for (const EntryMember& e : m->entries.members) listed = listed || member == e.name;
          // The screen shows every entry's label, instant-message ones too.
          EXPECT_TRUE(listed || (scene && member == "label")) << key << " entry member " << member;
        }
      }
    }
  };
  // This cache really writes the thumbnail, so it is placed in `dir_`, which the fixture's
  // destructor removes.
  ThumbnailCache cache(RealFileSystem(), dir_);
  const Dynamic listed = ContactToRecord(c, {true, nullptr});
  const Dynamic with_thumbnails = ContactToRecord(c, {true, &cache});
  check_members(listed, false);
  check_members(with_thumbnails, false);
  // The opposite direction: each member of the table has to be produced by a read. The record with
  // thumbnails is used because the other one has no "thumbnailPath".
  for (const RecordMember& m : ContactRecordMembers()) {
    EXPECT_TRUE(with_thumbnails.contains(m.name)) << m.name << " is in the table but no read gives it";
  }
  // What a read gives must pass the strict reading unchanged. That includes "hasThumbnail" and
  // "region", which writes do not use but which have to stay listed as known members.
  EXPECT_EQ(RecordFault(listed, RecordInput::kStrict), std::nullopt);
  EXPECT_EQ(RecordFault(with_thumbnails, RecordInput::kStrict), std::nullopt);

  const Dynamic shown = contactsui::ShownFields(c);
  check_members(shown["fields"], true);
  EXPECT_EQ(shown["fields"]["company"], "Analytical Engines");
  EXPECT_EQ(shown["fields"]["postalAddresses"][0]["postCode"], "N1");
}

TEST(ThumbnailCacheTest, NamesFilesByDigestAndWritesOnlyChanges) {
  char tmpl[] = "/tmp/vk_thumbs_XXXXXX";
  const std::string caches = mkdtemp(tmpl);
  ThumbnailCache cache(RealFileSystem(), caches);
  // An identifier with slashes and parent steps: if it went into the file name as it is, the path
  // would leave the cache's directory. The parent check below shows that the file still lies
  // directly inside it.
  const std::string id = "../../evil/id:ABPerson";
  auto path = cache.Store(id, "IMG");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(std::filesystem::path(path.value()).parent_path(), caches + "/ContactThumbnails");
  // The four checks show that a path is judged after its "." and ".." steps are resolved. "/./"
  // still leads into the directory and is recognised, while "/../x/" ends in a sibling directory
  // and is not, even with a genuine file name. Lying in the directory is not enough either:
  // "other.jpg" is refused for its name.
  EXPECT_TRUE(cache.IsCachePath(path.value()));
  EXPECT_TRUE(cache.IsCachePath(caches + "/./ContactThumbnails/" +
                                std::filesystem::path(path.value()).filename().string()));
  EXPECT_FALSE(cache.IsCachePath(caches + "/ContactThumbnails/other.jpg"));
  EXPECT_FALSE(cache.IsCachePath(caches + "/ContactThumbnails/../x/" +
                                 std::filesystem::path(path.value()).filename().string()));
  // The file is readable and writable by its owner alone (0600), and the directory is open to its
  // owner alone (0700).
  EXPECT_EQ(std::filesystem::status(path.value()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(cache.directory()).permissions(), std::filesystem::perms::owner_all);

  // An old date serves as a marker. Storing the same bytes must leave it in place, which proves
  // that the file was not written again; other bytes must replace the content.
  const FileTime old = FileTime(std::chrono::seconds(1000000000));
  ASSERT_TRUE(RealFileSystem().SetModificationDate(path.value(), old).ok());
  ASSERT_TRUE(cache.Store(id, "IMG").ok());
  EXPECT_EQ(RealFileSystem().ModificationDate(path.value()), old);
  ASSERT_TRUE(cache.Store(id, "NEW").ok());
  EXPECT_EQ(RealFileSystem().ReadFile(path.value()).value(), "NEW");

  // A file changed behind the cache's back (same size, even the same
  // modification date) is noticed and written again.
  ASSERT_TRUE(RealFileSystem().WriteFileAtomically(path.value(), "BAD", 0600).ok());
  ASSERT_TRUE(RealFileSystem().SetModificationDate(path.value(), old).ok());
  ASSERT_TRUE(cache.Store(id, "NEW").ok());
  EXPECT_EQ(RealFileSystem().ReadFile(path.value()).value(), "NEW");
  {
    // "r+" opens the existing file without emptying it, and "OLD" covers the three bytes of "NEW",
    // so the size stays the same. Unlike the atomic write above, this changes the content of the
    // same file.
    std::FILE* f = std::fopen(path.value().c_str(), "r+");  // in place this time
    ASSERT_NE(f, nullptr);
    std::fputs("OLD", f);
    std::fclose(f);
  }
  ASSERT_TRUE(cache.Store(id, "NEW").ok());
  EXPECT_EQ(RealFileSystem().ReadFile(path.value()).value(), "NEW");
  // The cache must not rely on its memory of having written "NEW": after Remove the same data has
  // to produce a file again.
  cache.Remove(id);
  ASSERT_TRUE(cache.Store(id, "NEW").ok()) << "a removed file is written again";
  EXPECT_EQ(RealFileSystem().ReadFile(path.value()).value(), "NEW");
  cache.Remove(id);
  EXPECT_FALSE(RealFileSystem().Exists(path.value()));
  std::filesystem::remove_all(caches);
}

// Once a file is settled, a listing that finds it unchanged does not read it;
// a file replaced by another writer is still noticed.
TEST(ThumbnailCacheTest, SettledUnchangedFilesAreNotReadAgain) {
  // Counts the reads made through it and passes them on. It is declared before the cache that uses
  // it, so it also outlives it. Checks that go through RealFileSystem() directly do not touch the
  // count.
  ReadCountingFileSystem fs(RealFileSystem());
  char tmpl[] = "/tmp/vk_thumbs_XXXXXX";
  const std::string caches = mkdtemp(tmpl);
  // 4,000,000,000 seconds in nanoseconds, 4 * 10^18, which still fits a signed 64-bit number
  // (about 9.2 * 10^18). As the cache's clock it lies far beyond the date of a file written now,
  // so the file counts as settled at once and the test need not wait.
  const long long far_future = 4'000'000'000LL * 1'000'000'000LL;
  ThumbnailCache cache(fs, caches, [far_future] { return far_future; });
  auto path = cache.Store("id", "IMG");  // written
  ASSERT_TRUE(path.ok());
  // Taken after the first Store, so reads made while writing do not count against the two repeated
  // calls.
  const int after_write = fs.reads();
  ASSERT_TRUE(cache.Store("id", "IMG").ok());
  ASSERT_TRUE(cache.Store("id", "IMG").ok());
  EXPECT_EQ(fs.reads(), after_write) << "a settled, unchanged file is not read";
  ASSERT_TRUE(cache.Store("id", "NEW").ok()) << "other data is compared by content";
  EXPECT_EQ(RealFileSystem().ReadFile(path.value()).value(), "NEW");
  // Replaces the file without the cache's knowledge. The data given to Store is the same as last
  // time, so only a look at the file itself can reveal the change.
  ASSERT_TRUE(RealFileSystem().WriteFileAtomically(path.value(), "BAD", 0600).ok());
  ASSERT_TRUE(cache.Store("id", "NEW").ok());
  EXPECT_EQ(RealFileSystem().ReadFile(path.value()).value(), "NEW");
  std::filesystem::remove_all(caches);
}

// Files are not flushed to disk one by one, so a power loss may leave one
// empty or cut short. A cache trusts only the files it wrote or checked
// itself: a file from an earlier run is compared with the thumbnail first.
TEST(ThumbnailCacheTest, FilesFromAnEarlierRunAreCheckedBeforeTheyAreTrusted) {
  char tmpl[] = "/tmp/vk_thumbs_XXXXXX";
  const std::string caches = mkdtemp(tmpl);
  std::string path;
  {
    // Lives in its own block so that what it remembers is gone before the next caches are made, as
    // after a restart. Only the file and its path carry over.
    ThumbnailCache before_power_loss(RealFileSystem(), caches);
    auto stored = before_power_loss.Store("id", "PICTURE");
    ASSERT_TRUE(stored.ok());
    path = stored.value();
    EXPECT_EQ(before_power_loss.VerifiedPath("id"), path);
    // Another writer's file at the path is no longer the one it wrote.
    ASSERT_TRUE(RealFileSystem().WriteFileAtomically(path, "PICTURE", 0600).ok());
    // The new file holds the same bytes and is refused all the same: VerifiedPath vouches for the
    // very file this cache wrote or checked, not for matching content.
    EXPECT_EQ(before_power_loss.VerifiedPath("id"), std::nullopt);
  }
  // The two states a power loss may leave, an empty file and one cut short after four of seven
  // bytes. Each round puts the damaged file in place first and then makes a fresh cache.
  for (const char* left : {"", "PICT"}) {
    SCOPED_TRACE(std::string("left \"") + left + "\"");
    ASSERT_TRUE(RealFileSystem().WriteFileAtomically(path, left, 0600).ok());
    ThumbnailCache after(RealFileSystem(), caches);
    // The file exists, but this cache has not compared it yet, so no path is given until Store has
    // done so.
    EXPECT_EQ(after.VerifiedPath("id"), std::nullopt);
    // The same path as in the earlier run: it follows from the directory and the identifier, so a
    // new cache finds the old file and repairs it in place of adding another.
    ASSERT_EQ(after.Store("id", "PICTURE").value(), path);
    EXPECT_EQ(RealFileSystem().ReadFile(path).value(), "PICTURE");
    EXPECT_EQ(after.VerifiedPath("id"), path);
  }
  // The directory removed behind the cache's back is made again.
  ThumbnailCache cache(RealFileSystem(), caches);
  // Makes sure that the cache has already created its directory once, so the second Store cannot
  // depend on remembering that.
  ASSERT_TRUE(cache.Store("one", "1").ok());
  ASSERT_TRUE(RealFileSystem().RemoveItem(cache.directory()).ok());
  auto again = cache.Store("two", "2");
  ASSERT_TRUE(again.ok()) << again.error().description;
  EXPECT_EQ(RealFileSystem().ReadFile(again.value()).value(), "2");
  // The directory made again must get the owner-only permissions of the first one, not the
  // process's defaults.
  EXPECT_EQ(std::filesystem::status(cache.directory()).permissions(), std::filesystem::perms::owner_all);
  std::filesystem::remove_all(caches);
}

}  // namespace
}  // namespace vk::contacts
