/*
 * Drives the store end to end through StoreHarness and compares whole answer arrays, the bytes
 * left on disk and the log with exact expectations. The store works through a fault-injecting file
 * system while the fixture's helpers plant and inspect files through the real one, so an armed
 * fault hits the store and looking at the disk does not disturb the call counts. A further store
 * built on the same directory plays the next process: it has to load the manifest and value files
 * again. Long values stay cached after a write, so a test that needs a value file to be read posts
 * a memory warning first.
 */
#include "kvstore/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "kvstore/check.h"
#include "kvstore/layout.h"
#include "kvstore/module.h"
#include "kvstore/store_test_util.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/text.h"

namespace vk::kvstore {
namespace {

using testing::FaultFileSystem;
using testing::LogRecorder;
using testing::StoreHarness;
using Kind = FaultFileSystem::Kind;

// Answers are compared as whole objects, so using this form also asserts that the error carries no
// "key" member, as for a malformed entry that has no usable key.
Dynamic Err(const std::string& message) { return Dynamic{{"message", message}}; }
// The key is a Dynamic, not a string, because the store hands back the rejected key as it was
// given: 12 or null stays a number or null in the error.
Dynamic Err(const std::string& message, const Dynamic& key) {
  return Dynamic{{"message", message}, {"key", key}};
}
// The one-element answer of a write or a clear without failures. Get and get-all-keys answer two
// elements, so this value does not fit them.
Dynamic Ok() { return Dynamic::array({nullptr}); }
// The answer of a write with failures: a list of error objects inside the answer array. Clear and
// get-all-keys put the error object itself in the first slot, so their tests build the array by
// hand.
Dynamic Errors(Dynamic list) { return Dynamic::array({std::move(list)}); }

// Repeats a unit of several bytes, such as a UTF-8 character or a JSON fragment, which
// std::string's fill constructor cannot do.
std::string Repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// googletest builds a new fixture for each test, so directory contents, armed faults and recorded
// log entries do not carry over. Within one test they do: cases that loop over one directory see
// what the earlier cases left there, unless they clear it.
class StoreTest : public ::testing::Test {
 protected:
  // Nothing creates this directory up front; the store's setup or WriteRaw does. It lies two
  // levels below "support", which the tests that pass a container root use as that root.
  std::string Dir() const { return tmp_.Path("support/com.example.app/KeyValueStorage_V1"); }
  std::string ManifestPath() const { return JoinPath(Dir(), "manifest.json"); }
  std::string ValuePath(const std::string& key) const { return JoinPath(Dir(), ValueFileName(key)); }
  bool HasValueFile(const std::string& key) const { return RealFileSystem().Exists(ValuePath(key)); }
  // A file that cannot be read yields a marker text instead of stopping the test, so a comparison
  // with the expected bytes fails and shows the marker in its message.
  std::string ReadRaw(const std::string& path) const {
    auto bytes = RealFileSystem().ReadFile(path);
    return bytes.ok() ? bytes.value() : std::string("<unreadable>");
  }
  // Changes the disk behind the store's back: a running store's manifest and cached values know
  // nothing of it. It creates Dir() whatever the path is, and thereby "support", which callers
  // writing beside the storage directory rely on. The ASSERTs end this helper, not the calling
  // test.
  void WriteRaw(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(RealFileSystem().CreateDirectories(Dir()).ok());
    ASSERT_TRUE(RealFileSystem().WriteFileAtomically(path, bytes).ok());
  }
  // Parses the file so that comparisons do not depend on the order of the members, which the store
  // does not fix. Text that fails to parse becomes a string, unequal to any object expected.
  Dynamic DiskManifest() const {
    auto parsed = ParseJson(ReadRaw(ManifestPath()));
    return parsed.ok() ? parsed.value() : Dynamic("<not JSON>");
  }
  // The manifest is not loaded here but by the first operation. Tests use that gap to check that
  // the directory is still missing or to arm a fault that then hits the setup.
  std::unique_ptr<StoreHarness> NewStore(Dynamic info = Dynamic::object(),
                                         KeyValueStore::Options options = {}) {
    return std::make_unique<StoreHarness>(scheduler_, fs_, Dir(), std::move(info),
                                          std::move(options));
  }
  // Posted to the default center, so it reaches whichever stores of the test are alive. The caches
  // are emptied by the time this returns; the next read of a long value goes to its file.
  void MemoryWarning() { NotificationCenter::Default().Post(kMemoryWarningNotification); }

  // Members are destroyed in reverse order, and the stores are locals of the test bodies, so they
  // are gone before the scheduler and file system that the process state requires to outlive it.
  // The temporary directory goes last.
  TestTempDir tmp_;
  Scheduler scheduler_{Scheduler::Mode::kVirtualManual};
  FaultFileSystem fs_;
  LogRecorder log_;
};

// ---------------------------------------------------------------------------
// Layout: where each value lands and that it reads back, in this process and
// in the next.

TEST_F(StoreTest, ValuesLandInlineOrInFilesByUtf16LengthAndReadBack) {
  struct Case {
    const char* name;
    std::string value;
    bool in_file;
  };
  // Here U+FEFF is part of the value, not an encoding mark. A reader that strips a leading mark
  // would shorten the value, so both the file path and the inline path are tried with it.
  const std::string bom = "\xEF\xBB\xBF";
  // The limit is 1024 UTF-16 units, inclusive, whatever the byte count. 1024 two-byte characters
  // are 2048 bytes but 1024 units and stay inline. A character outside the basic plane takes two
  // units, so 512 of them make 1024 and stay inline, while 513 make 1026 and go to a file.
  const Case cases[] = {
      {"empty", "", false},
      {"short", "hello", false},
      {"1024 units", std::string(1024, 'x'), false},
      {"1025 units", std::string(1025, 'x'), true},
      {"1024 two-byte characters", Repeat("\xC3\xA9", 1024), false},
      {"512 surrogate pairs", Repeat("\xF0\x9F\x98\x80", 512), false},
      {"513 surrogate pairs", Repeat("\xF0\x9F\x98\x80", 513), true},
      {"long value starting with U+FEFF", bom + std::string(1100, 'y'), true},
      {"short value starting with U+FEFF", bom + "z", false},
      {"slashes and controls", "a/b\\c\n\"q\"", false},
  };
  {
    // The scope ends this store before the disk is inspected. Its own reads may be answered from
    // memory; the reads through `next` further down are the ones that prove what the files hold.
    auto store = NewStore();
    for (const auto& c : cases) {
      EXPECT_EQ(store->Set(Dynamic::array({Dynamic::array({c.name, c.value})})), Ok()) << c.name;
    }
    for (const auto& c : cases) EXPECT_EQ(store->Value(c.name), c.value) << c.name;
  }
  const Dynamic manifest = DiskManifest();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(manifest.contains(c.name));
    if (c.in_file) {
      // A null member is the manifest's mark for a value kept in its own file. The contains check
      // above is needed to tell it from a key that has no member.
      EXPECT_TRUE(manifest[c.name].is_null());
      EXPECT_EQ(ReadRaw(ValuePath(c.name)), c.value);  // UTF-8 bytes, nothing added
    } else {
      EXPECT_EQ(manifest[c.name], c.value);
      EXPECT_FALSE(HasValueFile(c.name));
    }
  }
  // A new process reads every value from disk.
  auto next = NewStore();
  for (const auto& c : cases) EXPECT_EQ(next->Value(c.name), c.value) << c.name;
}

TEST_F(StoreTest, ManifestIsCompactWithEscapedSlashesAndRawUtf8) {
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"a/b", "x/y"}),
                                        Dynamic::array({"\xC3\xA9", "\xC3\xBC"})})),
            Ok());
  // The order of members is not fixed; the text of each one is.
  const std::string raw = ReadRaw(ManifestPath());
  EXPECT_TRUE(raw == "{\"a\\/b\":\"x\\/y\",\"\xC3\xA9\":\"\xC3\xBC\"}" ||
              raw == "{\"\xC3\xA9\":\"\xC3\xBC\",\"a\\/b\":\"x\\/y\"}")
      << raw;
}

TEST_F(StoreTest, ManifestSlashesReadWithOrWithoutEscape) {
  // Both spellings of a slash mean the same in JSON. The store writes the escaped one but must
  // find a key written either way: the member "c\/d" answers to the key "c/d".
  WriteRaw(ManifestPath(), R"({"a/b":"x/y","c\/d":"z\/w"})");
  auto store = NewStore();
  EXPECT_EQ(store->Get(Dynamic::array({"a/b", "c/d"})),
            Dynamic::array({nullptr, Dynamic::array({Dynamic::array({"a/b", "x/y"}),
                                                     Dynamic::array({"c/d", "z/w"})})}));
}

