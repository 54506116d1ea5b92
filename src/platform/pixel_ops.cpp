/*
 * Turns, rescales and converts images held in memory, each result being a new Image unless the
 * input already has the wanted form. Resizing first computes, per axis, which source samples feed
 * each output sample and with what weights; then for every output row it sums the source rows
 * vertically and filters that single row horizontally. 8-bit images go through fixed-point
 * arithmetic and 16-bit ones through float, while floating-point images are refused unless the
 * size is unchanged. The conversions share u8_of and u16_of, which read one sample of whatever
 * type.
 */
#include "platform/pixel_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace halvesta::platform {

namespace {

// An image of the same size (or exchanged sides) in another layout, its pixels zero.
Image blank_like(const Image& in, PixelLayout layout, SampleType sample, bool transposed = false) {
  Image out;
  out.width = transposed ? in.height : in.width;
  out.height = transposed ? in.width : in.height;
  out.layout = layout;
  out.sample = sample;
  // row_bytes depends on width, layout and sample, so these have to be set before the buffer is
  // sized.
  out.data.resize(out.row_bytes() * out.height);
  return out;
}

}  // namespace

// Walks the output and looks up the source pixel for each position. Orientations 5 to 8 exchange
// the sides. With orientation 6 a 4 by 3 image becomes 3 by 4, and output (0, 0) takes source (0,
// 2): the bottom left corner moves to the top left, a quarter turn clockwise. 1 and values out of
// range return the image as it came.
Image apply_orientation(Image in, int orientation) {
  if (orientation < 2 || orientation > 8) return in;
  const bool transposed = orientation >= 5;
  const std::size_t w = in.width, h = in.height, pb = in.pixel_bytes();
  Image out = blank_like(in, in.layout, in.sample, transposed);
  const std::size_t ow = out.width, oh = out.height;
  for (std::size_t y = 0; y < oh; ++y) {
    for (std::size_t x = 0; x < ow; ++x) {
      std::size_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = h - 1 - x; break;
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;
        case 8: sx = w - 1 - y, sy = x; break;
      }
      std::memcpy(out.data.data() + (y * ow + x) * pb, in.data.data() + (sy * w + sx) * pb, pb);
    }
  }
  return out;
}

