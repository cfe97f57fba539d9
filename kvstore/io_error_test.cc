// I/O errors under the store and the migration: every open, write, sync,
// rename, delete and directory creation fails in turn, once and for good,
// with ENOSPC, EIO and EACCES. Each operation answers an error or succeeds;
// the disk afterwards holds exactly the operations that succeeded (a failed
// flush may leave the failed operation's data in place, never a broken
// store); no temporary file is left; and the store works once the fault
// clears.
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kvstore/check.h"
#include "kvstore/layout.h"
#include "kvstore/migration.h"
#include "kvstore/store.h"
#include "kvstore/store_test_util.h"
#include "platform/foundation/test_countdown_fs.h"
#include "platform/foundation/test_io_sweep.h"
#include "platform/foundation/test_temp_dir.h"

namespace vk::kvstore {
namespace {

using testing::LogRecorder;
using testing::StoreHarness;
using vk::testing::RunCountdownSweep;
using vk::testing::SweepFault;
using Values = std::map<std::string, std::string>;

std::optional<std::string> Find(const Values& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> KeysOf(const Values& a, const Values& b) {
  std::set<std::string> keys;
  for (const auto& [k, v] : a) keys.insert(k);
  for (const auto& [k, v] : b) keys.insert(k);
  return keys;
}

// An answer with long values cut short.
std::string Brief(const Dynamic& answer) { return answer.dump().substr(0, 400); }

class StoreIoErrorTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.Path("Library/KeyValueStorage_V1"); }

  // The store's contents as a fresh store on the real disk reads them.
  Values OnDisk() {
    StoreHarness store(scheduler_, RealFileSystem(), Dir());
    Values out;
    Dynamic keys = store.AllKeys();
    EXPECT_TRUE(keys[0].is_null()) << keys;
    if (!keys[1].is_array()) return out;
    Dynamic got = store.Get(keys[1]);
    EXPECT_TRUE(got[0].is_null()) << got;
    for (const Dynamic& pair : got[1]) {
      out[pair[0].get<std::string>()] = pair[1].is_string() ? pair[1].get<std::string>() : "<null>";
    }
    return out;
  }

  void ExpectNoLeftovers() {
    const StorageReport report = ReadStorageDirectory(RealFileSystem(), Dir());
    EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems);
    EXPECT_TRUE(report.interrupted_write_files.empty())
        << ::testing::PrintToString(report.interrupted_write_files);
  }

  TestTempDir tmp_;
  Scheduler scheduler_{Scheduler::Mode::kVirtualManual};
  CountdownFileSystem fs_;
  LogRecorder quiet_log_;
};