TEST_F(StoreTest, ShortValueReplacingFileValueDeletesTheFile) {
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", std::string(2000, 'l')})})), Ok());
  ASSERT_TRUE(HasValueFile("k"));
  // Two steps in a fixed order: first the manifest with the inline text, then the removal of the
  // file it no longer names. Both are finished when the answer arrives, so the file is expected to
  // be gone at once.
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", "short"})})), Ok());
  EXPECT_FALSE(HasValueFile("k"));
  EXPECT_EQ(DiskManifest(), (Dynamic{{"k", "short"}}));
  EXPECT_EQ(store->Value("k"), "short");
}

TEST_F(StoreTest, ManifestIsWrittenOncePerChangingOperation) {
  auto store = NewStore();
  // Restricts the counting to manifest writes. Without the filter the value file written for "c"
  // would be counted too, and the first expectation would not be 1.
  fs_.set_path_filter("manifest.json");
  auto writes = [&] { return fs_.calls(Kind::kWrite); };
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"a", "1"}), Dynamic::array({"b", "2"}),
                                        Dynamic::array({"c", std::string(1500, 'c')})})),
            Ok());
  EXPECT_EQ(writes(), 1);
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"a", "1"})})), Ok());
  EXPECT_EQ(writes(), 2) << "the same short value again still rewrites the manifest";
  // The member of "c" is null before and after, so the manifest's content would not change;
  // replacing the value file is the whole write.
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"c", std::string(1600, 'd')})})), Ok());
  EXPECT_EQ(writes(), 2) << "a file value replaced by a file value leaves the manifest alone";
  // Removing an unknown key changes nothing and therefore writes nothing, and neither does a read,
  // so the count stays at 2 to the end.
  ASSERT_EQ(store->Remove(Dynamic::array({"missing"})), Ok());
  ASSERT_EQ(store->Get(Dynamic::array({"a", "c"}))[0], nullptr);
  EXPECT_EQ(writes(), 2);
}

// ---------------------------------------------------------------------------
// Error texts of single entries: each entry fails alone, the others are
// written, and the logged ones reach the framework's log.

TEST_F(StoreTest, InvalidEntriesOfMultiSetFailAlone) {
  const std::string lone_surrogate = "\xED\xA0\x80";  // U+D800 as the script hands it over
  struct Case {
    const char* name;
    Dynamic entry;
    Dynamic error;
  };
  // The errors differ in their "key": a malformed entry gives none, a bad key is handed back as
  // given, and a bad value names the valid key it belongs to. The surrogate cases cover a key, an
  // inline value and one long enough for a file, since the two kinds of value take different ways
  // to the disk.
  const Case cases[] = {
      {"entry not an array", "abc",
       Err("Entries must be arrays of the form [key: string, value: string], got: abc")},
      {"entry of three", Dynamic::array({"k", "v", "w"}),
       Err("Entries must be arrays of the form [key: string, value: string], got: "
           "[\"k\",\"v\",\"w\"]")},
      {"entry of one", Dynamic::array({"k"}),
       Err("Entries must be arrays of the form [key: string, value: string], got: [\"k\"]")},
      {"number key", Dynamic::array({12, "v"}), Err("Invalid key - must be a string.  Key: 12", 12)},
      {"null key", Dynamic::array({nullptr, "v"}),
       Err("Invalid key - must be a string.  Key: <null>", nullptr)},
      {"empty key", Dynamic::array({"", "v"}),
       Err("Invalid key - must be at least one character.  Key: ", "")},
      {"null value", Dynamic::array({"k1", nullptr}),
       Err("Invalid value - must be a string.  Key: k1", "k1")},
      {"number value", Dynamic::array({"k2", 5}),
       Err("Invalid value - must be a string.  Key: k2", "k2")},
      {"unpaired surrogate in key", Dynamic::array({"a" + lone_surrogate, "v"}),
       Err("Invalid key - must be valid Unicode text (an unpaired surrogate has no UTF-8 form).  "
           "Key: a" + lone_surrogate,
           "a" + lone_surrogate)},
      {"unpaired surrogate in short value", Dynamic::array({"k3", "v" + lone_surrogate}),
       Err("Invalid value - must be valid Unicode text (an unpaired surrogate has no UTF-8 "
           "form).  Key: k3",
           "k3")},
      {"unpaired surrogate in long value",
       Dynamic::array({"k4", std::string(1100, 'v') + lone_surrogate}),
       Err("Invalid value - must be valid Unicode text (an unpaired surrogate has no UTF-8 "
           "form).  Key: k4",
           "k4")},
  };
  auto store = NewStore();
  // k1 and k2 exist beforehand because the null and number cases target them: a rejected value
  // must leave the old one in place rather than remove it.
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"k1", "old1"}),
                                        Dynamic::array({"k2", "old2"})})),
            Ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    // The bad entry stands between two good ones, to show that it neither stops the later entry
    // nor undoes the earlier one. Their value is the case's name, so a value left over from the
    // previous case cannot satisfy the checks below.
    Dynamic answer = store->Set(Dynamic::array(
        {Dynamic::array({"before", c.name}), c.entry, Dynamic::array({"after", c.name})}));
    EXPECT_EQ(answer, Errors(Dynamic::array({c.error})));
    EXPECT_TRUE(log_.Contains(LogLevel::kError, "\nError: " + DescribeDynamic(c.error)));
    EXPECT_EQ(store->Value("before"), c.name);
    EXPECT_EQ(store->Value("after"), c.name);
  }
  // Nothing of the bad entries reached the disk, and what was there stays.
  const Dynamic manifest = DiskManifest();
  EXPECT_EQ(manifest["k1"], "old1");
  EXPECT_EQ(manifest["k2"], "old2");
  EXPECT_FALSE(manifest.contains("k3"));
  EXPECT_FALSE(manifest.contains("k4"));
  EXPECT_FALSE(HasValueFile("k4"));
  // The four members are k1, k2, before and after; any further one would come from a rejected
  // entry.
  EXPECT_EQ(manifest.size(), 4u);
}

TEST_F(StoreTest, InvalidKeysOfMultiRemoveFailAlone) {
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"a", "1"}), Dynamic::array({"b", "2"})})),
            Ok());
  // The bad keys stand between two good ones, and the errors follow the order of the argument.
  // Both good keys are removed all the same, which leaves an empty manifest.
  EXPECT_EQ(store->Remove(Dynamic::array({"a", 7, "", "b"})),
            Errors(Dynamic::array({Err("Invalid key - must be a string.  Key: 7", 7),
                                   Err("Invalid key - must be at least one character.  Key: ", "")})));
  EXPECT_EQ(DiskManifest(), Dynamic::object());
}

TEST_F(StoreTest, ArgumentsOfTheWrongKindAreAnswered) {
  auto store = NewStore();
  // A wrong argument is answered in the shape of the operation called, so the script's callback
  // can unpack it as usual: get keeps its second element, as null, while the writes answer one
  // element. The error has no key, as no entry was looked at.
  EXPECT_EQ(store->Get("k"),
            Dynamic::array(
                {Dynamic::array({Err("Invalid argument - keys must be an array, got: k")}), nullptr}));
  EXPECT_EQ(store->Set(Dynamic{{"k", "v"}}),
            Errors(Dynamic::array(
                {Err("Invalid argument - entries must be an array, got: {\"k\":\"v\"}")})));
  EXPECT_EQ(store->Merge(nullptr),
            Errors(Dynamic::array({Err("Invalid argument - entries must be an array, got: <null>")})));
  EXPECT_EQ(store->Remove(3),
            Errors(Dynamic::array({Err("Invalid argument - keys must be an array, got: 3")})));
}

TEST_F(StoreTest, MultiGetAnswersInOrderWithoutValidatingKeys) {
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"a", "1"}),
                                        Dynamic::array({"b", std::string(1500, 'b')})})),
            Ok());
  // A number or an empty string is not an error here but a key without a value. The pairs follow
  // the order asked for, and each key comes back as given, 4 still a number.
  EXPECT_EQ(store->Get(Dynamic::array({"b", 4, "", "a", "zz"})),
            Dynamic::array({nullptr, Dynamic::array({Dynamic::array({"b", std::string(1500, 'b')}),
                                                     Dynamic::array({4, nullptr}),
                                                     Dynamic::array({"", nullptr}),
                                                     Dynamic::array({"a", "1"}),
                                                     Dynamic::array({"zz", nullptr})})}));
}

