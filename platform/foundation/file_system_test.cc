/*
 * Runs the file system interface against real files in a temporary directory and checks results,
 * error codes and what is left on disk. The fixture supplies the file system and the directory;
 * tests set the scene through its helpers or with direct POSIX calls for what needs exact control,
 * such as links, FIFOs and modes. Where a read must also work through a wrapper, the same checks
 * run on the real file system and on a counting wrapper around it. Failure tests usually end by
 * listing the directory, since an exact list of names also exposes leftover temporaries. One test
 * changes process-wide limits and must put them back before it asserts.
 */
#include "platform/foundation/file_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/foundation/test_read_counting_fs.h"
#include "platform/foundation/test_temp_dir.h"

namespace vk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// GoogleTest builds a new fixture object for each test, so every test has its own dir_, while fs_
// refers to whatever RealFileSystem() hands out.
class FileSystemTest : public ::testing::Test {
 protected:
  // Goes through the atomic write, so writing to an existing name puts another file in its place;
  // the backup attribute and Info tests depend on that. A failed ASSERT here leaves only this
  // helper, and the calling test carries on with the failure recorded.
  void Write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(fs_.WriteFileAtomically(dir_.Path(name), bytes).ok()) << name;
  }
  // A failed read comes back as its description in angle brackets, so a comparison with the
  // expected bytes fails and prints the reason instead of calling value() on an error.
  std::string Read(const std::string& name) {
    auto r = fs_.ReadFile(dir_.Path(name));
    return r.ok() ? r.value() : "<" + r.error().description + ">";
  }
  // Uses stat, which follows links, so a link's name gives the mode of its target. The struct
  // starts zeroed, and a path that cannot be examined therefore gives 0.
  mode_t Mode(const std::string& name) {
    struct stat st {};
    ::stat(dir_.Path(name).c_str(), &st);
    // Drops the file type bits and keeps permissions with setuid, setgid and sticky: a regular
    // file's 0100600 becomes 0600.
    return st.st_mode & 07777;
  }

  FileSystem& fs_ = RealFileSystem();
  TestTempDir dir_;
};

TEST_F(FileSystemTest, AtomicWriteCreatesWithModeAndReplacesKeepingPermissions) {
  ASSERT_TRUE(fs_.WriteFileAtomically(dir_.Path("new"), "one", 0600).ok());
  EXPECT_EQ(Read("new"), "one");
  EXPECT_EQ(Mode("new"), 0600u);

  // 0640 differs from the 0600 given at creation, so the check below can tell permissions kept
  // from the old file from the first mode applied again.
  ASSERT_EQ(::chmod(dir_.Path("new").c_str(), 0640), 0);
  // The length is spelled out because the literal holds a NUL: 3 + 1 + 5 = 9 bytes. Without it the
  // string would end at "two" and embedded NULs would go untested.
  ASSERT_TRUE(fs_.WriteFileAtomically(dir_.Path("new"), std::string("two\0bytes", 9)).ok());
  EXPECT_EQ(Read("new"), std::string("two\0bytes", 9));
  EXPECT_EQ(Mode("new"), 0640u) << "the old file's permissions are kept";
  EXPECT_THAT(fs_.ListDirectory(dir_.path()), ElementsAre("new")) << "no temporary left";
}