namespace {

// Per output index: the first source index and the weights of the following source indexes.
struct Taps {
  std::vector<std::uint32_t> start;
  // Taps in use, at most stride; the rest of an output index's slot stays zero and is not read.
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output index
  std::uint32_t stride = 0;
};

// sin(px)/px is 0/0 at zero, so its limit there is returned directly.
double sinc(double x) {
  if (x == 0) return 1;
  const double px = 3.14159265358979323846 * x;
  return std::sin(px) / px;
}

// Maps each output sample's centre into source coordinates and weighs the source samples around
// it. Box filter, 3 to 2: scale is 1.5 and support 0.75, so output 0 has its centre at 0.75 and
// covers 0 to 1.5. That is all of source 0 and half of source 1: raw weights 1 and 0.5, normalised
// to 2/3 and 1/3. Both sizes must be at least 1.
Taps make_taps(std::uint32_t in, std::uint32_t out, Filter filter) {
  const double scale = static_cast<double>(in) / out;
  // When shrinking, the kernel is stretched by the scale so that no source sample is passed over;
  // when enlarging it keeps its natural width.
  const double widen_by = std::max(1.0, scale);
  const double support = filter == Filter::Box ? scale / 2 : filter == Filter::Triangle ? widen_by : 3 * widen_by;
  Taps t;
  // The window is twice the support wide; the two extra places are for samples it only partly
  // covers at its ends.
  t.stride = static_cast<std::uint32_t>(std::ceil(support * 2)) + 2;
  t.start.resize(out);
  t.count.resize(out);
  t.weights.assign(static_cast<std::size_t>(out) * t.stride, 0.0f);
  std::vector<double> w(t.stride);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::floor(center - support));
    // The window is cut off at the image's edges instead of reading outside; dividing by the sum
    // below makes up for the missing taps.
    const std::int64_t first = std::max<std::int64_t>(0, lo);
    const std::int64_t last = std::min<std::int64_t>(in - 1, static_cast<std::int64_t>(std::ceil(center + support)));
    double sum = 0;
    std::uint32_t n = 0;
    std::int64_t begin = -1;
    for (std::int64_t i = first; i <= last && n < t.stride; ++i) {
      double weight;
      bool inside;
      if (filter == Filter::Box) {
        // The weight is the length of source pixel i, from i to i + 1, that lies inside the
        // window.
        weight = std::min<double>(i + 1, center + support) - std::max<double>(i, center - support);
        inside = weight > 0;
      } else if (filter == Filter::Triangle) {
        // Falls linearly with the distance between pixel centres. For 4 to 2, output 0 has centre
        // 1 and support 2, giving 0.75, 0.75 and 0.25 for sources 0 to 2.
        weight = 1.0 - std::abs(i + 0.5 - center) / support;
        inside = weight > 0;
      } else {
        // The lobes of the sinc are negative in places: the support, not the sign, bounds the taps.
        const double x = (i + 0.5 - center) / widen_by;
        inside = std::abs(x) < 3;
        weight = inside ? sinc(x) * sinc(x / 3) : 0;
      }
      // Samples before the first tap are passed over and the first one after the last ends the
      // search, so the taps are contiguous and start plus count describes them.
      if (!inside) {
        if (begin < 0) continue;
        break;
      }
      if (begin < 0) begin = i;
      w[n++] = weight;
      sum += weight;
    }
    if (n == 0) {  // cannot happen for in, out >= 1; kept as a guard
      begin = std::min<std::int64_t>(in - 1, static_cast<std::int64_t>(center));
      w[0] = sum = 1;
      n = 1;
    }
    t.start[o] = static_cast<std::uint32_t>(begin);
    t.count[o] = n;
    // Dividing by the sum makes the weights add up to 1, so an area of one colour keeps its value,
    // at the edges too.
    for (std::uint32_t k = 0; k < n; ++k) t.weights[static_cast<std::size_t>(o) * t.stride + k] = static_cast<float>(w[k] / sum);
  }
  return t;
}

// Adds one weighted source row to the running sums. acc and row must not overlap: __restrict
// promises this to the compiler, which may then vectorise the loop.
template <typename T>
void accumulate(float* __restrict acc, const T* __restrict row, float w, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) acc[j] += w * static_cast<float>(row[j]);
}

// Filters one row of sums along x, with the channel count fixed at compile time so that the inner
// loops can be unrolled. Start indexes count pixels, hence the factor CH.
template <unsigned CH>
void horizontal(const float* __restrict src, float* __restrict dst, const Taps& t, std::uint32_t out_w) {
  for (std::uint32_t o = 0; o < out_w; ++o) {
    const float* s = src + static_cast<std::size_t>(t.start[o]) * CH;
    const float* w = t.weights.data() + static_cast<std::size_t>(o) * t.stride;
    float acc[CH] = {};
    for (std::uint32_t k = 0; k < t.count[o]; ++k)
      for (unsigned c = 0; c < CH; ++c) acc[c] += w[k] * s[k * CH + c];
    for (unsigned c = 0; c < CH; ++c) dst[o * CH + c] = acc[c];
  }
}