// ---------------------------------------------------------------------------
// Value files that vanished or cannot be read.

TEST_F(StoreTest, VanishedValueFileReadsNullAndLeavesTheManifestAtTheNextWrite) {
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", std::string(3000, 'k')})})), Ok());
  // The write left the value in the cache; without this the get would answer from there and not
  // notice that the file is gone.
  MemoryWarning();
  ASSERT_TRUE(RealFileSystem().RemoveItem(ValuePath("k")).ok());
  EXPECT_EQ(store->Get(Dynamic::array({"k"})),
            Dynamic::array({nullptr, Dynamic::array({Dynamic::array({"k", nullptr})})}));
  EXPECT_TRUE(DiskManifest().contains("k")) << "multi-get alone writes no manifest";
  // The lost key leaves the disk with this write, although the write concerns another key. The
  // read that found the file missing did not touch the manifest file.
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"other", "1"})})), Ok());
  EXPECT_EQ(DiskManifest(), (Dynamic{{"other", "1"}}));
}

TEST_F(StoreTest, UnreadableValueFileReportsItsErrorAndKeepsTheKey) {
  const std::string value = std::string(2000, 'v');
  struct Case {
    const char* name;
    std::string file_bytes;  // replaces the file; empty: the read fails instead
    Dynamic message;
  };
  const std::string name = ValueFileName("k");
  // None of the files is valid UTF-8: E9 must be followed by continuation bytes and x is none, FF
  // does not occur in UTF-8, and C3 followed by a parenthesis is cut short. The UTF-16 text needs
  // its explicit length of 6 because it holds zero bytes, and its literal is split since "a" would
  // otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"read failure", "", "Failed to read storage file.injected read fault"},
      {"Latin-1 bytes", "caf\xE9" + std::string(1100, 'x'), "Incorrect encoding of storage file: 5"},
      {"UTF-16 with a mark", std::string("\xFF\xFE" "a\0b\0", 6),
       "Incorrect encoding of storage file: 10"},
      {"UTF-8 mark before bytes that are not UTF-8", "\xEF\xBB\xBF\xC3(",
       "Failed to read storage file.The file \u201c" + name +
           "\u201d couldn\u2019t be opened using text encoding Unicode (UTF-8)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a good file: this store writes the value anew over whatever bytes the
    // previous case planted.
    auto store = NewStore();
    ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", value})})), Ok());
    MemoryWarning();
    if (c.file_bytes.empty()) {
      // Armed to go on failing until Heal, so the read cannot succeed by a second attempt within
      // the operation.
      fs_.Arm(Kind::kRead, 1, true);
    } else {
      WriteRaw(ValuePath("k"), c.file_bytes);
    }
    EXPECT_EQ(store->Get(Dynamic::array({"k"})),
              Dynamic::array({Dynamic::array({Err(c.message, "k")}),
                              Dynamic::array({Dynamic::array({"k", nullptr})})}));
    fs_.Heal();
    ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"other", c.name})})), Ok());
    EXPECT_TRUE(DiskManifest()["k"].is_null()) << "the key must keep its value file";
    // Two keys, "k" and "other": the count shows that the null seen above belongs to a member that
    // still exists, not to a key that was dropped.
    EXPECT_EQ(store->AllKeys()[1].size(), 2u);
    if (c.file_bytes.empty()) {
      EXPECT_EQ(store->Value("k"), value) << "a passing fault passes";
    }
  }
}

// A value file that is not a regular file, or a link that leads out of the
// container, is an unreadable value: refused at once, the key kept, and the
// next call answers. A write replaces it with a regular file (a directory,
// which the store never made, stays and fails the write).
TEST_F(StoreTest, ValueFileThatIsAFifoOrALinkOutOfTheContainerIsUnreadable) {
  // Outside lies beside "support", which is passed to the harness as container root below;
  // "elsewhere" lies within that root but outside the storage directory.
  const std::string outside = tmp_.Path("outside/secret");
  const std::string inside = R"({"where":"inside the container"})";
  WriteRaw(tmp_.Path("support/elsewhere"), inside);
  ASSERT_TRUE(RealFileSystem().CreateDirectories(tmp_.Path("outside")).ok());
  ASSERT_TRUE(RealFileSystem().WriteFileAtomically(outside, "not the application's").ok());
  const std::string name = ValueFileName("k");
  // The answer of a get whose file is refused: the error names the value file and the reason, and
  // the key still appears in the pairs, with null.
  const auto refused = [&name](const std::string& why) {
    return Dynamic::array({Dynamic::array({Err("Failed to read storage file.The file “" +
                                                   name + "” couldn’t be opened " + why,
                                               "k")}),
                           Dynamic::array({Dynamic::array({"k", nullptr})})});
  };
  struct Case {
    const char* name;
    std::function<int(const std::string& path)> make;
    Dynamic answer;
    bool replaced_by_a_write = true;
  };
  // The first three are refused, the fourth is allowed. Its relative target is resolved from the
  // storage directory: two steps up lead to "support", hence to "elsewhere". Only the directory
  // cannot be replaced by a write.
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644); },
       refused("because it is not a regular file (a FIFO).")},
      {"a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755); },
       refused("because it is not a regular file (a directory)."), false},
      {"a link out of the container",
       [&](const std::string& p) { return ::symlink(outside.c_str(), p.c_str()); },
       refused("because it is a link that leads out of the application’s container.")},
      {"a link within the container",
       [&](const std::string& p) { return ::symlink("../../elsewhere", p.c_str()); },
       Dynamic::array({nullptr, Dynamic::array({Dynamic::array({"k", inside})})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The container root is given explicitly. Left empty it would be the storage directory itself,
    // and the link to "elsewhere" would then count as leading out.
    StoreHarness store(scheduler_, fs_, Dir(), Dynamic::object(), {}, tmp_.Path("support"));
    ASSERT_EQ(store.Set(Dynamic::array({Dynamic::array({"k", std::string(2000, 'v')})})), Ok());
    MemoryWarning();
    ASSERT_TRUE(RealFileSystem().RemoveItem(ValuePath("k")).ok());
    ASSERT_EQ(c.make(ValuePath("k")), 0);
    EXPECT_EQ(store.Get(Dynamic::array({"k"})), c.answer);
    // Merging needs the stored text, so it must fail exactly where the get failed. Where it
    // succeeds, the empty object rewrites the value; at 32 characters it then fits inline, so the
    // null member is checked below only for the refused cases.
    EXPECT_EQ(store.Merge(Dynamic::array({Dynamic::array({"k", "{}"})}))[0].is_null(),
              c.answer[0].is_null());
    ASSERT_EQ(store.Set(Dynamic::array({Dynamic::array({"other", "1"})})), Ok());
    if (!c.answer[0].is_null()) {
      EXPECT_TRUE(DiskManifest()["k"].is_null()) << "the key keeps its value file";
    }
    const Dynamic written =
        store.Set(Dynamic::array({Dynamic::array({"k", std::string(1500, 'n')})}));
    if (c.replaced_by_a_write) {
      EXPECT_EQ(written, Ok());
      EXPECT_EQ(store.Value("k"), std::string(1500, 'n'));
    } else {
      EXPECT_THAT(written[0][0]["message"].get<std::string>(),
                  ::testing::StartsWith("Failed to write value."));
      EXPECT_EQ(store.Get(Dynamic::array({"k"})), c.answer);
    }
    // The link itself is replaced or deleted, not followed: neither the file outside the container
    // nor the one inside may change through it.
    EXPECT_EQ(ReadRaw(outside), "not the application's");
    EXPECT_EQ(ReadRaw(tmp_.Path("support/elsewhere")), inside);
    // The next case begins with a set that must succeed, which a directory left at this path would
    // prevent.
    ASSERT_TRUE(RealFileSystem().RemoveItem(ValuePath("k")).ok());
  }
}

TEST_F(StoreTest, ManifestOrStorageDirectoryThatLeadsOutOfTheContainerFailsSetup) {
  const std::string outside = tmp_.Path("outside");
  ASSERT_TRUE(RealFileSystem().CreateDirectories(outside).ok());
  const std::string manifest = JoinPath(outside, "manifest.json");
  ASSERT_TRUE(RealFileSystem().WriteFileAtomically(manifest, R"({"stolen":"x"})").ok());
  struct Case {
    const char* name;
    std::function<int()> make;
  };
  // Outside holds a well-formed manifest, so a store that followed either link would load the
  // member "stolen" and set up without an error. The refusal therefore has to come from where the
  // path resolves, not from the content.
  const Case cases[] = {
      {"the manifest",
       [&] {
         (void)RealFileSystem().CreateDirectories(Dir());
         return ::symlink(manifest.c_str(), ManifestPath().c_str());
       }},
      {"the storage directory",
       [&] {
         (void)RealFileSystem().CreateDirectories(tmp_.Path("support/com.example.app"));
         return ::symlink(outside.c_str(), Dir().c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)RealFileSystem().RemoveItem(Dir());
    ASSERT_EQ(c.make(), 0);
    StoreHarness store(scheduler_, fs_, Dir(), Dynamic::object(), {}, tmp_.Path("support"));
    const Dynamic answer = store.AllKeys();
    ASSERT_TRUE(answer[0].is_object()) << answer;
    EXPECT_EQ(answer[0]["key"], "manifest.json");
    EXPECT_THAT(answer[0]["message"].get<std::string>(),
                ::testing::HasSubstr("a link that leads out of the application\u2019s container"));
    // A write has to fail as well: after a refused setup the store must not start empty and
    // replace the manifest behind the link. The two checks after this one show that nothing
    // outside was changed or added.
    EXPECT_NE(store.Set(Dynamic::array({Dynamic::array({"a", "1"})})), Ok());
    EXPECT_EQ(ReadRaw(manifest), R"({"stolen":"x"})");
    EXPECT_EQ(RealFileSystem().ListDirectory(outside), std::vector<std::string>{"manifest.json"});
  }
}

TEST_F(StoreTest, ManifestMembersThatAreNotStringsAreReportedAndKept) {
  WriteRaw(ManifestPath(), R"({"n":5,"o":{"x":1},"s":"ok"})");
  auto store = NewStore();
  EXPECT_EQ(
      store->Get(Dynamic::array({"n", "o", "s"})),
      Dynamic::array(
          {Dynamic::array(
               {Err("Invalid manifest entry - the stored value is number, not a string.", "n"),
                Err("Invalid manifest entry - the stored value is object, not a string.", "o")}),
           Dynamic::array({Dynamic::array({"n", nullptr}), Dynamic::array({"o", nullptr}),
                           Dynamic::array({"s", "ok"})})}));
  // Rewriting the manifest for "t" must carry the foreign members along unchanged. A set of such a
  // key, as done next, replaces the number with a string and makes it readable.
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"t", "new"})})), Ok());
  EXPECT_EQ(DiskManifest(), (Dynamic{{"n", 5}, {"o", {{"x", 1}}}, {"s", "ok"}, {"t", "new"}}));
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"n", "fixed"})})), Ok());
  EXPECT_EQ(store->Value("n"), "fixed");
}

