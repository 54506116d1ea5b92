// Pixel sizes read from image headers, chosen by the file's extension.
#include "platform/image_header.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

using halvesta::platform::read_image_size;
using halvesta::testing::TempDir;

namespace {

// Zero bytes survive because each value is pushed singly; a string built from a plain literal
// would end at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A JPEG start: SOI, an APP1 segment to skip, then a start-of-frame of the given kind.
std::string jpeg(int frame_marker, int width, int height) {
  // The APP1 length 0x0006 counts its own two bytes plus the four of "Exif". The doubled 0xFF is a
  // fill byte that a reader has to skip before the marker. Height is stored ahead of width, high
  // byte first: 320 is written as 0x01, 0x40.
  return bytes({0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06}) + "Exif" +
         bytes({0xFF, 0xFF, frame_marker, 0x00, 0x11, 0x08, height >> 8, height & 0xFF, width >> 8, width & 0xFF,
                0x03});
}

std::string png(int width, int height) {
  // Width and height are four-byte big-endian fields of which only the low two bytes are filled,
  // so sizes up to 65535 fit. No checksum follows the header.
  return bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13}) + "IHDR" +
         bytes({0, 0, width >> 8, width & 0xFF, 0, 0, height >> 8, height & 0xFF, 8, 2, 0, 0, 0});
}

std::string riff(const std::string& chunk) { return "RIFF" + bytes({0, 0, 0, 0}) + "WEBP" + chunk; }

}  // namespace

TEST(ImageHeader, ReadsThePixelSizeOfEachFormat) {
  TempDir dir("halvesta-header");
  // In lossless.webp the four bytes after 0x2F read little-endian as 0x000C4063: the low 14 bits
  // are 99 and the next 14 are 49, which gives 100 x 50. The extended form also stores size minus
  // one, in 24 bits, while the lossy form stores 320 and 213 directly. Cutting truncated.jpg at 14
  // bytes ends it inside the frame's length field, before the size.
  struct Case {
    const char* name;
    std::string content;
    long width;  // 0: no size
    long height;
  } cases[] = {
      {"a.jpg", jpeg(0xC0, 320, 213), 320, 213},
      {"progressive.JPEG", jpeg(0xC2, 1400, 933), 1400, 933},
      {"huffman-table-only.jpg", jpeg(0xC4, 1, 1), 0, 0},
      {"b.png", png(640, 480), 640, 480},
      {"lossy.webp", riff("VP8 " + bytes({0, 0, 0, 0, 0, 0, 0, 0x9D, 0x01, 0x2A, 0x40, 0x01, 0xD5, 0x00})), 320, 213},
      // 14-bit fields of width-1 and height-1 after the 0x2F signature: 100 x 50.
      {"lossless.webp", riff("VP8L" + bytes({0, 0, 0, 0, 0x2F, 0x63, 0x40, 0x0C, 0x00, 0, 0, 0, 0, 0})), 100, 50},
      {"extended.webp", riff("VP8X" + bytes({10, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0x01, 0x00, 0xD4, 0x00, 0x00})), 320, 213},
      {"le.tif",
       bytes({'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0, 0x00, 0x01, 3, 0, 1, 0, 0, 0, 0x40, 0x01, 0, 0, 0x01, 0x01, 4, 0, 1,
              0, 0, 0, 0xD5, 0, 0, 0}),
       320, 213},
      {"be.TIFF",
       bytes({'M', 'M', 0, 42, 0, 0, 0, 8, 0, 2, 0x01, 0x00, 0, 3, 0, 0, 0, 1, 0x01, 0x40, 0, 0, 0x01, 0x01, 0, 3, 0,
              0, 0, 1, 0x00, 0xD5, 0, 0}),
       320, 213},
      {"png-named.jpg", png(10, 10), 0, 0},
      {"truncated.jpg", jpeg(0xC0, 320, 213).substr(0, 14), 0, 0},
      {"empty.png", "", 0, 0},
      {"unknown.bmp", "BM", 0, 0},
      {"no-extension", png(10, 10), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / c.name, std::ios::binary) << c.content;
    const auto size = read_image_size(dir / c.name);
    if (c.width == 0) {
      EXPECT_FALSE(size);
      continue;
    }
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.width);
    EXPECT_EQ(size->height, c.height);
  }
  EXPECT_FALSE(read_image_size(dir / "missing.jpg"));
  std::filesystem::create_directory(dir / "folder.png");
  EXPECT_FALSE(read_image_size(dir / "folder.png"));
}
