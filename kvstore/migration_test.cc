/*
 * Checks MigrateOldStorage on real directories below a fresh temporary root. A test lays out
 * tagged directories with Make, runs the migration, and compares what State, SetAside, Temporaries
 * and the recorded log report with the expectation. Tags tie both ends together: Make stores the
 * tree it wrote under its tag, and State looks up which stored tree a location holds now, so the
 * layout has to be made before the migration runs. Tables drive the tests for clean runs, for
 * locations without a manifest and for injected faults; single tests cover directory creation and
 * interrupted copies.
 */
#include "kvstore/migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/log.h"
#include "platform/foundation/status.h"

namespace vk::kvstore {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The values index kNames, so both orders must agree: kL3 is 2 and gives "L3". Data moves from kL1
// or kL2 into kL3, and from there a copy goes to kC, which is the current location.
enum Loc { kL1, kL2, kL3, kC };
constexpr Loc kAllLocs[] = {kL1, kL2, kL3, kC};
const char* LocName(Loc loc) {
  static const char* const kNames[] = {"L1", "L2", "L3", "C"};
  return kNames[loc];
}

// Files of a directory tree: relative path -> content. nullopt when absent.
using Tree = std::map<std::string, std::string>;

// Only regular files enter the tree, so an existing but empty directory gives an empty Tree while
// an absent one gives nullopt; State relies on that difference. Keys are relative to `dir`, which
// lets a tree compare equal to its source after it was copied to another location.
std::optional<Tree> ReadTree(const std::string& dir) {
  if (!fs::is_directory(dir)) return std::nullopt;
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    tree[fs::relative(entry.path(), dir).string()] = content.str();
  }
  return tree;
}

