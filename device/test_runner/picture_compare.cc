/*
 * Decodes, compares and approves PNG pictures with libpng's simplified API. Both directory
 * functions list the picture files, key them by number with ByNumber and walk the run's pictures
 * in the order of those keys; comparing writes its evidence to `diffs`, approving writes the run's
 * own bytes to `approved`. Between DecodePng, ComparePictures and EncodePng a picture travels as
 * packed RGBA, four bytes to a pixel. An error ends the whole call, and files written before it
 * stay.
 */
#include "device/test_runner/picture_compare.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/foundation/file_system.h"
#include "platform/imageio/image_source.h"

namespace vk::device::test_runner {
namespace {

constexpr const char* kPictureErrorDomain = "VeskoraPictureErrorDomain";

Error PictureError(const std::string& message) { return Error{kPictureErrorDomain, 1, message}; }

bool IsPictureName(const std::string& name) {
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  // At least one character must stand between the dash and ".png": "001-a.png" passes (9 > 3 + 5),
  // "001-.png" does not (8 > 8 fails). ByNumber relies on the dash and Beside on the
  // four-character ending.
  return digits > 0 && digits < name.size() && name[digits] == '-' && name.size() > digits + 5 &&
         name.compare(name.size() - 4, 4, ".png") == 0;
}

Result<Rgba> ReadPicture(const std::string& path) {
  auto bytes = RealFileSystem().ReadFileAtMost(path, imageio::kMaxImageBytes);
  // The path goes in front of both messages, since DecodePng sees only bytes and cannot name the
  // file.
  if (!bytes.ok()) return PictureError("cannot read " + path + ": " + bytes.error().description);
  auto image = DecodePng(bytes.value());
  if (!image.ok()) return PictureError(path + ": " + image.error().description);
  return image;
}

// "NAME.png" -> "NAME.SUFFIX.png".
std::string Beside(const std::string& file, const std::string& suffix) {
  // "001-a.png" with "diff" gives "001-a.diff.png", which still passes IsPictureName, so `diffs`
  // has to be a directory apart from the two being compared.
  return file.substr(0, file.size() - 4) + "." + suffix + ".png";
}

std::string Size(const Rgba& image) {
  return std::to_string(image.width) + "x" + std::to_string(image.height);
}

}  // namespace

Result<Rgba> DecodePng(const std::string& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  // libpng wants the struct zeroed and its version set before the first call; the begin call then
  // fills in width and height from the header.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string message = image.message;
    png_image_free(&image);
    return PictureError("not a PNG image (" + message + ")");
  }
  // Tested before the pixel buffer is made, so a small file that declares a huge picture is
  // refused without that allocation. The product is taken in 64 bits, where two 32-bit sides
  // cannot overflow.
  if (static_cast<std::uint64_t>(image.width) * image.height > imageio::kMaxImagePixels) {
    png_image_free(&image);
    return PictureError("the picture is larger than " +
                        std::to_string(imageio::kMaxImagePixels) + " pixels");
  }
  image.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  // PNG_IMAGE_SIZE depends on the format, so the RGBA format has to be set before this line. The
  // stride of 0 passed below asks for rows without padding, which is the layout Rgba promises.
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return PictureError("the PNG image cannot be decoded (" + message + ")");
  }
  return out;
}

Result<std::string> EncodePng(const Rgba& rgba) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(rgba.width);
  image.height = static_cast<png_uint_32>(rgba.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Without a buffer this call only works out the encoded size; the second call fills a buffer of
  // that size and sets `size` to the bytes written.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.pixels.data(), 0, nullptr)) {
    return PictureError(std::string("cannot encode a PNG image (") + image.message + ")");
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.pixels.data(), 0, nullptr)) {
    return PictureError(std::string("cannot encode a PNG image (") + image.message + ")");
  }
  out.resize(size);
  return out;
}

