// Resampling and fitting arithmetic of the pixel operations.
#include "platform/pixel_ops.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace halvesta::platform;

namespace {

Image grey_row(std::vector<std::uint8_t> values, std::uint32_t height = 1) {
  Image img;
  img.width = static_cast<std::uint32_t>(values.size());
  img.height = height;
  img.layout = PixelLayout::Grey;
  for (std::uint32_t y = 0; y < height; ++y) img.data.insert(img.data.end(), values.begin(), values.end());
  return img;
}

TEST(Resize, BoxIsTheAreaWeightedMeanOfTheFootprint) {
  EXPECT_EQ(resize(grey_row({0, 100, 200, 50}), 2, 1, Filter::Box).data, (std::vector<std::uint8_t>{50, 125}));
  // Footprints [0, 1.5) and [1.5, 3): (0 + 45) / 1.5 and (45 + 180) / 1.5.
  EXPECT_EQ(resize(grey_row({0, 90, 180}), 2, 1, Filter::Box).data, (std::vector<std::uint8_t>{30, 150}));
  // Both directions at once: a 2 × 2 block becomes its mean.
  Image block = grey_row({10, 20}, 2);
  block.data = {10, 20, 30, 41};
  EXPECT_EQ(resize(block, 1, 1, Filter::Box).data, (std::vector<std::uint8_t>{25}));
  // 16-bit samples keep their range.
  Image deep;
  deep.width = 2;
  deep.height = 1;
  deep.layout = PixelLayout::Grey;
  deep.sample = SampleType::U16;
  const std::uint16_t v[2] = {65535, 65533};
  deep.data.assign(reinterpret_cast<const std::uint8_t*>(v), reinterpret_cast<const std::uint8_t*>(v) + 4);
  const Image one = resize(deep, 1, 1, Filter::Box);
  std::uint16_t out;
  std::memcpy(&out, one.data.data(), 2);
  EXPECT_EQ(out, 65534);
}

TEST(Resize, TriangleKeepsFlatAreasFlatAndSameSizeIsACopy) {
  const Image flat = grey_row(std::vector<std::uint8_t>(300, 77), 200);
  const Image out = resize(flat, 280, 187, Filter::Triangle);
  EXPECT_EQ(out.width, 280u);
  EXPECT_EQ(out.height, 187u);
  for (std::uint8_t px : out.data) ASSERT_EQ(px, 77);
  EXPECT_EQ(resize(flat, 300, 200, Filter::Triangle).data, flat.data);
}

TEST(FitWithin, KeepsTheAspectRatioRoundsAndNeverEnlarges) {
  struct Case {
    std::uint32_t w, h, bound, rw, rh;
  };
  for (const Case& c : {Case{2400, 1600, 320, 320, 213}, Case{2400, 1600, 1400, 1400, 933},
                        Case{2100, 2800, 320, 240, 320}, Case{300, 200, 320, 300, 200},
                        Case{5000, 3, 320, 320, 1}, Case{3, 5000, 1400, 1, 1400}, Case{1601, 1, 1400, 1400, 1}}) {
    EXPECT_EQ(fit_within(c.w, c.h, std::min(c.w, c.bound), std::min(c.h, c.bound)), std::pair(c.rw, c.rh))
        << c.w << "x" << c.h << " in " << c.bound;
  }
}

}  // namespace