// Replaces an existing file. The parent directory must exist, since ofstream creates no
// directories.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A fixed point in time keeps manifest dates independent of when the test runs. Cases order them
// by offset alone: 10 is later than 0, and 5 against 5 is an exact tie.
const FileTime kBaseTime = std::chrono::system_clock::from_time_t(1'600'000'000);

// One storage directory to lay out before a run: `tag` marks its contents;
// its manifest file is dated kBaseTime + `manifest_seconds`, and is missing
// altogether when that is nullopt (the value file is still written, unless
// the directory is `empty`).
struct Given {
  Loc loc;
  std::string tag;
  std::optional<int> manifest_seconds;
  bool empty = false;
};

// Records every log entry as "<level>: <text>".
class LogRecorder {
 public:
  LogRecorder()
      : sink_([this](std::string_view, LogLevel level, std::string_view text) {
          entries_.push_back(std::string(LogLevelName(level)) + ": " + std::string(text));
        }) {}
  std::vector<std::string>& entries() { return entries_; }

 private:
  std::vector<std::string> entries_;
  // Declared after entries_ so that it is destroyed first: its callback holds `this` and appends
  // to entries_.
  ScopedLogSink sink_;
};

// Builds the entry exactly as LogRecorder stores it, so that whole lists can be compared. With an
// empty description the entry ends in ": ".
std::string Warning(const char* text, const std::string& description) {
  return std::string(LogLevelName(LogLevel::kWarning)) + ": " + text + ": " + description;
}

// Fails chosen calls; everything else reaches the real file system.
class FaultyFileSystem : public ForwardingFileSystem {
 public:
  using PathFault = std::function<std::optional<Error>(const std::string&)>;
  using CopyFault = std::function<std::optional<Error>(const std::string&, const std::string&)>;

  FaultyFileSystem() : ForwardingFileSystem(RealFileSystem()) {}

  // As in the other overrides, the fault is asked first. An error it returns goes straight to the
  // caller and the disk stays as it was; an unset fault or a nullopt lets the call through to
  // base_.
  Status RemoveItem(const std::string& p) override {
    if (remove_fault)
      if (auto e = remove_fault(p)) return *e;
    return base_.RemoveItem(p);
  }
  Status CreateDirectories(const std::string& p) override {
    if (create_fault)
      if (auto e = create_fault(p)) return *e;
    return base_.CreateDirectories(p);
  }
  Status CopyItem(const std::string& f, const std::string& t) override {
    // Recorded before the fault is asked and before the real copy, so attempts that fail are
    // listed too.
    copy_destinations.push_back(t);
    if (copy_fault)
      if (auto e = copy_fault(f, t)) return *e;
    return base_.CopyItem(f, t);
  }
  Status MoveItem(const std::string& f, const std::string& t) override {
    if (move_fault)
      if (auto e = move_fault(f, t)) return *e;
    return base_.MoveItem(f, t);
  }

  // Set by a test after construction. A fault may do more than pick an error: the interrupted-copy
  // tests write files from inside copy_fault, and one of them throws.
  PathFault remove_fault;
  PathFault create_fault;
  CopyFault copy_fault;
  CopyFault move_fault;
  std::vector<std::string> copy_destinations;
};

// These errors must stay above kFaultCases: that table reads their descriptions while it is being
// initialized, and such objects within one source file are initialized from top to bottom.
const Error kOutOfSpace{kCocoaErrorDomain, 640, "The disk is full."};
const Error kNoPermission{kCocoaErrorDomain, 513, "You don't have permission."};
const Error kNoSuchFile{kCocoaErrorDomain, 4, "No such file."};

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kv-migration-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable buffer; root_ then takes the
    // finished name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    paths_ = {JoinPath(root_, "Documents"), JoinPath(root_, "Library/Application Support"),
              "com.example.app"};
    // The bundle-identifier directory does not exist until migration or the
    // store creates it.
    fs::create_directories(paths_.documents_dir);
    fs::create_directories(paths_.application_support_dir);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string BundleDir() const {
    return JoinPath(paths_.application_support_dir, paths_.bundle_identifier);
  }
  // L2's path is a textual prefix of L3's ("KeyValueStorage" and "KeyValueStorage_V1"), so a
  // prefix match on L2 would catch L3 as well. L3 and C share their last component and differ only
  // in the parent directory.
  std::string Path(Loc loc) const {
    switch (loc) {
      case kL1: return JoinPath(paths_.documents_dir, "LocalKeyValueStorage_V1");
      case kL2: return JoinPath(paths_.documents_dir, "KeyValueStorage");
      case kL3: return JoinPath(paths_.documents_dir, "KeyValueStorage_V1");
      case kC: return JoinPath(BundleDir(), "KeyValueStorage_V1");
    }
    return {};
  }

  // Lays out a storage directory and remembers its tree under its tag.
  void Make(const Given& given) {
    const std::string dir = Path(given.loc);
    fs::create_directories(dir);
    // Recorded as an empty tree, which State matches against a directory that exists but holds no
    // files.
    if (given.empty) {
      trees_[given.tag] = {};
      return;
    }
    // The tag is part of the content, so trees laid out under different tags differ even when
    // neither has a manifest.
    WriteFile(JoinPath(dir, "0cc175b9c0f1b6a831c399e269772661"), "long value of " + given.tag);
    if (given.manifest_seconds) {
      const std::string manifest = JoinPath(dir, "manifest.json");
      WriteFile(manifest, R"({"owner":")" + given.tag + R"(","a":null})");
      // The date is set after the write, because writing the file stamps it with the current time.
      ASSERT_TRUE(RealFileSystem().SetModificationDate(
          manifest, kBaseTime + std::chrono::seconds(*given.manifest_seconds)));
    }
    // The directory was created above, so ReadTree has a value here. The snapshot covers names and
    // contents but not dates.
    trees_[given.tag] = *ReadTree(dir);
  }
  void Make(const std::vector<Given>& layout) {
    for (const Given& given : layout) Make(given);
  }

  // Which laid-out tree each location now holds exactly ("" when absent,
  // "?" when it matches none).
  std::map<std::string, std::string> State() const {
    std::map<std::string, std::string> state;
    for (Loc loc : kAllLocs) {
      const std::optional<Tree> tree = ReadTree(Path(loc));
      // A directory that equals no recorded tree keeps "?". No expected layout contains that tag,
      // so partial or mixed contents fail the comparison.
      std::string tag = tree ? "?" : "";
      for (const auto& [name, laid] : trees_)
        if (tree && *tree == laid) tag = name;
      state[LocName(loc)] = tag;
    }
    return state;
  }

  // Leftover temporary siblings of L3 or C.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> found;
    for (const std::string& dir : {paths_.documents_dir, BundleDir()}) {
      // The bundle directory may not exist yet, and directory_iterator throws on a missing path.
      if (!fs::is_directory(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().string().ends_with(kMigrationTempSuffix)) found.push_back(entry.path());
    }
    return found;
  }

  // The tags of the trees that locations were set aside to, sorted.
  std::vector<std::string> SetAside() const {
    std::vector<std::string> found;
    for (const std::string& dir : {paths_.documents_dir, BundleDir()}) {
      if (!fs::is_directory(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().string().find(kSetAsideInfix) == std::string::npos) continue;
        // Stays "?" when the contents changed on the way, so a set-aside tree counts as preserved
        // only if it is complete.
        std::string tag = "?";
        for (const auto& [name, laid] : trees_)
          if (ReadTree(entry.path()) == laid) tag = name;
        found.push_back(tag);
      }
    }
    // Directory iteration has no fixed order. Sorting makes the result comparable, and expected
    // lists have to be sorted in the same way.
    std::sort(found.begin(), found.end());
    return found;
  }

  void Migrate(FileSystem& file_system) { MigrateOldStorage(file_system, paths_); }
  void Migrate() { Migrate(RealFileSystem()); }

  std::string root_;
  MigrationPaths paths_;
  std::map<std::string, Tree> trees_;
  LogRecorder log_;
};