// A write that fails half-way (the file-size limit stops it after 1 KiB)
// leaves the old content in place and no temporary file beside it.
TEST_F(FileSystemTest, AtomicWriteFailingMidwayKeepsOldFile) {
  Write("manifest.json", "{\"old\":\"value\"}");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write call fails with EFBIG instead, and that is the error under test.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
  // process could not raise it again afterwards.
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 8192 bytes against a limit of 1024: some of the data can be written before the failure, so
  // there is a partial file to clean up.
  Status s = fs_.WriteFileAtomically(dir_.Path("manifest.json"), std::string(8192, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  // Assertions start only after the limit and the handler are restored. A failing ASSERT returns
  // at once, and these settings belong to the whole process, so later tests would inherit them.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(s.error().code, EFBIG);
  EXPECT_THAT(s.error().description, HasSubstr("manifest.json"));
  EXPECT_EQ(Read("manifest.json"), "{\"old\":\"value\"}");
  EXPECT_THAT(fs_.ListDirectory(dir_.path()), ElementsAre("manifest.json"));
}

TEST_F(FileSystemTest, AtomicWriteFailuresLeaveNothingBehind) {
  // The inner directory makes the target non-empty and gives the last check something that must
  // survive.
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("a-directory/inner")).ok());
  struct Case {
    std::string target;
    std::string domain;
    long code;
  };
  // The two failures report in different domains: a missing parent gives a Cocoa code, while a
  // directory standing at the target gives the plain errno value.
  const Case cases[] = {
      {"missing-dir/file", kCocoaErrorDomain, 4},
      {"a-directory", "NSPOSIXErrorDomain", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Status s = fs_.WriteFileAtomically(dir_.Path(c.target), "data");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().domain, c.domain);
    EXPECT_EQ(s.error().code, c.code);
  }
  // Both the parent and the directory used as a target are listed, so a temporary left beside it
  // or inside it would show up as an extra name.
  EXPECT_THAT(fs_.ListDirectory(dir_.path()), ElementsAre("a-directory"));
  EXPECT_THAT(fs_.ListDirectory(dir_.Path("a-directory")), ElementsAre("inner"));
}

// Reading in parts hands on consecutive pieces that make up exactly what is
// returned, for every size around the part length, and reports the same
// errors as ReadFile. Through a wrapper the read goes through its ReadFile.
TEST_F(FileSystemTest, ReadInPartsGivesTheWholeFileInOrder) {
  ReadCountingFileSystem wrapped(fs_);
  constexpr std::size_t kPart = 1024 * 1024;
  // The cast gives both list elements the type FileSystem*; with two different pointer types the
  // loop's initializer list would not compile.
  for (FileSystem* fs : {&fs_, static_cast<FileSystem*>(&wrapped)}) {
    // Covers nothing, one byte, both sides of a part boundary, the boundary itself, and several
    // full parts with a short tail.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kPart - 1, kPart, kPart + 1,
                             3 * kPart + 5}) {
      SCOPED_TRACE(size);
      std::string bytes(size, '\0');
      // The 23-letter cycle does not divide the part length: 1048576 % 23 is 6, so successive
      // parts start with 'a', 'g', 'm' and 's'. Swapped or repeated parts therefore change the
      // joined bytes.
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
      Write("parts", bytes);
      std::string joined;
      int parts = 0;
      auto read = fs->ReadFileInParts(dir_.Path("parts"), [&](std::string_view part) {
        // An empty file must produce no call at all rather than one call with an empty part.
        EXPECT_FALSE(part.empty());
        joined.append(part);
        ++parts;
      });
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(read.value(), bytes);
      EXPECT_EQ(joined, bytes);
      if (fs == &fs_) {
        // Rounds up to whole parts: size 0 gives 0, 1 and kPart give 1, kPart + 1 gives 2, and 3 *
        // kPart + 5 gives 4. The count is checked only for the real file system, since the wrapper
        // may divide the bytes otherwise.
        EXPECT_EQ(parts, static_cast<int>((size + kPart - 1) / kPart));
      }
    }
  }
  // One counted read for each of the six sizes; the rounds on fs_ do not pass through the wrapper.
  EXPECT_EQ(wrapped.reads(), 6);

  // A regular file that reports no size (a kernel file) is read to its end.
  auto status = fs_.ReadFileInParts("/proc/self/status", [](std::string_view) {});
  ASSERT_TRUE(status.ok()) << status.error().description;
  EXPECT_THAT(std::string(status.value().view()), HasSubstr("Pid:"));

  // FAIL() in the callback makes the test fail if any part is handed on before the error is
  // reported.
  auto missing = fs_.ReadFileInParts(dir_.Path("missing"), [](std::string_view) { FAIL(); });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().description, fs_.ReadFile(dir_.Path("missing")).error().description);
}

