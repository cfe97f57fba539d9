// Golden pictures: a flow's pictures compared with approved ones, pixel by
// pixel, and the approved ones written from a run.
//
// Two pictures match when they have the same size and no channel (red,
// green, blue, alpha, 8 bits each) of any pixel differs by more than the
// tolerance. The renderer draws the same bytes for the same run, so the
// default tolerance, kDefaultTolerance, only absorbs rounding differences of
// another build of the drawing libraries.
//
// Where they differ, a diff image shows the picture of this run faded to
// light grey with every differing pixel in red (and, where the sizes
// differ, the area only one of them covers in red too).
//
// Pictures are the PNG files named NNN-*.png (digits, a dash, .png), as a
// launch's --screenshots writes them; other files beside them play no part.
// A FIFO, device or directory in a picture's place is refused, as is a
// picture over the image limits of the platform's image reader. Approved
// pictures are written only as regular files (a link or anything else in
// the place of one is refused).
//
// Thread-safe: no state.
#pragma once

#include <string>
#include <vector>

#include "device/test_runner/test_report.h"
#include "platform/foundation/status.h"

namespace vk::device::test_runner {

inline constexpr int kDefaultTolerance = 2;

// A decoded picture: 8-bit RGBA rows, no padding.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
};

Result<Rgba> DecodePng(const std::string& bytes);
Result<std::string> EncodePng(const Rgba& image);

struct PictureDiff {
  long long different_pixels = 0;  // pixels outside the tolerance, or in one picture only
  bool same_size = true;
  Rgba diff;  // only when different_pixels > 0
};

PictureDiff ComparePictures(const Rgba& approved, const Rgba& actual, int tolerance);

// The PNG files of a picture directory, by name; entries that are not
// regular files are left out.
std::vector<std::string> PictureFiles(const std::string& dir);

struct CompareRequest {
  std::string pictures;  // this run's pictures
  std::string approved;  // the flow's approved pictures (may not exist)
  std::string diffs;     // where approved copies and diff images go (created when needed)
  int tolerance = kDefaultTolerance;
};

// Compares every picture of the run with the approved one of the same
// number (NNN of NNN-*.png: the names also tell the change, whose text may
// be what changed). Outcomes: "same"; "differs" (a diff image NAME.diff.png
// and the approved NAME.approved.png written to `diffs`); "new" (no approved
// picture of that number); "missing" (an approved picture this run drew none
// like: its copy written to `diffs`). Any outcome but "same" fails the flow;
// an unreadable picture is an error.
Result<std::vector<PictureOutcome>> ComparePictureDirectories(const CompareRequest& request);

// Makes the run's pictures the approved ones: writes each that is new,
// renamed or differs beyond the tolerance ("approved") and removes approved
// pictures the run did not draw or drew under another name ("removed");
// pictures that match are left untouched ("same"), so approving again
// changes no file.
Result<std::vector<PictureOutcome>> ApprovePictures(const CompareRequest& request);

}  // namespace vk::device::test_runner