// The keys must match LocName. Naming all four locations makes a case state what is left behind as
// well as what arrived.
std::map<std::string, std::string> Expect(const std::string& l1, const std::string& l2,
                                  const std::string& l3, const std::string& c) {
  return {{"L1", l1}, {"L2", l2}, {"L3", l3}, {"C", c}};
}

// ---------------------------------------------------------------------------
// Runs without failures: the resulting layout, nothing logged, no temporary
// left, and a second run (a framework reload) changes nothing either.

struct LayoutCase {
  const char* name;
  std::vector<Given> given;
  std::map<std::string, std::string> expected;  // tag held by each location, "" if absent
};

class MigrationLayoutTest : public MigrationTest,
                            public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(MigrationLayoutTest, MovesTheNewestDataIntoCurrentAndLogsNothing) {
  const LayoutCase& c = GetParam();
  Make(c.given);

  Migrate();
  EXPECT_EQ(State(), c.expected);
  EXPECT_THAT(log_.entries(), IsEmpty());
  EXPECT_THAT(Temporaries(), IsEmpty());

  // In each case but NothingPresent, C exists by now, so this run checks that a finished migration
  // is recognized and that L3 is not moved or copied over it.
  Migrate();
  EXPECT_EQ(State(), c.expected) << "second run";
  EXPECT_THAT(log_.entries(), IsEmpty()) << "second run";
}

