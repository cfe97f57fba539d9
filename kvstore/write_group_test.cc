// Writes that arrive together share one manifest write: on virtual time, with
// a file system that records every manifest write and lets operations arrive
// while one is in flight (as the script's calls do on a real device).
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kvstore/layout.h"
#include "kvstore/store.h"
#include "kvstore/store_test_util.h"

namespace vk::kvstore {
namespace {

using testing::LogRecorder;
using testing::StoreHarness;

// Records the manifest texts written and runs a hook at the start of each
// manifest write (counted from 1), before anything is written. Chosen
// manifest writes fail. Value files pass through.
class RecordingFileSystem : public ForwardingFileSystem {
 public:
  RecordingFileSystem() : ForwardingFileSystem(RealFileSystem()) {}

  Status WriteFileAtomically(const std::string& path, std::string_view bytes, int mode) override {
    if (path.size() < 13 || path.substr(path.size() - 13) != "manifest.json") {
      return base_.WriteFileAtomically(path, bytes, mode);
    }
    int n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = ++started_;
    }
    if (during_manifest_write) during_manifest_write(n);
    if (failing.count(n) != 0) return Error{kCocoaErrorDomain, 640, "disk full"};
    Status s = base_.WriteFileAtomically(path, bytes, mode);
    std::lock_guard<std::mutex> lock(mu_);
    if (s) written_.emplace_back(bytes);
    return s;
  }

  // Manifest texts successfully written, in order.
  std::vector<std::string> written() const {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }
  int started() const {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }

  std::function<void(int n)> during_manifest_write;
  std::set<int> failing;

 private:
  mutable std::mutex mu_;
  int started_ = 0;
  std::vector<std::string> written_;
};

Dynamic Entry(const std::string& key, const std::string& value) {
  return Dynamic::array({Dynamic::array({key, value})});
}

// What each answer was and how many manifest writes had been started when it
// came, in the order the answers came.
struct Answers {
  struct One {
    std::string name;
    Dynamic answer;
    int writes_started;
  };

  script::Callback For(const std::string& name, const RecordingFileSystem& fs) {
    return script::Callback([this, name, &fs](Dynamic answer) {
      std::lock_guard<std::mutex> lock(mu);
      list.push_back({name, std::move(answer), fs.started()});
    });
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const One& one : list) names.push_back(one.name);
    return names;
  }
  const One& Of(const std::string& name) const {
    for (const One& one : list) {
      if (one.name == name) return one;
    }
    static const One kNone{"(none)", Dynamic(), -1};
    return kNone;
  }

  std::mutex mu;
  std::vector<One> list;
};

class WriteGroupTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.Path("KeyValueStorage_V1"); }
  Dynamic Disk() const {
    auto text = RealFileSystem().ReadFile(JoinPath(Dir(), kManifestFile));
    if (!text.ok()) return Dynamic();
    auto parsed = ParseJson(text.value());
    return parsed.ok() ? parsed.value() : Dynamic("<not JSON>");
  }
  std::unique_ptr<StoreHarness> NewStore(bool group_writes = true) {
    KeyValueStore::Options options;
    options.group_writes = group_writes;
    return std::make_unique<StoreHarness>(scheduler_, fs_, Dir(), Dynamic::object(),
                                          std::move(options));
  }

  TestTempDir tmp_;
  Scheduler scheduler_{Scheduler::Mode::kVirtualManual};
  RecordingFileSystem fs_;
  LogRecorder quiet_log_;
};