// Separable resampling one output row at a time: the source rows under it are summed first
// (contiguous, so the loop is vectorised), then that one row is filtered horizontally.
template <typename T, unsigned CH>
void resample(const Image& in, Image& out, Filter filter) {
  const Taps tx = make_taps(in.width, out.width, filter);
  const Taps ty = make_taps(in.height, out.height, filter);
  const std::size_t in_row = static_cast<std::size_t>(in.width) * CH, out_row = static_cast<std::size_t>(out.width) * CH;
  // One source row of sums and one output row are the only working storage, whatever the image
  // height.
  std::vector<float> column_sums(in_row), filtered(out_row);
  const float max_value = static_cast<float>(std::numeric_limits<T>::max());
  const T* src = reinterpret_cast<const T*>(in.data.data());
  T* dst = reinterpret_cast<T*>(out.data.data());
  for (std::uint32_t oy = 0; oy < out.height; ++oy) {
    std::fill(column_sums.begin(), column_sums.end(), 0.0f);
    for (std::uint32_t k = 0; k < ty.count[oy]; ++k)
      accumulate(column_sums.data(), src + (ty.start[oy] + k) * in_row,
                 ty.weights[static_cast<std::size_t>(oy) * ty.stride + k], in_row);
    horizontal<CH>(column_sums.data(), filtered.data(), tx, out.width);
    T* d = dst + static_cast<std::size_t>(oy) * out_row;
    // Lanczos can overshoot at sharp edges, so values are clamped before the conversion. The clamp
    // comes before adding 0.5, and 65535.5 still truncates to 65535.
    for (std::size_t j = 0; j < out_row; ++j) d[j] = static_cast<T>(std::clamp(filtered[j], 0.0f, max_value) + 0.5f);
  }
}

// 8-bit samples take an integer route: the same taps rounded to 1/16384 (summing to exactly 1),
// so the arithmetic is exact on every instruction set and the clones below give the same bytes.
// The vertical sums keep 6 fractional bits for the horizontal pass: |sum| stays below 2^31 even
// with the negative lobes of Lanczos.
constexpr int kWeightBits = 14;
// A full 255 becomes 255 * 64 = 16320 between the passes, and 16320 * 16384 = 267386880, about an
// eighth of 2^31. Raising either bit count uses up that headroom.
constexpr int kMidBits = 6;

struct FixedTaps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;  // `stride` per output index
  std::uint32_t stride = 0;
};

// Rounds each weight to an integer and gives the remainder to the largest one, where it distorts
// least. Three weights of 1/3 become 5461 each, which sum to 16383, so the first is raised to
// 5462. Without this a flat area could change brightness slightly.
FixedTaps fixed_taps(const Taps& t) {
  FixedTaps f{t.start, t.count, std::vector<std::int32_t>(t.weights.size()), t.stride};
  for (std::size_t o = 0; o < t.start.size(); ++o) {
    const float* w = t.weights.data() + o * t.stride;
    std::int32_t* q = f.weights.data() + o * t.stride;
    std::int32_t sum = 0;
    std::uint32_t largest = 0;
    for (std::uint32_t k = 0; k < t.count[o]; ++k) {
      q[k] = static_cast<std::int32_t>(std::lround(w[k] * (1 << kWeightBits)));
      sum += q[k];
      if (q[k] > q[largest]) largest = k;
    }
    q[largest] += (1 << kWeightBits) - sum;
  }
  return f;
}

// One output row's vertical sums over `n` source rows, `len` samples each.
__attribute__((target_clones("avx2", "default"))) void vertical_u8(const std::uint8_t* const* rows,
                                                                   const std::int32_t* w, std::uint32_t n,
                                                                   std::int32_t* __restrict mid, std::size_t len) {
  // Half of the divisor 256, so that the closing shift by 8 rounds to nearest instead of down.
  constexpr std::int32_t half = 1 << (kWeightBits - kMidBits - 1);
  {
    // The first row assigns instead of adding, which sets up mid without clearing it. It therefore
    // needs at least one row, which make_taps ensures.
    const std::uint8_t* __restrict r = rows[0];
    const std::int32_t w0 = w[0];
    for (std::size_t j = 0; j < len; ++j) mid[j] = w0 * r[j] + half;
  }
  for (std::uint32_t k = 1; k < n; ++k) {
    const std::uint8_t* __restrict r = rows[k];
    const std::int32_t wk = w[k];
    for (std::size_t j = 0; j < len; ++j) mid[j] += wk * r[j];
  }
  // Flat white gives 255 * 16384 + 128, which shifts down to 16320, that is 255 with 6 fractional
  // bits. Sums may be negative here and keep their sign.
  for (std::size_t j = 0; j < len; ++j) mid[j] >>= kWeightBits - kMidBits;
}

