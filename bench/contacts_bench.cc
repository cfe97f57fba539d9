// The contacts bridge's reads against a plain SQLite read of the same rows.
//
// Setting: an address book of 10,000 contacts (VK_BENCH_CONTACTS overrides
// the number, e.g. for a quick run under a profiler), a third of them with a
// picture, seeded once through the platform contact store into a temporary
// device with contacts access granted. Every benchmark makes its own bridge
// and does one untimed call before timing starts (connection, schema, page
// cache).
//
// One iteration is one whole operation:
//  - rows: a ContactsBridge operation answering a list of records (its
//    Promise is settled synchronously on the calling thread);
//  - baselines: the same rows read with statements prepared once per call
//    over the address book's tables, building a plain C++ record per contact
//    (the same fields the record conversion reads; no thumbnails), or the
//    bridge's listing without photos.
// Each benchmark checks the number of records it got, so a row that answers
// fewer contacts fails instead of looking fast.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
#include "contacts/contacts_bridge.h"
#include "platform/contacts/contact_store.h"
#include "platform/contacts/labels.h"
#include "platform/foundation/device_config.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"

namespace vk::bench {
namespace {

using contacts::BridgeEnvironment;
using contacts::ContactsBridge;

int Contacts() {
  static const int n = [] {
    const char* env = std::getenv("VK_BENCH_CONTACTS");
    const int v = env ? std::atoi(env) : 0;
    return v > 0 ? v : 10000;
  }();
  return n;
}

// Family names are three two-letter syllables, so no family name is a prefix
// of another and a search for one matches Contacts()/kFamilies contacts.
constexpr int kFamilies = 250;
std::string FamilyName(int i) {
  static const char* const syllables[] = {"ka", "lo", "mi", "nu", "re", "sa", "to"};
  const int f = i % kFamilies;
  std::string s = std::string(syllables[f % 7]) + syllables[(f / 7) % 7] + syllables[f / 49];
  s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}
const char* GivenName(int i) {
  static const char* const names[] = {"Ada",    "Alan",   "Barbara", "Claude", "Dennis", "Edsger",
                                      "Frances", "Grace", "Hedy",    "Ivan",   "John",   "Katherine",
                                      "Leslie", "Margaret", "Niklaus", "Ole",  "Peter",  "Radia",
                                      "Shafi",  "Tim"};
  return names[(i / kFamilies) % 20];
}
const std::string kSearchedFamily = FamilyName(123);

// A contact's picture: 4 KiB, distinct per contact.
std::string Picture(int i) {
  std::string p(4096, '\0');
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(i)) & 0xff);
  p.replace(0, 4, "\xff\xd8\xff\xe0");
  return p;
}

// The device, seeded on first use; removed at exit.
class Device {
 public:
  static Device& Get() {
    static Device d;
    return d;
  }
  const std::string& dir() const { return dir_; }
  const std::string& error() const { return error_; }
  int pictures() const { return pictures_; }

  ~Device() { (void)RealFileSystem().RemoveItem(dir_); }

 private:
  Device() {
    char tmpl[] = "/tmp/vk-contacts-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto config = DeviceConfig::Update(
        dir_, [](DeviceConfig& c) { c.set_privacy("contacts", "authorized"); });
    if (!config.ok()) {
      error_ = config.error().description;
      return;
    }
    ContactStoreEnvironment env;
    env.device_dir = dir_;
    env.unrestricted = true;
    CNContactStore store(env);
    CNSaveRequest request;
    for (int i = 0; i < Contacts(); ++i) {
      CNMutableContact c;
      c.set_given_name(GivenName(i));
      c.set_family_name(FamilyName(i));
      if (i % 4 == 0) c.set_organization_name("Company " + std::to_string(i % 97));
      if (i % 4 == 0) c.set_job_title("Engineer");
      if (i % 2 == 0) c.set_birthday(NSDateComponents{1950 + i % 50, 1 + i % 12, 1 + i % 28});
      c.set_phone_numbers({{std::string(kCNLabelPhoneNumberMobile),
                            CNPhoneNumber{"+1 555 " + std::to_string(1000000 + i)}}});
      c.set_email_addresses({{std::string(kCNLabelWork), "person" + std::to_string(i) + "@example.org"}});
      if (i % 5 == 0) c.set_url_addresses({{std::string(kCNLabelHome), "https://example.org/" + std::to_string(i)}});
      if (i % 5 == 1) {
        c.set_postal_addresses({{std::string(kCNLabelHome),
                                 CNPostalAddress{std::to_string(i) + " Main Street", "Springfield", "IL", "62701", "USA"}}});
      }
      if (i % 3 == 0) {
        c.set_image_data(Picture(i));
        ++pictures_;
      }
      request.AddContact(c, std::nullopt);
    }
    if (Status s = store.ExecuteSaveRequest(request); !s.ok()) error_ = s.error().description;
  }

  std::string dir_, error_;
  int pictures_ = 0;
};

// ---------------------------------------------------------------------------
// Rows: the bridge.

