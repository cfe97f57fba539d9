// Proof that the store keeps data: a fixed sequence of operations runs while
// the file system fails the Nth write, read, remove or rename (once, or from
// then on). After every operation the store's answers must agree with what
// was acknowledged, and after every failure a new process on the same
// directory must read back every acknowledged value and find no half-written
// file. At the end, with the faults healed, one successful write makes the
// whole in-memory state durable.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kvstore/layout.h"
#include "kvstore/store.h"
#include "kvstore/store_test_util.h"
#include "platform/foundation/text.h"

namespace vk::kvstore {
namespace {

using testing::FaultFileSystem;
using testing::LogRecorder;
using testing::StoreHarness;
using Kind = FaultFileSystem::Kind;

using Value = std::optional<std::string>;  // nullopt: no value
using Possible = std::set<Value>;

std::string Json(const std::string& tag, std::size_t pad) {
  return WriteJson(Dynamic{{"tag", tag}, {"pad", std::string(pad, 'p')}, {"m", {{"z", 0}}}});
}

// multi-merge of `given` into `stored`, as the store defines it.
Value MergeModel(const Value& stored, const std::string& given) {
  if (!stored) return given;
  Dynamic s = ParseJson(*stored).value();
  Dynamic merged = s;
  merged.update(ParseJson(given).value(), /*merge_objects=*/true);
  const Dynamic g = ParseJson(given).value();
  if (merged == s && !g.empty()) return stored;
  return WriteJson(merged);
}

struct Step {
  enum Op { kSet, kMerge, kRemove, kClear, kGet, kMemoryWarning, kInvalidate } op;
  Dynamic arg;  // entries or keys
};

const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = {"a", "b", "c", "d", "e", "sentinel"};
  return keys;
}

Dynamic AllKeys() {
  Dynamic keys = Dynamic::array();
  for (const auto& k : Keys()) keys.push_back(k);
  return keys;
}

std::vector<Step> Script() {
  auto entries = [](std::initializer_list<std::pair<const char*, std::string>> list) {
    Dynamic out = Dynamic::array();
    for (const auto& [k, v] : list) out.push_back(Dynamic::array({k, v}));
    return out;
  };
  return {
      {Step::kSet, entries({{"a", "short-a"}, {"b", Json("b1", 1500)}, {"c", Json("c1", 10)}})},
      {Step::kSet, entries({{"b", Json("b2", 1600)}})},       // file over file
      {Step::kSet, entries({{"a", Json("a2", 2000)}})},       // inline to file
      {Step::kMerge, entries({{"c", R"({"m":{"x":1}})"}})},   // inline merge
      {Step::kMerge, entries({{"d", Json("d1", 1200)}})},     // merge into nothing
      {Step::kMemoryWarning, {}},
      {Step::kGet, AllKeys()},                                // reads value files
      {Step::kSet, entries({{"b", "short-b"}})},              // file to inline
      {Step::kMerge, entries({{"d", R"({"m":{"y":2}})"}})},   // file merge
      {Step::kRemove, Dynamic::array({"a", "c"})},            // removes a file value
      {Step::kInvalidate, {}},
      {Step::kGet, AllKeys()},                                // manifest and files again
      {Step::kClear, {}},
      {Step::kSet, entries({{"a", Json("a3", 3000)}, {"e", "short-e"}})},
      {Step::kMemoryWarning, {}},
      {Step::kGet, AllKeys()},
      {Step::kRemove, Dynamic::array({"a"})},
  };
}

class FaultInjectionTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.Path("support/app/KeyValueStorage_V1"); }

  // The value each key may have on disk and in the running store.
  std::map<std::string, Possible> possible_;

  void Apply(StoreHarness& store, const Step& step, const std::string& where) {
    switch (step.op) {
      case Step::kMemoryWarning:
        NotificationCenter::Default().Post(kMemoryWarningNotification);
        return;
      case Step::kInvalidate:
        store.Invalidate();
        return;
      case Step::kGet: {
        Dynamic answer = store.Get(step.arg);
        CheckRead(answer, where + " (running store)");
        return;
      }
      default:
        break;
    }
    // The values each touched key may have once the step has been applied.
    std::map<std::string, Possible> after;
    Dynamic answer;
    switch (step.op) {
      case Step::kSet:
        for (const auto& e : step.arg) after[e[0].get<std::string>()] = {e[1].get<std::string>()};
        answer = store.Set(step.arg);
        break;
      case Step::kMerge:
        for (const auto& e : step.arg) {
          const std::string key = e[0].get<std::string>();
          for (const Value& v : possible_[key]) {
            after[key].insert(MergeModel(v, e[1].get<std::string>()));
          }
        }
        answer = store.Merge(step.arg);
        break;
      case Step::kRemove:
        for (const auto& k : step.arg) after[k.get<std::string>()] = {std::nullopt};
        answer = store.Remove(step.arg);
        break;
      case Step::kClear:
        for (const auto& k : Keys()) after[k] = {std::nullopt};
        answer = store.Clear();
        break;
      default:
        break;
    }
    ASSERT_TRUE(answer.is_array()) << where;
    const bool acknowledged = answer[0].is_null();
    for (auto& [key, values] : after) {
      if (acknowledged) {
        possible_[key] = values;  // acknowledged: only the new value
      } else {
        possible_[key].insert(values.begin(), values.end());
      }
    }
  }

  // Every value a store reads must be one the key may have; a key whose read
  // reported an error may read as null.
  void CheckRead(const Dynamic& answer, const std::string& where) {
    ASSERT_TRUE(answer.is_array()) << where;
    if (answer[1].is_null()) {  // setup failed: nothing was read
      EXPECT_TRUE(answer[0].is_array() && answer[0].size() == 1) << where;
      return;
    }
    std::set<std::string> failed;
    if (answer[0].is_array()) {
      for (const auto& e : answer[0]) failed.insert(e.value("key", ""));
    }
    ASSERT_TRUE(answer[1].is_array()) << where << ": " << WriteJson(answer);
    for (const auto& pair : answer[1]) {
      const std::string key = pair[0];
      const Value v = pair[1].is_null() ? Value() : Value(pair[1].get<std::string>());
      if (!v && failed.count(key)) continue;
      EXPECT_TRUE(possible_[key].count(v))
          << where << ": key " << key << " read " << (v ? v->substr(0, 40) : "null");
    }
  }

  // No temporary or half-written file: the directory holds the manifest and
  // value files only, the manifest is a JSON object, and every value file it
  // refers to is there and is UTF-8 text.
  void CheckFiles(const std::string& where) {
    FileSystem& fs = RealFileSystem();
    for (const auto& name : fs.ListDirectory(Dir())) {
      EXPECT_TRUE(name == "manifest.json" || IsValueFileName(name)) << where << ": " << name;
    }
    const std::string manifest_path = JoinPath(Dir(), "manifest.json");
    if (!fs.Exists(manifest_path)) return;
    auto parsed = ParseJson(fs.ReadFile(manifest_path).value());
    ASSERT_TRUE(parsed.ok() && parsed.value().is_object()) << where;
    for (auto it = parsed.value().begin(); it != parsed.value().end(); ++it) {
      if (!it->is_null()) continue;
      auto bytes = fs.ReadFile(JoinPath(Dir(), ValueFileName(it.key())));
      ASSERT_TRUE(bytes.ok()) << where << ": value file of " << it.key() << " is missing";
      EXPECT_TRUE(IsValidUtf8(bytes.value())) << where;
    }
  }

  // A new process on the same directory, on a healthy disk.
  Dynamic ReadInNewProcess() {
    StoreHarness next(scheduler_, RealFileSystem(), Dir());
    return next.Get(AllKeys());
  }

  void CheckCrashRecovery(const std::string& where) {
    CheckFiles(where);
    Dynamic answer = ReadInNewProcess();
    EXPECT_TRUE(answer[0].is_null()) << where << ": " << WriteJson(answer[0]);
    CheckRead(answer, where + " (after a crash)");
  }

  // Runs the script with one fault armed; returns whether the fault fired.
  bool RunWithFault(Kind kind, int nth, bool forever) {
    const std::string label =
        std::string(forever ? "from" : "only") + " call " + std::to_string(nth);
    SCOPED_TRACE(label);
    (void)RealFileSystem().RemoveItem(tmp_.Path("support"));
    possible_.clear();
    for (const auto& k : Keys()) possible_[k] = {std::nullopt};

    FaultFileSystem fs;
    StoreHarness store(scheduler_, fs, Dir());
    fs.Arm(kind, nth, forever);
    const std::vector<Step> script = Script();
    for (std::size_t i = 0; i < script.size(); ++i) {
      const std::string where = "step " + std::to_string(i + 1);
      Apply(store, script[i], where);
      if (::testing::Test::HasFatalFailure()) return false;
      CheckFiles(where);
      if (fs.fired()) CheckCrashRecovery(where);
    }
    const bool fired = fs.fired();

    // Healed, the running store answers without errors, and one successful
    // write makes all of it durable.
    fs.Heal();
    Dynamic running = store.Get(AllKeys());
    EXPECT_TRUE(running[0].is_null()) << WriteJson(running[0]);
    CheckRead(running, "healed");
    EXPECT_EQ(store.Set(Dynamic::array({Dynamic::array({"sentinel", "s"})})),
              Dynamic::array({nullptr}));
    running[1].back()[1] = "s";  // the sentinel is the last key
    EXPECT_EQ(ReadInNewProcess(), running)
        << "the running store's state is not what a new process reads";
    CheckFiles("healed");
    return fired;
  }

  TestTempDir tmp_;
  Scheduler scheduler_{Scheduler::Mode::kVirtualManual};
  LogRecorder quiet_log_;
};