// What is not a regular file is refused at once by every read, whether or
// not anyone writes to it: a FIFO with no writer would otherwise block the
// reader for ever.
TEST_F(FileSystemTest, ReadsRefuseWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(dir_.Path("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("dir")).ok());
  // A relative link target is resolved from the directory that holds the link, so "fifo" means the
  // one just made.
  ASSERT_EQ(::symlink("fifo", dir_.Path("link-to-fifo").c_str()), 0);
  ReadCountingFileSystem wrapped(fs_);
  struct Case {
    std::string path;
    const char* kind;
  };
  // The link to the FIFO is expected to be reported as a FIFO: these reads follow the link and
  // judge what it leads to.
  const Case cases[] = {
      {dir_.Path("fifo"), "(a FIFO)"},
      {dir_.Path("link-to-fifo"), "(a FIFO)"},
      {dir_.Path("dir"), "(a directory)"},
      {"/dev/null", "(a device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Four ways of reading must agree on the refusal. In the limited read the kind decides, not
    // the size, so the code is 256 and not the 263 of a file that is too large.
    const Status statuses[] = {
        fs_.ReadFile(c.path).status(),
        fs_.ReadFileAtMost(c.path, 10).status(),
        fs_.ReadFileInParts(c.path, [](std::string_view) { FAIL(); }).status(),
        wrapped.ReadFileInParts(c.path, [](std::string_view) { FAIL(); }).status(),
    };
    for (const Status& s : statuses) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().domain, kCocoaErrorDomain);
      EXPECT_EQ(s.error().code, 256);
      EXPECT_THAT(s.error().description, HasSubstr("is not a regular file " + std::string(c.kind)));
    }
  }
}

TEST_F(FileSystemTest, ReadAtMostRefusesLargerFiles) {
  ReadCountingFileSystem wrapped(fs_);
  Write("ten", "0123456789");
  for (FileSystem* fs : {&fs_, static_cast<FileSystem*>(&wrapped)}) {
    // The limit is inclusive: ten bytes pass with a limit of 10 and are refused with a limit of 9.
    EXPECT_EQ(fs->ReadFileAtMost(dir_.Path("ten"), 10).value(), "0123456789");
    auto big = fs->ReadFileAtMost(dir_.Path("ten"), 9);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().code, 263);
    EXPECT_THAT(big.error().description, HasSubstr("\u201cten\u201d"));
    EXPECT_EQ(fs->ReadFileAtMost(dir_.Path("gone"), 9).error().code, 260);
  }
  // The successful, the too large and the missing read each count, which makes three for the
  // wrapper's round.
  EXPECT_EQ(wrapped.reads(), 3) << "the wrapper sees the reads";
  // A file that reports no size is cut off as soon as it passes the limit.
  auto kernel = fs_.ReadFileAtMost("/proc/self/status", 16);
  ASSERT_FALSE(kernel.ok());
  EXPECT_EQ(kernel.error().code, 263);
}

TEST_F(FileSystemTest, ResolvePathFollowsLinksAndInsideComparesResolvedPaths) {
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("root/sub")).ok());
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("elsewhere")).ok());
  Write("root/sub/in", "x");
  Write("elsewhere/out", "y");
  // Resolved from root, where the link stands, this leads to the sibling directory elsewhere and
  // so out of root.
  ASSERT_EQ(::symlink("../elsewhere/out", dir_.Path("root/link-out").c_str()), 0);
  ASSERT_EQ(::symlink("sub/in", dir_.Path("root/link-in").c_str()), 0);
  // The temporary directory's own path may contain links, so expected results are built on the
  // resolved root and not on the path as given.
  const std::string real_root = fs_.ResolvePath(dir_.Path("root")).value();
  EXPECT_EQ(fs_.ResolvePath(dir_.Path("root/link-in")).value(), real_root + "/sub/in");
  EXPECT_EQ(fs_.ResolvePath(dir_.Path("root/gone")).error().code, 260);

  struct Case {
    std::string path;
    bool inside;
  };
  // Containment is decided on resolved paths: a link inside root that leads out is not inside, and
  // ".." is worked out first. The root does not count as inside itself, and a path that does not
  // exist is never inside.
  const Case cases[] = {
      {dir_.Path("root/sub/in"), true},
      {dir_.Path("root/link-in"), true},
      {dir_.Path("root/sub/../sub/in"), true},
      {dir_.Path("root/link-out"), false},
      {dir_.Path("root/../elsewhere/out"), false},
      {dir_.Path("root"), false},
      {dir_.Path("root/gone"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolvesInside(fs_, c.path, dir_.Path("root")), c.inside) << c.path;
  }
  // An empty root contains nothing; it must not act as a prefix that every path matches.
  EXPECT_FALSE(ResolvesInside(fs_, dir_.Path("root/sub/in"), ""));
}

