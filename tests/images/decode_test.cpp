// Decoding originals: the built-in decode with orientation and limits, the scaled decode of large
// originals, premultiplied alpha, and the platform decoder helper with its failures.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "images/image_pipeline.h"
#include "images/scaled_decode.h"
#include "platform/image_tool.h"
#include "platform/pixel_ops.h"
#include "support/temp_dir.h"

namespace decode_test {

using namespace halvesta;
using namespace halvesta::images;
using namespace halvesta::testing;
using namespace std::chrono_literals;

namespace {

// Where the stored picture's top-left (red) and top-right (green) markers must appear once the
// EXIF orientation is applied.
struct OrientationCase {
  int orientation;
  Corner red, green;
};
// Each row tells where two corners of the stored picture end up. For orientation 6 the picture
// needs a quarter turn clockwise, so its top-left red marker is seen at the top right and its
// top-right green one at the bottom right. Two corners are enough to tell all eight cases apart,
// because mirrored and turned pictures never share the same pair.
const OrientationCase kOrientations[] = {
    {1, Corner::TopLeft, Corner::TopRight},    {2, Corner::TopRight, Corner::TopLeft},
    {3, Corner::BottomRight, Corner::BottomLeft}, {4, Corner::BottomLeft, Corner::BottomRight},
    {5, Corner::TopLeft, Corner::BottomLeft},  {6, Corner::TopRight, Corner::BottomRight},
    {7, Corner::BottomRight, Corner::TopRight}, {8, Corner::BottomLeft, Corner::TopLeft},
};

struct Container {
  const char* extension;
  // Takes the picture as stored and the orientation to record with it; the pixels are not turned
  // here, so only the decoder can bring the markers to their expected corners.
  std::function<std::string(const Image&, int)> encode;
};
const Container kContainers[] = {
    {"jpg", [](const Image& i, int o) { return with_exif(jpeg_of(i), o); }},
    {"png", [](const Image& i, int o) { return png_with_exif(png_of(i), o); }},
    {"tif", [](const Image& i, int o) { return tiff_of(i, o); }},
    {"webp", [](const Image& i, int o) { return webp_of(i, o); }},
};

TEST(Decode, AppliesAllEightOrientationsInEveryContainer) {
  TempDir dir;
  for (const Container& c : kContainers) {
    for (const OrientationCase& o : kOrientations) {
      SCOPED_TRACE(std::string(c.extension) + " orientation " + std::to_string(o.orientation));
      const auto path = dir / ("o" + std::to_string(o.orientation) + "." + c.extension);
      write_file(path, c.encode(marked_image(80, 40), o.orientation));
      // The decode keeps the layout and sample type of the file, so the result is brought to one
      // 8-bit RGB form before the markers are compared across containers.
      const Image img = platform::to_rgb8_over_white(decode(path));
      // Orientations 5 to 8 swap the axes: the stored 80 × 40 picture must come out 40 × 80, while
      // 1 to 4 leave its size alone.
      const bool quarter = o.orientation >= 5;
      EXPECT_EQ(img.width, quarter ? 40u : 80u);
      EXPECT_EQ(img.height, quarter ? 80u : 40u);
      EXPECT_EQ(marker_at(img, o.red), "red");
      EXPECT_EQ(marker_at(img, o.green), "green");
    }
  }
}

TEST(Decode, TakesTheFormatFromTheContentAndKeepsTheFileLayout) {
  TempDir dir;
  // A PNG named .jpg decodes as PNG; the scaled route does not open it as JPEG.
  write_file(dir / "png.jpg", png_of(marked_image(3000, 40)));
  EXPECT_EQ(decode(dir / "png.jpg").width, 3000u);
  // The extension passed here says jpg while the bytes are PNG. The width of 3000 is over the 2800
  // limit, so it is the content and not the size that makes the scaled route decline.
  EXPECT_FALSE(decode_scaled(dir / "png.jpg", "jpg"));

  Image deep = marked_image(10, 8);
  deep = platform::to_u16(deep);
  // This only sets the field and converts no samples, so the data must already hold three samples
  // a pixel when the PNG is written.
  deep.layout = platform::PixelLayout::Rgb;
  write_file(dir / "deep.png", png_of(deep));
  const DecodedImage d = decode(dir / "deep.png");
  EXPECT_EQ(d.sample, platform::SampleType::U16);
  EXPECT_EQ(d.layout, platform::PixelLayout::Rgb);

  Image grey;
  grey.width = 4;
  grey.height = 2;
  grey.layout = platform::PixelLayout::GreyAlpha;
  // Eight pixels as pairs of grey and alpha. The third is grey 20 with alpha 0, so the comparison
  // of the data below also requires that the colour under a fully transparent pixel survives.
  grey.data = {0, 255, 10, 128, 20, 0, 30, 255, 40, 255, 50, 255, 60, 255, 70, 255};
  write_file(dir / "ga.tiff", tiff_of(grey));
  const DecodedImage g = decode(dir / "ga.tiff");
  EXPECT_EQ(g.layout, platform::PixelLayout::GreyAlpha);
  EXPECT_EQ(g.data, grey.data);
}

TEST(Decode, FailsWithDecodeOrFileErrors) {
  TempDir dir;
  const std::string jpeg = jpeg_of(marked_image(64, 64));
  const std::string png = png_of(marked_image(64, 64));
  // IHDR of a 40,000 × 100 picture: refused by the width limit before any pixel is read.
  const std::string wide = std::string("\x89PNG\r\n\x1a\n", 8) +
                           png_chunk("IHDR", std::string("\0\0\x9c\x40\0\0\0\x64\x08\x02\0\0\0", 13)) +
                           png_chunk("IEND", "");
  // The cases cover data that ends too early, a size over the limit, bytes of no picture format
  // and an empty file. All of them must give the same code, whatever the extension.
  const std::pair<const char*, std::string> cases[] = {
      {"cut.jpg", jpeg.substr(0, jpeg.size() / 2)},
      {"cut.png", png.substr(0, png.size() / 2)},
      {"wide.png", wide},
      {"text.jpg", "plain text, not a picture"},
      {"cut.webp", webp_of(marked_image(32, 32)).substr(0, 40)},
      {"empty.tif", ""},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_file(dir / name, bytes);
    const AppError e = error_of([&] { decode(dir / name); });
    EXPECT_EQ(e.code(), "DECODE");
    // The wording for broken data is left open; only the refusal by width is pinned to a phrase,
    // just below the loop, to show that the limit and not the absent pixel data caused it.
    EXPECT_FALSE(e.message().empty());
  }
  EXPECT_NE(error_of([&] { decode(dir / "wide.png"); }).message().find("exceeds user limit"), std::string::npos);
  // A file that cannot be opened is a file error and not a decode error, so callers can tell a
  // missing original from a damaged one.
  const AppError missing = error_of([&] { decode(dir / "missing.png"); });
  EXPECT_EQ(missing.code(), "FILE_IO");
  EXPECT_EQ(missing.message(), "文件操作失败：No such file or directory (os error 2)");
}

TEST(Decode, NeverReadsCameraRawThroughTheTiffDecoder) {
  TempDir dir;
  // The DNG's first directory is a valid 16 × 12 RGB thumbnail the TIFF decoder could read.
  write_file(dir / "photo.dng", tiny_dng(96, 64));
  write_file(dir / "same.tif", tiny_dng(96, 64));
  // The control: these same bytes under a .tif name decode to the 16-pixel thumbnail, so the
  // refusals below come from the extension and not from unreadable data.
  EXPECT_EQ(decode(dir / "same.tif").width, 16u);
  for (const char* name : {"photo.dng", "photo.NEF", "photo.cr2"}) {
    // The prefix keeps the copy of photo.dng from landing on its own source, which copy_file would
    // refuse. All three copies hold the same DNG bytes, and the upper-case NEF shows that the case
    // of the extension does not matter.
    std::filesystem::copy_file(dir / "photo.dng", dir / ("c-" + std::string(name)));
    EXPECT_EQ(error_of([&] { decode(dir / ("c-" + std::string(name))); }).code(), "DECODE") << name;
  }
}

TEST(Unpremultiply, FollowsTheRoundingRule) {
  const std::vector<std::uint8_t> in = {64, 32, 0, 128, 10, 20, 30, 0, 10, 20, 30, 255, 200, 100, 50, 100};
  const DecodedImage out = unpremultiplied(in, 4, 1);
  // Each colour becomes colour × 255 / alpha, halves rounded up and capped at 255: 64 at alpha 128
  // gives 127.5, so 128, and 200 at alpha 100 gives 510, so 255. Pixels with alpha 0 or 255 pass
  // through unchanged, which also avoids a division by zero.
  EXPECT_EQ(out.data, (std::vector<std::uint8_t>{128, 64, 0, 128, 10, 20, 30, 0, 10, 20, 30, 255, 255, 255, 128, 100}));
  EXPECT_EQ(out.layout, platform::PixelLayout::Rgba);
}

TEST(ScaledDecode, RendersLargeOriginalsUprightAtTheLongEdge) {
  TempDir dir;
  const Image big = marked_image(3000, 2000);
  write_file(dir / "big.jpg", jpeg_of(big));
  write_file(dir / "turned.jpg", with_exif(jpeg_of(big), 6));
  write_file(dir / "small.jpg", jpeg_of(marked_image(2800, 1800)));
  write_file(dir / "big.webp", webp_of(marked_image(3000, 100)));
  write_file(dir / "big.tiff", tiff_of(marked_image(3000, 200)));

  const auto plain = decode_scaled(dir / "big.jpg", "jpg");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->image.width, 2800u);
  // 2000 × 2800 / 3000 is 1866.67, rounded to the nearest pixel. The width and height beside the
  // image remain those of the original, not of the render.
  EXPECT_EQ(plain->image.height, 1867u);
  EXPECT_EQ(std::pair(plain->width, plain->height), std::pair(3000u, 2000u));
  EXPECT_EQ(plain->image.layout, platform::PixelLayout::Rgba);

