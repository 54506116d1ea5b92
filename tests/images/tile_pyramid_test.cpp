/*
 * Tests the cutting of photos into JPEG tiles of at most 256 pixels a side, from plain buffers up
 * to files on disk. The first tests work on RGBA bytes: a level is halved out of the full image
 * and a tile is cut from that level's buffer. The next ones write encoded originals to a temporary
 * folder, take the fingerprint and then request tiles under that digest. The last ones put a cache
 * of rendered levels in between and compare its tiles with uncached ones. Refusals are matched by
 * their text, so rewording a message fails a test.
 */
#include "images/tile_pyramid.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "images/color_engine.h"
#include "images/fixtures.h"
#include "images/image_pipeline.h"
#include "platform/image_codecs.h"
#include "store/domain.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace halvesta::images::tile_pyramid {
namespace {

// Alpha is 128 like the colours, four bytes to a pixel. The cast comes first so that the whole
// product is computed in size_t and not in 32 bits.
std::vector<std::uint8_t> grey(std::uint32_t w, std::uint32_t h) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 128);
}

// Catches AppError alone, so an exception of another type leaves the helper and fails the test
// through gtest. A call that returns normally is recorded without stopping the test, and the
// checks after it still run.
void expect_error(const std::function<void()>& f, const std::string& code, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error; expected " << message;
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), message);
    EXPECT_FALSE(e.retriable());
  }
}

// Each level halves both sides and rounds up, and levels are added until the longer side is at
// most 256. A side of 1 stays 1.
TEST(TilePyramid, LevelCountsAndSizes) {
  struct Case {
    std::uint32_t w, h;
    unsigned levels;
    unsigned level;
    std::uint32_t lw, lh;
  };
  // For 6000 × 4000 the width goes 6000, 3000, 1500, 750, 375, 188, which makes six levels, with
  // 375 / 2 rounded up to 188. 256 needs no second level while 257 does, giving 129.
  for (const Case& c : std::vector<Case>{{6000, 4000, 6, 5, 188, 125},
                                         {200, 100, 1, 0, 200, 100},
                                         {256, 256, 1, 0, 256, 256},
                                         {257, 10, 2, 1, 129, 5},
                                         {1000, 600, 3, 2, 250, 150},
                                         {1000, 600, 3, 1, 500, 300},
                                         {1, 5000, 6, 5, 1, 157}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(level_count(c.w, c.h), c.levels);
    EXPECT_EQ(level_size(c.w, c.h, c.level), std::make_pair(c.lw, c.lh));
  }
}

// Level 1 is 500 × 300, so it has two columns and two rows. The last column is 500 - 256 = 244
// wide and the last row 300 - 256 = 44 high; edge tiles are not padded.
TEST(TilePyramid, TilesOfLevelOneOfA1000By600Photo) {
  const Pixels level = level_pixels(1000, 600, grey(1000, 600), 1);
  ASSERT_EQ(level.width, 500u);
  ASSERT_EQ(level.height, 300u);
  struct Case {
    std::uint32_t x, y, w, h;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 256, 256}, {1, 0, 244, 256}, {0, 1, 256, 44}, {1, 1, 244, 44}}) {
    const Pixels t = tile_pixels(level.rgba, level.width, level.height, c.x, c.y);
    EXPECT_EQ(t.width, c.w);
    EXPECT_EQ(t.height, c.h);
    EXPECT_EQ(t.rgba.size(), static_cast<std::size_t>(c.w) * c.h * 4);
  }
  // Column 2 would begin at pixel 512, past the width of 500.
  expect_error([&] { tile_pixels(level.rgba, level.width, level.height, 2, 0); }, "VALIDATION_ERROR",
               "瓦片坐标超出图像范围");
  // 16777216 × 256 is 2^32, which wraps to 0 in 32-bit arithmetic. A bounds check on such a
  // product would mistake this column for column 0.
  expect_error([&] { tile_pixels(level.rgba, level.width, level.height, 16'777'216, 0); }, "VALIDATION_ERROR",
               "瓦片坐标超出图像范围");
  // The largest 32-bit row: adding one to it in 32 bits gives 0, so a check written as "y + 1 <=
  // rows" would let it through.
  expect_error([&] { tile_pixels(level.rgba, level.width, level.height, 0, 0xFFFFFFFFu); }, "VALIDATION_ERROR",
               "瓦片坐标超出图像范围");
}