// A read told not to follow a link refuses a path whose last component is
// one, through the real file system and a wrapper alike; links on the way
// to it are followed.
TEST_F(FileSystemTest, ReadNotFollowingLinkRefusesOnlyALastLink) {
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("real")).ok());
  Write("real/file", "bytes");
  ASSERT_EQ(::symlink("real", dir_.Path("dir-link").c_str()), 0);
  ASSERT_EQ(::symlink("real/file", dir_.Path("file-link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir_.Path("dangling").c_str()), 0);
  ReadCountingFileSystem wrapped(fs_);
  for (FileSystem* fs : {&fs_, static_cast<FileSystem*>(&wrapped)}) {
    const auto read = [fs](const std::string& path) {
      return fs->ReadFileInPartsNotFollowingLink(path, [](std::string_view) {});
    };
    EXPECT_EQ(read(dir_.Path("real/file")).value().view(), "bytes");
    EXPECT_EQ(read(dir_.Path("dir-link/file")).value().view(), "bytes");
    // The dangling link must be refused as a link and not reported as missing, which shows that
    // the refusal does not depend on the target.
    for (const char* link : {"file-link", "dangling"}) {
      auto refused = read(dir_.Path(link));
      ASSERT_FALSE(refused.ok()) << link;
      EXPECT_TRUE(IsLinkNotFollowed(refused.error())) << link;
    }
    auto gone = read(dir_.Path("gone"));
    EXPECT_EQ(gone.error().code, 260);
    // Callers can tell the two refusals apart: a name that is absent gives 260 and is not taken
    // for a link.
    EXPECT_FALSE(IsLinkNotFollowed(gone.error()));
  }
  // Of the five calls in the wrapper's round, the two plain paths and the missing one are counted;
  // the two refused links are not.
  EXPECT_EQ(wrapped.reads(), 3) << "the wrapper sees the reads it lets through";
}

// Removing a tree removes links as links: the files and directories they
// point to survive.
TEST_F(FileSystemTest, RemoveItemNeverFollowsLinks) {
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("precious/inner")).ok());
  Write("precious/inner/file", "keep");
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("tree/sub")).ok());
  // The target is an absolute path, so the link really leads to precious from two levels down. A
  // removal that descended through it would delete the file checked at the end.
  ASSERT_EQ(::symlink(dir_.Path("precious").c_str(), dir_.Path("tree/sub/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Path("precious/inner/file").c_str(), dir_.Path("tree/file-link").c_str()),
            0);
  ASSERT_EQ(::symlink(dir_.Path("precious").c_str(), dir_.Path("top-link").c_str()), 0);

  ASSERT_TRUE(fs_.RemoveItem(dir_.Path("tree")).ok());
  // Here the link is itself the item to remove, not something met while walking a tree.
  ASSERT_TRUE(fs_.RemoveItem(dir_.Path("top-link")).ok());
  EXPECT_THAT(fs_.ListDirectory(dir_.path()), ElementsAre("precious"));
  EXPECT_EQ(Read("precious/inner/file"), "keep");
}

TEST_F(FileSystemTest, ErrorsCarryPlatformCodesAndFileName) {
  Write("exists", "x");
  Write("manifest-dir", "a file where a directory is wanted");
  struct Case {
    const char* what;
    Status status;
    long code;
    const char* text;
  };
  // The operations run while this array is being filled, in the order written and before the loop
  // checks anything, so no case may depend on an earlier one having succeeded. A missing file
  // gives 260 when read but 4 when removed, copied or dated; something already in the way gives
  // 516. When the destination's parent is missing, the message names that parent, "no", and not
  // the file "to".
  const Case cases[] = {
      {"read missing", fs_.ReadFile(dir_.Path("manifest.json")).status(), 260,
       "The file \u201cmanifest.json\u201d couldn\u2019t be opened because there is no such file."},
      {"remove missing", fs_.RemoveItem(dir_.Path("gone")), 4, "\u201cgone\u201d"},
      {"copy missing source", fs_.CopyItem(dir_.Path("gone"), dir_.Path("to")), 4, "gone"},
      {"copy into missing parent", fs_.CopyItem(dir_.Path("exists"), dir_.Path("no/to")), 4,
       "\u201cno\u201d"},
      {"copy onto existing", fs_.CopyItem(dir_.Path("manifest-dir"), dir_.Path("exists")), 516,
       "\u201cexists\u201d"},
      {"directory over a file", fs_.CreateDirectories(dir_.Path("manifest-dir/sub")), 516,
       "manifest-dir"},
      {"date of missing", fs_.SetModificationDate(dir_.Path("gone"), FileTime()), 4, "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.error().domain, kCocoaErrorDomain);
    EXPECT_EQ(c.status.error().code, c.code);
    EXPECT_THAT(c.status.error().description, HasSubstr(c.text));
  }
  EXPECT_EQ(Read("exists"), "x") << "a failed copy leaves the destination alone";
}

TEST_F(FileSystemTest, CopyItemCopiesTreeWithModesTimesAndLinks) {
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("src/sub/deeper")).ok());
  Write("src/a.txt", "alpha");
  // The content starts with a NUL, so without the length of 3 the file would be empty.
  Write("src/sub/deeper/b.bin", std::string("\0\1\2", 3));
  ASSERT_EQ(::chmod(dir_.Path("src/a.txt").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("a.txt", dir_.Path("src/link").c_str()), 0);
  const FileTime when = FileTime(std::chrono::seconds(1'600'000'000));
  // Set after the content and the mode are in place, because a later write would give the file a
  // new date and the comparison with the copy would mean nothing.
  ASSERT_TRUE(fs_.SetModificationDate(dir_.Path("src/a.txt"), when).ok());

  ASSERT_TRUE(fs_.CopyItem(dir_.Path("src"), dir_.Path("dst")).ok());
  EXPECT_THAT(fs_.ListDirectory(dir_.Path("dst")), ElementsAre("a.txt", "link", "sub"));
  EXPECT_EQ(Read("dst/a.txt"), "alpha");
  EXPECT_EQ(Read("dst/sub/deeper/b.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(Mode("dst/a.txt"), 0600u);
  EXPECT_EQ(fs_.ModificationDate(dir_.Path("dst/a.txt")), when);
  // readlink adds no terminating NUL. The zeroed array and the one byte held back keep target a
  // proper string for the comparison below.
  char target[16] = {};
  ASSERT_GT(::readlink(dir_.Path("dst/link").c_str(), target, sizeof target - 1), 0);
  // The link is copied with its text unchanged, so in the copy it points to the copied a.txt
  // beside it.
  EXPECT_STREQ(target, "a.txt");

  // A single file copies too; the source is untouched.
  ASSERT_TRUE(fs_.CopyItem(dir_.Path("src/a.txt"), dir_.Path("single")).ok());
  EXPECT_EQ(Read("single"), "alpha");
  EXPECT_EQ(Read("src/a.txt"), "alpha");
}

TEST_F(FileSystemTest, CopyDirectoryIntoItselfFailsAndLeavesNothing) {
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("src")).ok());
  Write("src/f", "x");
  // The destination lies inside the source, where a plain recursive copy could come across its own
  // output.
  Status s = fs_.CopyItem(dir_.Path("src"), dir_.Path("src/copy"));
  EXPECT_FALSE(s.ok());
  // The list must hold "f" alone: not even an empty "copy" directory may remain after the failure.
  EXPECT_THAT(fs_.ListDirectory(dir_.Path("src")), ElementsAre("f"));
}

TEST_F(FileSystemTest, CreateListMoveAndRemoveTrees) {
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("x/y/z")).ok());
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("x/y/z")).ok()) << "existing is fine";
  EXPECT_TRUE(fs_.IsDirectory(dir_.Path("x/y/z")));
  Write("x/y/b", "b");
  Write("x/y/a", "a");
  // b was written before a, so the expected order is by name and not by creation.
  EXPECT_THAT(fs_.ListDirectory(dir_.Path("x/y")), ElementsAre("a", "b", "z"));
  // A missing directory lists as empty rather than as an error, so an empty list does not prove
  // that the directory exists.
  EXPECT_THAT(fs_.ListDirectory(dir_.Path("nothing")), IsEmpty());

  ASSERT_TRUE(fs_.MoveItem(dir_.Path("x/y/a"), dir_.Path("x/y/b")).ok());
  EXPECT_EQ(Read("x/y/b"), "a") << "move replaces a file";
  EXPECT_FALSE(fs_.Exists(dir_.Path("x/y/a")));

  ASSERT_TRUE(fs_.RemoveItem(dir_.Path("x")).ok());
  EXPECT_FALSE(fs_.Exists(dir_.Path("x")));
  EXPECT_THAT(fs_.ListDirectory(dir_.path()), IsEmpty());
}