// ---------------------------------------------------------------------------
// Failed writes never lose acknowledged data.

TEST_F(StoreTest, FailedValueFileWriteKeepsTheOldValueAndStaysOutOfTheCache) {
  const std::string v1 = std::string(1500, '1'), v2 = std::string(1500, '2');
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", v1})})), Ok());
  // Fails one write and lets the later ones through. The first write is the value file of "k", so
  // that entry fails while "new", next in the same call, succeeds.
  fs_.Arm(Kind::kWrite, 1, false);
  EXPECT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", v2}),
                                        Dynamic::array({"new", v2})})),
            Errors(Dynamic::array({Err("Failed to write value.injected write fault", "k")})));
  // The cache must take a value after its file was written, not before; otherwise this read would
  // show v2 although the disk still holds v1.
  EXPECT_EQ(store->Value("k"), v1);
  EXPECT_EQ(store->Value("new"), v2);
  fs_.Arm(Kind::kWrite, 1, false);
  EXPECT_EQ(store->Set(Dynamic::array({Dynamic::array({"absent", v2})})),
            Errors(Dynamic::array({Err("Failed to write value.injected write fault", "absent")})));
  // With no earlier value there is nothing to fall back to: the failed entry must not leave a
  // member naming a file that was not written.
  EXPECT_EQ(store->Value("absent"), nullptr);
}

TEST_F(StoreTest, ValueFileOutlivesAFailedManifestWriteThatWouldDropIt) {
  const std::string v1 = std::string(1500, '1');
  struct Case {
    const char* name;
    std::function<Dynamic(StoreHarness&)> op;
  };
  const Case cases[] = {
      {"replaced by a short value",
       [](StoreHarness& s) { return s.Set(Dynamic::array({Dynamic::array({"k", "short"})})); }},
      {"removed", [](StoreHarness& s) { return s.Remove(Dynamic::array({"k"})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto store = NewStore();
      ASSERT_EQ(store->Clear(), Ok());
      ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", v1})})), Ok());
      // No path filter is needed: storing a short value and removing a key write no value file, so
      // the first write of either operation is the manifest.
      fs_.Arm(Kind::kWrite, 1, false);
      EXPECT_EQ(c.op(*store),
                Errors(Dynamic::array({Err("Failed to write manifest file.injected write fault")})));
      EXPECT_TRUE(HasValueFile("k"));
    }
    // The process ends here: the next one still finds the acknowledged value.
    {
      auto next = NewStore();
      EXPECT_EQ(next->Value("k"), v1);
    }
  }
  // The failed removal is undone in the running store too: the next write
  // keeps the key and its file, and a removal that succeeds deletes it.
  auto store = NewStore();
  fs_.Arm(Kind::kWrite, 1, false);
  ASSERT_NE(store->Remove(Dynamic::array({"k"})), Ok());
  EXPECT_EQ(store->Value("k"), v1);
  // The manifest is written whole, so a removal still pending in memory would take effect here:
  // "k" would vanish from it and its file be deleted, although the script was told that the
  // removal failed.
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"other", "x"})})), Ok());
  EXPECT_TRUE(HasValueFile("k"));
  EXPECT_EQ(DiskManifest(), (Dynamic{{"k", nullptr}, {"other", "x"}}));
  ASSERT_EQ(store->Remove(Dynamic::array({"k"})), Ok());
  EXPECT_FALSE(HasValueFile("k"));
  EXPECT_EQ(DiskManifest(), (Dynamic{{"other", "x"}}));
}

TEST_F(StoreTest, FileKeptForAFailedManifestWriteIsNotDeletedOnceInUseAgain) {
  const std::string v1 = std::string(1500, '1'), v2 = std::string(1500, '2');
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", v1})})), Ok());
  fs_.set_path_filter("manifest.json");
  fs_.Arm(Kind::kWrite, 1, false);
  ASSERT_NE(store->Set(Dynamic::array({Dynamic::array({"k", "short"})})), Ok());
  // The failed call had already given up the file of "k" for an inline text. If its mark for
  // deletion survived the undo, a later cleanup would delete the file that now holds v2.
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", v2})})), Ok());
  EXPECT_EQ(ReadRaw(ValuePath("k")), v2);
  auto next = NewStore();
  EXPECT_EQ(next->Value("k"), v2);
}

