/*
 * Tests the pixel comparison on small pictures built in memory, then the two directory functions
 * on real files in a temporary directory. Filled and Pixel make the pictures and their
 * single-pixel changes, the fixture's Put stores them as PNG files, and Outcomes reduces a result
 * to file and outcome. The directory tests compare and approve in turn on the same directories, so
 * each step depends on what the one before it left there.
 */
#include "device/test_runner/picture_compare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/file_system.h"
#include "platform/foundation/test_temp_dir.h"

namespace vk::device::test_runner {
namespace {

using ::testing::HasSubstr;

// Makes an opaque picture of one colour; alpha is 255 in every pixel.
Rgba Filled(int w, int h, unsigned char r, unsigned char g, unsigned char b) {
  Rgba image{w, h, {}};
  for (int i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), {r, g, b, 255});
  return image;
}

// Points at the four channel bytes of a pixel inside `image`, in the order red, green, blue,
// alpha. The pointer lasts only as long as the pixel buffer is not reallocated.
unsigned char* Pixel(Rgba& image, int x, int y) {
  return &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
}

TEST(ComparePictures, ToleranceIsPerChannel) {
  const struct {
    // The rows sit on both sides of the limit: 2 at tolerance 2 matches and 3 does not. The last
    // row changes two channels by 2 each and still matches, which shows that differences are not
    // added up.
    int delta_red, delta_alpha, tolerance;
    long long differing;
  } kCases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {2, 0, 2, 0}, {3, 0, 2, 1}, {0, -3, 2, 1}, {-2, -2, 2, 0}};
  for (const auto& c : kCases) {
    Rgba approved = Filled(4, 3, 100, 100, 100);
    Rgba actual = approved;
    Pixel(actual, 2, 1)[0] = static_cast<unsigned char>(100 + c.delta_red);
    // Alpha starts at 255, so its deltas are zero or negative; a positive one would wrap around in
    // the byte.
    Pixel(actual, 2, 1)[3] = static_cast<unsigned char>(255 + c.delta_alpha);
    const PictureDiff d = ComparePictures(approved, actual, c.tolerance);
    EXPECT_EQ(d.different_pixels, c.differing)
        << "red " << c.delta_red << " alpha " << c.delta_alpha << " tolerance " << c.tolerance;
    EXPECT_TRUE(d.same_size);
  }
}

TEST(ComparePictures, TheDiffMarksDifferingPixelsRedOnTheFadedPicture) {
  Rgba approved = Filled(3, 2, 0, 0, 0);
  Rgba actual = approved;
  // A change in blue alone must be enough to mark the pixel.
  Pixel(actual, 1, 1)[2] = 200;
  PictureDiff d = ComparePictures(approved, actual, 0);
  ASSERT_EQ(d.different_pixels, 1);
  EXPECT_EQ(std::vector<unsigned char>(Pixel(d.diff, 1, 1), Pixel(d.diff, 1, 1) + 4),
            (std::vector<unsigned char>{255, 0, 0, 255}));
  // Black is faded to a light grey, not to red.
  EXPECT_EQ(Pixel(d.diff, 0, 0)[0], Pixel(d.diff, 0, 0)[1]);
  // Opaque black fades to 255 - 255 / 4 = 192, so 180 leaves some room for another shade.
  EXPECT_GT(Pixel(d.diff, 0, 0)[0], 180);

  // Sizes that differ: what only one picture covers differs too.
  PictureDiff sized = ComparePictures(Filled(3, 2, 0, 0, 0), Filled(2, 3, 0, 0, 0), 0);
  EXPECT_FALSE(sized.same_size);
  EXPECT_EQ(sized.diff.width, 3);
  EXPECT_EQ(sized.diff.height, 3);
  // The 3x2 and 2x3 pictures span 3x3, or 9 pixels, and share 2x2, or 4. The corner that neither
  // covers counts among the 5 that differ.
  EXPECT_EQ(sized.different_pixels, 9 - 4);
}

