// Resampling and fitting arithmetic of the pixel operations.
#include "platform/pixel_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace pixel_ops_test {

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

// The filters as pixel_ops.h defines them, in double precision, one output sample at a time.
double tap_weight(Filter filter, double scale, double center, std::int64_t i) {
  // When shrinking, the kernel is stretched by the scale so that it covers the source samples
  // under the output one; when enlarging it keeps its own width.
  const double widen_by = std::max(1.0, scale);
  switch (filter) {
    case Filter::Box:
      // The weight is the length of the overlap between source sample [i, i + 1) and the
      // footprint. For 3 samples to 2, the first output has center 0.75 and scale 1.5, so its
      // weights are 1, 0.5 and 0.
      return std::max(0.0, std::min<double>(i + 1, center + scale / 2) - std::max<double>(i, center - scale / 2));
    case Filter::Triangle: return std::max(0.0, 1.0 - std::abs(i + 0.5 - center) / widen_by);
    case Filter::Lanczos3: {
      const double x = (i + 0.5 - center) / widen_by;
      if (std::abs(x) >= 3) return 0;
      // The value at zero is set by hand, since the formula would be 0 / 0 there.
      const auto sinc = [](double v) { return v == 0 ? 1.0 : std::sin(M_PI * v) / (M_PI * v); };
      return sinc(x) * sinc(x / 3);
    }
  }
  return 0;
}

// Builds one row of weights per output sample, with an entry for each input sample, zeros
// included. Dividing by the sum makes a row add up to 1, so a flat image stays flat even at the
// borders, where part of the kernel falls outside.
std::vector<std::vector<double>> weights_of(std::uint32_t in, std::uint32_t out, Filter filter) {
  std::vector<std::vector<double>> rows(out, std::vector<double>(in));
  const double scale = static_cast<double>(in) / out;
  for (std::uint32_t o = 0; o < out; ++o) {
    double sum = 0;
    for (std::uint32_t i = 0; i < in; ++i) sum += rows[o][i] = tap_weight(filter, scale, (o + 0.5) * scale, i);
    for (double& w : rows[o]) w /= sum;
  }
  return rows;
}

// Filters vertically into one row of doubles, then horizontally, and rounds only once at the end,
// so that hardly any error of its own enters the comparison. It reads data byte by byte and
// therefore suits 8-bit samples only.
Image reference_resize(const Image& in, std::uint32_t width, std::uint32_t height, Filter filter) {
  const auto wx = weights_of(in.width, width, filter), wy = weights_of(in.height, height, filter);
  const unsigned ch = in.channels();
  Image out = in;
  out.width = width;
  out.height = height;
  out.data.assign(std::size_t(width) * height * ch, 0);
  std::vector<double> columns(std::size_t(in.width) * ch);
  for (std::uint32_t oy = 0; oy < height; ++oy) {
    std::fill(columns.begin(), columns.end(), 0.0);
    for (std::uint32_t y = 0; y < in.height; ++y)
      if (wy[oy][y] != 0)
        for (std::size_t j = 0; j < columns.size(); ++j) columns[j] += wy[oy][y] * in.data[y * columns.size() + j];
    for (std::uint32_t ox = 0; ox < width; ++ox)
      for (unsigned c = 0; c < ch; ++c) {
        double v = 0;
        for (std::uint32_t x = 0; x < in.width; ++x) v += wx[ox][x] * columns[std::size_t(x) * ch + c];
        // Clamping comes before the half is added: 255 becomes 255.5 and truncates to 255, whereas
        // an unclamped Lanczos overshoot could leave the byte range.
        out.data[(std::size_t(oy) * width + ox) * ch + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0) + 0.5);
      }
  }
  return out;
}

