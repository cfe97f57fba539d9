#include "platform/photos/photo_library.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/file_system.h"

namespace vk {
namespace {

class PhotoLibraryTest : public ::testing::Test {
 protected:
  PhotoLibraryTest() {
    char tmpl[] = "/tmp/vk_photos_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~PhotoLibraryTest() override { std::filesystem::remove_all(dir_); }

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
  ASSERT_TRUE(RealFileSystem().WriteFileAtomically(file, "JPEGDATA").ok());
  auto url = lib.AddImageFile(file);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value().rfind("assets-library://asset/asset.JPG?id=", 0), 0u) << url.value();
  EXPECT_EQ(DataAt(lib, url.value()), "JPEGDATA");
  auto assets = lib.FetchAssetsWithALAssetURLs({url.value()});
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].uniform_type_identifier, "public.jpeg");
}

TEST_F(PhotoLibraryTest, MalformedOrUnknownUrlsNameNoAsset) {
  PhotoLibrary lib(dir_);
  ASSERT_TRUE(RealFileSystem().WriteFileAtomically(dir_ + "/secret.txt", "x").ok());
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

}  // namespace
}  // namespace vk
