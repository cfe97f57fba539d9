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

class FileSystemTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(fs_.WriteFileAtomically(dir_.Path(name), bytes).ok()) << name;
  }
  std::string Read(const std::string& name) {
    auto r = fs_.ReadFile(dir_.Path(name));
    return r.ok() ? r.value() : "<" + r.error().description + ">";
  }
  mode_t Mode(const std::string& name) {
    struct stat st {};
    ::stat(dir_.Path(name).c_str(), &st);
    return st.st_mode & 07777;
  }

  FileSystem& fs_ = RealFileSystem();
  TestTempDir dir_;
};

TEST_F(FileSystemTest, AtomicWriteCreatesWithModeAndReplacesKeepingPermissions) {
  ASSERT_TRUE(fs_.WriteFileAtomically(dir_.Path("new"), "one", 0600).ok());
  EXPECT_EQ(Read("new"), "one");
  EXPECT_EQ(Mode("new"), 0600u);

  ASSERT_EQ(::chmod(dir_.Path("new").c_str(), 0640), 0);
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
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status s = fs_.WriteFileAtomically(dir_.Path("manifest.json"), std::string(8192, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(s.error().code, EFBIG);
  EXPECT_THAT(s.error().description, HasSubstr("manifest.json"));
  EXPECT_EQ(Read("manifest.json"), "{\"old\":\"value\"}");
  EXPECT_THAT(fs_.ListDirectory(dir_.path()), ElementsAre("manifest.json"));
}

TEST_F(FileSystemTest, AtomicWriteFailuresLeaveNothingBehind) {
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("a-directory/inner")).ok());
  struct Case {
    std::string target;
    std::string domain;
    long code;
  };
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
  EXPECT_THAT(fs_.ListDirectory(dir_.path()), ElementsAre("a-directory"));
  EXPECT_THAT(fs_.ListDirectory(dir_.Path("a-directory")), ElementsAre("inner"));
}