// Take L1LaterThanL2: L1 is dated 10 and L2 is dated 0, so L2 is deleted as the earlier one, L1 is
// copied to L3 and then deleted, and L3 is copied to C but stays. That gives "", "", "l1", "l1".
// Ties have fixed winners: at 5 against 5, L2 wins over L1 and also replaces L3.
const LayoutCase kLayoutCases[] = {
    {"NothingPresent", {}, Expect("", "", "", "")},
    {"OnlyL2", {{kL2, "l2", 0}}, Expect("", "", "l2", "l2")},
    {"OnlyL1", {{kL1, "l1", 0}}, Expect("", "", "l1", "l1")},
    {"OnlyL3", {{kL3, "l3", 0}}, Expect("", "", "l3", "l3")},
    {"L2LaterThanL1", {{kL1, "l1", 0}, {kL2, "l2", 10}}, Expect("", "", "l2", "l2")},
    {"L1LaterThanL2", {{kL1, "l1", 10}, {kL2, "l2", 0}}, Expect("", "", "l1", "l1")},
    {"L1AndL2SameDate", {{kL1, "l1", 5}, {kL2, "l2", 5}}, Expect("", "", "l2", "l2")},
    // Into an existing L3: a later L3 wins and the source is dropped unread;
    // otherwise L3 is replaced. An existing C is never touched.
    {"L3LaterThanL2", {{kL2, "l2", 0}, {kL3, "l3", 10}}, Expect("", "", "l3", "l3")},
    {"L3EarlierThanL2", {{kL2, "l2", 10}, {kL3, "l3", 0}}, Expect("", "", "l2", "l2")},
    {"L3SameDateAsL2", {{kL2, "l2", 5}, {kL3, "l3", 5}}, Expect("", "", "l2", "l2")},
    {"CurrentKeptWhenL3Later", {{kL3, "l3", 10}, {kC, "c", 0}}, Expect("", "", "l3", "c")},
    {"CurrentKeptWhenL3Earlier", {{kL3, "l3", 0}, {kC, "c", 10}}, Expect("", "", "l3", "c")},
    {"OldDataReachesL3ButNotExistingCurrent",
     {{kL2, "l2", 10}, {kL3, "l3", 0}, {kC, "c", 5}},
     Expect("", "", "l2", "c")},
    // A location without a manifest file cannot be dated: nothing is deleted
    // on its account; the one with a manifest moves on, the other stays.
    {"L1WithoutManifest", {{kL1, "l1", std::nullopt}, {kL2, "l2", 0}}, Expect("l1", "", "l2", "l2")},
    {"L2WithoutManifest", {{kL1, "l1", 0}, {kL2, "l2", std::nullopt}}, Expect("", "l2", "l1", "l1")},
    {"NeitherOldHasManifest",
     {{kL1, "l1", std::nullopt}, {kL2, "l2", std::nullopt}},
     Expect("l1", "", "l2", "l2")},
    {"SourceWithoutManifestIntoL3",
     {{kL2, "l2", std::nullopt}, {kL3, "l3", 0}},
     Expect("", "l2", "l3", "l3")},
    {"OnlyL2WithoutManifest", {{kL2, "l2", std::nullopt}}, Expect("", "", "l2", "l2")},
};