class BridgeHarness {
 public:
  BridgeHarness() {
    BridgeEnvironment env;
    env.device_dir = Device::Get().dir();
    env.container = Container{Device::Get().dir() + "/Containers/Data/com.veskora.bench"};
    env.scheduler = &scheduler_;
    bridge_ = ContactsBridge::Create(std::move(env));
  }

  // Runs `op` and answers the list it resolved, or an error text.
  template <class Op>
  std::optional<Dynamic> Call(Op op, std::string* error) {
    std::optional<Dynamic> got;
    op(*bridge_, script::Promise([&](std::variant<Dynamic, script::Rejection> answer) {
      if (auto* v = std::get_if<Dynamic>(&answer)) {
        got = std::move(*v);
      } else {
        const auto& r = std::get<script::Rejection>(answer);
        *error = "rejected: " + r.code + " " + r.message;
      }
    }));
    if (!got && error->empty()) *error = "no answer";
    return got;
  }

  ContactsBridge& bridge() { return *bridge_; }

 private:
  Scheduler scheduler_{Scheduler::Mode::kVirtualManual};
  std::shared_ptr<ContactsBridge> bridge_;
};

void ListWithThumbnails(ContactsBridge& b, script::Promise p) { b.ListContacts(std::move(p)); }
void ListWithoutPhotos(ContactsBridge& b, script::Promise p) { b.ListContactsWithoutPhotos(std::move(p)); }
void Search(ContactsBridge& b, script::Promise p) { b.SearchByName(kSearchedFamily, std::move(p)); }

// Checks one answer: `expected` records, and with thumbnails, a file for
// every contact with a picture.
bool Check(benchmark::State& state, const std::optional<Dynamic>& got, const std::string& error,
           std::size_t expected) {
  if (!got) {
    state.SkipWithError(error.c_str());
    return false;
  }
  if (!got->is_array() || got->size() != expected) {
    state.SkipWithError(("expected " + std::to_string(expected) + " records, got " +
                         std::to_string(got->is_array() ? got->size() : 0))
                            .c_str());
    return false;
  }
  return true;
}