// A failed manifest write leaves the store as the last successful write
// left it, in memory and on disk: what the failed operation changed is
// undone, value files included, and never reaches the disk later.
TEST_F(StoreTest, FailedManifestWriteUndoesEverythingOfItsOperation) {
  const std::string v1 = std::string(1500, '1'), v2 = std::string(1500, '2');
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"file", v1}),
                                        Dynamic::array({"inline", "i1"}),
                                        Dynamic::array({"orphan", v1})})),
            Ok());
  // The removal deletes the file, and the next line plants other bytes at the same path. That
  // gives a value file that exists but that no manifest member names, which the undo must restore
  // as well.
  ASSERT_EQ(store->Remove(Dynamic::array({"orphan"})), Ok());
  WriteRaw(ValuePath("orphan"), "a file no member names");
  const Dynamic before = DiskManifest();

  fs_.set_path_filter("manifest.json");
  fs_.Arm(Kind::kWrite, 1, false);
  // "file" stands first on purpose. Replacing a file that the manifest on disk names first writes
  // the changes applied before it; had "inline" come earlier, the armed fault would hit that early
  // write. In this order the value files are written and the one manifest write at the end fails,
  // so there is the most to undo.
  EXPECT_EQ(store->Set(Dynamic::array({
                Dynamic::array({"file", v2}),       // a value file replaced in place
                Dynamic::array({"inline", "i2"}),
                Dynamic::array({"new", v2}),        // a new value file
                Dynamic::array({"orphan", v2}),     // over a file no member names
            })),
            Errors(Dynamic::array({Err("Failed to write manifest file.injected write fault")})));
  // Looks through the store and at the raw files, since an undo could restore one and miss the
  // other. It runs three times: with whatever the cache holds, with the cache emptied, and after
  // another write that would bring leftover changes to the disk.
  const auto check = [&](const char* where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(store->Value("file"), v1);
    EXPECT_EQ(store->Value("inline"), "i1");
    EXPECT_EQ(store->Value("new"), nullptr);
    EXPECT_EQ(ReadRaw(ValuePath("file")), v1);
    EXPECT_FALSE(HasValueFile("new"));
    EXPECT_EQ(ReadRaw(ValuePath("orphan")), "a file no member names");
  };
  check("after the failure");
  MemoryWarning();  // the running store reads the files again
  check("with the cache emptied");
  EXPECT_EQ(DiskManifest(), before);

  // The next write writes only its own change.
  fs_.Heal();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"later", "l"})})), Ok());
  // The earlier state plus one member. Anything else in the manifest would be a leftover of the
  // failed operation.
  Dynamic expected = before;
  expected["later"] = "l";
  EXPECT_EQ(DiskManifest(), expected);
  check("after the next write");
  EXPECT_EQ(NewStore()->Value("file"), v1);
}

// ---------------------------------------------------------------------------
// multi-merge

TEST_F(StoreTest, MergeCombinesObjectsRecursively) {
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", R"({"a":{"c":2},"d":3})"})})), Ok());
  // Merged level by level: "a" is an object on both sides, so "b" joins the stored "c" instead of
  // replacing the whole of "a", and "d", absent from the given text, stays.
  ASSERT_EQ(store->Merge(Dynamic::array({Dynamic::array({"k", R"({"a":{"b":1}})"})})), Ok());
  EXPECT_EQ(store->Value("k"), R"({"a":{"b":1,"c":2},"d":3})");
}

TEST_F(StoreTest, MergeIntoNoStoredValueStoresTheTextUnchanged) {
  auto store = NewStore();
  // The spacing, the line break and the plain slash would all be lost if the text were parsed and
  // written out again, so they show that the given text itself is stored.
  const std::string text = "{ \"x\" : [1, 2],\n \"u\": \"a/b\" }";
  ASSERT_EQ(store->Merge(Dynamic::array({Dynamic::array({"k", text})})), Ok());
  EXPECT_EQ(store->Value("k"), text);
}

TEST_F(StoreTest, MergeWritesOnlyWhenSomethingChangedOrTheObjectIsEmpty) {
  auto store = NewStore();
  // The spaces make a rewrite visible: the store's own output is compact, so the text changes even
  // when the object does not.
  const std::string stored = R"({ "a" : 1 })";
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", stored})})), Ok());
  ASSERT_EQ(store->Merge(Dynamic::array({Dynamic::array({"k", R"({"a":1})"})})), Ok());
  EXPECT_EQ(store->Value("k"), stored) << "nothing changed, the stored text stays";
  ASSERT_EQ(store->Merge(Dynamic::array({Dynamic::array({"k", "{}"})})), Ok());
  EXPECT_EQ(store->Value("k"), R"({"a":1})") << "an empty object rewrites the stored text";
  // An array does not merge with a number but takes its place. As the merged object is written out
  // anew, its slash is now escaped, unlike the text given.
  ASSERT_EQ(store->Merge(Dynamic::array({Dynamic::array({"k", R"({"a":[1],"b":"x/y"})"})})),
            Ok());
  EXPECT_EQ(store->Value("k"), R"({"a":[1],"b":"x\/y"})");
  // A merge that grows the value past the threshold moves it to a file.
  const std::string big = std::string(1100, 'z');
  ASSERT_EQ(store->Merge(Dynamic::array({Dynamic::array({"k", R"({"big":")" + big + "\"}"})})),
            Ok());
  EXPECT_TRUE(DiskManifest()["k"].is_null());
  EXPECT_EQ(store->Value("k"), R"({"a":[1],"b":"x\/y","big":")" + big + "\"}");
}

TEST_F(StoreTest, MergeFailuresAreErrorsOfTheirEntryOnly) {
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"obj", R"({"a":1})"}),
                                        Dynamic::array({"text", "not json"}),
                                        Dynamic::array({"arr", "[1,2]"})})),
            Ok());
  // Six of the seven entries fail, and the errors follow the order of the entries. Four of them
  // aim at "obj", whose value must come through all of them unchanged.
  Dynamic answer = store->Merge(Dynamic::array({
      Dynamic::array({"obj", "{broken"}),          // given text is not JSON
      Dynamic::array({"text", R"({"a":2})"}),      // stored text is not JSON
      Dynamic::array({"arr", R"({"a":2})"}),       // stored JSON is not an object
      Dynamic::array({"obj", "[3]"}),              // given JSON is not an object
      Dynamic::array({"obj", 5}),                  // given value is not a string
      Dynamic::array({"obj"}),                     // not an entry
      Dynamic::array({"fine", R"({"ok":true})"}),
  }));
  ASSERT_TRUE(answer[0].is_array());
  const Dynamic& errors = answer[0];
  ASSERT_EQ(errors.size(), 6u);
  // The two parse failures have the form of a Cocoa error, with code, domain and native stack, and
  // carry no key. The other four errors are the store's own.
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    const Dynamic& e = errors[i];
    EXPECT_EQ(e["code"], "ENSCOCOAERRORDOMAIN3840");
    EXPECT_EQ(e["domain"], "NSCocoaErrorDomain");
    EXPECT_THAT(e["message"].get<std::string>(),
                ::testing::StartsWith("The data couldn\u2019t be read"));
    EXPECT_TRUE(e["userInfo"].is_object());
    EXPECT_TRUE(e["nativeStackIOS"].is_array());
    EXPECT_FALSE(e["nativeStackIOS"].empty());
    EXPECT_FALSE(e.contains("key"));
  }
  EXPECT_EQ(errors[2],
            Err("Cannot merge - the stored value is array, not a JSON object.  Key: arr", "arr"));
  EXPECT_EQ(errors[3],
            Err("Cannot merge - the given value is array, not a JSON object.  Key: obj", "obj"));
  EXPECT_EQ(errors[4], Err("Invalid value - must be a string.  Key: obj", "obj"));
  EXPECT_EQ(errors[5],
            Err("Entries must be arrays of the form [key: string, value: string], got: [\"obj\"]"));
  EXPECT_EQ(DiskManifest(), (Dynamic{{"obj", R"({"a":1})"},
                                     {"text", "not json"},
                                     {"arr", "[1,2]"},
                                     {"fine", R"({"ok":true})"}}));
}

// Nested(2) is {"a":{"a":1}}: the depth counts the objects around the innermost 1.
std::string Nested(std::size_t depth) {
  return Repeat("{\"a\":", depth) + "1" + std::string(depth, '}');
}

TEST_F(StoreTest, MergeOfValuesNestedTooDeeplyIsAnEntryErrorAndTheStoreGoesOn) {
  const auto too_deep = [](const char* which, const char* key) {
    return Err(std::string("Cannot merge - the ") + which + " value is nested more than 1000 "
                   "levels deep.  Key: " + key,
               key);
  };
  auto store = NewStore();
  // Set does not look into its values, so a text of any depth can be stored, and merge must cope
  // with what it finds. Code that descended by recursion would need 100000 frames for "deep".
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"deep", Nested(100000)}),
                                        Dynamic::array({"edge", Nested(999)}),
                                        Dynamic::array({"flat", R"({"x":1})"})})),
            Ok());
  Dynamic answer = store->Merge(Dynamic::array({
      Dynamic::array({"flat", Nested(100000)}),  // given too deep
      Dynamic::array({"deep", R"({"b":2})"}),    // stored too deep
      Dynamic::array({"flat", Nested(1001)}),    // one level past the limit
      Dynamic::array({"edge", Nested(1000)}),    // at the limit on both sides
      Dynamic::array({"flat", R"({"y":"a]}{\"["})"}),  // brackets inside strings
  }));
  EXPECT_EQ(answer, Errors(Dynamic::array({too_deep("given", "flat"), too_deep("stored", "deep"),
                                           too_deep("given", "flat")})));
  // The brackets inside the string do not count as levels. The two failed merges into the same key
  // left no trace either: "x" is as stored and "y" comes from the last entry.
  EXPECT_EQ(store->Value("flat"), R"({"x":1,"y":"a]}{\"["})");
  // Stored and given objects run in parallel for 999 levels; there the stored side holds 1 and the
  // given side {"a":1}, which replaces it. The result has 1000 levels, just within the limit.
  EXPECT_EQ(store->Value("edge"), Nested(1000)) << "merged level by level into the stored value";
  EXPECT_EQ(store->Value("deep"), Nested(100000));
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "\nError: " + DescribeDynamic(too_deep("given", "flat"))));
}