TEST(ComparePictures, PngRoundTripAndBadData) {
  Rgba image = Filled(5, 4, 10, 20, 30);
  // One nearly transparent pixel shows that alpha, and the colour under it, survive the round
  // trip.
  Pixel(image, 4, 3)[3] = 7;
  auto png = EncodePng(image);
  ASSERT_TRUE(png.ok());
  auto back = DecodePng(png.value());
  ASSERT_TRUE(back.ok()) << back.error().description;
  EXPECT_EQ(back.value().pixels, image.pixels);
  // The 40 bytes hold the PNG signature (8) and the whole header chunk (25) but break off in the
  // next chunk, so this case has a valid start and no complete picture.
  for (const std::string& bad : {std::string(), std::string("not a png"), png.value().substr(0, 40)}) {
    EXPECT_FALSE(DecodePng(bad).ok());
  }
}

// Gives each test a temporary directory and one fixed layout below it: `run`, `approved/flow` and
// `out/compare`. Request names these paths without creating them, so a test makes only the
// directories it needs. The ASSERT macros in Put return from Put alone; a failure is recorded, but
// the calling test goes on.
class PictureDirectories : public ::testing::Test {
 protected:
  void Put(const std::string& dir, const std::string& name, const Rgba& image) {
    ASSERT_TRUE(RealFileSystem().CreateDirectories(dir).ok());
    auto png = EncodePng(image);
    ASSERT_TRUE(png.ok());
    ASSERT_TRUE(RealFileSystem().WriteFileAtomically(JoinPath(dir, name), png.value()).ok());
  }
  CompareRequest Request() const {
    return {temp.Path("run"), temp.Path("approved/flow"), temp.Path("out/compare"), 2};
  }
  std::map<std::string, std::string> Outcomes(const std::vector<PictureOutcome>& list) {
    std::map<std::string, std::string> m;
    // Keyed by file, so the order of the list is lost and a second outcome for the same file would
    // replace the first; checks on order index the list itself.
    for (const auto& p : list) m[p.file] = p.result;
    return m;
  }
  TestTempDir temp;
};

