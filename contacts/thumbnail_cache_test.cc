#include "contacts/thumbnail_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/test_countdown_fs.h"
#include "platform/foundation/test_io_sweep.h"
#include "platform/foundation/test_temp_dir.h"

namespace vk::contacts {
namespace {

using vk::testing::RunCountdownSweep;
using vk::testing::SweepFault;

// I/O errors while the cache stores a changed thumbnail: every open, write,
// rename and directory creation fails in turn, once and for good. A failed
// store reports the error and leaves the old picture (or no file) whole, with
// no temporary file beside it, and the cache vouches for no file it did not
// see written; once the fault clears, the next store writes the new picture.
TEST(ThumbnailCacheTest, FailedStoresLeaveWholeFilesAndWriteOnceTheFaultClears) {
  TestTempDir tmp;
  CountdownFileSystem fs;
  const std::string caches = tmp.Path("Library/Caches");
  const std::string old_picture(3000, 'o'), new_picture(2000, 'n');
  std::optional<ThumbnailCache> cache;
  Result<std::string> stored = Error{};
  auto on_disk = [&] {
    auto bytes = RealFileSystem().ReadFile(cache->PathFor("A"));
    return bytes.ok() ? bytes.value() : "<" + bytes.error().description + ">";
  };
  // What the cache directory holds besides the contact's file.
  auto leftovers = [&] {
    std::vector<std::string> names = RealFileSystem().ListDirectory(cache->directory());
    const std::string file = cache->PathFor("A");
    std::erase(names, file.substr(file.rfind('/') + 1));
    return names;
  };
  for (bool first_store : {true, false}) {
    SCOPED_TRACE(first_store ? "no file yet" : "an older picture");
    int failed = 0;
    const int runs = RunCountdownSweep(
        fs,
        [&] {
          (void)RealFileSystem().RemoveItem(tmp.Path("Library"));
          cache.emplace(fs, caches);
          if (!first_store) {
            ASSERT_TRUE(cache->Store("A", old_picture).ok());
          }
        },
        [&] { stored = cache->Store("A", new_picture); },
        [&](const SweepFault&) {
          // A failed read of the old file only means it is written again.
          if (!stored.ok()) ++failed;
          if (stored.ok()) {
            EXPECT_EQ(on_disk(), new_picture);
            EXPECT_EQ(cache->VerifiedPath("A"), cache->PathFor("A"));
          } else if (first_store) {
            EXPECT_FALSE(RealFileSystem().Exists(cache->PathFor("A")));
            EXPECT_FALSE(cache->VerifiedPath("A").has_value());
          } else {
            EXPECT_EQ(on_disk(), old_picture);
          }
          EXPECT_EQ(leftovers(), std::vector<std::string>());
        },
        [&](const SweepFault&) {
          auto again = cache->Store("A", new_picture);
          ASSERT_TRUE(again.ok()) << again.error().description;
          EXPECT_EQ(on_disk(), new_picture);
          EXPECT_EQ(cache->VerifiedPath("A"), cache->PathFor("A"));
        });
    EXPECT_GT(failed, 0);
    std::printf("I/O-error sweep, thumbnail cache: %d faulty runs\n", runs);
  }
}

}  // namespace
}  // namespace vk::contacts