TEST_F(FaultInjectionTest, CleanRunKeepsEverything) {
  EXPECT_FALSE(RunWithFault(Kind::kWrite, 100000, false));
}

struct FaultCase {
  Kind kind;
  bool forever;
  const char* name;
};

class EveryFailureTest : public FaultInjectionTest,
                         public ::testing::WithParamInterface<FaultCase> {};

// Fails the 1st, 2nd, ... call of the kind until the script no longer gets
// that far.
TEST_P(EveryFailureTest, KeepsAcknowledgedData) {
  int runs_with_fault = 0;
  for (int nth = 1; nth < 200; ++nth) {
    if (!RunWithFault(GetParam().kind, nth, GetParam().forever)) break;
    ++runs_with_fault;
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(runs_with_fault, 0) << "the script never reached this kind of call";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EveryFailureTest,
    ::testing::Values(FaultCase{Kind::kWrite, false, "WriteOnce"},
                      FaultCase{Kind::kWrite, true, "WriteForGood"},
                      FaultCase{Kind::kRead, false, "ReadOnce"},
                      FaultCase{Kind::kRead, true, "ReadForGood"},
                      FaultCase{Kind::kRemove, false, "RemoveOnce"},
                      FaultCase{Kind::kRemove, true, "RemoveForGood"},
                      FaultCase{Kind::kRename, false, "RenameOnce"},
                      FaultCase{Kind::kRename, true, "RenameForGood"}),
    [](const ::testing::TestParamInfo<FaultCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace vk::kvstore