// Reading in parts hands on consecutive pieces that make up exactly what is
// returned, for every size around the part length, and reports the same
// errors as ReadFile. Through a wrapper the read goes through its ReadFile.
TEST_F(FileSystemTest, ReadInPartsGivesTheWholeFileInOrder) {
  ReadCountingFileSystem wrapped(fs_);
  constexpr std::size_t kPart = 1024 * 1024;
  for (FileSystem* fs : {&fs_, static_cast<FileSystem*>(&wrapped)}) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kPart - 1, kPart, kPart + 1,
                             3 * kPart + 5}) {
      SCOPED_TRACE(size);
      std::string bytes(size, '\0');
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
      Write("parts", bytes);
      std::string joined;
      int parts = 0;
      auto read = fs->ReadFileInParts(dir_.Path("parts"), [&](std::string_view part) {
        EXPECT_FALSE(part.empty());
        joined.append(part);
        ++parts;
      });
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(read.value(), bytes);
      EXPECT_EQ(joined, bytes);
      if (fs == &fs_) {
        EXPECT_EQ(parts, static_cast<int>((size + kPart - 1) / kPart));
      }
    }
  }
  EXPECT_EQ(wrapped.reads(), 6);

  // A file that reports no size (a pipe) is read to its end, the buffer
  // growing as it goes.
  const std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sent(kPart + 70000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('A' + i % 41);
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::size_t done = 0; done < sent.size();) {
      ssize_t n = ::write(fd, sent.data() + done, sent.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::string joined;
  auto piped = fs_.ReadFileInParts(fifo, [&](std::string_view part) { joined.append(part); });
  writer.join();
  ASSERT_TRUE(piped.ok());
  EXPECT_EQ(piped.value(), sent);
  EXPECT_EQ(joined, sent);

  auto missing = fs_.ReadFileInParts(dir_.Path("missing"), [](std::string_view) { FAIL(); });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().description, fs_.ReadFile(dir_.Path("missing")).error().description);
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
  Write("src/sub/deeper/b.bin", std::string("\0\1\2", 3));
  ASSERT_EQ(::chmod(dir_.Path("src/a.txt").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("a.txt", dir_.Path("src/link").c_str()), 0);
  const FileTime when = FileTime(std::chrono::seconds(1'600'000'000));
  ASSERT_TRUE(fs_.SetModificationDate(dir_.Path("src/a.txt"), when).ok());

  ASSERT_TRUE(fs_.CopyItem(dir_.Path("src"), dir_.Path("dst")).ok());
  EXPECT_THAT(fs_.ListDirectory(dir_.Path("dst")), ElementsAre("a.txt", "link", "sub"));
  EXPECT_EQ(Read("dst/a.txt"), "alpha");
  EXPECT_EQ(Read("dst/sub/deeper/b.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(Mode("dst/a.txt"), 0600u);
  EXPECT_EQ(fs_.ModificationDate(dir_.Path("dst/a.txt")), when);
  char target[16] = {};
  ASSERT_GT(::readlink(dir_.Path("dst/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "a.txt");

  // A single file copies too; the source is untouched.
  ASSERT_TRUE(fs_.CopyItem(dir_.Path("src/a.txt"), dir_.Path("single")).ok());
  EXPECT_EQ(Read("single"), "alpha");
  EXPECT_EQ(Read("src/a.txt"), "alpha");
}

TEST_F(FileSystemTest, CopyDirectoryIntoItselfFailsAndLeavesNothing) {
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("src")).ok());
  Write("src/f", "x");
  Status s = fs_.CopyItem(dir_.Path("src"), dir_.Path("src/copy"));
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(fs_.ListDirectory(dir_.Path("src")), ElementsAre("f"));
}

TEST_F(FileSystemTest, CreateListMoveAndRemoveTrees) {
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("x/y/z")).ok());
  ASSERT_TRUE(fs_.CreateDirectories(dir_.Path("x/y/z")).ok()) << "existing is fine";
  EXPECT_TRUE(fs_.IsDirectory(dir_.Path("x/y/z")));
  Write("x/y/b", "b");
  Write("x/y/a", "a");
  EXPECT_THAT(fs_.ListDirectory(dir_.Path("x/y")), ElementsAre("a", "b", "z"));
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
  EXPECT_EQ(fs_.ExcludedFromBackup(dir_.Path("value")), false) << "unset means backed up";
  Status s = fs_.SetExcludedFromBackup(dir_.Path("value"), true);
  if (!s.ok() && s.error().code == ENOTSUP) GTEST_SKIP() << "no extended attributes here";
  ASSERT_TRUE(s.ok()) << s.error().description;
  EXPECT_EQ(fs_.ExcludedFromBackup(dir_.Path("value")), true);
  ASSERT_TRUE(fs_.SetExcludedFromBackup(dir_.Path("value"), false).ok());
  EXPECT_EQ(fs_.ExcludedFromBackup(dir_.Path("value")), false);

  ASSERT_TRUE(fs_.SetExcludedFromBackup(dir_.path(), true).ok());
  EXPECT_EQ(fs_.ExcludedFromBackup(dir_.path()), true) << "directories carry it too";

  ASSERT_TRUE(fs_.SetExcludedFromBackup(dir_.Path("value"), true).ok());
  Write("value", "replaced");
  EXPECT_EQ(fs_.ExcludedFromBackup(dir_.Path("value")), false) << "an atomic write resets it";

  EXPECT_EQ(fs_.ExcludedFromBackup(dir_.Path("gone")), std::nullopt);
  Status missing = fs_.SetExcludedFromBackup(dir_.Path("gone"), true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, 4);
}

TEST_F(FileSystemTest, ModificationDateRoundTrips) {
  Write("f", "x");
  const FileTime when = FileTime(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250));
  ASSERT_TRUE(fs_.SetModificationDate(dir_.Path("f"), when).ok());
  EXPECT_EQ(fs_.ModificationDate(dir_.Path("f")), when);
  EXPECT_EQ(fs_.ModificationDate(dir_.Path("gone")), std::nullopt);
}

TEST(JoinPathTest, JoinsWithOneSlash) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  const Case cases[] = {
      {"/a", "b", "/a/b"},     {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"}, {"/", "b", "/b"},
      {"", "b", "b"},          {"a", "", "a"},       {"a//", "b/c", "a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace vk
