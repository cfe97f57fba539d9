// The key-value store against the plain file and database work it cannot do
// without, each row beside its baseline in the same run.
//
// Data: key i is "key-%06d"; each short value is about 60 bytes (with a '/',
// which the manifest escapes), so a manifest takes about 76 bytes a key:
// 1,000 keys about 76 KB, 100,000 keys about 7.6 MB. Stores are built once
// per process, untimed, in a temporary directory on the same file system as
// the baselines' files, and removed at exit.
//
// Rows drive KeyValueStoreCore directly (the store's own work, no queue hop)
// except where the row says "at the module": there the module's exported
// method is called the way the script framework calls it, on the store queue
// (the whole timing loop runs as one task on that queue), and answers through
// a script::Callback. The script rows run a bundle in the script framework.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_rows.h"
#include "bench/script_rounds.h"
#include "kvstore/layout.h"
#include "kvstore/store.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/script/framework.h"

namespace vk::bench {
namespace {

// ---------------------------------------------------------------------------
// Data and fixtures

std::string Key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "key-%06d", i);
  return buf;
}

std::string ShortValue(int i) {
  std::string v = "value of " + Key(i) + ": lorem ipsum dolor/sit amet, consectetur";
  v.resize(60, '.');
  return v;
}

// A temporary directory for the whole run, removed at exit.
const std::string& WorkDirectory() {
  static const std::string* dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/vk-kvbench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    std::atexit([] { (void)RealFileSystem().RemoveItem(*dir); });
    return new std::string(pattern);
  }();
  return *dir;
}

Scheduler& BenchScheduler() {
  static Scheduler* scheduler = new Scheduler(Scheduler::Mode::kReal);
  return *scheduler;
}

// One storage directory with its process state.
struct Store {
  std::string dir;
  std::shared_ptr<kvstore::KeyValueStoreProcessState> state;

  explicit Store(const std::string& name, Scheduler& scheduler = BenchScheduler())
      : dir(JoinPath(WorkDirectory(), name)) {
    kvstore::KeyValueStoreProcessState::Config config;
    config.scheduler = &scheduler;
    config.fs = &RealFileSystem();
    config.storage_directory = dir;
    state = std::make_shared<kvstore::KeyValueStoreProcessState>(std::move(config));
  }
  std::string ManifestPath() const { return JoinPath(dir, kvstore::kManifestFile); }
};

// A storage directory holding keys 0..n-1 with short values, written by the
// store itself (one multi-set). Built once per size and tag.
Store& StoreOfKeys(int n, const std::string& tag = "") {
  static std::mutex mu;
  static auto* stores = new std::map<std::string, std::unique_ptr<Store>>();
  std::lock_guard<std::mutex> lock(mu);
  const std::string name = "store-" + std::to_string(n) + tag;
  auto& slot = (*stores)[name];
  if (!slot) {
    slot = std::make_unique<Store>(name);
    kvstore::KeyValueStoreCore core(*slot->state);
    Dynamic entries = Dynamic::array();
    for (int i = 0; i < n; ++i) entries.push_back(Dynamic::array({Key(i), ShortValue(i)}));
    Dynamic answer = core.MultiSet(entries);
    if (!answer[0].is_null()) {
      std::fprintf(stderr, "setting up a store of %d keys failed: %s\n", n, answer.dump().c_str());
      std::exit(1);
    }
  }
  return *slot;
}

std::string ReadWholeFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
  }
  ::close(fd);
  return out;
}

// What an atomic, durable replace of a file costs: write a temporary file,
// fsync it, rename it over the target, fsync the directory.
void DurableReplace(const std::string& dir, const std::string& name, const std::string& bytes) {
  const std::string target = dir + "/" + name;
  const std::string temp = dir + "/." + name + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (fd < 0 || done != bytes.size() || ::fsync(fd) != 0 || ::close(fd) != 0 ||
      ::rename(temp.c_str(), target.c_str()) != 0) {
    std::perror("durable replace");
    std::exit(1);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dfd);
  ::close(dfd);
}

void Fail(benchmark::State& state, const Dynamic& answer) {
  state.SkipWithError(("the store answered " + answer.dump()).c_str());
}

// ---------------------------------------------------------------------------
// Durable multi-set against a durable replace of the same manifest bytes

