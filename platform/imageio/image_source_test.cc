/*
 * Tests that an image is accepted only when the whole of it decodes, and that a refusal carries
 * the expected code and text. The helpers build the input: small pictures from TestImage, noise
 * pictures written with libpng and libjpeg, and PNG bytes put together or altered by hand with
 * their checksums made right. Two tests hand such bytes to DecodeImage; the last one puts files
 * into a temporary directory and goes through ReadImageFile. The noise comes from fixed seeds, so
 * the same pictures are built on each run.
 */
#include "platform/imageio/image_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
// jpeglib.h needs the standard I/O types declared first.
#include <cstdio>
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/foundation/test_temp_dir.h"
#include "platform/imageio/test_images.h"

namespace vk::imageio {
namespace {

using ::testing::HasSubstr;

// The CRC-32 that PNG keeps for each chunk, worked out bit by bit without a table. The register
// starts as all ones and is inverted at the end, as PNG requires.
std::uint32_t Crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its numbers with the highest byte first: 13 becomes 00 00 00 0d.
std::string BigEndian(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The start of a PNG whose header claims `width` x `height` pixels: a small
// file that would make a decoder allocate a huge picture.
std::string PngHeaderClaiming(std::uint32_t width, std::uint32_t height) {
  // The last five header bytes are 8 bits per sample, colour type 2 (RGB) and zeros for
  // compression, filter and interlacing. The explicit length 5 is needed because the literal holds
  // zero bytes, at which a plain C string would end.
  std::string ihdr = "IHDR" + BigEndian(width) + BigEndian(height) + std::string("\x08\x02\0\0\0", 5);
  // The decoder learns the size when the picture data begins.
  const std::string idat = "IDAT" + std::string("\x78\x9c", 2) + std::string(64, '\0');
  // A chunk's length counts its data only, while its checksum covers the name and the data. So
  // `idat`, 4 + 2 + 64 = 70 bytes, is announced as 66, and the whole file comes to just 111 bytes.
  return std::string("\x89PNG\r\n\x1a\n", 8) + BigEndian(13) + ihdr + BigEndian(Crc32(ihdr)) +
         BigEndian(static_cast<std::uint32_t>(idat.size() - 4)) + idat + BigEndian(Crc32(idat));
}

// Pixels of noise, so that the encoded image data is long and any cut or
// change of it lands inside the picture.
std::vector<unsigned char> Noise(int width, int height) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  // std::mt19937 gives the same sequence for the same seed on every platform, so a failure can be
  // repeated.
  std::mt19937 random(7);
  for (auto& b : rgb) b = static_cast<unsigned char>(random());
  return rgb;
}

// An RGB PNG of noise, interlaced (Adam7) or not.
std::string NoisePng(int width, int height, bool interlaced) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands over its output in pieces; each is appended to `out`, which the callback gets
  // back through png_get_io_ptr.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<unsigned char> rgb = Noise(width, height);
  std::vector<png_bytep> rows;
  for (int y = 0; y < height; ++y) rows.push_back(rgb.data() + y * width * 3);
  // libpng keeps the row pointers and does not copy the pixels, so `rgb` and `rows` must both live
  // until png_write_png returns.
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An RGB JPEG of noise, baseline or progressive.
std::string NoiseJpeg(int width, int height, bool progressive) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  // The error handler must be in place before jpeg_create_compress, which already reports its own
  // failures through it.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  // Given a null buffer, jpeg_mem_dest allocates one with malloc and grows it as needed. The
  // pointer and the size are final only after jpeg_finish_compress, and the caller frees the
  // buffer.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults are chosen from in_color_space, so that is set first; the progressive scan script
  // in turn builds on the defaults.
  jpeg_set_defaults(&cinfo);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> rgb = Noise(width, height);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = rgb.data() + cinfo.next_scanline * width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

// `png` with the bytes of its image data replaced by random ones, each
// chunk's checksum made right again: only decoding the data finds it wrong.
std::string WithRandomImageData(std::string png) {
  std::mt19937 random(11);
  // Each byte goes through unsigned char first: a plain char of 0x89 may be negative and would
  // fill the higher bits with ones.
  auto be32 = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(png[i])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[i + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[i + 2])) << 8 |
           static_cast<unsigned char>(png[i + 3]);
  };
  // Walks the chunks after the 8-byte signature. Each takes 4 bytes of length, 4 of name, the data
  // and 4 of checksum, hence the step of 12 + length.
  for (std::size_t i = 8; i + 12 <= png.size();) {
    const std::uint32_t length = be32(i);
    if (png.compare(i + 4, 4, "IDAT") == 0) {
      // The first two data bytes stay, so the zlib header at the start of the stream is still
      // valid and the fault shows only in the compressed data after it.
      for (std::uint32_t k = 2; k < length; ++k) png[i + 8 + k] = static_cast<char>(random());
      png.replace(i + 8 + length, 4, BigEndian(Crc32(std::string_view(png).substr(i + 4, length + 4))));
    }
    i += 12 + length;
  }
  return png;
}