// Has to be inlined into its caller: only then is the loop compiled for each instruction set that
// horizontal_u8 is cloned for.
template <unsigned CH>
[[gnu::always_inline]] inline void horizontal_fixed(const std::int32_t* __restrict mid, std::uint8_t* __restrict dst,
                                                    const FixedTaps& t, std::uint32_t out_w) {
  constexpr int shift = kWeightBits + kMidBits;
  for (std::uint32_t o = 0; o < out_w; ++o) {
    const std::int32_t* s = mid + static_cast<std::size_t>(t.start[o]) * CH;
    const std::int32_t* w = t.weights.data() + static_cast<std::size_t>(o) * t.stride;
    std::int32_t acc[CH];
    // Starts from one half in 20-bit fixed point, so the shift below rounds to nearest.
    for (unsigned c = 0; c < CH; ++c) acc[c] = 1 << (shift - 1);
    for (std::uint32_t k = 0, n = t.count[o]; k < n; ++k)
      for (unsigned c = 0; c < CH; ++c) acc[c] += w[k] * s[k * CH + c];
    // The negative lobes can push a result below 0 or above 255; without the clamp it would wrap
    // around in the cast.
    for (unsigned c = 0; c < CH; ++c) dst[o * CH + c] = static_cast<std::uint8_t>(std::clamp(acc[c] >> shift, 0, 255));
  }
}

// Turns the run-time channel count into a template argument once per row, outside the pixel loops.
__attribute__((target_clones("avx2", "default"))) void horizontal_u8(unsigned channels, const std::int32_t* mid,
                                                                     std::uint8_t* dst, const FixedTaps& t,
                                                                     std::uint32_t out_w) {
  switch (channels) {
    case 1: horizontal_fixed<1>(mid, dst, t, out_w); break;
    case 2: horizontal_fixed<2>(mid, dst, t, out_w); break;
    case 3: horizontal_fixed<3>(mid, dst, t, out_w); break;
    default: horizontal_fixed<4>(mid, dst, t, out_w); break;
  }
}

void resample_u8(const Image& in, Image& out, Filter filter) {
  const FixedTaps tx = fixed_taps(make_taps(in.width, out.width, filter));
  const FixedTaps ty = fixed_taps(make_taps(in.height, out.height, filter));
  const unsigned ch = in.channels();
  const std::size_t in_row = static_cast<std::size_t>(in.width) * ch, out_row = static_cast<std::size_t>(out.width) * ch;
  std::vector<std::int32_t> mid(in_row);
  // Pointers into the source image for one output row; the stride is the largest count any row can
  // have.
  std::vector<const std::uint8_t*> rows(ty.stride);
  for (std::uint32_t oy = 0; oy < out.height; ++oy) {
    const std::uint32_t n = ty.count[oy];
    for (std::uint32_t k = 0; k < n; ++k) rows[k] = in.data.data() + (ty.start[oy] + k) * in_row;
    // Neighbouring output rows may share source rows, but each sums them afresh, so no state
    // passes from one output row to the next.
    vertical_u8(rows.data(), ty.weights.data() + static_cast<std::size_t>(oy) * ty.stride, n, mid.data(), in_row);
    horizontal_u8(ch, mid.data(), out.data.data() + static_cast<std::size_t>(oy) * out_row, tx, out.width);
  }
}

template <typename T>
void resample_any(const Image& in, Image& out, Filter filter) {
  switch (in.channels()) {
    case 1: resample<T, 1>(in, out, filter); break;
    case 2: resample<T, 2>(in, out, filter); break;
    case 3: resample<T, 3>(in, out, filter); break;
    default: resample<T, 4>(in, out, filter); break;
  }
}