TEST_F(StoreIoErrorTest, EveryFailedCallLeavesTheOldStateAndTheStoreWorksAfter) {
  const std::string big_old(3000, 'o'), big_new(2500, 'n'), big_fresh(1500, 'f');
  const Values before = {{"inline", "old"}, {"file", big_old}, {"gone", "x"}, {"obj", "{\"a\":1}"}};
  // Each write and what it makes of `before` when it succeeds.
  struct Write {
    const char* name;
    std::function<Dynamic(StoreHarness&)> run;
    std::function<void(Values&)> effect;
  };
  const std::vector<Write> writes = {
      {"set",
       [&](StoreHarness& s) {
         return s.Set(Dynamic::array({Dynamic::array({"inline", "new"}),
                                      Dynamic::array({"file", big_new}),
                                      Dynamic::array({"fresh", big_fresh})}));
       },
       [&](Values& v) {
         v["inline"] = "new";
         v["file"] = big_new;
         v["fresh"] = big_fresh;
       }},
      {"set inline over file",
       [&](StoreHarness& s) { return s.Set(Dynamic::array({Dynamic::array({"file", "small"})})); },
       [&](Values& v) { v["file"] = "small"; }},
      {"merge",
       [&](StoreHarness& s) { return s.Merge(Dynamic::array({Dynamic::array({"obj", "{\"b\":2}"})})); },
       [&](Values& v) { v["obj"] = "{\"a\":1,\"b\":2}"; }},
      {"remove",
       [&](StoreHarness& s) { return s.Remove(Dynamic::array({"gone", "file"})); },
       [&](Values& v) {
         v.erase("gone");
         v.erase("file");
       }},
      {"clear", [&](StoreHarness& s) { return s.Clear(); }, [&](Values& v) { v.clear(); }},
  };
  int total = 0;
  for (const Write& write : writes) {
    SCOPED_TRACE(write.name);
    Values after = before;
    write.effect(after);
    Dynamic answer;
    std::unique_ptr<StoreHarness> store;
    total += RunCountdownSweep(
        fs_,
        [&] {
          store.reset();
          quiet_log_.Clear();
          (void)RealFileSystem().RemoveItem(tmp_.Path("Library"));
          StoreHarness seed(scheduler_, RealFileSystem(), Dir());
          Dynamic entries = Dynamic::array();
          for (const auto& [k, v] : before) entries.push_back(Dynamic::array({k, v}));
          ASSERT_TRUE(seed.Set(entries)[0].is_null());
        },
        [&] {
          store = std::make_unique<StoreHarness>(scheduler_, fs_, Dir());
          answer = write.run(*store);
        },
        [&](const SweepFault& fault) {
          const bool ok = answer[0].is_null();
          if (fault.fired && fault.name.find("for good") != std::string::npos &&
              fault.name.rfind("delete", 0) != 0) {
            // Only removing a file no key names may fail without failing
            // the operation.
            EXPECT_FALSE(ok) << Brief(answer);
          }
          ExpectNoLeftovers();
          // Each entry answered without an error is on the disk; one with
          // an error (or an operation failed whole) left its key as it was.
          // A failed flush says nothing of what the disk kept.
          const bool may_be_new = fault.name.rfind("sync", 0) == 0;
          std::set<std::string> failed_keys;
          bool failed_whole = false;
          const std::set<std::string> keys = KeysOf(before, after);
          if (!ok) {
            for (const Dynamic& e : answer[0]) {
              if (e.contains("key") && e["key"].is_string() &&
                  keys.count(e["key"].get<std::string>()) != 0) {
                failed_keys.insert(e["key"].get<std::string>());
              } else {
                failed_whole = true;
              }
            }
          }
          // A value file replaced in place that the store could not put back
          // after a failed manifest write holds the new value; the store
          // logs each. A clear that failed to delete a file did so after its
          // commit (the empty manifest).
          std::set<std::string> not_put_back;
          for (const auto& entry : quiet_log_.entries()) {
            const std::string prefix = "Failed to put back the value file of key \"";
            if (entry.text.rfind(prefix, 0) == 0) {
              not_put_back.insert(entry.text.substr(prefix.size(),
                                                    entry.text.find('"', prefix.size()) -
                                                        prefix.size()));
            }
          }
          const bool clear_after_commit =
              std::string(write.name) == "clear" && fault.name.rfind("delete", 0) == 0;
          const Values disk = OnDisk();
          for (const std::string& key : keys) {
            SCOPED_TRACE(key);
            const bool failed = failed_whole || failed_keys.count(key) != 0;
            const bool either = may_be_new || not_put_back.count(key) != 0 || clear_after_commit;
            const auto old_value = Find(before, key), new_value = Find(after, key);
            const auto got = Find(disk, key);
            if (!failed) {
              EXPECT_EQ(got, new_value) << Brief(answer);
            } else if (either) {
              EXPECT_TRUE(got == old_value || got == new_value) << Brief(answer);
            } else {
              EXPECT_EQ(got, old_value) << Brief(answer);
            }
          }
        },
        [&](const SweepFault&) {
          Dynamic again = store->Set(Dynamic::array({Dynamic::array({"later", big_fresh})}));
          EXPECT_TRUE(again[0].is_null()) << Brief(again);
          EXPECT_EQ(store->Value("later"), big_fresh);
          const Values disk = OnDisk();
          EXPECT_EQ(disk.count("later"), 1u);
          ExpectNoLeftovers();
          store.reset();
        });
  }
  std::printf("I/O-error sweep, key-value store: %d faulty runs\n", total);
}

}  // namespace
}  // namespace vk::kvstore
