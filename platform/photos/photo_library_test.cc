/*
 * Tests the photo library against real files in a temporary directory. An image is added from
 * bytes or from a file, and the URL that comes back is followed through asset lookup and image
 * request to the stored data. Other tests check that bad files are refused, that bad URLs find
 * nothing, and that an add interrupted by an I/O error leaves no file behind. DataAt joins lookup
 * and request into one step for them.
 */
#include "platform/photos/photo_library.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "platform/foundation/file_system.h"
#include "platform/foundation/test_countdown_fs.h"
#include "platform/foundation/test_io_sweep.h"
#include "platform/imageio/image_source.h"
#include "platform/imageio/test_images.h"

namespace vk {
namespace {

// Gives each test a device directory of its own and removes it with everything in it afterwards.
class PhotoLibraryTest : public ::testing::Test {
 protected:
  PhotoLibraryTest() {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // picked.
    char tmpl[] = "/tmp/vk_photos_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~PhotoLibraryTest() override { std::filesystem::remove_all(dir_); }

  // Answers nullopt both when the URL names no asset and when its file cannot be read. The handler
  // may write to the local `out` because it runs before the request returns.
  std::optional<std::string> DataAt(const PhotoLibrary& lib, const std::string& url) {
    auto assets = lib.FetchAssetsWithALAssetURLs({url});
    if (assets.empty()) return std::nullopt;
    std::optional<std::string> out;
    PHImageManager().RequestImageDataForAsset(assets[0], {},
                                              [&](std::optional<std::string> d, std::string) { out = d; });
    return out;
  }

  std::string dir_;
};

TEST_F(PhotoLibraryTest, AddedImageIsFoundByItsUrl) {
  PhotoLibrary lib(dir_);
  const std::string file = dir_ + "/pic.jpg";
  const std::string jpeg = imageio::TestImage("jpeg");
  ASSERT_TRUE(RealFileSystem().WriteFileAtomically(file, jpeg).ok());
  auto url = lib.AddImageFile(file);
  ASSERT_TRUE(url.ok()) << url.error().description;
  // rfind with position 0 can match only at the start, so this is a prefix check. It also shows
  // that "jpg" from the file name became "JPG".
  EXPECT_EQ(url.value().rfind("assets-library://asset/asset.JPG?id=", 0), 0u) << url.value();
  EXPECT_EQ(DataAt(lib, url.value()), jpeg);
  auto assets = lib.FetchAssetsWithALAssetURLs({url.value()});
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].uniform_type_identifier, "public.jpeg");
}

// Only an image that decodes, within the size cap, enters the library; a
// file that is not a regular file is refused without waiting on it.
TEST_F(PhotoLibraryTest, OnlyDecodableImagesAreAdded) {
  PhotoLibrary lib(dir_);
  // Uses EXPECT_TRUE because ASSERT_TRUE returns without a value, which a lambda answering a path
  // cannot do.
  auto put = [&](const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(RealFileSystem().WriteFileAtomically(dir_ + "/" + name, bytes).ok());
    return dir_ + "/" + name;
  };
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.png").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* fault;
  };
  // Forty bytes of a PNG hold the 8-byte signature, the 25-byte header chunk and 7 bytes of the
  // next chunk: enough to be taken for a PNG, too little to decode.
  const Case cases[] = {
      {put("notes.png", "some text, not a picture\n"), "not a PNG, JPEG or GIF"},
      {put("half.png", imageio::TestImage("png").substr(0, 40)), "cannot be decoded"},
      {put("huge.jpg", std::string(imageio::kMaxImageBytes + 1, 'x')), "larger than"},
      {dir_ + "/fifo.png", "not a regular file"},
      {dir_ + "/missing.png", "no such file"},
  };
  for (const Case& c : cases) {
    auto url = lib.AddImageFile(c.path);
    ASSERT_FALSE(url.ok()) << c.path;
    EXPECT_NE(url.error().description.find(c.fault), std::string::npos)
        << c.path << ": " << url.error().description;
  }
  EXPECT_FALSE(lib.AddImage("GIF89a", "GIF").ok());
  EXPECT_TRUE(lib.AddImage(imageio::TestImage("gif"), "GIF").ok());
  EXPECT_TRUE(lib.AddImageFile(put("small.png", imageio::TestImage("png"))).ok());
}

TEST_F(PhotoLibraryTest, MalformedOrUnknownUrlsNameNoAsset) {
  PhotoLibrary lib(dir_);
  ASSERT_TRUE(RealFileSystem().WriteFileAtomically(dir_ + "/secret.txt", "x").ok());
  // The first URL is well formed and only lacks a file. ParseUrl refuses the others: an id that is
  // no UUID, no query at all, no id, and another scheme.
  for (const std::string url : {
           "assets-library://asset/asset.JPG?id=00000000-0000-4000-8000-000000000000&ext=JPG",
           "assets-library://asset/asset.JPG?id=../../../secret&ext=txt",
           "assets-library://asset/asset.JPG",
           "assets-library://asset/asset.JPG?ext=JPG",
           "https://example.org/a.jpg",
       }) {
    EXPECT_EQ(DataAt(lib, url), std::nullopt) << url;
  }
  EXPECT_FALSE(lib.AddImage("x", "../x").ok());
}

// Every open, write, sync, rename, delete and directory creation of adding
// an image fails in turn (once and for good; ENOSPC, EIO, EACCES): the add
// answers the error, the library is left without a temporary file or a
// stray image, and adding works once the fault clears.
TEST_F(PhotoLibraryTest, FailedAddLeavesTheLibraryAsItWas) {
  CountdownFileSystem fs;
  const std::string png = imageio::TestImage("png");
  // Result needs a value to start from; each run of the sweep replaces it.
  Result<std::string> added = Error{};
  // Lists through the real file system, so that looking at the directory neither meets the planned
  // fault nor counts towards it.
  auto entries = [&] { return RealFileSystem().ListDirectory(PhotoLibrary(dir_).directory()); };
  // The first function clears away what an earlier run left, the second is the operation under
  // test, the third judges its outcome and the last adds again.
  const int runs = testing::RunCountdownSweep(
      fs, [&] { (void)RealFileSystem().RemoveItem(dir_ + "/Media"); },
      [&] { added = PhotoLibrary(dir_, fs).AddImage(png, "png"); },
      [&](const testing::SweepFault& fault) {
        // A run in which the fault did not fire is an ordinary add and must succeed in full.
        if (fault.fired) {
          EXPECT_FALSE(added.ok());
          EXPECT_TRUE(entries().empty()) << ::testing::PrintToString(entries());
        } else {
          ASSERT_TRUE(added.ok());
          // A new PhotoLibrary on the real file system finds the image, so nothing depends on the
          // object that added it.
          EXPECT_EQ(DataAt(PhotoLibrary(dir_), added.value()), png);
        }
      },
      [&](const testing::SweepFault&) {
        auto again = PhotoLibrary(dir_, fs).AddImage(png, "png");
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(DataAt(PhotoLibrary(dir_), again.value()), png);
      });
  std::printf("I/O-error sweep, photo library: %d faulty runs\n", runs);
}

}  // namespace
}  // namespace vk