// Reads one sample as 8 bits, rounding to nearest. A 16-bit 32768 gives (32768 * 255 + 32767) /
// 65535 = 128, and 65535 gives 255.
std::uint8_t u8_of(const std::uint8_t* p, SampleType s) {
  switch (s) {
    case SampleType::U8: return *p;
    case SampleType::U16: {
      std::uint16_t v;
      // The pixels are a plain byte vector, so wider samples are copied out instead of being read
      // through a cast pointer.
      std::memcpy(&v, p, 2);
      return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
    }
    case SampleType::F32: {
      float v;
      std::memcpy(&v, p, 4);
      // Written as a negated comparison so that NaN, for which every comparison is false, becomes
      // 0 along with negative values.
      if (!(v > 0)) return 0;
      return static_cast<std::uint8_t>(std::min(v, 1.0f) * 255.0f + 0.5f);
    }
  }
  return 0;
}

std::uint16_t u16_of(const std::uint8_t* p, SampleType s) {
  switch (s) {
    // 257 is 65535 / 255, so both ends map exactly: 255 becomes 65535 and 128 becomes 32896.
    case SampleType::U8: return static_cast<std::uint16_t>(*p * 257u);
    case SampleType::U16: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case SampleType::F32: {
      float v;
      std::memcpy(&v, p, 4);
      if (!(v > 0)) return 0;
      return static_cast<std::uint16_t>(std::min(v, 1.0f) * 65535.0f + 0.5f);
    }
  }
  return 0;
}

}  // namespace

Image resize(const Image& in, std::uint32_t width, std::uint32_t height, Filter filter) {
  // Tested before the sample type, so a floating-point image asked for at its own size is returned
  // and not refused.
  if (width == in.width && height == in.height) return in;
  if (in.sample == SampleType::F32) throw CodecError("resampling of floating-point samples is not supported");
  Image out;
  // A requested side of zero is raised to one pixel, which also keeps make_taps from dividing by
  // zero.
  out.width = std::max<std::uint32_t>(1, width);
  out.height = std::max<std::uint32_t>(1, height);
  out.layout = in.layout;
  out.sample = in.sample;
  out.data.resize(out.row_bytes() * out.height);
  if (in.sample == SampleType::U8)
    resample_u8(in, out, filter);
  else
    resample_any<std::uint16_t>(in, out, filter);
  return out;
}

// Scales both sides by the smaller of the two ratios, neither of which exceeds 1, so an image is
// never enlarged. 4000 by 3000 within 1000 by 1000 has ratios 0.25 and 0.333 and becomes 1000 by
// 750. A very thin image keeps at least one pixel: 10000 by 10 within 100 by 100 becomes 100 by 1.
// An image with a zero side is returned unchanged.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t bound_w,
                                                   std::uint32_t bound_h) {
  if (w == 0 || h == 0) return {w, h};
  const double ratio = std::min({static_cast<double>(std::min(w, bound_w)) / w,
                                 static_cast<double>(std::min(h, bound_h)) / h});
  const auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(v * ratio)));
  };
  return {side(w), side(h)};
}

Image to_rgba8(Image in) {
  if (in.sample == SampleType::U8 && in.layout == PixelLayout::Rgba) return in;
  Image out = blank_like(in, PixelLayout::Rgba, SampleType::U8);
  const std::size_t n = static_cast<std::size_t>(in.width) * in.height;
  // The common 8-bit RGB case gets a loop without per-sample type tests; the general one below
  // would give the same bytes.
  if (in.sample == SampleType::U8 && in.layout == PixelLayout::Rgb) {
    const std::uint8_t* __restrict s = in.data.data();
    std::uint8_t* __restrict d = out.data.data();
    for (std::size_t i = 0; i < n; ++i) {
      d[4 * i] = s[3 * i];
      d[4 * i + 1] = s[3 * i + 1];
      d[4 * i + 2] = s[3 * i + 2];
      d[4 * i + 3] = 255;
    }
    return out;
  }
  const unsigned ch = in.channels(), ss = sample_size(in.sample);
  const std::uint8_t* s = in.data.data();
  std::uint8_t* d = out.data.data();
  for (std::size_t i = 0; i < n; ++i, s += ch * ss, d += 4) {
    // One or two channels mean grey, with or without alpha, so the single value is repeated in all
    // three colours.
    if (ch <= 2) {
      d[0] = d[1] = d[2] = u8_of(s, in.sample);
    } else {
      d[0] = u8_of(s, in.sample);
      d[1] = u8_of(s + ss, in.sample);
      d[2] = u8_of(s + 2 * ss, in.sample);
    }
    // Alpha is the last channel of both layouts that have it; the others become opaque.
    d[3] = has_alpha(in.layout) ? u8_of(s + (ch - 1) * ss, in.sample) : 255;
  }
  return out;
}