TEST_F(PictureDirectories, EachPictureIsSameDiffersNewOrMissing) {
  const std::string run = temp.Path("run"), approved = temp.Path("approved/flow");
  Put(run, "001-window-VeskoraApp.png", Filled(4, 4, 9, 9, 9));
  Put(approved, "001-window-VeskoraApp.png", Filled(4, 4, 10, 10, 10));  // within tolerance
  // The same moment of the flow, its text changed: compared by number.
  Put(run, "002-presented-Ada.png", Filled(4, 4, 200, 9, 9));
  // Same number, other name: the pair is compared, and red 200 against 9 makes all 16 pixels
  // differ.
  Put(approved, "002-presented-Grace.png", Filled(4, 4, 9, 9, 9));
  Put(run, "003-alert-Saved.png", Filled(4, 4, 9, 9, 9));
  // Number 004 has no picture in the run, and 003 above has no approved one, which gives "missing"
  // and "new".
  Put(approved, "004-dismissed.png", Filled(4, 4, 9, 9, 9));
  ASSERT_TRUE(RealFileSystem().WriteFileAtomically(JoinPath(approved, "notes.txt"), "x").ok());

  auto compared = ComparePictureDirectories(Request());
  ASSERT_TRUE(compared.ok()) << compared.error().description;
  EXPECT_EQ(Outcomes(compared.value()),
            (std::map<std::string, std::string>{{"001-window-VeskoraApp.png", "same"},
                                                {"002-presented-Ada.png", "differs"},
                                                {"003-alert-Saved.png", "new"},
                                                {"004-dismissed.png", "missing"}}));
  // Index 1 relies on the outcomes being sorted by file name.
  EXPECT_EQ(compared.value()[1].detail,
            "16 pixels differ by more than 2 in a channel (approved as 002-presented-Grace.png)");
  EXPECT_THAT(compared.value()[2].detail, HasSubstr("run with --update"));
  const std::string out = temp.Path("out/compare");
  auto diff = DecodePng(RealFileSystem().ReadFile(JoinPath(out, "002-presented-Ada.diff.png")).value());
  ASSERT_TRUE(diff.ok());
  EXPECT_EQ(diff.value().width, 4);
  EXPECT_TRUE(RealFileSystem().Exists(JoinPath(out, "002-presented-Ada.approved.png")));
  EXPECT_TRUE(RealFileSystem().Exists(JoinPath(out, "004-dismissed.approved.png")));
  EXPECT_FALSE(RealFileSystem().Exists(JoinPath(out, "001-window-VeskoraApp.diff.png")));

  // Approving writes what is new or changed and removes what is gone; a
  // second approval changes nothing.
  auto approved_now = ApprovePictures(Request());
  ASSERT_TRUE(approved_now.ok()) << approved_now.error().description;
  EXPECT_EQ(Outcomes(approved_now.value()),
            (std::map<std::string, std::string>{{"001-window-VeskoraApp.png", "same"},
                                                {"002-presented-Ada.png", "approved"},
                                                {"002-presented-Grace.png", "removed"},
                                                {"003-alert-Saved.png", "approved"},
                                                {"004-dismissed.png", "removed"}}));
  // Not named like a picture, so approving must not count it as stale and remove it.
  EXPECT_TRUE(RealFileSystem().Exists(JoinPath(approved, "notes.txt")));
  auto again = ComparePictureDirectories(Request());
  ASSERT_TRUE(again.ok());
  // 001 still holds its old approved bytes, one step away in each channel, and is "same" through
  // the tolerance of 2.
  for (const auto& p : again.value()) EXPECT_EQ(p.result, "same") << p.file;
  auto second = ApprovePictures(Request());
  ASSERT_TRUE(second.ok());
  for (const auto& p : second.value()) EXPECT_EQ(p.result, "same") << p.file;
}

TEST_F(PictureDirectories, OnlyRegularFilesAreReadAndWritten) {
  const std::string run = temp.Path("run"), approved = temp.Path("approved/flow");
  Put(run, "001-a.png", Filled(2, 2, 1, 1, 1));
  Put(run, "002-b.png", Filled(2, 2, 1, 1, 1));
  ASSERT_TRUE(RealFileSystem().CreateDirectories(approved).ok());
  ASSERT_EQ(::mkfifo(JoinPath(approved, "001-a.png").c_str(), 0644), 0);
  // A FIFO where a picture should be is left out, not waited on.
  auto compared = ComparePictureDirectories(Request());
  ASSERT_TRUE(compared.ok());
  // The FIFO is not listed as a picture, so number 001 looks as if it had no approved one.
  EXPECT_EQ(Outcomes(compared.value())["001-a.png"], "new");
  // Approving refuses to replace a FIFO, and to write through a link.
  auto over_fifo = ApprovePictures(Request());
  ASSERT_FALSE(over_fifo.ok());
  EXPECT_THAT(over_fifo.error().description, HasSubstr("not a regular file"));
  // With the FIFO gone, the next approval can write 001 and gets as far as 002.
  ASSERT_EQ(::unlink(JoinPath(approved, "001-a.png").c_str()), 0);
  // The link's target does not exist, so stat fails and 002 is not listed as approved; approving
  // then tries to write it as a new picture and meets the link.
  ASSERT_EQ(::symlink(temp.Path("elsewhere.png").c_str(), JoinPath(approved, "002-b.png").c_str()), 0);
  auto through_link = ApprovePictures(Request());
  ASSERT_FALSE(through_link.ok());
  EXPECT_THAT(through_link.error().description, HasSubstr("symbolic link"));
  // Had the write followed the link, the target would exist now.
  EXPECT_FALSE(RealFileSystem().Exists(temp.Path("elsewhere.png")));
}

}  // namespace
}  // namespace vk::device::test_runner