// 1000 × 600 has levels 0 to 2 and 200 × 100 has level 0 alone, so each refused number is the
// first one past the end.
TEST(TilePyramid, LevelsBeyondThePyramidAreRefused) {
  expect_error([] { level_pixels(1000, 600, grey(1000, 600), 3); }, "VALIDATION_ERROR", "层级 3 超出金字塔");
  expect_error([] { level_pixels(200, 100, grey(200, 100), 1); }, "VALIDATION_ERROR", "层级 1 超出金字塔");
  expect_error([] { level_pixels(0, 100, {}, 0); }, "VALIDATION_ERROR", "金字塔尺寸必须为正");
  // Only the long side decides the depth: 6000 × 1 still reaches level 5, with the height held at
  // 1 while the width shrinks to 188.
  EXPECT_EQ(level_pixels(6000, 1, grey(6000, 1), 5).width, 188u);
}

TEST(TilePyramid, TileRowsAreCopiedFromTheirPlace) {
  // 300 × 2 image whose red channel is the column modulo 256 and green the row.
  std::vector<std::uint8_t> rgba(300 * 2 * 4);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 300; ++x) {
      // Blue and alpha stay 0 from the vector's own initialisation.
      rgba[(y * 300 + x) * 4] = static_cast<std::uint8_t>(x % 256);
      rgba[(y * 300 + x) * 4 + 1] = static_cast<std::uint8_t>(y);
    }
  const Pixels t = tile_pixels(rgba, 300, 2, 1, 0);
  ASSERT_EQ(t.width, 44u);
  ASSERT_EQ(t.height, 2u);
  EXPECT_EQ(t.rgba[0], 0);         // column 256
  EXPECT_EQ(t.rgba[43 * 4], 43);   // column 299
  // Index 44 * 4 is the first pixel of the second row, because a tile's rows are packed at the
  // tile's own width and not at the 300 pixels of the source.
  EXPECT_EQ(t.rgba[44 * 4 + 1], 1);  // second row
}

TEST(TilePyramid, DownsampleTakesTheFloorOfTheMean) {
  const std::vector<std::uint8_t> row = {0, 0, 0, 255, 255, 255, 255, 255, 100, 100, 100, 255};
  // The first two pixels average to (0 + 255) / 2 = 127.5, cut to 127. The third has no neighbour
  // and is averaged with itself alone, so an odd edge keeps its colour and the width rounds up to
  // 2.
  const Pixels half = downsample_2x(3, 1, row);
  EXPECT_EQ(half.width, 2u);
  EXPECT_EQ(half.height, 1u);
  EXPECT_EQ(half.rgba, (std::vector<std::uint8_t>{127, 127, 127, 255, 100, 100, 100, 255}));

  // Four pixels, alpha averaged like the colours, no premultiplication.
  const std::vector<std::uint8_t> square = {10, 0, 0, 0, 11, 0, 0, 255, 12, 0, 0, 255, 14, 0, 0, 1};
  // Red is (10 + 11 + 12 + 14) / 4 = 11.75, cut to 11, and alpha (0 + 255 + 255 + 1) / 4 = 127.75,
  // cut to 127.
  EXPECT_EQ(downsample_2x(2, 2, square).rgba, (std::vector<std::uint8_t>{11, 0, 0, 127}));

  const std::vector<std::uint8_t> one = {1, 2, 3, 4};
  EXPECT_EQ(downsample_2x(1, 1, one).rgba, one);

  expect_error([] { downsample_2x(0, 1, {}); }, "VALIDATION_ERROR", "降采样尺寸必须为正");
  // Two pixels need eight bytes and get four; the length must match the size exactly before pixels
  // are read.
  expect_error([] { downsample_2x(2, 1, {0, 0, 0, 0}); }, "VALIDATION_ERROR", "像素缓冲长度与尺寸不匹配");
  expect_error([] { tile_pixels({0, 0, 0}, 1, 1, 0, 0); }, "VALIDATION_ERROR", "像素缓冲长度与尺寸不匹配");
}