TEST(DecodeImageTest, DecodesPngJpegAndGif) {
  struct Case {
    std::string bytes;
    const char* type;
    int width, height;
  };
  const Case cases[] = {
      {TestImage("png", 3, 2), "png", 3, 2},
      {TestImage("jpeg", 16, 9), "jpeg", 16, 9},
      {TestImage("gif"), "gif", 1, 1},
      {NoisePng(33, 17, /*interlaced=*/true), "png", 33, 17},
      {NoiseJpeg(40, 24, /*progressive=*/true), "jpeg", 40, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // TestImage answers an empty string when the encoder fails; this tells such a failure from one
    // of the decoder.
    ASSERT_FALSE(c.bytes.empty());
    auto info = DecodeImage(c.bytes);
    ASSERT_TRUE(info.ok()) << info.error().description;
    EXPECT_EQ(info.value().type, c.type);
    EXPECT_EQ(info.value().width, c.width);
    EXPECT_EQ(info.value().height, c.height);
  }
}

// Expects code 1 for too many bytes, 2 for an unknown signature, 4 for too many pixels and 5 for
// data that starts like an image but does not decode.
TEST(DecodeImageTest, RefusesWhatIsNotADecodableImageOfAllowedSize) {
  const std::string png = TestImage("png", 4, 4);
  const std::string noise_png = NoisePng(64, 64, false);
  const std::string noise_jpeg = NoiseJpeg(64, 64, false);
  std::string damaged_jpeg = noise_jpeg;
  damaged_jpeg.replace(damaged_jpeg.size() / 2, 40, std::string(40, '\x33'));
  std::string bad_pixels = png;
  // The overwritten bytes run from 30 to 20 before the end, clear of the 12-byte end chunk and the
  // 4-byte checksum ahead of it. That checksum stays, so it no longer fits the data.
  bad_pixels.replace(bad_pixels.size() - 30, 10, std::string(10, '\x55'));
  struct Case {
    const char* what;
    std::string bytes;
    long code;
    const char* text;
  };
  // 20000 x 20000 is 400 million pixels, far above the cap of 67,108,864. The oversized input is
  // all zeros and still expects code 1, not 2, so the size must be checked before the signature.
  const Case cases[] = {
      {"empty", "", 2, "not a PNG, JPEG or GIF"},
      {"text", "just some words\n", 2, "not a PNG, JPEG or GIF"},
      {"another format", "BM6\0\0\0\0\0\0\0", 2, "not a PNG, JPEG or GIF"},
      {"a PNG signature and nothing after", std::string("\x89PNG\r\n\x1a\n", 8), 5,
       "cannot be decoded"},
      {"a truncated PNG", png.substr(0, png.size() / 2), 5, "cannot be decoded"},
      {"a PNG with damaged data", bad_pixels, 5, "cannot be decoded"},
      {"a PNG whose image data is random bytes", WithRandomImageData(noise_png), 5,
       "cannot be decoded"},
      {"a PNG cut short in its image data", noise_png.substr(0, noise_png.size() * 2 / 3), 5,
       "cannot be decoded"},
      {"a PNG cut before its end chunk", noise_png.substr(0, noise_png.size() - 12), 5,
       "cannot be decoded"},
      {"a JPEG signature and noise", std::string("\xff\xd8\xff\xe0", 4) + std::string(200, 'x'), 5,
       "cannot be decoded"},
      {"a JPEG cut short in its image data", noise_jpeg.substr(0, noise_jpeg.size() * 2 / 3), 5,
       "cannot be decoded"},
      {"a JPEG with damaged image data", damaged_jpeg, 5, "cannot be decoded"},
      {"a GIF signature and nothing else", "GIF89a", 5, "cannot be decoded"},
      {"a huge picture in a small file", PngHeaderClaiming(20000, 20000), 4,
       "20000x20000 pixels"},
      {"a picture with no pixels", PngHeaderClaiming(0, 10), 5, "cannot be decoded"},
      {"more bytes than the cap", std::string(kMaxImageBytes + 1, '\0'), 1, "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = DecodeImage(c.bytes);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().domain, kImageErrorDomain);
    EXPECT_EQ(info.error().code, c.code);
    EXPECT_THAT(info.error().description, HasSubstr(c.text));
  }
}

// An image named by a path is read like one given as bytes, and only from a
// regular file: a kernel file of text, a FIFO with no writer (refused at
// once), a directory and a sparse file past the cap are all refused, each
// with the path in its message.
TEST(ReadImageFileTest, ReadsOnlyARegularFileHoldingAWholeImageWithinTheCap) {
  TestTempDir dir;
  FileSystem& fs = RealFileSystem();
  ASSERT_TRUE(fs.WriteFileAtomically(dir.Path("face.png"), TestImage("png", 5, 5)).ok());
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(fs.WriteFileAtomically(dir.Path("huge.png"), "").ok());
  // Growing the empty file leaves a hole, so it reports one byte more than the cap without that
  // much being written to disk.
  ASSERT_EQ(::truncate(dir.Path("huge.png").c_str(), kMaxImageBytes + 1), 0);
  auto read = ReadImageFile(fs, dir.Path("face.png"));
  ASSERT_TRUE(read.ok()) << read.error().description;
  EXPECT_EQ(read.value(), TestImage("png", 5, 5));

  struct Case {
    std::string path;
    long code;
    const char* text;
  };
  // /proc/self/environ counts as a regular file but reports size 0, so it must get past the file
  // check and be refused for its content.
  const Case cases[] = {
      {"/proc/self/environ", 2, "not a PNG, JPEG or GIF"},
      {dir.Path("fifo"), 256, "not a regular file (a FIFO)"},
      {dir.path(), 256, "not a regular file (a directory)"},
      {dir.Path("huge.png"), 1, "larger than"},
      {dir.Path("missing.png"), 260, "no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = ReadImageFile(fs, c.path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_THAT(refused.error().description, HasSubstr(c.path + ": "));
    EXPECT_THAT(refused.error().description, HasSubstr(c.text));
  }
}

}  // namespace
}  // namespace vk::imageio
