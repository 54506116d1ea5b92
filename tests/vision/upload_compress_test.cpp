/*
 * Pins what compress_profile makes of a preview file: the size of the JPEG it returns, its digest,
 * its colours and the errors for files it turns down. The inputs are written into a temporary
 * folder at run time, mostly as encodings of one flat colour, and handed over by path with the
 * detail flag off or on. The returned bytes are then read back through the platform codecs, so the
 * checks rest on the decoded result and not on stored sample files.
 */
#include "vision/observations/upload_compress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "images/color_engine.h"
#include "platform/image_codecs.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace halvesta::agent {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

platform::Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t r = 180, std::uint8_t g = 90, std::uint8_t b = 40) {
  platform::Image img;
  img.width = w;
  img.height = h;
  img.layout = platform::PixelLayout::Rgb;
  // Rows are packed without padding, three bytes to a pixel. The cast comes before the product,
  // which would otherwise be worked out in 32 bits.
  img.data.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < img.data.size(); i += 3) {
    img.data[i] = r;
    img.data[i + 1] = g;
    img.data[i + 2] = b;
  }
  return img;
}

class UploadCompressTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path p = tmp_.path() / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the path is used.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path jpeg(const std::string& name, std::uint32_t w, std::uint32_t h) {
    return file(name, platform::encode_jpeg(solid(w, h), 90));
  }
  static platform::ImageInfo info(const UploadImage& u) {
    return platform::read_info(u.bytes, platform::ImageFormat::Jpeg, platform::DecodeLimits{});
  }
  testing::TempDir tmp_{"halvesta-upload"};
};

TEST_F(UploadCompressTest, SizesOfBothTiers) {
  struct Case {
    std::uint32_t w, h;
    bool detail;
    std::uint32_t ow, oh;
  };
  // Without detail the longer edge comes down to 512 and the other is rounded: 933 × 512 / 1400 =
  // 341.2 gives 341, and 300 × 512 / 1400 = 109.7 gives 110. An edge of 1 would come to 0.37 and
  // is held at 1.
  for (const Case& c : std::vector<Case>{{1400, 933, false, 512, 341},
                                         {1400, 933, true, 1400, 933},
                                         {1400, 1, false, 512, 1},
                                         {1400, 2, false, 512, 1},
                                         {512, 300, false, 512, 300},
                                         {300, 1400, false, 110, 512}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.detail ? " detail" : " page"));
    const UploadImage u = compress_profile(jpeg("in.jpg", c.w, c.h), c.detail);
    EXPECT_EQ(info(u).width, c.ow);
    EXPECT_EQ(info(u).height, c.oh);
    EXPECT_EQ(u.sha256, base::sha256_hex(u.bytes));
    fs::remove(tmp_.path() / "in.jpg");
  }
}

TEST_F(UploadCompressTest, ResamplingKeepsAFlatColourFlat) {
  const UploadImage u = compress_profile(jpeg("flat.jpg", 1400, 933), false);
  const platform::Image out = platform::decode_image(u.bytes, platform::ImageFormat::Jpeg, platform::DecodeLimits{});
  // Steps over whole pixels, 97 at a time, so i stays on a red byte. The margin of 4 leaves room
  // for two lossy JPEG encodings.
  for (std::size_t i = 0; i < out.data.size(); i += 3 * 97) {
    EXPECT_NEAR(out.data[i], 180, 4);
    EXPECT_NEAR(out.data[i + 1], 90, 4);
    EXPECT_NEAR(out.data[i + 2], 40, 4);
  }
}

TEST_F(UploadCompressTest, SameFileSameBytesAndColourNormalisation) {
  const fs::path p = jpeg("a.jpg", 800, 600);
  const UploadImage one = compress_profile(p, false);
  EXPECT_EQ(compress_profile(p, false).bytes, one.bytes);
  EXPECT_NE(compress_profile(p, true).sha256, one.sha256);
  EXPECT_EQ(images::declared_rgb_profile(one.bytes), std::nullopt);  // nothing declared: untagged

  const std::string srgb = images::srgb_profile_bytes();
  const std::string tagged = images::tag_jpeg_with_icc(platform::encode_jpeg(solid(64, 64), 90), srgb);
  EXPECT_EQ(images::declared_rgb_profile(compress_profile(file("t.jpg", tagged), false).bytes), srgb);

  // PNG bytes behind a .jpg name are accepted and come out as JPEG, so the name does not decide
  // the format.
  const fs::path png = file("really-png.jpg", platform::encode_png(solid(64, 32)));
  EXPECT_EQ(info(compress_profile(png, false)).width, 64u);
}

TEST_F(UploadCompressTest, Refusals) {
  const fs::path good = jpeg("good.jpg", 32, 32);
  fs::create_symlink(good, tmp_.path() / "link.jpg");
  // One pixel wider than the 1400 accepted in the size cases.
  jpeg("wide.jpg", 1401, 800);
  file("junk.jpg", "not an image at all");
  // One byte over 16 MiB. These bytes are no image either, yet the expected code differs from that
  // of junk.jpg: the size is judged before decoding.
  file("huge.jpg", std::string(16'777'217, 'x'));
  struct Case {
    std::string name, code, message;
  };
  for (const Case& c : std::vector<Case>{{"missing.jpg", "RESOURCE_MISSING", "照片预览不可读"},
                                         {"link.jpg", "AI_IMAGE_INVALID", "照片预览格式或大小不符合要求"},
                                         {"huge.jpg", "AI_IMAGE_INVALID", "照片预览格式或大小不符合要求"},
                                         {"wide.jpg", "DECODE", "照片预览无法读取，请重新生成预览"},
                                         {"junk.jpg", "DECODE", "照片预览无法读取，请重新生成预览"}})
    for (bool detail : {false, true}) {
      const AppError e = error_of([&] { compress_profile(tmp_.path() / c.name, detail); });
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_EQ(e.message(), c.message) << c.name;
      EXPECT_FALSE(e.retriable());
    }
}

}  // namespace
}  // namespace halvesta::agent