// The buffer is changed in place. Black at alpha 128 becomes 255 - 128 = 127, and alpha is blended
// by the same formula: 128 × 128 / 255 + 127 is about 191, so it does not end at 255.
TEST(TilePyramid, TransparentPixelsBecomeWhite) {
  std::vector<std::uint8_t> px = {10, 20, 30, 0, 10, 20, 30, 255, 0, 0, 0, 128};
  lay_over_white(px);
  EXPECT_EQ(px, (std::vector<std::uint8_t>{255, 255, 255, 255, 10, 20, 30, 255, 127, 127, 127, 191}));
}

// The name holds the digest, then level, column and row in that order. 4294967295 is the largest
// 32-bit column and must appear in full, neither negative nor shortened.
TEST(TilePyramid, TileNames) {
  const std::string digest(64, 'a');
  EXPECT_EQ(tile_name(digest, 2, 0, 1), "v3." + digest + ".2.0.1.jpg");
  EXPECT_EQ(tile_name(digest, 0, 4294967295u, 10), "v3." + digest + ".0.4294967295.10.jpg");
}

}  // namespace
}  // namespace halvesta::images::tile_pyramid

namespace halvesta::images::tile_pyramid {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// Originals and tiles share one temporary folder, and gtest builds a new fixture for each test, so
// no tile from another test can satisfy an existence check.
class TileWriteTest : public ::testing::Test {
 protected:
  fs::path original(const std::string& name, const std::string& bytes) {
    const fs::path p = tmp_.path() / name;
    testing::write_file(p, bytes);
    return p;
  }
  // Builds the path through tile_name without creating a file, so it also serves to check that a
  // refused tile was not written.
  fs::path target(const std::string& digest, std::uint8_t level, std::uint32_t x, std::uint32_t y) {
    return tmp_.path() / tile_name(digest, level, x, y);
  }
  static platform::Image decoded(const fs::path& p) {
    return platform::decode_image(testing::read_file(p), platform::ImageFormat::Jpeg, platform::DecodeLimits{});
  }
  testing::TempDir tmp_{"halvesta-tiles"};
};

TEST_F(TileWriteTest, EdgeTilesKeepTheirSize) {
  const fs::path o = original("a.jpg", testing::jpeg_of(testing::marked_image(1000, 600)));
  const std::string digest = fingerprint(o);
  const fs::path t = target(digest, 1, 1, 1);
  EXPECT_EQ(write_tile_jpeg(o, 1, 1, 1, t, digest), std::make_pair(244u, 44u));
  const platform::Image tile = decoded(t);
  EXPECT_EQ(tile.width, 244u);
  EXPECT_EQ(tile.height, 44u);
  // Tile (1, 1) is the last column and row of level 1, so it contains the photo's own bottom-right
  // corner and its marker.
  EXPECT_EQ(testing::marker_at(tile, testing::Corner::BottomRight), "yellow");

  const fs::path small = original("s.jpg", testing::jpeg_of(testing::marked_image(200, 100)));
  const std::string sd = fingerprint(small);
  EXPECT_EQ(write_tile_jpeg(small, 0, 0, 0, target(sd, 0, 0, 0), sd), std::make_pair(200u, 100u));
  const AppError beyond = error_of([&] { write_tile_jpeg(small, 1, 0, 0, target(sd, 1, 0, 0), sd); });
  EXPECT_EQ(beyond.code(), "VALIDATION_ERROR");
  EXPECT_EQ(beyond.message(), "层级 1 超出金字塔");
  // The refusal must come before the target file appears.
  EXPECT_FALSE(fs::exists(target(sd, 1, 0, 0)));
  EXPECT_EQ(error_of([&] { write_tile_jpeg(o, 3, 0, 0, target(digest, 3, 0, 0), digest); }).message(),
            "层级 3 超出金字塔");
  EXPECT_EQ(error_of([&] { write_tile_jpeg(o, 1, 2, 0, target(digest, 1, 2, 0), digest); }).message(),
            "瓦片坐标超出图像范围");
}

TEST_F(TileWriteTest, TilesAreRenderedOnlyFromTheRecordedContent) {
  const fs::path o = original("a.jpg", testing::jpeg_of(testing::marked_image(300, 200)));
  const std::string recorded = fingerprint(o);
  // The new picture has the same path and the same 300 × 200 size, so the content digest is what
  // tells the two apart.
  testing::write_file(o, testing::jpeg_of(testing::solid_image(300, 200, testing::kBlue)));  // edited since
  const fs::path t = target(recorded, 0, 0, 0);
  const AppError e = error_of([&] { write_tile_jpeg(o, 0, 0, 0, t, recorded); });
  EXPECT_EQ(e.code(), "FILE_CHANGED");
  EXPECT_EQ(e.message(), "原图内容已改变，请重新导入");
  EXPECT_FALSE(fs::exists(t));
  EXPECT_TRUE(testing::files_with_prefix(tmp_.path(), "v3.").empty());
}

TEST_F(TileWriteTest, TransparentPixelsAreWhite) {
  platform::Image img;
  img.width = 4;
  img.height = 4;
  img.layout = platform::PixelLayout::Rgba;
  // JPEG has no alpha channel, so without the white underlay these pixels would come out black.
  // The check allows a difference of 2 because the encoding is lossy.
  img.data.assign(4 * 4 * 4, 0);  // fully transparent black
  const fs::path o = original("t.png", platform::encode_png(img));
  const std::string digest = fingerprint(o);
  write_tile_jpeg(o, 0, 0, 0, target(digest, 0, 0, 0), digest);
  const platform::Image tile = decoded(target(digest, 0, 0, 0));
  EXPECT_TRUE(testing::near({tile.data[0], tile.data[1], tile.data[2]}, {255, 255, 255}, 2));
}

TEST_F(TileWriteTest, LargeOriginalsUpperLevelsAreSrgbAndFullResolutionKeepsItsProfile) {
  const std::string profile = testing::linear_rgb_profile();
  const std::string jpeg = testing::jpeg_of(testing::marked_image(3000, 2000), 85);
  const fs::path o = original("big.jpg", testing::insert_after_soi(
                                             jpeg, testing::app2_icc_segment(profile, 1, 1)));
  const std::string digest = fingerprint(o);
  // The same original is read at two levels because they differ in colour handling: level 1 is
  // converted and declares sRGB, while level 0 keeps the embedded profile.
  write_tile_jpeg(o, 1, 0, 0, target(digest, 1, 0, 0), digest);
  write_tile_jpeg(o, 0, 0, 0, target(digest, 0, 0, 0), digest);
  EXPECT_EQ(declared_rgb_profile(testing::read_file(target(digest, 1, 0, 0))), srgb_profile_bytes());
  EXPECT_EQ(declared_rgb_profile(testing::read_file(target(digest, 0, 0, 0))), profile);
}

TEST_F(TileWriteTest, UpperLevelsOfTurnedOriginalsAreUpright) {
  // Stored 3000 × 2000 with orientation 6: upright 2000 × 3000, level 1 is 1000 × 1500.
  const fs::path o =
      original("turned.jpg", testing::with_exif(testing::jpeg_of(testing::marked_image(3000, 2000), 85), 6));
  const std::string digest = fingerprint(o);
  // Column 3 starts at 768 and row 5 at 1280, which leaves 1000 - 768 = 232 by 1500 - 1280 = 220.
  // Without the turn, level 1 would be 1500 × 1000 and have no row 5.
  EXPECT_EQ(write_tile_jpeg(o, 1, 3, 5, target(digest, 1, 3, 5), digest), std::make_pair(232u, 220u));
  write_tile_jpeg(o, 1, 3, 0, target(digest, 1, 3, 0), digest);
  // A quarter turn clockwise brings the stored top-left (red) marker to the top right.
  EXPECT_EQ(testing::marker_at(decoded(target(digest, 1, 3, 0)), testing::Corner::TopRight), "red");
}

}  // namespace
}  // namespace halvesta::images::tile_pyramid