// Noise over hard edges: the worst case for rounding and for the negative lobes.
Image textured(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  Image img;
  img.width = width;
  img.height = height;
  img.layout = layout;
  img.data.resize(std::size_t(width) * height * channel_count(layout));
  // The fixed seed makes the noise the same in every run.
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < img.data.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const std::size_t x = (i / channel_count(layout)) % width;
    // The top four bits give 0 to 15, and less 8 that is -8 to 7. The stripes, five pixels wide,
    // thus hold 22 to 37 or 212 to 227, which cannot wrap in a byte.
    img.data[i] = static_cast<std::uint8_t>(((x / 5) % 2 ? 220 : 30) + static_cast<int>(seed >> 28) - 8);
  }
  return img;
}

TEST(Resize, BoxIsTheAreaWeightedMeanOfTheFootprint) {
  EXPECT_EQ(resize(grey_row({0, 100, 200, 50}), 2, 1, Filter::Box).data, (std::vector<std::uint8_t>{50, 125}));
  // Footprints [0, 1.5) and [1.5, 3): (0 + 45) / 1.5 and (45 + 180) / 1.5.
  EXPECT_EQ(resize(grey_row({0, 90, 180}), 2, 1, Filter::Box).data, (std::vector<std::uint8_t>{30, 150}));
  // Both directions at once: a 2 × 2 block becomes its mean.
  Image block = grey_row({10, 20}, 2);
  // The sum is 101 and the mean 25.25, so 25 is expected.
  block.data = {10, 20, 30, 41};
  EXPECT_EQ(resize(block, 1, 1, Filter::Box).data, (std::vector<std::uint8_t>{25}));
  // 16-bit samples keep their range.
  Image deep;
  deep.width = 2;
  deep.height = 1;
  deep.layout = PixelLayout::Grey;
  deep.sample = SampleType::U16;
  // Two samples near the top of the range average to 65534; going through 8 bits would lose so
  // small a difference.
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
    // Capping the bounds at the image's own size keeps it from being enlarged: 300 x 200 in 320
    // asks for a 300 x 200 box. For 2400 x 1600 in 320 the height is 1600 * 320 / 2400 = 213.3,
    // rounded to 213, while 5000 x 3 would give 0.19 and is held at 1.
    EXPECT_EQ(fit_within(c.w, c.h, std::min(c.w, c.bound), std::min(c.h, c.bound)), std::pair(c.rw, c.rh))
        << c.w << "x" << c.h << " in " << c.bound;
  }
}

TEST(Resize, EightBitSamplesStayWithinOneOfTheExactFilter) {
  struct Case {
    std::uint32_t w, h, ow, oh;
    PixelLayout layout;
    Filter filter;
  };
  const Case cases[] = {
      {460, 307, 350, 234, PixelLayout::Rgb, Filter::Box},        // a DCT-scaled photo to its preview
      {375, 250, 80, 53, PixelLayout::Rgb, Filter::Box},          // to its thumbnail
      {97, 61, 30, 200, PixelLayout::Grey, Filter::Triangle},     // down one way, up the other
      {64, 48, 150, 17, PixelLayout::Rgba, Filter::Lanczos3},     // negative lobes, clamped
      {33, 20, 7, 5, PixelLayout::GreyAlpha, Filter::Box},
      {200, 3, 1, 1, PixelLayout::Rgb, Filter::Lanczos3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.ow) + "x" +
                 std::to_string(c.oh) + " filter " + std::to_string(static_cast<int>(c.filter)));
    const Image in = textured(c.w, c.h, c.layout);
    const Image fast = resize(in, c.ow, c.oh, c.filter), exact = reference_resize(in, c.ow, c.oh, c.filter);
    ASSERT_EQ(fast.data.size(), exact.data.size());
    EXPECT_EQ(fast.layout, c.layout);
    int worst = 0;
    for (std::size_t i = 0; i < fast.data.size(); ++i) worst = std::max(worst, std::abs(fast.data[i] - exact.data[i]));
    EXPECT_LE(worst, 1);
    // A second run on the same input must give identical bytes, not merely bytes within the
    // tolerance.
    EXPECT_EQ(resize(in, c.ow, c.oh, c.filter).data, fast.data);
  }
}

}  // namespace

}  // namespace pixel_ops_test