void MultiSetShort(benchmark::State& state, int keys) {
  Store& store = StoreOfKeys(keys);
  kvstore::KeyValueStoreCore core(*store.state);
  int serial = 0;
  for (auto _ : state) {
    // Same key, same length: the manifest keeps its size.
    std::string value = ShortValue(keys / 2);
    value[0] = static_cast<char>('a' + serial++ % 26);
    Dynamic answer = core.MultiSet(Dynamic::array({Dynamic::array({Key(keys / 2), value})}));
    if (!answer[0].is_null()) return Fail(state, answer);
  }
}

void DurableReplaceOfManifest(benchmark::State& state, int keys) {
  const std::string bytes = ReadWholeFile(StoreOfKeys(keys).ManifestPath());
  const std::string dir = JoinPath(WorkDirectory(), "replace-" + std::to_string(keys));
  (void)RealFileSystem().CreateDirectories(dir);
  for (auto _ : state) DurableReplace(dir, "manifest.json", bytes);
}

// ---------------------------------------------------------------------------
// Setup (loading the manifest) against reading it and parsing it with simdjson

void FirstOperation(benchmark::State& state, int keys) {
  Store& store = StoreOfKeys(keys);
  const Dynamic first = Dynamic::array({Key(0)});
  for (auto _ : state) {
    auto core = std::make_unique<kvstore::KeyValueStoreCore>(*store.state);
    Dynamic answer = core->MultiGet(first);
    if (!answer[0].is_null() || answer[1][0][1] != ShortValue(0)) return Fail(state, answer);
    state.PauseTiming();  // freeing the manifest is not part of setup
    core.reset();
    state.ResumeTiming();
  }
}