TEST_F(StoreTest, ManifestMemberNestedDeeplyIsReadAndWrittenBackWhole) {
  // Another program's member, deeper than the fast parser takes: loaded,
  // reported when read, and written back unchanged with the next write.
  const std::string deep = Repeat("[", 100000) + std::string(100000, ']');
  WriteRaw(ManifestPath(), "{\"odd\":" + deep + ",\"a\":\"1\"}");
  auto store = NewStore();
  EXPECT_EQ(store->Value("a"), "1");
  EXPECT_EQ(store->Get(Dynamic::array({"odd"}))[0],
            Dynamic::array({Err("Invalid manifest entry - the stored value is array, not a "
                                "string.", "odd")}));
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"b", "2"})})), Ok());
  // Compared as raw text, which shows the member unchanged without parsing 100000 levels again.
  const std::string text = ReadRaw(ManifestPath());
  EXPECT_NE(text.find("\"odd\":" + deep), std::string::npos);
  EXPECT_EQ(NewStore()->Value("b"), "2");
}

// ---------------------------------------------------------------------------
// clear and get-all-keys

TEST_F(StoreTest, ClearLeavesAnEmptyStorageDirectoryWithAnEmptyManifest) {
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"a", "1"}),
                                        Dynamic::array({"b", std::string(1500, 'b')})})),
            Ok());
  // A file the store did not make, to show that clear empties the directory instead of deleting
  // just the files its manifest knows.
  WriteRaw(JoinPath(Dir(), "stray"), "x");
  EXPECT_EQ(store->Clear(), Ok());
  EXPECT_EQ(RealFileSystem().ListDirectory(Dir()), std::vector<std::string>{"manifest.json"});
  EXPECT_EQ(ReadRaw(ManifestPath()), "{}");
  EXPECT_EQ(store->AllKeys(), Dynamic::array({nullptr, Dynamic::array()}));
  EXPECT_EQ(store->Value("b"), nullptr);
  // The store goes on working, and a new process sees the cleared store.
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"c", "3"})})), Ok());
  auto next = NewStore();
  EXPECT_EQ(next->AllKeys(), Dynamic::array({nullptr, Dynamic::array({"c"})}));
}

TEST_F(StoreTest, ClearCreatesAMissingStorageDirectoryWithItsBackupSetting) {
  // The setting is false because a missing setting means excluded: a clear that created the
  // directory without applying the setting properly could otherwise pass unnoticed.
  auto store = NewStore(Dynamic{{kBackupSettingKey, false}});
  ASSERT_FALSE(RealFileSystem().Exists(Dir()));
  EXPECT_EQ(store->Clear(), Ok());
  EXPECT_EQ(ReadRaw(ManifestPath()), "{}");
  EXPECT_EQ(RealFileSystem().ExcludedFromBackup(Dir()), false);
}

TEST_F(StoreTest, ClearReportsDeleteFailures) {
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"b", std::string(1500, 'b')})})), Ok());
  fs_.Arm(Kind::kRemove, 1, false);
  // Unlike the write operations, clear answers the error object itself, not a list with one error
  // in it.
  EXPECT_EQ(store->Clear(),
            Dynamic::array({Err("Failed to delete storage directory.injected remove fault")}));
  // The empty manifest was written first: the store is cleared all the same.
  EXPECT_EQ(store->AllKeys(), Dynamic::array({nullptr, Dynamic::array()}));
  EXPECT_EQ(ReadRaw(ManifestPath()), "{}");
}

TEST_F(StoreTest, ClearThatCannotWriteTheEmptyManifestLosesNothing) {
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"a", "1"}),
                                        Dynamic::array({"b", std::string(1500, 'b')})})),
            Ok());
  // The empty manifest is the first thing a clear writes, before it deletes anything. Its failure
  // must therefore end the clear with the old manifest and the value files untouched.
  fs_.Arm(Kind::kWrite, 1, false);
  EXPECT_EQ(store->Clear(),
            Dynamic::array({Err("Failed to write manifest file.injected write fault")}));
  // Nothing was deleted, and the store shows what is on disk.
  EXPECT_EQ(store->Value("a"), "1");
  EXPECT_EQ(store->Value("b"), std::string(1500, 'b'));
}

// ---------------------------------------------------------------------------
// Setup: directory, backup setting, manifest load.