TEST_F(FileSystemTest, ExcludedFromBackupIsAnAttributeThatAWriteResets) {
  Write("value", "v");
  // The result has three states: true, false when the attribute is not set, and no value when the
  // file does not exist, as the last part of the test checks.
  EXPECT_EQ(fs_.ExcludedFromBackup(dir_.Path("value")), false) << "unset means backed up";
  Status s = fs_.SetExcludedFromBackup(dir_.Path("value"), true);
  // The first attempt to set the attribute doubles as a probe: on a file system without extended
  // attributes the rest cannot be tested, and GTEST_SKIP returns from the test here.
  if (!s.ok() && s.error().code == ENOTSUP) GTEST_SKIP() << "no extended attributes here";
  ASSERT_TRUE(s.ok()) << s.error().description;
  EXPECT_EQ(fs_.ExcludedFromBackup(dir_.Path("value")), true);
  ASSERT_TRUE(fs_.SetExcludedFromBackup(dir_.Path("value"), false).ok());
  EXPECT_EQ(fs_.ExcludedFromBackup(dir_.Path("value")), false);

  ASSERT_TRUE(fs_.SetExcludedFromBackup(dir_.path(), true).ok());
  EXPECT_EQ(fs_.ExcludedFromBackup(dir_.path()), true) << "directories carry it too";

  ASSERT_TRUE(fs_.SetExcludedFromBackup(dir_.Path("value"), true).ok());
  // The write puts a new file in place of the old one. Permissions are carried over, but this
  // attribute is not, so a caller must set it again after every atomic write.
  Write("value", "replaced");
  EXPECT_EQ(fs_.ExcludedFromBackup(dir_.Path("value")), false) << "an atomic write resets it";

  EXPECT_EQ(fs_.ExcludedFromBackup(dir_.Path("gone")), std::nullopt);
  Status missing = fs_.SetExcludedFromBackup(dir_.Path("gone"), true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, 4);
}