// Walks the smallest rectangle that holds both pictures, laid over each other at the top left
// corner. A pixel that only one of them covers, or that neither covers, differs whatever the
// tolerance.
PictureDiff ComparePictures(const Rgba& approved, const Rgba& actual, int tolerance) {
  PictureDiff result;
  result.same_size = approved.width == actual.width && approved.height == actual.height;
  const int w = std::max(approved.width, actual.width);
  const int h = std::max(approved.height, actual.height);
  std::vector<unsigned char> diff(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* d = &diff[(static_cast<std::size_t>(y) * w + x) * 4];
      const bool in_a = x < approved.width && y < approved.height;
      const bool in_b = x < actual.width && y < actual.height;
      bool differs = !(in_a && in_b);
      // Null outside the actual picture; the grey branch below reads it only where both pictures
      // have the pixel.
      const unsigned char* b =
          in_b ? &actual.pixels[(static_cast<std::size_t>(y) * actual.width + x) * 4] : nullptr;
      if (!differs) {
        const unsigned char* a = &approved.pixels[(static_cast<std::size_t>(y) * approved.width + x) * 4];
        // Stops at the first channel out of range, so a pixel counts once. A difference equal to
        // the tolerance passes: with tolerance 2, 102 matches 100 and 103 does not.
        for (int c = 0; c < 4 && !differs; ++c) differs = std::abs(a[c] - b[c]) > tolerance;
      }
      if (differs) {
        ++result.different_pixels;
        d[0] = 255, d[1] = 0, d[2] = 0, d[3] = 255;
      } else {
        // The picture as a light grey, so that the red stands out where it is.
        const int luma = (b[0] * 299 + b[1] * 587 + b[2] * 114) / 1000;
        // Keeps a quarter of the darkness: opaque black gives 255 - 255 / 4 = 192, white stays
        // 255. Alpha scales the brightness first, so a fully transparent pixel comes out at 192 as
        // well.
        const int faded = 255 - (255 - luma * b[3] / 255) / 4;
        d[0] = d[1] = d[2] = static_cast<unsigned char>(faded);
        d[3] = 255;
      }
    }
  }
  // For matching pictures `diff` stays an empty image, so a caller must look at `different_pixels`
  // before encoding it.
  if (result.different_pixels > 0) {
    result.diff.width = w;
    result.diff.height = h;
    result.diff.pixels = std::move(diff);
  }
  return result;
}

std::vector<std::string> PictureFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : RealFileSystem().ListDirectory(dir)) {
    struct stat st;
    // stat follows links, so a link to a regular file counts as a picture. A FIFO or directory is
    // only looked at here, not opened.
    if (IsPictureName(name) && ::stat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      out.push_back(name);
    }
  }
  return out;
}

namespace {

// The pictures of a directory by their number: NNN of NNN-*.png. Should two
// share a number, the first by name counts and the others are `extra`.
std::map<std::string, std::string> ByNumber(const std::vector<std::string>& files,
                                            std::vector<std::string>* extra) {
  // The keys are text, so "01" and "1" are different numbers. emplace keeps the file already
  // there, which makes the order of `files` decide which one counts; `extra` may be null when the
  // caller does not want the others.
  std::map<std::string, std::string> by_number;
  for (const std::string& file : files) {
    const std::string number = file.substr(0, file.find('-'));
    if (!by_number.emplace(number, file).second && extra) extra->push_back(file);
  }
  return by_number;
}

}  // namespace