void SimdjsonIntoMap(benchmark::State& state, int keys) {
  const std::string path = StoreOfKeys(keys).ManifestPath();
  for (auto _ : state) {
    // A first load: the parser is new, as in a process that just started.
    simdjson::dom::parser parser;
    auto map = std::make_unique<std::map<std::string, std::string>>();
    simdjson::padded_string text = simdjson::padded_string::load(path);
    simdjson::dom::object object;
    if (parser.parse(text).get(object) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson could not parse the manifest");
      return;
    }
    for (auto field : object) {
      std::string_view value;
      if (field.value.get(value) == simdjson::SUCCESS) {
        map->emplace(std::string(field.key), std::string(value));
      }
    }
    if (map->size() != static_cast<std::size_t>(keys)) {
      state.SkipWithError("simdjson map has the wrong size");
      return;
    }
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
}

// ---------------------------------------------------------------------------
// Multi-get of inline values at the module against SQLite

// The exported method `name` of `module`.
script::MethodTable::CallbackMethod ExportedMethod(script::NativeModule& module,
                                                  const std::string& name) {
  script::MethodTable table;
  module.ExportMethods(table);
  for (const auto& m : table.methods()) {
    if (m.name == name) return m.callback;
  }
  std::fprintf(stderr, "the module exports no %s\n", name.c_str());
  std::exit(1);
}

// Runs the timing loop as one task on the store queue, where the framework
// calls the module's methods.
template <class Body>
void OnStoreQueue(kvstore::KeyValueStore& module, Body body) {
  static_cast<SerialQueue*>(module.MethodQueue())->PostAndWait(std::move(body));
}

Dynamic HundredKeys(int keys) {
  Dynamic list = Dynamic::array();
  for (int i = 0; i < 100; ++i) list.push_back(Key(i * (keys / 100) + 7));
  return list;
}

void ModuleMultiGet(benchmark::State& state, int keys) {
  Store& store = StoreOfKeys(keys);
  kvstore::KeyValueStore module(store.state);
  auto multi_get = ExportedMethod(module, "multiGet");
  const Dynamic args = Dynamic::array({HundredKeys(keys)});
  OnStoreQueue(module, [&] {
    for (auto _ : state) {
      Dynamic got;
      multi_get(args, script::Callback([&got](Dynamic answer) { got = std::move(answer); }));
      if (!got.is_array() || !got[0].is_null() || got[1].size() != 100 ||
          !got[1][99][1].is_string()) {
        return Fail(state, got);
      }
      benchmark::DoNotOptimize(got);
    }
  });
}

void SqliteReads(benchmark::State& state, int keys) {
  const std::string path = JoinPath(WorkDirectory(), "table-" + std::to_string(keys) + ".sqlite");
  sqlite3* db = nullptr;
  auto check = [&](int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
  };
  check(sqlite3_open(path.c_str(), &db));
  check(sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT)",
                     nullptr, nullptr, nullptr));
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES (?, ?)", -1, &insert, nullptr));
  for (int i = 0; i < keys; ++i) {
    const std::string k = Key(i), v = ShortValue(i);
    sqlite3_bind_text(insert, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(insert));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));

  std::vector<std::string> wanted;
  for (const Dynamic& k : HundredKeys(keys)) wanted.push_back(k.get<std::string>());
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key = ?", -1, &select, nullptr));
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> got;
    got.reserve(wanted.size());
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
    for (const std::string& k : wanted) {
      sqlite3_bind_text(select, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      if (sqlite3_step(select) == SQLITE_ROW) {
        got.emplace_back(k, reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
      }
      sqlite3_reset(select);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
    if (got.size() != wanted.size()) {
      state.SkipWithError("sqlite missed rows");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
}

// ---------------------------------------------------------------------------
// A file-stored value of 1 MB with the value cache cold against reading the file

constexpr int kBigUnits = 1 << 20;

Store& BigValueStore() {
  static Store* store = [] {
    auto* s = new Store("big");
    std::string value;
    value.reserve(kBigUnits);
    // JSON-like ASCII text, as scripts store.
    for (int i = 0; value.size() < kBigUnits; ++i) {
      value += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) +
               "\",\"url\":\"https://example.com/items/" + std::to_string(i) + "\"},";
    }
    value.resize(kBigUnits);
    kvstore::KeyValueStoreCore core(*s->state);
    Dynamic answer = core.MultiSet(Dynamic::array({Dynamic::array({"big", value})}));
    if (!answer[0].is_null()) {
      std::fprintf(stderr, "setting up the 1 MB value failed: %s\n", answer.dump().c_str());
      std::exit(1);
    }
    return s;
  }();
  return *store;
}

void MultiGetBigColdCache(benchmark::State& state) {
  Store& store = BigValueStore();
  kvstore::KeyValueStoreCore core(*store.state);
  const Dynamic keys = Dynamic::array({"big"});
  for (auto _ : state) {
    state.PauseTiming();
    store.state->value_cache().RemoveAll();
    state.ResumeTiming();
    // What the module answers the script with: the value shared with the
    // value cache.
    script::AnswerWithTexts answer = core.MultiGetSharingTexts(keys);
    if (!answer.value[0].is_null() || answer.texts.size() != 1 ||
        answer.texts[0].size() != kBigUnits) {
      return Fail(state, answer.value);
    }
  }
}

void ReadBigFile(benchmark::State& state) {
  const std::string path = JoinPath(BigValueStore().dir, kvstore::ValueFileName("big"));
  for (auto _ : state) {
    // The row pauses its clock to empty the cache; pausing costs the same here.
    state.PauseTiming();
    state.ResumeTiming();
    std::string bytes = ReadWholeFile(path);
    if (bytes.size() != kBigUnits) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
}

// ---------------------------------------------------------------------------
// Multi-set through a script bundle against the same multi-set at the module

constexpr int kRoundSets = 20;  // sequential multi-sets per iteration

std::string RoundSource(const std::string& call) {
  return "(function () { var i = 0; function next(e) {"
         "  if (e) { report('error ' + JSON.stringify(e)); return; }"
         "  if (i === " + std::to_string(kRoundSets) + ") { report('ok'); return; }"
         "  i++; " + call + "([['" + Key(500) + "', 'value ' + i]], next); }"
         " next(null); })();";
}

void ScriptMultiSet(benchmark::State& state) {
  // The store's queue must belong to the framework's scheduler, so that
  // waiting for the host to be quiet waits for the store too.
  Scheduler scheduler(Scheduler::Mode::kVirtualManual);
  Store store(StoreOfKeys(1000, "-script").dir.substr(WorkDirectory().size() + 1), scheduler);
  auto rounds = std::make_unique<ScriptRounds>(
      scheduler,
      std::vector<script::ModuleDefinition>{script::ModuleDefinition{
          "KeyValueStore", false,
          [&store](const script::ModuleContext&) {
            return std::make_unique<kvstore::KeyValueStore>(store.state);
          }}},
      "function report(s) { console.log(s); }");
  const std::string source = RoundSource("host.modules.KeyValueStore.multiSet");
  auto round = [&] { return rounds->Round(source); };
  std::string got = round();  // warm-up: module creation, first setup
  if (got != "ok") {
    state.SkipWithError(("warm-up round reported '" + got + "'").c_str());
  } else {
    for (auto _ : state) {
      got = round();
      if (got != "ok") {
        state.SkipWithError(("round reported '" + got + "'").c_str());
        break;
      }
    }
  }
  rounds.reset();  // before the store it uses
  state.counters["ops"] = kRoundSets;
}

void ModuleMultiSet(benchmark::State& state) {
  Store& store = StoreOfKeys(1000, "-module");
  // Each multi-set is answered before the next is made: with nothing to
  // group, the store runs each one at once.
  kvstore::KeyValueStore::Options options;
  options.group_writes = false;
  kvstore::KeyValueStore module(store.state, std::move(options));
  auto multi_set = ExportedMethod(module, "multiSet");
  OnStoreQueue(module, [&] {
    for (auto _ : state) {
      for (int i = 1; i <= kRoundSets; ++i) {
        Dynamic got;
        multi_set(Dynamic::array({Dynamic::array({Dynamic::array(
                      {Key(500), "value " + std::to_string(i)})})}),
                  script::Callback([&got](Dynamic answer) { got = std::move(answer); }));
        if (!got.is_array() || !got[0].is_null()) return Fail(state, got);
      }
    }
  });
  state.counters["ops"] = kRoundSets;
}

// ---------------------------------------------------------------------------
// 100 one-key multi-sets from script, none waiting for another, against
// SQLite doing the same 100 upserts as separate transactions

constexpr int kTogether = 100;

std::string TogetherKey(int i) { return Key(i * 100 + 7); }  // spread over 10,000 keys

std::string TogetherValue(int round, int i) {
  std::string v = "round " + std::to_string(round) + " value " + std::to_string(i) +
                  ": lorem ipsum dolor/sit amet, consectetur";
  v.resize(60, '.');
  return v;
}

// One round: the 100 calls are made in one script turn; the round reports
// once every answer has come.
std::string TogetherSource(int round) {
  std::string keys = "[";
  for (int i = 0; i < kTogether; ++i) keys += "'" + TogetherKey(i) + "',";
  keys += "]";
  return "(function () { var keys = " + keys + ", left = keys.length, failed = null;"
         " keys.forEach(function (k, i) {"
         "  var v = ('round " + std::to_string(round) + " value ' + i +"
         "           ': lorem ipsum dolor/sit amet, consectetur' + '.'.repeat(60)).slice(0, 60);"
         "  host.modules.KeyValueStore.multiSet([[k, v]], function (e) {"
         "    if (e) failed = e;"
         "    if (--left === 0) report(failed ? 'error ' + JSON.stringify(failed) : 'ok');"
         "  }); }); })();";
}

void ScriptSetsTogether(benchmark::State& state, bool group_writes) {
  Scheduler scheduler(Scheduler::Mode::kVirtualManual);
  const std::string tag = group_writes ? "-together" : "-one-by-one";
  Store store(StoreOfKeys(10000, tag).dir.substr(WorkDirectory().size() + 1), scheduler);
  auto rounds = std::make_unique<ScriptRounds>(
      scheduler,
      std::vector<script::ModuleDefinition>{script::ModuleDefinition{
          "KeyValueStore", false,
          [&store, group_writes](const script::ModuleContext&) {
            kvstore::KeyValueStore::Options options;
            options.group_writes = group_writes;
            return std::make_unique<kvstore::KeyValueStore>(store.state, std::move(options));
          }}},
      "function report(s) { console.log(s); }");
  int round = 0;
  std::string got = rounds->Round(TogetherSource(round++));  // warm-up: creation, setup
  if (got != "ok") {
    state.SkipWithError(("warm-up round reported '" + got + "'").c_str());
  } else {
    for (auto _ : state) {
      got = rounds->Round(TogetherSource(round++));
      if (got != "ok") {
        state.SkipWithError(("round reported '" + got + "'").c_str());
        break;
      }
    }
  }
  rounds.reset();  // before the store it uses
  state.counters["ops"] = kTogether;
}

void SqliteUpsertsApart(benchmark::State& state) {
  const std::string path = JoinPath(WorkDirectory(), "upserts-10000.sqlite");
  sqlite3* db = nullptr;
  auto check = [&](int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
  };
  check(sqlite3_open(path.c_str(), &db));
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr));
  check(sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr));
  check(sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT)",
                     nullptr, nullptr, nullptr));
  sqlite3_stmt* upsert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO kv VALUES (?, ?) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                           -1, &upsert, nullptr));
  auto put = [&](const std::string& k, const std::string& v) {
    sqlite3_bind_text(upsert, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(upsert, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(upsert));
    sqlite3_reset(upsert);
  };
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
  for (int i = 0; i < 10000; ++i) put(Key(i), ShortValue(i));
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));

  int round = 0;
  for (auto _ : state) {
    ++round;
    // Each statement is its own transaction: a commit, with its sync, each.
    for (int i = 0; i < kTogether; ++i) put(TogetherKey(i), TogetherValue(round, i));
  }
  sqlite3_finalize(upsert);
  sqlite3_close(db);
  state.counters["ops"] = kTogether;
}

}  // namespace