// Writes arriving while a manifest write is in flight are applied in order
// and share the next write; each is answered after the write that holds it,
// in arrival order. A read ends a group. Without grouping every write writes.
TEST_F(WriteGroupTest, WritesArrivingDuringAManifestWriteShareTheNextOne) {
  struct Case {
    const char* name;
    bool group_writes;
    std::vector<int> writes_started_at_answer;  // of w0, w1, w2, r, w3, w4
    std::size_t manifest_writes;
  };
  const Case cases[] = {
      {"grouped", true, {1, 2, 2, 2, 3, 3}, 3},
      {"one write each", false, {1, 2, 3, 3, 4, 5}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)RealFileSystem().RemoveItem(Dir());
    auto store = NewStore(c.group_writes);
    Answers answers;
    const int before = fs_.started();
    fs_.during_manifest_write = [&](int n) {
      if (n != before + 1) return;
      // While the first write is in flight: two writes of the same key, a
      // read, then writes again (a merge into the first and a removal).
      store->store().MultiSet(Entry("a", "1"), answers.For("w1", fs_));
      store->store().MultiSet(Entry("a", R"({"x":1})"), answers.For("w2", fs_));
      store->store().MultiGet(Dynamic::array({"a", "zero"}), answers.For("r", fs_));
      store->store().MultiMerge(Entry("a", R"({"y":2})"), answers.For("w3", fs_));
      store->store().MultiRemove(Dynamic::array({"zero"}), answers.For("w4", fs_));
    };
    store->store().MultiSet(Entry("zero", "0"), answers.For("w0", fs_));
    scheduler_.WaitUntilQuiet();
    fs_.during_manifest_write = nullptr;

    EXPECT_EQ(answers.Names(), (std::vector<std::string>{"w0", "w1", "w2", "r", "w3", "w4"}));
    std::vector<int> at_answer;
    for (const auto& one : answers.list) {
      at_answer.push_back(one.writes_started - before);
      if (one.name != "r") {
        EXPECT_EQ(one.answer, Dynamic::array({nullptr})) << one.name;
      }
    }
    EXPECT_EQ(at_answer, c.writes_started_at_answer);
    EXPECT_EQ(answers.Of("r").answer,
              Dynamic::array({nullptr, Dynamic::array({Dynamic::array({"a", R"({"x":1})"}),
                                                       Dynamic::array({"zero", "0"})})}));
    const std::vector<std::string> written = fs_.written();
    ASSERT_GE(written.size(), c.manifest_writes);
    EXPECT_EQ(ParseJson(written[written.size() - c.manifest_writes]).value(),
              (Dynamic{{"zero", "0"}}));
    if (c.group_writes) {
      // The second write holds w1 and w2 together, the last w3 and w4.
      EXPECT_EQ(ParseJson(written[written.size() - 2]).value(),
                (Dynamic{{"a", R"({"x":1})"}, {"zero", "0"}}));
    }
    EXPECT_EQ(Disk(), (Dynamic{{"a", R"({"x":1,"y":2})"}}));
  }
}

// The framework hands the calls of one script turn to the store queue as
// one task: they share one manifest write.
TEST_F(WriteGroupTest, CallsOfOneScriptTurnShareOneWrite) {
  auto store = NewStore();
  script::MethodTable table;
  store->store().ExportMethods(table);
  script::MethodTable::CallbackMethod multi_set;
  for (const auto& m : table.methods()) {
    if (m.name == "multiSet") multi_set = m.callback;
  }
  Answers answers;
  store->state().queue().Post([&] {
    for (int i = 0; i < 100; ++i) {
      multi_set(Dynamic::array({Entry("k" + std::to_string(i), std::string(i, 'v'))}),
                answers.For(std::to_string(i), fs_));
    }
  });
  scheduler_.WaitUntilQuiet();
  ASSERT_EQ(answers.list.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(answers.list[i].name, std::to_string(i));
    EXPECT_EQ(answers.list[i].answer, Dynamic::array({nullptr}));
  }
  EXPECT_EQ(fs_.written().size(), 1u);
  EXPECT_EQ(Disk().size(), 100u);
}