Result<std::vector<PictureOutcome>> ComparePictureDirectories(const CompareRequest& request) {
  FileSystem& fs = RealFileSystem();
  std::vector<std::string> extra;
  const auto drawn = ByNumber(PictureFiles(request.pictures), nullptr);
  const auto approved = ByNumber(PictureFiles(request.approved), &extra);
  std::vector<PictureOutcome> outcomes;
  auto write = [&](const std::string& name, const std::string& bytes) -> Status {
    // Created only once there is something to write, so a comparison with nothing but "same" and
    // "new" outcomes leaves no `diffs` directory.
    if (Status s = fs.CreateDirectories(request.diffs); !s.ok()) return s;
    return WriteOutputFile(JoinPath(request.diffs, name), bytes);
  };
  for (const auto& [number, file] : drawn) {
    const auto match = approved.find(number);
    if (match == approved.end()) {
      outcomes.push_back({file, "new", 0,
                          "no approved picture " + number + "-*.png in " + request.approved +
                              "; run with --update to approve this run's pictures"});
      continue;
    }
    const std::string approved_path = JoinPath(request.approved, match->second);
    // The raw bytes are kept beside the decoded picture, so that the copy written to `diffs` is
    // the approved file byte for byte and not a new encoding.
    auto approved_bytes = fs.ReadFileAtMost(approved_path, imageio::kMaxImageBytes);
    if (!approved_bytes.ok()) {
      return PictureError("cannot read " + approved_path + ": " + approved_bytes.error().description);
    }
    auto a = DecodePng(approved_bytes.value());
    if (!a.ok()) return PictureError(approved_path + ": " + a.error().description);
    auto b = ReadPicture(JoinPath(request.pictures, file));
    if (!b.ok()) return b.error();
    PictureDiff d = ComparePictures(a.value(), b.value(), request.tolerance);
    if (d.different_pixels == 0) {
      outcomes.push_back({file, "same", 0, ""});
      continue;
    }
    auto png = EncodePng(d.diff);
    if (!png.ok()) return png.error();
    if (Status s = write(Beside(file, "diff"), png.value()); !s.ok()) return s.error();
    if (Status s = write(Beside(file, "approved"), approved_bytes.value()); !s.ok()) return s.error();
    // When the sizes differ the message names them instead of the count; the count, uncovered area
    // included, still goes into the outcome.
    std::string detail =
        d.same_size ? std::to_string(d.different_pixels) + " pixels differ by more than " +
                          std::to_string(request.tolerance) + " in a channel"
                    : "the size differs: approved " + Size(a.value()) + ", this run " +
                          Size(b.value());
    if (match->second != file) detail += " (approved as " + match->second + ")";
    outcomes.push_back({file, "differs", d.different_pixels, detail});
  }
  // `approved` holds one file for each number and ByNumber has already put the others in `extra`,
  // so no file is added twice.
  for (const auto& [number, file] : approved) {
    if (drawn.count(number) == 0) extra.push_back(file);
  }
  for (const std::string& file : extra) {
    auto bytes = fs.ReadFileAtMost(JoinPath(request.approved, file), imageio::kMaxImageBytes);
    if (!bytes.ok()) return bytes.error();
    if (Status s = write(Beside(file, "approved"), bytes.value()); !s.ok()) return s.error();
    outcomes.push_back({file, "missing", 0,
                        "this run drew no picture like the approved " + file +
                            "; run with --update to approve this run's pictures"});
  }
  // The missing pictures were appended last; sorting puts them among the others by file name.
  std::sort(outcomes.begin(), outcomes.end(),
            [](const PictureOutcome& x, const PictureOutcome& y) { return x.file < y.file; });
  return outcomes;
}

Result<std::vector<PictureOutcome>> ApprovePictures(const CompareRequest& request) {
  FileSystem& fs = RealFileSystem();
  std::vector<std::string> stale;
  const auto drawn = ByNumber(PictureFiles(request.pictures), nullptr);
  const auto approved = ByNumber(PictureFiles(request.approved), &stale);
  std::vector<PictureOutcome> outcomes;
  if (Status s = fs.CreateDirectories(request.approved); !s.ok()) {
    return PictureError("cannot create " + request.approved + ": " + s.error().description);
  }
  for (const auto& [number, file] : drawn) {
    auto bytes = fs.ReadFileAtMost(JoinPath(request.pictures, file), imageio::kMaxImageBytes);
    if (!bytes.ok()) return bytes.error();
    const auto match = approved.find(number);
    // Only a picture approved under the same name can be left alone. When it is within the
    // tolerance its old bytes stay, so rounding differences do not rewrite approved files.
    if (match != approved.end() && match->second == file) {
      auto a = ReadPicture(JoinPath(request.approved, file));
      auto b = DecodePng(bytes.value());
      // An approved picture that cannot be read is replaced.
      if (a.ok() && b.ok() &&
          ComparePictures(a.value(), b.value(), request.tolerance).different_pixels == 0) {
        outcomes.push_back({file, "same", 0, ""});
        continue;
      }
    } else if (match != approved.end()) {
      stale.push_back(match->second);  // approved under another name: renamed
    }
    // Writes the bytes as they were read, so the approved file is identical to the run's.
    if (Status s = WriteOutputFile(JoinPath(request.approved, file), bytes.value()); !s.ok()) {
      return s.error();
    }
    outcomes.push_back({file, "approved", 0, ""});
  }
  for (const auto& [number, file] : approved) {
    if (drawn.count(number) == 0) stale.push_back(file);
  }
  // Removal waits until the loop over the run's pictures is done, so an error there returns before
  // any approved picture is removed.
  for (const std::string& file : stale) {
    if (Status s = fs.RemoveItem(JoinPath(request.approved, file)); !s.ok()) return s.error();
    outcomes.push_back({file, "removed", 0, ""});
  }
  std::sort(outcomes.begin(), outcomes.end(),
            [](const PictureOutcome& x, const PictureOutcome& y) { return x.file < y.file; });
  return outcomes;
}

}  // namespace vk::device::test_runner