namespace halvesta::images::tile_pyramid {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// Tiles cut from a kept level are the bytes a fresh render writes, at both routes, and the level
// is rendered once for many tiles.
TEST(LevelCacheTest, KeptLevelsGiveTheSameTileBytes) {
  testing::TempDir tmp("halvesta-level-cache");
  const std::string profile = testing::linear_rgb_profile();
  const fs::path o = tmp / "big.jpg";
  testing::write_file(o, testing::insert_after_soi(testing::jpeg_of(testing::marked_image(3000, 2000), 85),
                                                   testing::app2_icc_segment(profile, 1, 1)));
  const std::string digest = fingerprint(o);
  // Room for both levels at once: 3000 × 2000 × 4 is 24 million bytes and 1500 × 1000 × 4 another
  // 6 million, against about 67 million.
  LevelCache cache(64u << 20);
  for (std::uint8_t level : {0, 1}) {
    for (std::uint32_t x : {0u, 3u}) {
      // The prefix keeps the uncached tile beside the cached one in the same folder, so neither
      // overwrites the other.
      const fs::path fresh = tmp / ("fresh-" + tile_name(digest, level, x, 1));
      const fs::path cached = tmp / tile_name(digest, level, x, 1);
      EXPECT_EQ(write_tile_jpeg(o, level, x, 1, fresh, digest),
                write_tile_jpeg(o, level, x, 1, cached, digest, cache));
      EXPECT_EQ(testing::read_file(fresh), testing::read_file(cached)) << int(level) << " " << x;
    }
  }
}

TEST(LevelCacheTest, RendersOnceKeepsNoFailureAndStaysWithinItsBytes) {
  LevelCache cache(1000);
  int renders = 0;
  // Makes a render function for a level w pixels wide and one high, which weighs w * 4 bytes. The
  // counter rises when the cache calls it, not when it is made.
  const auto level = [&](std::uint32_t w) {
    return [&renders, w] {
      ++renders;
      return Level{{w, 1, std::vector<std::uint8_t>(w * 4, 1)}, std::nullopt};
    };
  };
  EXPECT_EQ(cache.get("a", level(100))->pixels.width, 100u);
  // Offers a 7-pixel level under a known key; getting 100 back shows that the kept level was used
  // and this function was not run.
  EXPECT_EQ(cache.get("a", level(7))->pixels.width, 100u);
  EXPECT_EQ(renders, 1);
  // A failed render is not kept: the next request renders again.
  EXPECT_THROW(cache.get("b", [&]() -> Level { throw AppError("DECODE", "坏"); }), AppError);
  EXPECT_EQ(cache.get("b", level(100))->pixels.width, 100u);
  EXPECT_EQ(renders, 2);
  // A third level of 400 bytes drops the least recently used one ("b", as "a" was used again).
  cache.get("a", level(1));
  cache.get("c", level(100));
  EXPECT_EQ(renders, 3);
  cache.get("a", level(1));
  EXPECT_EQ(renders, 3);
  // Rendering "b" again proves that it was the one dropped when "c" came in: three levels of 400
  // bytes would be 1200, over the budget of 1000.
  cache.get("b", level(100));
  EXPECT_EQ(renders, 4);
  // A level larger than the whole budget is handed out but not kept.
  cache.get("huge", level(300));
  cache.get("huge", level(300));
  // Each of the two requests for 300 × 4 = 1200 bytes had to render, taking the count from 4 to 6.
  EXPECT_EQ(renders, 6);
}

}  // namespace
}  // namespace halvesta::images::tile_pyramid