// A failed shared write fails exactly the operations in it, each with its own
// errors and the manifest error, and none of them is on disk afterwards, nor
// written later; what came before and after it is kept.
TEST_F(WriteGroupTest, FailedSharedWriteFailsExactlyItsOperations) {
  const std::string big(1500, 'B');
  {
    auto setup = NewStore();
    ASSERT_EQ(setup->Set(Dynamic::array({Dynamic::array({"kept", "k"}),
                                         Dynamic::array({"file", big})})),
              Dynamic::array({nullptr}));
  }
  const int first = fs_.started() + 1;
  auto store = NewStore();
  Answers answers;
  const Dynamic manifest_error =
      Dynamic{{"message", "Failed to write manifest file.disk full"}};
  fs_.failing = {first + 1};
  fs_.during_manifest_write = [&](int n) {
    KeyValueStore& s = store->store();
    if (n == first) {  // these share the next write, which fails
      s.MultiSet(Entry("a", R"({"s":1})"), answers.For("set", fs_));
      s.MultiSet(Dynamic::array({Dynamic::array({"b", "2"}), Dynamic::array({"", "x"})}),
                 answers.For("set with a bad entry", fs_));
      s.MultiMerge(Entry("a", R"({"m":1})"), answers.For("merge", fs_));
      s.MultiRemove(Dynamic::array({"kept"}), answers.For("remove", fs_));
      s.MultiSet(Entry("file", std::string(1600, 'N')), answers.For("file in place", fs_));
      s.MultiSet(Entry("new", big), answers.For("new file", fs_));
      s.MultiSet(Dynamic::array({Dynamic::array({"only bad"})}), answers.For("changes nothing", fs_));
    } else if (n == first + 1) {  // this one shares the write after
      s.MultiSet(Entry("after", "z"), answers.For("after", fs_));
    }
  };
  store->store().MultiSet(Entry("before", "y"), answers.For("before", fs_));
  scheduler_.WaitUntilQuiet();
  fs_.during_manifest_write = nullptr;

  EXPECT_EQ(answers.Names(),
            (std::vector<std::string>{"before", "set", "set with a bad entry", "merge", "remove",
                                      "file in place", "new file", "changes nothing", "after"}));
  EXPECT_EQ(answers.Of("before").answer, Dynamic::array({nullptr}));
  EXPECT_EQ(answers.Of("after").answer, Dynamic::array({nullptr}));
  for (const char* failed : {"set", "merge", "remove", "file in place", "new file"}) {
    EXPECT_EQ(answers.Of(failed).answer, Dynamic::array({Dynamic::array({manifest_error})}))
        << failed;
  }
  const Dynamic& bad = answers.Of("set with a bad entry").answer[0];
  ASSERT_TRUE(bad.is_array() && bad.size() == 2) << bad;
  EXPECT_EQ(bad[0]["key"], "");
  EXPECT_EQ(bad[1], manifest_error);
  const Dynamic& nothing = answers.Of("changes nothing").answer[0];
  ASSERT_TRUE(nothing.is_array() && nothing.size() == 1) << nothing;
  EXPECT_NE(nothing[0], manifest_error);

  const Dynamic expected{{"kept", "k"}, {"file", nullptr}, {"before", "y"}, {"after", "z"}};
  EXPECT_EQ(Disk(), expected);
  EXPECT_EQ(RealFileSystem().ReadFile(JoinPath(Dir(), ValueFileName("file"))).value(), big);
  EXPECT_FALSE(RealFileSystem().Exists(JoinPath(Dir(), ValueFileName("new"))));
  // The running store and a new process agree with the disk.
  auto fresh = NewStore();
  for (StoreHarness* s : {store.get(), fresh.get()}) {
    const Dynamic got =
        s->Get(Dynamic::array({"a", "b", "kept", "file", "new", "before", "after"}));
    EXPECT_EQ(got, Dynamic::array({nullptr, Dynamic::array({
                                                Dynamic::array({"a", nullptr}),
                                                Dynamic::array({"b", nullptr}),
                                                Dynamic::array({"kept", "k"}),
                                                Dynamic::array({"file", big}),
                                                Dynamic::array({"new", nullptr}),
                                                Dynamic::array({"before", "y"}),
                                                Dynamic::array({"after", "z"}),
                                            })}));
  }
}

// The framework invalidates the store on its queue after its calls and then
// drops it: writes still waiting are written and answered first.
TEST_F(WriteGroupTest, InvalidationWritesAndAnswersTheWaitingWritesFirst) {
  auto store = NewStore();
  Answers answers;
  store->state().queue().Post([&] {
    store->store().MultiSet(Entry("a", "1"), answers.For("a", fs_));
    store->store().MultiSet(Entry("b", "2"), answers.For("b", fs_));
    store->store().Invalidate();
    std::lock_guard<std::mutex> lock(answers.mu);
    answers.list.push_back({"invalidated", Dynamic(), fs_.started()});
  });
  scheduler_.WaitUntilQuiet();
  EXPECT_EQ(answers.Names(), (std::vector<std::string>{"a", "b", "invalidated"}));
  EXPECT_EQ(Disk(), (Dynamic{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(store->Value("b"), "2");
}

}  // namespace
}  // namespace vk::kvstore