TEST_F(StoreTest, BackupSettingIsAppliedToTheStorageDirectory) {
  struct Case {
    const char* name;
    Dynamic info;
    bool excluded;
  };
  // The cases share one directory, and the expected attribute goes from excluded to included and
  // back, so no case can pass on what the previous one left.
  const Case cases[] = {
      {"absent", Dynamic::object(), true},
      {"false", Dynamic{{kBackupSettingKey, false}}, false},
      {"true", Dynamic{{kBackupSettingKey, true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = NewStore(c.info);
    ASSERT_EQ(store->AllKeys()[0], nullptr);
    EXPECT_EQ(RealFileSystem().ExcludedFromBackup(Dir()), c.excluded);
  }
}

TEST_F(StoreTest, BackupAttributeFailureGoesToTheSystemLogOnly) {
  // The backup attribute is a side matter: when setting it fails, setup goes on, and the failure
  // must show in the system log and not in the script's answer.
  struct FailingAttribute : FaultFileSystem {
    Status SetExcludedFromBackup(const std::string&, bool) override {
      return Error{kCocoaErrorDomain, 513, "no attribute"};
    }
  } fs;
  StoreHarness store(scheduler_, fs, Dir());
  EXPECT_EQ(store.Set(Dynamic::array({Dynamic::array({"a", "1"})})), Ok());
  bool logged = false;
  for (const auto& e : log_.entries()) {
    if (e.source == "system" && e.text.find("no attribute") != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(StoreTest, MissingManifestStartsEmptyWithATraceLog) {
  auto store = NewStore();
  EXPECT_EQ(store->AllKeys(), Dynamic::array({nullptr, Dynamic::array()}));
  EXPECT_TRUE(log_.Contains(LogLevel::kTrace, "Manifest does not exist - creating a new one.\n\n(null)"));
}

TEST_F(StoreTest, ManifestThatCannotBeReadFailsSetupUntilItCanBe) {
  const Dynamic read_error = Err("Failed to read storage file.injected read fault", "manifest.json");
  WriteRaw(ManifestPath(), R"({"a":"1"})");
  auto store = NewStore();
  // The fault lasts until Heal. Failed setup leaves the store not set up, so each of the following
  // operations tries to load the manifest again and meets the fault anew.
  fs_.Arm(Kind::kRead, 1, true);
  // The same setup error takes three shapes: a list beside null for get, a list alone for the
  // writes, and the bare object beside null for get-all-keys.
  EXPECT_EQ(store->Get(Dynamic::array({"a"})),
            Dynamic::array({Dynamic::array({read_error}), nullptr}));
  EXPECT_EQ(store->Set(Dynamic::array({Dynamic::array({"b", "2"})})),
            Errors(Dynamic::array({read_error})));
  EXPECT_EQ(store->Merge(Dynamic::array({Dynamic::array({"b", "{}"})})),
            Errors(Dynamic::array({read_error})));
  EXPECT_EQ(store->Remove(Dynamic::array({"a"})), Errors(Dynamic::array({read_error})));
  EXPECT_EQ(store->AllKeys(), Dynamic::array({read_error, nullptr}));
  EXPECT_TRUE(log_.Contains(LogLevel::kError,
                            "Could not open the existing manifest, perhaps data protection is "
                            "enabled?\n\n" + DescribeDynamic(read_error)));
  EXPECT_EQ(DiskManifest(), (Dynamic{{"a", "1"}})) << "a failed setup writes nothing";
  fs_.Heal();
  // The same store recovers with its next operation; neither an invalidation nor a new process is
  // needed.
  EXPECT_EQ(store->Value("a"), "1");
}

TEST_F(StoreTest, ManifestInAnotherEncodingFailsSetup) {
  // E9 followed by a quotation mark is not UTF-8. Unlike a manifest that decodes but fails to
  // parse, this one is not kept aside and replaced: setup fails and the file stays in charge.
  WriteRaw(ManifestPath(), "{\"a\":\"caf\xE9\"}");
  auto store = NewStore();
  const Dynamic error = Err("Incorrect encoding of storage file: 5", "manifest.json");
  EXPECT_EQ(store->AllKeys(), Dynamic::array({error, nullptr}));
  EXPECT_TRUE(log_.Contains(LogLevel::kError,
                            "Could not open the existing manifest, perhaps data protection is "
                            "enabled?\n\n" + DescribeDynamic(error)));
}

TEST_F(StoreTest, ManifestThatFailsToParseIsKeptAsideBeforeTheNextWriteReplacesIt) {
  struct Case {
    const char* name;
    std::string text;
    std::string log_prefix;
  };
  // The first text is not JSON; the other two are, but hold no members. All three are treated
  // alike, as a manifest to be kept aside, and differ in the message logged.
  const Case cases[] = {
      {"not JSON", "{\"a\":", "Failed to parse manifest - creating a new one.\n\nThe data couldn"},
      {"an array", "[\"a\",\"b\"]", "Manifest is not a JSON object but array - creating a new one."},
      {"a string", "\"a\"", "Manifest is not a JSON object but string - creating a new one."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    WriteRaw(ManifestPath(), c.text);
    // Two launches that never write find the same file: it is kept once.
    for (int launch = 0; launch < 2; ++launch) {
      auto store = NewStore();
      EXPECT_EQ(store->AllKeys(), Dynamic::array({nullptr, Dynamic::array()}));
    }
    EXPECT_TRUE(log_.ContainsPrefix(LogLevel::kError, c.log_prefix));
    EXPECT_TRUE(log_.ContainsPrefix(LogLevel::kError,
                                    "The manifest that could not be read is kept as "
                                    "manifest.json.corrupt-"));
    EXPECT_EQ(ReadRaw(ManifestPath()), c.text) << "left in place until the next write";
    auto store = NewStore();
    ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", "v"})})), Ok());
    EXPECT_EQ(DiskManifest(), (Dynamic{{"k", "v"}}));
    // Counts the copies by content, because the kept-aside files of the earlier cases are still in
    // the directory. Three stores met this text, two that wrote nothing and one that replaced it,
    // yet one copy must be there.
    int copies = 0;
    for (const std::string& name : RealFileSystem().ListDirectory(Dir())) {
      if (IsKeptAsideManifestName(name) && ReadRaw(JoinPath(Dir(), name)) == c.text) ++copies;
    }
    EXPECT_EQ(copies, 1);
  }
}

TEST_F(StoreTest, ManifestThatCannotBeKeptAsideIsNeverReplaced) {
  WriteRaw(ManifestPath(), "{\"a\":\"1\",");
  auto store = NewStore();
  // The name of the kept-aside copy contains this word, so writing the copy fails while a write of
  // the manifest itself would go through. The manifest therefore stays because the store holds
  // back, not because of the fault.
  fs_.set_path_filter("corrupt");
  fs_.Arm(Kind::kWrite, 1, true);
  Dynamic answer = store->Set(Dynamic::array({Dynamic::array({"k", "v"})}));
  ASSERT_TRUE(answer[0].is_array()) << answer;
  EXPECT_EQ(answer[0][0]["key"], "manifest.json");
  EXPECT_THAT(answer[0][0]["message"].get<std::string>(),
              ::testing::StartsWith("Failed to keep the unreadable manifest aside."));
  EXPECT_EQ(ReadRaw(ManifestPath()), "{\"a\":\"1\",");
  fs_.Heal();
  EXPECT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", "v"})})), Ok());
  EXPECT_EQ(DiskManifest(), (Dynamic{{"k", "v"}}));
}

TEST_F(StoreTest, KeptAsideManifestAndTheValueFilesItNamesSurviveClearAndPrune) {
  const std::string long_value(2000, 'L');
  // Cut short after a long value's member: its file is named only there.
  WriteRaw(ManifestPath(), "{\"short\":\"s\",\"long\":null,\"cut");
  WriteRaw(ValuePath("long"), long_value);
  // Named like a value file, but neither the broken manifest nor a later one mentions it. It is
  // the counterpart to the file of "long", which clear must spare.
  WriteRaw(JoinPath(Dir(), "0123456789abcdef0123456789abcdef"), "an orphan");
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"new", std::string(1500, 'n')})})), Ok());
  ASSERT_EQ(store->Clear(), Ok());

  // The name of the file of "long" has to be recovered from a manifest that is not valid JSON: its
  // member stands complete before the point where the text breaks off.
  StorageReport report = ReadStorageDirectory(RealFileSystem(), Dir());
  ASSERT_EQ(report.kept_aside_manifests.size(), 1u);
  EXPECT_EQ(report.kept_aside_value_files, std::vector<std::string>{ValueFileName("long")});
  EXPECT_TRUE(report.unreferenced_value_files.empty()) << "clear deleted the orphan";
  EXPECT_TRUE(report.problems.empty());
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"other", std::string(1500, 'o')}),
                                        Dynamic::array({"gone", std::string(1500, 'g')})})),
            Ok());
  ASSERT_EQ(store->Remove(Dynamic::array({"gone"})), Ok());
  // The state after a kill between the manifest write that dropped "gone" and the deletion of its
  // file.
  WriteRaw(JoinPath(Dir(), ValueFileName("gone")), "left by a kill");

  report = ReadStorageDirectory(RealFileSystem(), Dir());
  EXPECT_EQ(report.unreferenced_value_files, std::vector<std::string>{ValueFileName("gone")});
  std::vector<std::string> failures;
  // Prune may delete this one file. That of "long" is named by the kept-aside manifest and that of
  // "other" by the current one, and both must still be readable afterwards.
  EXPECT_EQ(PruneStorageDirectory(fs_, Dir(), report, failures),
            std::vector<std::string>{ValueFileName("gone")});
  EXPECT_EQ(ReadRaw(ValuePath("long")), long_value);
  EXPECT_EQ(ReadRaw(JoinPath(Dir(), report.kept_aside_manifests[0])),
            "{\"short\":\"s\",\"long\":null,\"cut");
  EXPECT_EQ(store->Value("other"), std::string(1500, 'o'));
}