TEST_F(FileSystemTest, ModificationDateRoundTrips) {
  Write("f", "x");
  // The quarter second shows that the fraction survives; a date cut to whole seconds would not
  // compare equal.
  const FileTime when = FileTime(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250));
  ASSERT_TRUE(fs_.SetModificationDate(dir_.Path("f"), when).ok());
  EXPECT_EQ(fs_.ModificationDate(dir_.Path("f")), when);
  EXPECT_EQ(fs_.ModificationDate(dir_.Path("gone")), std::nullopt);
}

TEST_F(FileSystemTest, InfoTellsKindsAndIdentityFollowingLinksOrNot) {
  Write("file", "abc");
  ASSERT_EQ(::mkfifo(dir_.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("file", dir_.Path("link").c_str()), 0);
  struct Case {
    std::string path;
    Links links;
    FileKind kind;
  };
  // The same link appears twice: followed it is the regular file behind it, not followed it is a
  // link.
  const Case cases[] = {
      {dir_.Path("file"), Links::kFollow, FileKind::kRegular},
      {dir_.Path("link"), Links::kFollow, FileKind::kRegular},
      {dir_.Path("link"), Links::kNoFollow, FileKind::kLink},
      {dir_.Path("fifo"), Links::kNoFollow, FileKind::kFifo},
      {dir_.path(), Links::kFollow, FileKind::kDirectory},
      {"/dev/null", Links::kFollow, FileKind::kDevice},
  };
  for (const auto& c : cases) {
    auto info = fs_.Info(c.path, c.links);
    ASSERT_TRUE(info.ok()) << c.path;
    EXPECT_EQ(info.value().kind, c.kind) << c.path;
  }
  auto missing = fs_.Info(dir_.Path("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNoSuchFile(missing.error()));

  // A write in place keeps the file (and changes its info); a replacement
  // is another file.
  const FileInfo before = fs_.Info(dir_.Path("file")).value();
  // Info without a Links argument follows the link, so both names lead to the same file.
  EXPECT_TRUE(before.SameFile(fs_.Info(dir_.Path("link")).value()));
  EXPECT_EQ(before.size, 3);
  // Opening for writing empties the existing file but does not replace it, so its identity stays
  // while its size goes from 3 to 6. SameFile compares identity only; the inequality below covers
  // the rest of the info.
  auto out = fs_.NewWritableFile(dir_.Path("file"));
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(out.value()->Append("abcdef").ok());
  ASSERT_TRUE(out.value()->Close().ok());
  const FileInfo written = fs_.Info(dir_.Path("file")).value();
  EXPECT_TRUE(written.SameFile(before));
  EXPECT_NE(written, before);
  Write("file", "new");
  EXPECT_FALSE(fs_.Info(dir_.Path("file")).value().SameFile(before));
}

TEST_F(FileSystemTest, StreamingWriteAppendsInPlaceAndEmptiesAnOldFile) {
  // At 27 bytes the old content is longer than the 8 written below, so a file that was not emptied
  // first would still show the old tail.
  Write("log", "an older and longer content");
  auto file = fs_.NewWritableFile(dir_.Path("log"));
  ASSERT_TRUE(file.ok()) << file.error().description;
  ASSERT_TRUE(file.value()->Append("one\n").ok());
  // The read comes before Sync and Close, so an Append that kept its bytes in a buffer of the
  // process would fail here.
  EXPECT_EQ(Read("log"), "one\n") << "each append is in the file once it returns";
  ASSERT_TRUE(file.value()->Append("two\n").ok());
  ASSERT_TRUE(file.value()->Sync().ok());
  ASSERT_TRUE(file.value()->Close().ok());
  EXPECT_EQ(Read("log"), "one\ntwo\n");

  // The returned file is dropped at once without an append or a Close; creating it with the given
  // mode is already done by the open.
  ASSERT_TRUE(fs_.NewWritableFile(dir_.Path("new"), 0600).ok());
  EXPECT_EQ(Read("new"), "");
  EXPECT_EQ(Mode("new"), 0600u);
}

// Outputs the person names are written only as regular files: what stands
// there otherwise is refused, left as it was, and never opened for writing
// (a FIFO's reader sees nothing; a link's target keeps its bytes).
TEST_F(FileSystemTest, OutputsRefuseLinksAndWhatIsNotARegularFile) {
  Write("target", "keep me");
  ASSERT_EQ(::symlink("target", dir_.Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir_.Path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir_.Path("read-fifo").c_str(), 0600), 0);
  // O_NONBLOCK lets the read end open without waiting for a writer. With a reader present, opening
  // this FIFO for writing would succeed, so a wrong write would get through and be noticed; on the
  // other FIFO it would block.
  const int reader = ::open(dir_.Path("read-fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("dir")).ok());
  struct Case {
    std::string path;
    const char* says;
  };
  const Case cases[] = {
      {dir_.Path("link"), "is a symbolic link; only a regular file is written, and a link is not followed"},
      {dir_.Path("dangling"), "is a symbolic link"},
      {dir_.Path("fifo"), "is a FIFO"},
      {dir_.Path("read-fifo"), "is a FIFO"},
      {dir_.Path("dir"), "is a directory"},
      {"/dev/null", "is a device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Status checked = CheckOutputFile(fs_, c.path);
    auto opened = fs_.NewWritableFile(c.path);
    auto locked = fs_.LockFile(c.path);
    // The check alone, the streaming write and the lock must all refuse with the same code and
    // wording.
    for (const Status& s : {checked, opened.status(), locked.status()}) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().code, 512);
      EXPECT_THAT(s.error().description, HasSubstr(c.path + " " + c.says));
    }
  }
  EXPECT_EQ(Read("target"), "keep me");
  EXPECT_FALSE(fs_.Exists(dir_.Path("nowhere"))) << "a dangling link made nothing";
  char byte;
  // read gives 0 when no writer has the FIFO open and -1 when one does but has sent nothing; only
  // 1 would mean that a byte arrived.
  EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing reached the FIFO's reader";
  ::close(reader);
  EXPECT_TRUE(CheckOutputFile(fs_, dir_.Path("target")).ok());
  // A missing file is accepted, since an output may be created.
  EXPECT_TRUE(CheckOutputFile(fs_, dir_.Path("missing")).ok());
}

TEST_F(FileSystemTest, LockFileIsExclusiveUntilReleased) {
  const std::string path = dir_.Path("lock");
  auto first = fs_.LockFile(path);
  ASSERT_TRUE(first.ok()) << first.error().description;
  ASSERT_TRUE(first.value()->SetContent("held by one\n").ok());
  EXPECT_EQ(Read("lock"), "held by one\n");

  // The second attempt comes from the same process, so the lock must exclude another handle here
  // as well as other processes.
  auto second = fs_.LockFile(path);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(IsLockedElsewhere(second.error())) << second.error().description;
  EXPECT_EQ(Read("lock"), "held by one\n") << "a failed taker changes nothing";

  // Destroying the lock object is what releases the lock; there is no separate unlock call.
  first.value().reset();
  EXPECT_TRUE(fs_.LockFile(path).ok());
}

TEST_F(FileSystemTest, DatabaseFilesMustBeRegularOrMissing) {
  Write("db", "x");
  ASSERT_EQ(::mkfifo(dir_.Path("db-journal").c_str(), 0600), 0);
  // The missing db-wal is accepted. Below, one FIFO in the list is enough for a refusal, and the
  // error names that file and not the database.
  EXPECT_TRUE(CheckRegularOrMissing(fs_, {dir_.Path("db"), dir_.Path("db-wal")}).ok());
  const Status s = CheckRegularOrMissing(fs_, {dir_.Path("db"), dir_.Path("db-journal")});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, 256);
  EXPECT_THAT(s.error().description, HasSubstr("db-journal\u201d couldn\u2019t be opened because it is not a regular file (a FIFO)"));
}

TEST(JoinPathTest, JoinsWithOneSlash) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  // Slashes at the seam collapse to one, even when the left side ends in two, while slashes inside
  // a part stay. If either side is empty, the other comes back without an added slash, so "" and
  // "b" do not turn into the absolute "/b".
  const Case cases[] = {
      {"/a", "b", "/a/b"},     {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"}, {"/", "b", "/b"},
      {"", "b", "b"},          {"a", "", "a"},       {"a//", "b/c", "a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace vk