INSTANTIATE_TEST_SUITE_P(Layouts, MigrationLayoutTest, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A location without a manifest file never wins over one with a manifest:
// an empty one is deleted, any other is set aside whole, and the data with a
// manifest arrives in C.

struct WithoutManifestCase {
  const char* name;
  std::vector<Given> given;
  std::map<std::string, std::string> expected;
  std::vector<std::string> set_aside;  // tags of the trees set aside
};

class MigrationWithoutManifestTest : public MigrationTest,
                                     public ::testing::WithParamInterface<WithoutManifestCase> {};

TEST_P(MigrationWithoutManifestTest, GivesWayToTheLocationWithAManifestAndLosesNothing) {
  const WithoutManifestCase& c = GetParam();
  Make(c.given);

  Migrate();
  EXPECT_EQ(State(), c.expected);
  EXPECT_EQ(SetAside(), c.set_aside);
  // Setting a tree aside costs one warning, while deleting an empty location is silent.
  if (c.set_aside.empty()) {
    EXPECT_THAT(log_.entries(), IsEmpty());
  } else {
    // ASSERT rather than EXPECT, because indexing entry 0 of an empty list below would be
    // undefined.
    ASSERT_EQ(log_.entries().size(), 1u);
    // Only the level and the fixed text are compared; what follows them is left open.
    EXPECT_THAT(log_.entries()[0],
                ::testing::StartsWith(std::string(LogLevelName(LogLevel::kWarning)) + ": " +
                                      kSetAsideWarning + ": "));
  }
  EXPECT_THAT(Temporaries(), IsEmpty());

  // The first run may have logged its warning, which would otherwise be counted against the
  // second.
  log_.entries().clear();
  Migrate();
  EXPECT_EQ(State(), c.expected) << "second run";
  EXPECT_EQ(SetAside(), c.set_aside) << "second run";
  EXPECT_THAT(log_.entries(), IsEmpty()) << "second run";
}

// In L3WithoutManifestIsSetAsideForL2, L3 holds a value file but no manifest, so it is moved to a
// sibling name, L2 takes its place and a copy reaches C. State reads only the four fixed paths, so
// "l3" shows up in `set_aside` and not in `expected`. The empty variants have nothing to preserve
// and expect an empty list.
const WithoutManifestCase kWithoutManifestCases[] = {
    {"EmptyL3GivesWayToL1",
     {{kL1, "l1", 0}, {kL3, "l3", std::nullopt, true}},
     Expect("", "", "l1", "l1"),
     {}},
    {"L3WithoutManifestIsSetAsideForL2",
     {{kL2, "l2", 10}, {kL3, "l3", std::nullopt}},
     Expect("", "", "l2", "l2"),
     {"l3"}},
    {"EmptyCurrentGivesWayToL3",
     {{kL3, "l3", 0}, {kC, "c", std::nullopt, true}},
     Expect("", "", "l3", "l3"),
     {}},
    {"CurrentWithoutManifestIsSetAsideForL3",
     {{kL3, "l3", 0}, {kC, "c", std::nullopt}},
     Expect("", "", "l3", "l3"),
     {"c"}},
};

INSTANTIATE_TEST_SUITE_P(Layouts, MigrationWithoutManifestTest,
                         ::testing::ValuesIn(kWithoutManifestCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// The first copy fails because the bundle directory is missing; the migration then creates it and
// repeats the copy to the same temporary name, without logging the first failure. No fault is set
// here: FaultyFileSystem only records the destinations.
TEST_F(MigrationTest, CreatesTheBundleDirectoryAndCopiesAgain) {
  Make({{kL3, "l3", 0}});
  FaultyFileSystem file_system;
  Migrate(file_system);

  EXPECT_EQ(State(), Expect("", "", "l3", "l3"));
  EXPECT_THAT(log_.entries(), IsEmpty());
  const std::string temporary = Path(kC) + kMigrationTempSuffix;
  EXPECT_THAT(file_system.copy_destinations, ElementsAre(temporary, temporary));
}

TEST_F(MigrationTest, DoesNotCreateTheBundleDirectoryWhenNothingToCopy) {
  Migrate();
  EXPECT_FALSE(fs::exists(BundleDir()));
}

// ---------------------------------------------------------------------------
// Failures through the file-system seam: the exact warning, and no directory
// deleted whose data was not copied first.

struct FaultCase {
  const char* name;
  std::vector<Given> given;
  // Installs the fault; gets the location paths.
  std::function<void(FaultyFileSystem&, const std::function<std::string(Loc)>&)> inject;
  // The complete log in order, so an additional warning fails the case as well.
  std::vector<std::string> warnings;
  std::map<std::string, std::string> expected;
};

class MigrationFaultTest : public MigrationTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MigrationFaultTest, WarnsAndKeepsEveryUncopiedDirectory) {
  const FaultCase& c = GetParam();
  Make(c.given);
  FaultyFileSystem file_system;
  // Make has already run on the real file system, so the fault can affect only the migration. The
  // lookup is used during this call alone; the faults keep their own copies of the paths.
  c.inject(file_system, [this](Loc loc) { return Path(loc); });

  Migrate(file_system);

  EXPECT_EQ(log_.entries(), c.warnings);
  EXPECT_EQ(State(), c.expected);
  EXPECT_THAT(Temporaries(), IsEmpty());
}

// Matches the exact path only. Removing a temporary or set-aside sibling, whose name is longer,
// still works.
FaultyFileSystem::PathFault FailPath(std::string path, Error error) {
  return [path = std::move(path), error](const std::string& p) -> std::optional<Error> {
    if (p == path) return error;
    return std::nullopt;
  };
}

// Fails copies and renames whose destination starts with `prefix`.
FaultyFileSystem::CopyFault FailInto(std::string prefix, Error error) {
  return [prefix = std::move(prefix), error](const std::string&,
                                             const std::string& to) -> std::optional<Error> {
    // A prefix is needed because a copy targets the temporary sibling, which is the location's
    // path plus a suffix. An exact match on the location would catch the rename but miss the copy.
    if (to.starts_with(prefix)) return error;
    return std::nullopt;
  };
}

// In DeleteOfOlderL3Fails, L2 (10) should replace L3 (0), but L3 cannot be deleted. L2 is then
// kept where it is, and the older L3 still goes on to C, giving "", "l2", "l3", "l3".
// RenameIntoL3Fails lets the copy succeed and refuses the last step, so the temporary has to be
// cleaned up. SecondCopyToCurrentFails reports the missing path on the retry too, and that yields
// one warning, not two.
const FaultCase kFaultCases[] = {
    {"DeleteOfEarlierOldLocationFails",
     {{kL1, "l1", 0}, {kL2, "l2", 10}},
     [](FaultyFileSystem& f, const auto& path) { f.remove_fault = FailPath(path(kL1), kNoPermission); },
     {Warning(kRemoveOldStorageWarning, kNoPermission.description)},
     Expect("l1", "", "l2", "l2")},
    {"CopyToL3Fails",
     {{kL2, "l2", 0}},
     [](FaultyFileSystem& f, const auto& path) { f.copy_fault = FailInto(path(kL3), kOutOfSpace); },
     {Warning(kCopyStorageWarning, kOutOfSpace.description)},
     Expect("", "l2", "", "")},
    {"ErrorWithoutDescriptionEndsInColonBlank",
     {{kL2, "l2", 0}},
     [](FaultyFileSystem& f, const auto& path) {
       // Same failure as in CopyToL3Fails but with no description, so the warning keeps its
       // separator with nothing after it.
       f.copy_fault = FailInto(path(kL3), Error{kCocoaErrorDomain, 640, ""});
     },
     {Warning(kCopyStorageWarning, "")},
     Expect("", "l2", "", "")},
    {"RenameIntoL3Fails",
     {{kL2, "l2", 0}},
     [](FaultyFileSystem& f, const auto& path) { f.move_fault = FailInto(path(kL3), kOutOfSpace); },
     {Warning(kCopyStorageWarning, kOutOfSpace.description)},
     Expect("", "l2", "", "")},
    {"DeleteOfMovedSourceFails",
     {{kL2, "l2", 0}},
     [](FaultyFileSystem& f, const auto& path) { f.remove_fault = FailPath(path(kL2), kNoPermission); },
     {Warning(kRemoveOldStorageWarning, kNoPermission.description)},
     Expect("", "l2", "l2", "l2")},
    {"DeleteOfSupersededSourceFails",
     {{kL2, "l2", 0}, {kL3, "l3", 10}},
     [](FaultyFileSystem& f, const auto& path) { f.remove_fault = FailPath(path(kL2), kNoPermission); },
     {Warning(kRemoveOldStorageWarning, kNoPermission.description)},
     Expect("", "l2", "l3", "l3")},
    {"DeleteOfOlderL3Fails",
     {{kL2, "l2", 10}, {kL3, "l3", 0}},
     [](FaultyFileSystem& f, const auto& path) { f.remove_fault = FailPath(path(kL3), kNoPermission); },
     {Warning(kRemoveNewStorageWarning, kNoPermission.description)},
     Expect("", "l2", "l3", "l3")},
    {"SettingAsideL3WithoutManifestFails",
     {{kL2, "l2", 10}, {kL3, "l3", std::nullopt}},
     [](FaultyFileSystem& f, const auto& path) {
       // The infix narrows the fault to the set-aside rename; with path(kL3) alone, a rename of
       // the temporary into L3 would fail too. L3 stays in place and is copied to C even without a
       // manifest, while L2 is left alone.
       f.move_fault = FailInto(path(kL3) + kSetAsideInfix, kNoPermission);
     },
     {Warning(kRemoveNewStorageWarning, kNoPermission.description)},
     Expect("", "l2", "l3", "l3")},
    {"CopyToCurrentFails",
     {{kL2, "l2", 0}},
     [](FaultyFileSystem& f, const auto& path) { f.copy_fault = FailInto(path(kC), kOutOfSpace); },
     {Warning(kCopyStorageWarning, kOutOfSpace.description)},
     Expect("", "", "l2", "")},
    {"SecondCopyToCurrentFails",
     {{kL3, "l3", 0}},
     [](FaultyFileSystem& f, const auto& path) { f.copy_fault = FailInto(path(kC), kNoSuchFile); },
     {Warning(kCopyStorageWarning, kNoSuchFile.description)},
     Expect("", "", "l3", "")},
    {"CreatingBundleDirectoryFails",
     {{kL3, "l3", 0}},
     [](FaultyFileSystem& f, const auto&) {
       // Refuses each directory creation. The copy before it fails for real on the missing bundle
       // directory, and the single warning carries the creation error, not that of the copy.
       f.create_fault = [](const std::string&) -> std::optional<Error> { return kNoPermission; };
     },
     {Warning(kCreateStorageWarning, kNoPermission.description)},
     Expect("", "", "l3", "")},
    // "No such file" from a copy into L3 is not retried: only the bundle
    // directory is created on demand.
    {"MissingPathIntoL3IsNotRetried",
     {{kL2, "l2", 0}},
     [](FaultyFileSystem& f, const auto& path) { f.copy_fault = FailInto(path(kL3), kNoSuchFile); },
     {Warning(kCopyStorageWarning, kNoSuchFile.description)},
     Expect("", "l2", "", "")},
};

INSTANTIATE_TEST_SUITE_P(Faults, MigrationFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---------------------------------------------------------------------------
// Interrupted copies: the destination appears only once complete, so a copy
// cut short is redone by the next run instead of being taken as current.

TEST_F(MigrationTest, PartialCopyIntoCurrentIsNotTakenAsCurrent) {
  Make({{kL3, "l3", 0}});
  FaultyFileSystem file_system;
  // The copy writes the tree, then reports a failure (as when space runs out
  // on the last file).
  file_system.copy_fault = [&](const std::string& from, const std::string& to) -> std::optional<Error> {
    (void)RealFileSystem().CreateDirectories(BundleDir());
    (void)RealFileSystem().CopyItem(from, to);
    // By now the whole tree lies under the temporary name. Only the rename that never follows
    // keeps it from counting as current, and the migration has to remove it again.
    return kOutOfSpace;
  };
  Migrate(file_system);
  EXPECT_EQ(State(), Expect("", "", "l3", ""));
  EXPECT_THAT(Temporaries(), IsEmpty());

  // Drops the warning of the failed run, so that the check below covers the second run alone.
  log_.entries().clear();
  Migrate();
  EXPECT_EQ(State(), Expect("", "", "l3", "l3"));
  EXPECT_THAT(log_.entries(), IsEmpty());
}

// Unlike a reported error, an exception gives the migration no result to act on, so the next run
// has to cope with whatever the copy left behind.
TEST_F(MigrationTest, CopyInterruptedMidwayIsRedoneByTheNextRun) {
  Make({{kL3, "l3", 0}});
  FaultyFileSystem file_system;
  // The process stops while the tree is being copied: part of it is on disk
  // and migration never gets control back.
  file_system.copy_fault = [&](const std::string& from, const std::string& to) -> std::optional<Error> {
    (void)RealFileSystem().CreateDirectories(BundleDir());
    (void)RealFileSystem().CopyItem(from, to);
    // Makes the copy visibly incomplete: the value file is there, the manifest is not.
    fs::remove(JoinPath(to, "manifest.json"));
    throw std::runtime_error("process stopped");
  };
  EXPECT_THROW(Migrate(file_system), std::runtime_error);
  // Absent, not "?": the partial tree must not be visible under C's final name.
  EXPECT_EQ(State()["C"], "");

  // Runs on the real file system. It must finish the copy from L3, which is still whole, and leave
  // no temporary behind.
  Migrate();
  EXPECT_EQ(State(), Expect("", "", "l3", "l3"));
  EXPECT_THAT(Temporaries(), IsEmpty());
  EXPECT_THAT(log_.entries(), IsEmpty());
}

}  // namespace
}  // namespace vk::kvstore
