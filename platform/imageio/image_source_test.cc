#include "platform/imageio/image_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/imageio/test_images.h"

namespace vk::imageio {
namespace {

using ::testing::HasSubstr;

std::uint32_t Crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string BigEndian(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The start of a PNG whose header claims `width` x `height` pixels: a small
// file that would make a decoder allocate a huge picture.
std::string PngHeaderClaiming(std::uint32_t width, std::uint32_t height) {
  std::string ihdr = "IHDR" + BigEndian(width) + BigEndian(height) + std::string("\x08\x02\0\0\0", 5);
  // The decoder learns the size when the picture data begins.
  const std::string idat = "IDAT" + std::string("\x78\x9c", 2) + std::string(64, '\0');
  return std::string("\x89PNG\r\n\x1a\n", 8) + BigEndian(13) + ihdr + BigEndian(Crc32(ihdr)) +
         BigEndian(static_cast<std::uint32_t>(idat.size() - 4)) + idat + BigEndian(Crc32(idat));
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_FALSE(c.bytes.empty());
    auto info = DecodeImage(c.bytes);
    ASSERT_TRUE(info.ok()) << info.error().description;
    EXPECT_EQ(info.value().type, c.type);
    EXPECT_EQ(info.value().width, c.width);
    EXPECT_EQ(info.value().height, c.height);
  }
}

TEST(DecodeImageTest, RefusesWhatIsNotADecodableImageOfAllowedSize) {
  const std::string png = TestImage("png", 4, 4);
  std::string bad_pixels = png;
  bad_pixels.replace(bad_pixels.size() - 30, 10, std::string(10, '\x55'));
  struct Case {
    const char* what;
    std::string bytes;
    long code;
    const char* text;
  };
  const Case cases[] = {
      {"empty", "", 2, "not a PNG, JPEG or GIF"},
      {"text", "just some words\n", 2, "not a PNG, JPEG or GIF"},
      {"another format", "BM6\0\0\0\0\0\0\0", 2, "not a PNG, JPEG or GIF"},
      {"a PNG signature and nothing after", std::string("\x89PNG\r\n\x1a\n", 8), 5,
       "cannot be decoded"},
      {"a truncated PNG", png.substr(0, png.size() / 2), 5, "cannot be decoded"},
      {"a PNG with damaged data", bad_pixels, 5, "cannot be decoded"},
      {"a JPEG signature and noise", std::string("\xff\xd8\xff\xe0", 4) + std::string(200, 'x'), 5,
       "cannot be decoded"},
      {"a GIF signature and nothing else", "GIF89a", 5, "cannot be decoded"},
      {"a huge picture in a small file", PngHeaderClaiming(20000, 20000), 4,
       "20000x20000 pixels"},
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

}  // namespace
}  // namespace vk::imageio