TEST_F(StoreTest, FirstSetupRemovesTheTemporaryFilesOfInterruptedWritesOnly) {
  WriteRaw(ManifestPath(), R"({"a":"1"})");
  // The pattern is a dot, the name of a file the store writes (manifest, value file or kept-aside
  // manifest), ".tmp-" and six characters. The names in `kept` miss it by one part each: a name
  // that is not the store's, and a missing dot.
  const std::vector<std::string> interrupted = {
      ".manifest.json.tmp-Ab12cd", "." + ValueFileName("k") + ".tmp-000000",
      ".manifest.json.corrupt-20240101T000000Z.tmp-zzzzzz"};
  const std::vector<std::string> kept = {".other.json.tmp-Ab12cd", "notes.tmp-Ab12cd"};
  for (const auto& name : interrupted) WriteRaw(JoinPath(Dir(), name), "half");
  for (const auto& name : kept) WriteRaw(JoinPath(Dir(), name), "not ours");
  // The name fits the pattern, but it is a directory. An interrupted file write leaves a file, so
  // this must stay and is not among the 3 reported.
  ASSERT_TRUE(RealFileSystem().CreateDirectories(JoinPath(Dir(), ".manifest.json.tmp-dir123")).ok());

  auto store = NewStore();
  EXPECT_EQ(store->Value("a"), "1");
  for (const auto& name : interrupted) EXPECT_FALSE(RealFileSystem().Exists(JoinPath(Dir(), name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(RealFileSystem().Exists(JoinPath(Dir(), name))) << name;
  EXPECT_TRUE(RealFileSystem().IsDirectory(JoinPath(Dir(), ".manifest.json.tmp-dir123")));
  EXPECT_TRUE(log_.ContainsPrefix(LogLevel::kInfo, "Removed 3 temporary files of interrupted writes"));

  // Once per process: a later setup (after an invalidation) looks no more.
  WriteRaw(JoinPath(Dir(), interrupted[0]), "half");
  // Invalidation clears the store's set-up flag but not the process state's note that the
  // leftovers were removed, so the setup that follows runs without that step.
  store->Invalidate();
  EXPECT_EQ(store->Value("a"), "1");
  EXPECT_TRUE(RealFileSystem().Exists(JoinPath(Dir(), interrupted[0])));
}

TEST_F(StoreTest, StorageDirectoryThatCannotBeCreatedFailsSetup) {
  // A regular file where a parent directory would have to be, so creating the storage directory
  // below it fails.
  WriteRaw(tmp_.Path("support/blocker"), "");
  StoreHarness store(scheduler_, fs_, tmp_.Path("support/blocker/KeyValueStorage_V1"));
  Dynamic answer = store.AllKeys();
  ASSERT_TRUE(answer[0].is_object());
  EXPECT_THAT(answer[0]["message"].get<std::string>(),
              ::testing::StartsWith("Failed to create storage directory.The file"));
  // The error concerns the directory and not the manifest, so it does not carry the
  // "manifest.json" key that a failed load does.
  EXPECT_FALSE(answer[0].contains("key"));
}

// ---------------------------------------------------------------------------
// Cache, invalidation, module wiring.

TEST_F(StoreTest, MemoryWarningEmptiesTheValueCache) {
  auto store = NewStore();
  const std::string value = std::string(5000, 'v');
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", value})})), Ok());
  // The write itself puts the value into the cache, at a cost of 5000 for its 5000 characters,
  // which is why the first read below needs no file.
  EXPECT_EQ(store->state().value_cache().total_cost(), 5000u);
  auto reads = [&] { return fs_.calls(Kind::kRead); };
  const int before = reads();
  EXPECT_EQ(store->Value("k"), value);
  EXPECT_EQ(reads(), before) << "served from the cache";
  MemoryWarning();
  EXPECT_EQ(store->state().value_cache().total_cost(), 0u);
  EXPECT_EQ(store->Value("k"), value);
  // Exactly one more read: the manifest is still in memory, so just the value file is fetched
  // again.
  EXPECT_EQ(reads(), before + 1);
}

TEST_F(StoreTest, InvalidationReloadsTheManifestFromDisk) {
  auto store = NewStore();
  ASSERT_EQ(store->Set(Dynamic::array({Dynamic::array({"k", "mine"})})), Ok());
  // Another writer changes the file. The running store goes on answering from its manifest in
  // memory, as the next line shows, until the invalidation makes it load again.
  WriteRaw(ManifestPath(), R"({"k":"theirs","j":"new"})");
  EXPECT_EQ(store->Value("k"), "mine");
  store->Invalidate();
  EXPECT_EQ(store->Value("k"), "theirs");
  EXPECT_EQ(store->Value("j"), "new");
}

TEST_F(StoreTest, MigrationRunsAtCreationBeforeAnyOperation) {
  int runs = 0;
  KeyValueStore::Options options;
  options.migrate = [&] {
    ++runs;
    WriteRaw(ManifestPath(), R"({"old":"data"})");
  };
  auto store = NewStore(Dynamic::object(), std::move(options));
  // Counted before the first operation: the constructor ran the migration itself and did not leave
  // it to a queued task. The manifest it wrote is then what the first operation loads.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(store->Value("old"), "data");
  EXPECT_EQ(runs, 1);
}

TEST_F(StoreTest, MethodTableRunsTheOperations) {
  auto store = NewStore();
  script::MethodTable table;
  store->store().ExportMethods(table);
  std::map<std::string, const script::MethodTable::Method*> methods;
  for (const auto& m : table.methods()) methods[m.name] = &m;
  const std::pair<const char*, int> expected[] = {{"multiGet", 1},    {"multiSet", 1},
                                                  {"multiMerge", 1},  {"multiRemove", 1},
                                                  {"clear", 0},       {"getAllKeys", 0}};
  ASSERT_EQ(methods.size(), 6u);
  for (const auto& [name, argc] : expected) {
    ASSERT_TRUE(methods.count(name)) << name;
    EXPECT_EQ(methods[name]->kind, script::MethodTable::Kind::kCallback) << name;
    EXPECT_EQ(methods[name]->argc, argc) << name;
  }
  EXPECT_EQ(store->store().MethodQueue(), &store->state().queue());

  // `args` is the list of the method's arguments, so multiSet's entries sit one array deeper than
  // in a direct call: [[["k","v"]]] has the entries [["k","v"]] as its first argument. The answer
  // may come from a queued task, hence the wait before it is read, and the callback shares
  // ownership of the place it writes to.
  auto call = [&](const char* name, Dynamic args) {
    auto answer = std::make_shared<Dynamic>();
    methods[name]->callback(args, script::Callback([answer](Dynamic a) { *answer = std::move(a); }));
    scheduler_.WaitUntilQuiet();
    return *answer;
  };
  EXPECT_EQ(call("multiSet", Dynamic::array({Dynamic::array({Dynamic::array({"k", "v"})})})), Ok());
  EXPECT_EQ(call("multiGet", Dynamic::array({Dynamic::array({"k"})})),
            Dynamic::array({nullptr, Dynamic::array({Dynamic::array({"k", "v"})})}));
  EXPECT_EQ(call("getAllKeys", Dynamic::array()), Dynamic::array({nullptr, Dynamic::array({"k"})}));
  EXPECT_EQ(call("clear", Dynamic::array()), Ok());
  EXPECT_EQ(call("getAllKeys", Dynamic::array()), Dynamic::array({nullptr, Dynamic::array()}));
}

TEST_F(StoreTest, ModuleStoresUnderTheBundleIdentifierAndMigrates) {
  const std::string package = tmp_.Path("App.app");
  ASSERT_TRUE(RealFileSystem().CreateDirectories(package).ok());
  // The two settings reach the store by way of the bundle: the identifier becomes a directory name
  // below the application support directory, and the backup setting decides the attribute checked
  // at the end.
  ASSERT_TRUE(WritePlist(JoinPath(package, "Info.plist"),
                         Dynamic{{"CFBundleIdentifier", "com.example.kv"},
                                 {kBackupSettingKey, false}})
                  .ok());
  auto bundle = Bundle::Open(package);
  ASSERT_TRUE(bundle.ok());
  script::ModuleContext context;
  context.scheduler = &scheduler_;
  context.fs = &fs_;
  context.main_bundle = &bundle.value();
  context.container = Container{tmp_.Path("container")};
  // Data an older version left in the documents directory.
  const std::string old_dir = JoinPath(context.container.DocumentsDirectory(), "KeyValueStorage");
  ASSERT_TRUE(RealFileSystem().CreateDirectories(old_dir).ok());
  ASSERT_TRUE(RealFileSystem().WriteFileAtomically(JoinPath(old_dir, "manifest.json"),
                                                   R"({"old":"value"})").ok());

  script::ModuleDefinition definition = KeyValueStoreModule();
  EXPECT_EQ(definition.name, "KeyValueStore");
  EXPECT_FALSE(definition.requires_main_queue_setup);
  // Creating the module also runs the migration, so the old manifest must be in place by now; the
  // get below finds its value in the new location.
  auto module = definition.create(context);
  auto* store = dynamic_cast<KeyValueStore*>(module.get());
  ASSERT_NE(store, nullptr);

  auto answer = std::make_shared<Dynamic>();
  store->MultiGet(Dynamic::array({"old"}),
                  script::Callback([answer](Dynamic a) { *answer = std::move(a); }));
  scheduler_.WaitUntilQuiet();
  EXPECT_EQ(*answer, Dynamic::array({nullptr, Dynamic::array({Dynamic::array({"old", "value"})})}));
  const std::string dir = JoinPath(context.container.ApplicationSupportDirectory(),
                                   "com.example.kv/KeyValueStorage_V1");
  EXPECT_EQ(store->state().storage_directory(), dir);
  EXPECT_EQ(RealFileSystem().ExcludedFromBackup(dir), false);

  // A second instance while the first lives shares its process state.
  auto second = definition.create(context);
  // Compared by address: both instances must use one state, since the queue in it is what keeps
  // their writes to the shared directory in order.
  EXPECT_EQ(&dynamic_cast<KeyValueStore*>(second.get())->state(), &store->state());
}

}  // namespace
}  // namespace vk::kvstore