Image to_rgb8_over_white(Image in) {
  if (in.layout == PixelLayout::Rgb && in.sample == SampleType::U8) return in;
  Image out = blank_like(in, PixelLayout::Rgb, SampleType::U8);
  const std::size_t n = static_cast<std::size_t>(in.width) * in.height;
  std::uint8_t* d = out.data.data();
  if (!has_alpha(in.layout)) {
    const unsigned ch = in.channels(), ss = sample_size(in.sample);
    const std::uint8_t* s = in.data.data();
    for (std::size_t i = 0; i < n; ++i, s += ch * ss, d += 3) {
      if (ch == 1) {
        d[0] = d[1] = d[2] = u8_of(s, in.sample);
      } else {
        for (unsigned c = 0; c < 3; ++c) d[c] = u8_of(s + c * ss, in.sample);
      }
    }
    return out;
  }
  // Consumes the input, so the pixel count and the output buffer have to be taken from it before
  // this point.
  const Image rgba = to_rgba8(std::move(in));
  const std::uint8_t* s = rgba.data.data();
  for (std::size_t i = 0; i < n; ++i, s += 4, d += 3) {
    const unsigned a = s[3];
    if (a == 255) {
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
      continue;
    }
    // Mixes the colour with white by alpha, rounding down. Black at alpha 128 gives 127 * 255 /
    // 255 = 127, and alpha 0 gives pure white.
    for (unsigned c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(((255 - a) * 255 + a * s[c]) / 255);
  }
  return out;
}

// Widens or converts every sample, alpha included, and keeps the channel layout.
Image to_u16(Image in) {
  if (in.sample == SampleType::U16) return in;
  Image out = blank_like(in, in.layout, SampleType::U16);
  const std::size_t samples = static_cast<std::size_t>(in.width) * in.height * in.channels();
  const unsigned ss = sample_size(in.sample);
  for (std::size_t i = 0; i < samples; ++i) {
    const std::uint16_t v = u16_of(in.data.data() + i * ss, in.sample);
    std::memcpy(out.data.data() + i * 2, &v, 2);
  }
  return out;
}

// Expects 8-bit RGBA and works in place. Since resize filters each channel on its own,
// premultiplied colour keeps transparent pixels from tinting their neighbours. Colour 200 at alpha
// 128 becomes (25600 + 127) / 255 = 100; at alpha 0 the colour is lost.
void premultiply_rgba8(Image& image) {
  std::uint8_t* p = image.data.data();
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    const unsigned a = p[3];
    if (a == 255 || a == 0) {
      if (a == 0) p[0] = p[1] = p[2] = 0;
      continue;
    }
    for (unsigned c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * a + 127) / 255);
  }
}

// Reverses premultiply_rgba8 up to rounding: 100 at alpha 128 gives (64 + 25500) / 128 = 199,
// where 200 went in. Alpha 0 is skipped because it would be the divisor.
void unpremultiply_rgba8(std::uint8_t* p, std::size_t pixel_count) {
  for (std::size_t i = 0; i < pixel_count; ++i, p += 4) {
    const unsigned a = p[3];
    if (a == 0 || a == 255) continue;
    // A colour larger than its alpha, which rounding or filtering can produce, would exceed 255
    // and is capped there.
    for (unsigned c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::min(255u, (a / 2 + p[c] * 255u) / a));
  }
}

}  // namespace halvesta::platform