// `fresh_cache`: every timed call starts with an empty thumbnail cache, so
// every call writes every thumbnail (the first call).
template <class Op>
void RunBridge(benchmark::State& state, Op op, std::size_t expected, bool fresh_cache) {
  if (!Device::Get().error().empty()) {
    state.SkipWithError(Device::Get().error().c_str());
    return;
  }
  BridgeHarness h;
  const std::string cache_dir = h.bridge().thumbnail_cache().directory();
  std::string error;
  if (!Check(state, h.Call(op, &error), error, expected)) return;
  for (auto _ : state) {
    if (fresh_cache) {
      state.PauseTiming();
      (void)RealFileSystem().RemoveItem(cache_dir);
      state.ResumeTiming();
    }
    auto got = h.Call(op, &error);
    if (!Check(state, got, error, expected)) break;
    if (fresh_cache && RealFileSystem().ListDirectory(cache_dir).size() !=
                           static_cast<std::size_t>(Device::Get().pictures())) {
      state.SkipWithError("the first call did not write a thumbnail per picture");
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Baselines: a plain SQLite read.

struct PlainLabeled {
  std::optional<std::string> label;
  std::string value;
};
struct PlainPostal {
  std::optional<std::string> label;
  std::string street, city, state, postal_code, country;
};
struct PlainRecord {
  std::string identifier, given_name, family_name, middle_name, organization_name, job_title;
  std::optional<long> birthday_year, birthday_month, birthday_day;
  bool has_image = false;
  std::vector<PlainLabeled> phones, emails, urls, ims;
  std::vector<PlainPostal> postal;
};

std::string ColumnText(sqlite3_stmt* st, int col) {
  const auto* p = sqlite3_column_text(st, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
           : std::string();
}
std::optional<std::string> ColumnOptText(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
  return ColumnText(st, col);
}
std::optional<long> ColumnOptLong(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
  return static_cast<long>(sqlite3_column_int64(st, col));
}

class PlainReader {
 public:
  PlainReader() {
    if (sqlite3_open_v2((Device::Get().dir() + "/AddressBook/AddressBook.sqlitedb").c_str(), &db_,
                        SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(db_);
    }
  }
  ~PlainReader() { sqlite3_close(db_); }
  const std::string& error() const { return error_; }

  // Every contact, or with `family`, those whose given, middle or family
  // name begins with it.
  std::vector<PlainRecord> Read(const std::string* family) {
    std::vector<PlainRecord> out;
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* main = Prepare(
        family ? "SELECT id, identifier, given_name, family_name, middle_name, organization_name, "
                 "job_title, has_birthday, birthday_year, birthday_month, birthday_day, "
                 "image IS NOT NULL FROM contacts WHERE given_name LIKE ?1 OR middle_name LIKE ?1 "
                 "OR family_name LIKE ?1 ORDER BY id"
               : "SELECT id, identifier, given_name, family_name, middle_name, organization_name, "
                 "job_title, has_birthday, birthday_year, birthday_month, birthday_day, "
                 "image IS NOT NULL FROM contacts ORDER BY id");
    sqlite3_stmt* multi = Prepare(
        "SELECT property, label, value FROM multi_values WHERE contact = ?1 ORDER BY property, position");
    sqlite3_stmt* postal = Prepare(
        "SELECT label, street, city, state, postal_code, country FROM postal_addresses "
        "WHERE contact = ?1 ORDER BY position");
    sqlite3_stmt* ims = Prepare("SELECT label, service, username FROM im_addresses WHERE contact = ?1 ORDER BY position");
    if (family) {
      const std::string pattern = *family + "%";
      sqlite3_bind_text(main, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
    }
    while (sqlite3_step(main) == SQLITE_ROW) {
      const sqlite3_int64 row = sqlite3_column_int64(main, 0);
      PlainRecord r;
      r.identifier = ColumnText(main, 1);
      r.given_name = ColumnText(main, 2);
      r.family_name = ColumnText(main, 3);
      r.middle_name = ColumnText(main, 4);
      r.organization_name = ColumnText(main, 5);
      r.job_title = ColumnText(main, 6);
      if (sqlite3_column_int(main, 7) != 0) {
        r.birthday_year = ColumnOptLong(main, 8);
        r.birthday_month = ColumnOptLong(main, 9);
        r.birthday_day = ColumnOptLong(main, 10);
      }
      r.has_image = sqlite3_column_int(main, 11) != 0;
      sqlite3_bind_int64(multi, 1, row);
      while (sqlite3_step(multi) == SQLITE_ROW) {
        const std::string property = ColumnText(multi, 0);
        auto& list = property == "phone" ? r.phones : property == "email" ? r.emails : r.urls;
        list.push_back({ColumnOptText(multi, 1), ColumnText(multi, 2)});
      }
      sqlite3_reset(multi);
      sqlite3_bind_int64(postal, 1, row);
      while (sqlite3_step(postal) == SQLITE_ROW) {
        r.postal.push_back({ColumnOptText(postal, 0), ColumnText(postal, 1), ColumnText(postal, 2),
                            ColumnText(postal, 3), ColumnText(postal, 4), ColumnText(postal, 5)});
      }
      sqlite3_reset(postal);
      sqlite3_bind_int64(ims, 1, row);
      while (sqlite3_step(ims) == SQLITE_ROW) {
        r.ims.push_back({ColumnOptText(ims, 1), ColumnText(ims, 2)});
      }
      sqlite3_reset(ims);
      out.push_back(std::move(r));
    }
    for (sqlite3_stmt* st : {main, multi, postal, ims}) sqlite3_finalize(st);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    return out;
  }

 private:
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
    return st;
  }

  sqlite3* db_ = nullptr;
  std::string error_;
};

void RunPlain(benchmark::State& state, const std::string* family, std::size_t expected) {
  if (!Device::Get().error().empty()) {
    state.SkipWithError(Device::Get().error().c_str());
    return;
  }
  PlainReader reader;
  if (!reader.error().empty()) {
    state.SkipWithError(reader.error().c_str());
    return;
  }
  (void)reader.Read(family);
  for (auto _ : state) {
    std::vector<PlainRecord> records = reader.Read(family);
    if (records.size() != expected) {
      state.SkipWithError(("expected " + std::to_string(expected) + " records, got " +
                           std::to_string(records.size()))
                              .c_str());
      break;
    }
    benchmark::DoNotOptimize(records.data());
  }
}

}  // namespace

void Register() {
  const std::size_t all = static_cast<std::size_t>(Contacts());
  const std::size_t found = all / kFamilies + (all % kFamilies > 123 ? 1 : 0);
  const std::string n = std::to_string(Contacts());
  // The first-call row empties the thumbnail cache before each timed call,
  // so every call writes a file per picture; it runs one call in each of 3
  // repetitions.
  auto configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
  };
  configure(Baseline("sqlite_read", "plain SQLite read of the " + n + " contacts",
                     [all](benchmark::State& s) { RunPlain(s, nullptr, all); }));
  configure(Baseline("sqlite_search", "plain SQLite read of the contacts with a name beginning \"" +
                                          kSearchedFamily + "\"",
                     [found](benchmark::State& s) { RunPlain(s, &kSearchedFamily, found); }));
  configure(Baseline("list_without_photos", "list all contacts without photos",
                     [all](benchmark::State& s) { RunBridge(s, ListWithoutPhotos, all, false); }));
  configure(Row("list all contacts without photos, " + n + " contacts", "sqlite_read", 1.25,
                [all](benchmark::State& s) { RunBridge(s, ListWithoutPhotos, all, false); }));
  Row("list all contacts with thumbnails, first call (writes a file per picture)", "sqlite_read", 10,
      [all](benchmark::State& s) { RunBridge(s, ListWithThumbnails, all, true); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1)
      ->Repetitions(3);
  configure(Row("list all contacts with thumbnails, second call (writes no file)", "list_without_photos", 1.1,
                [all](benchmark::State& s) { RunBridge(s, ListWithThumbnails, all, false); }));
  configure(Row("search by name among " + n + " contacts (" + std::to_string(found) + " found)",
                "sqlite_search", 3, [found](benchmark::State& s) { RunBridge(s, Search, found, false); }));
}

}  // namespace vk::bench