void Register() {
  auto ms = [](benchmark::internal::Benchmark* b, int iterations) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
  };
  auto us = [](benchmark::internal::Benchmark* b, int iterations) {
    b->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(iterations);
  };

  ms(Baseline("replace_1k", "write + fsync + rename + directory fsync of the same manifest bytes",
              [](benchmark::State& s) { DurableReplaceOfManifest(s, 1000); }),
     300);
  ms(Row("one multi-set of one short value, store of 1,000 keys", "replace_1k", 1.25,
         [](benchmark::State& s) { MultiSetShort(s, 1000); }),
     300);
  ms(Baseline("replace_10k", "the same durable replace at 10,000 keys",
              [](benchmark::State& s) { DurableReplaceOfManifest(s, 10000); }),
     150);
  ms(Row("the same, store of 10,000 keys", "replace_10k", 1.25,
         [](benchmark::State& s) { MultiSetShort(s, 10000); }),
     150);
  ms(Baseline("simdjson_100k", "reading the manifest file and parsing it with simdjson into a map",
              [](benchmark::State& s) { SimdjsonIntoMap(s, 100000); }),
     10);
  ms(Row("first operation (setup) of a store of 100,000 keys", "simdjson_100k", 1.5,
         [](benchmark::State& s) { FirstOperation(s, 100000); }),
     10);
  us(Baseline("sqlite_100", "SQLite: 100 prepared-statement reads in one transaction, 10,000 rows",
              [](benchmark::State& s) { SqliteReads(s, 10000); }),
     2000);
  us(Row("multi-get of 100 inline keys, store of 10,000 keys, at the module", "sqlite_100", 0.3,
         [](benchmark::State& s) { ModuleMultiGet(s, 10000); }),
     2000);
  us(Baseline("read_1mb", "reading the same file",
              [](benchmark::State& s) { ReadBigFile(s); }),
     300);
  us(Row("multi-get of one file-stored value of 1 MB, cache cold", "read_1mb", 1.2,
         [](benchmark::State& s) { MultiGetBigColdCache(s); }),
     300);
  ms(Baseline("sqlite_upserts",
              "SQLite (WAL, synchronous FULL): the same 100 upserts as separate transactions, "
              "10,000 rows",
              [](benchmark::State& s) { SqliteUpsertsApart(s); }),
     10);
  ms(RowFasterThan("100 one-key multi-sets from script without waiting, store of 10,000 keys",
                   "sqlite_upserts", 1.0,
                   [](benchmark::State& s) { ScriptSetsTogether(s, /*group_writes=*/true); }),
     10);
  ms(RowFasterThan("the same with grouping turned off (each multi-set its own manifest write)",
                   "sqlite_upserts", std::nullopt,
                   [](benchmark::State& s) { ScriptSetsTogether(s, /*group_writes=*/false); }),
     3);
  ms(Baseline("module_set", "the same multi-set at the module",
              [](benchmark::State& s) { ModuleMultiSet(s); }),
     15);
  ms(Row("one multi-set of one short value, through a script bundle (callback round trip)",
         "module_set", 1.15, [](benchmark::State& s) { ScriptMultiSet(s); }),
     15);
}

}  // namespace vk::bench