  const auto turned = decode_scaled(dir / "turned.jpg", "jpeg");
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->image.height, 2800u);
  // The original's size is given upright as well: orientation 6 turns the stored 3000 × 2000 into
  // 2000 × 3000, so the long edge brought to 2800 is now the height.
  EXPECT_EQ(std::pair(turned->width, turned->height), std::pair(2000u, 3000u));
  EXPECT_EQ(marker_at(platform::to_rgb8_over_white(turned->image), Corner::TopRight), "red");

  const auto tiff = decode_scaled(dir / "big.tiff", "tiff");
  ASSERT_TRUE(tiff);
  EXPECT_EQ(std::pair(tiff->image.width, tiff->image.height), std::pair(2800u, 187u));

  EXPECT_FALSE(decode_scaled(dir / "small.jpg", "jpg"));   // the long edge must exceed 2800
  EXPECT_FALSE(decode_scaled(dir / "big.webp", "webp"));   // not a scaled-decode format
  // A missing file gives an empty result here, where the built-in decode throws a file error.
  EXPECT_FALSE(decode_scaled(dir / "missing.jpg", "jpg"));
}

TEST(ScaledDecode, OpaqueRendersSkipPremultiplicationAndTranslucentOnesRoundTrip) {
  Image translucent;
  translucent.width = 40;
  translucent.height = 40;
  translucent.layout = platform::PixelLayout::Rgba;
  for (int i = 0; i < 1600; ++i) translucent.data.insert(translucent.data.end(), {200, 100, 50, 128});
  const struct {
    const char* name;
    std::string bytes;
    bool opaque;
    std::uint8_t red;  // straight alpha in both cases
  } cases[] = {{"jpeg", jpeg_of(solid_image(40, 40, {200, 100, 50})), true, 200},
               {"png with alpha", png_of(translucent), false, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScaledRaster raster = decode_rgba_scaled(c.bytes, 20);
    EXPECT_EQ(raster.opaque, c.opaque);
    // At alpha 128 the red of 200 is stored as 200 × 128 / 255, about 100. Dividing it out again
    // gives about 199, hence the tolerance of 3 further down.
    EXPECT_NEAR(raster.rgba[0], c.opaque ? 200 : 100, 2);  // premultiplied only with alpha
    // The raster is moved from here, so everything read from it has to be checked before this
    // line.
    const Image straight = straight_alpha(std::move(raster));
    EXPECT_EQ(straight.layout, platform::PixelLayout::Rgba);
    EXPECT_NEAR(straight.data[0], c.red, 3);
  }
}

TEST(ScaledDecode, ConvertsAnEmbeddedProfileToSrgbAndRefusesBadArguments) {
  // A linear-light picture of value 128 is about 188 in sRGB.
  const std::string profile = linear_rgb_profile();
  const std::string jpeg = jpeg_of(solid_image(64, 64, {128, 128, 128}));
  std::string tagged = jpeg;
  for (const auto& s : {app2_icc_segment(profile, 1, 1)}) tagged = insert_after_soi(tagged, s);
  const ScaledRaster raster = decode_rgba_scaled(tagged, 32);
  EXPECT_EQ(raster.width, 32u);
  EXPECT_NEAR(raster.rgba[0], 188, 3);
  EXPECT_EQ(raster.rgba[3], 255);
  // The same picture without the profile stays at 128, which ties the rise to 188 to the
  // conversion.
  EXPECT_NEAR(decode_rgba_scaled(jpeg, 32).rgba[0], 128, 2);

  const AppError zero = error_of([&] { decode_rgba_scaled(jpeg, 0); });
  EXPECT_EQ(zero.code(), "VALIDATION_ERROR");
  EXPECT_EQ(zero.message(), "max_edge 必须为正");
  const AppError garbage = error_of([&] { decode_rgba_scaled("not an image", 100); });
  EXPECT_EQ(garbage.code(), "IMAGE_DECODE");
  EXPECT_EQ(garbage.message(), "图像数据无法解析");
  // The first 200 bytes are still taken for an image, so the failure comes later than for the
  // garbage above and carries another message.
  EXPECT_EQ(error_of([&] { decode_rgba_scaled(jpeg.substr(0, 200), 100); }).message(), "缩略图解码失败");
}

// The decoder helper replaced by scripts, so each way it can answer is exercised.
class PlatformDecode : public ::testing::Test {
 protected:
  // The tool is set for the whole process. Without this, later tests would run a script in a
  // temporary folder that is already removed.
  void TearDown() override { platform::set_image_tool(platform::default_image_tool()); }
  // One time-out fills both limits of the tool, so a short value applies to size queries and
  // renders alike.
  void use_tool(const std::string& body, std::chrono::milliseconds timeout = 10s) {
    platform::set_image_tool({fake_tool(dir_.path(), body), timeout, timeout});
  }
  std::filesystem::path cache() const { return dir_ / "cache"; }
  TempDir dir_;
};

TEST_F(PlatformDecode, ReadsTheSizeLinesOfTheHelper) {
  struct Case {
    std::string output;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  // Spaces, a plus sign and carriage returns around a number are accepted. A line whose value is
  // empty, not a number or too large for 32 bits is passed over for a later one, so 99999999999
  // gives way to 20. A missing or zero side makes the whole answer unusable.
  const Case cases[] = {
      {"/photos/a.heic\n  pixelWidth: 6000\n  pixelHeight: 4000\n", std::pair(6000u, 4000u)},
      {"pixelWidth: +12\r\npixelHeight:  7 \r\n", std::pair(12u, 7u)},
      {"pixelWidth:\npixelWidth: x\npixelWidth: 30\npixelHeight: 99999999999\npixelHeight: 20\n", std::pair(30u, 20u)},
      {"/photos/a.heic\n  pixelWidth: 6000\n", std::nullopt},
      {"  pixelWidth: 0\n  pixelHeight: 4000\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // The text goes through a file, so that the shell never interprets its line breaks and
    // carriage returns.
    write_file(dir_ / "out.txt", c.output);
    use_tool("cat '" + (dir_ / "out.txt").string() + "'; exit 1");  // the status is not examined
    if (c.size) {
      EXPECT_EQ(platform_dimensions(dir_ / "a.heic"), *c.size);
    } else {
      const AppError e = error_of([&] { platform_dimensions(dir_ / "a.heic"); });
      EXPECT_EQ(e.code(), "PLATFORM_DECODE");
      EXPECT_EQ(e.message(), "无法读取原图尺寸");
    }
  }
}

TEST_F(PlatformDecode, DecodesTheScratchPngAndRemovesIt) {
  std::filesystem::create_directories(cache());
  write_file(dir_ / "render.png", png_of(marked_image(40, 30)));
  // The sixth argument, the source path, is left out of the comparison and the eighth is the
  // scratch file to fill. A changed command line ends with status 9 and so fails the decode.
  use_tool("[ \"$1 $2 $3 $4 $5 $7\" = \"-s format png -Z 1400 --out\" ] || exit 9\ncp '" +
           (dir_ / "render.png").string() + "' \"$8\"");
  const DecodedImage img = platform_decode(dir_ / "a.heic", cache());
  EXPECT_EQ(img.width, 40u);
  EXPECT_TRUE(files_with_prefix(cache(), "native-").empty());
}

TEST_F(PlatformDecode, FailuresLeaveNoScratchFile) {
  std::filesystem::create_directories(cache());
  // A render that wrote part of its output and then failed.
  use_tool("echo partial > \"$8\"; echo '  the tool broke  ' >&2; exit 1");
  AppError e = error_of([&] { platform_decode(dir_ / "a.heic", cache()); });
  EXPECT_EQ(e.code(), "PLATFORM_DECODE");
  // The message is what the helper wrote to its error stream, with the surrounding blanks trimmed.
  EXPECT_EQ(e.message(), "the tool broke");
  EXPECT_TRUE(files_with_prefix(cache(), "native-").empty());

  // A render that never ends is stopped at the time-out.
  use_tool("echo partial > \"$8\"; exec sleep 300", 300ms);
  e = error_of([&] { platform_decode(dir_ / "a.heic", cache()); });
  EXPECT_EQ(e.code(), "PLATFORM_DECODE");
  // The message speaks in whole seconds, so a limit of 300 ms is told as 1 second.
  EXPECT_EQ(e.message(), "系统图像工具超过 1 秒仍未完成，已停止");
  EXPECT_TRUE(files_with_prefix(cache(), "native-").empty());
  e = error_of([&] { platform_dimensions(dir_ / "a.heic"); });
  EXPECT_EQ(e.message(), "系统图像工具超过 1 秒仍未完成，已停止");

  // A scratch file that is not a picture.
  use_tool("echo junk > \"$8\"");
  // This helper ends with status 0, so the failure is found only when its output is decoded, hence
  // the code of the built-in decoder.
  EXPECT_EQ(error_of([&] { platform_decode(dir_ / "a.heic", cache()); }).code(), "DECODE");
  EXPECT_TRUE(files_with_prefix(cache(), "native-").empty());

  // A helper that is missing or cannot be started: a file error naming it.
  const std::filesystem::path missing = dir_ / "no-such-helper";
  platform::set_image_tool({missing, 1s, 1s});
  e = error_of([&] { platform_decode(dir_ / "a.heic", cache()); });
  EXPECT_EQ(e.code(), "FILE_IO");
  EXPECT_EQ(e.message(), "文件操作失败：No such file or directory (os error 2)（缺少图像解码程序：" + missing.string() + "）");
  EXPECT_EQ(error_of([&] { platform_dimensions(dir_ / "a.heic"); }).message(), e.message());
  // The file exists but may not be executed, so starting it fails with another system error and
  // another explanation than a missing helper.
  write_file(dir_ / "not-a-program", "");
  platform::set_image_tool({dir_ / "not-a-program", 1s, 1s});
  e = error_of([&] { platform_dimensions(dir_ / "a.heic"); });
  EXPECT_EQ(e.code(), "FILE_IO");
  EXPECT_EQ(e.message(), "文件操作失败：Permission denied (os error 13)（无法启动图像解码程序：" +
                             (dir_ / "not-a-program").string() + "）");
}

}  // namespace

}  // namespace decode_test
