/*
 * Cuts square JPEG tiles for zoomed views out of one original photo. A request reads the original,
 * checks its digest, renders one whole pyramid level as RGBA, then copies the wanted tile out and
 * saves it without alpha. A level comes from a scaled decode when format and size allow, otherwise
 * from a full decode halved step by step. Both routes must agree on level sizes, since the tile
 * grid is laid on them. With a LevelCache, concurrent requests share one render per key, and its
 * mutex is not held while rendering.
 */
#include "images/tile_pyramid.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/digest.h"
#include "images/color_engine.h"
#include "images/image_pipeline.h"
#include "images/scaled_decode.h"
#include "platform/image_codecs.h"
#include "platform/pixel_ops.h"
#include "store/domain.h"

namespace halvesta::images::tile_pyramid {
namespace {

// Halves rounding up, 257 to 129, without an e + 1 that would wrap at the largest 32-bit value.
std::uint32_t half_up(std::uint32_t e) { return e / 2 + (e % 2); }

AppError validation(std::string message) { return AppError("VALIDATION_ERROR", std::move(message)); }

bool length_matches(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
  return rgba.size() == static_cast<std::uint64_t>(w) * h * 4;
}

constexpr std::uint32_t kFastRouteEdge = 2800;

// A level straight from a scaled render of the whole original; nothing whenever the route does
// not apply or fails, and the full route takes over.
std::optional<Level> fast_level(std::string_view bytes, std::string_view extension, std::uint8_t level) {
  if (level == 0) return std::nullopt;
  if (extension != "jpg" && extension != "jpeg" && extension != "png" && extension != "tif" && extension != "tiff")
    return std::nullopt;
  try {
    platform::ImageFormat format = platform::sniff_format(bytes);
    if (format == platform::ImageFormat::Unknown) format = platform::format_for_extension(extension);
    const auto [w, h] = upright_size(bytes, format);
    // A level beyond the top also leaves here, so that the full route reports it as a validation
    // error.
    if (w == 0 || h == 0 || std::max(w, h) <= kFastRouteEdge || level >= level_count(w, h)) return std::nullopt;
    const auto [lw, lh] = level_size(w, h, level);
    ScaledRaster raster = decode_rgba_scaled(bytes, std::max(lw, lh));
    if (raster.rgba.size() < static_cast<std::uint64_t>(raster.width) * raster.height * 4) return std::nullopt;
    // Opaque renders take no alpha step: laying them over white would change nothing.
    const bool opaque = raster.opaque;
    platform::Image image = straight_alpha(std::move(raster));
    if (!opaque) lay_over_white(image.data);
    // The scaled decode is asked for a long edge alone and may miss the exact size; tile
    // coordinates need exactly the size that repeated halving gives.
    if (image.width != lw || image.height != lh) image = platform::resize(image, lw, lh, platform::Filter::Triangle);
    return Level{{image.width, image.height, std::move(image.data)}, srgb_cache_profile_bytes()};
  } catch (const std::exception&) {
    // The failure is dropped here; render_level then tries full_level, whose error is the one the
    // caller sees.
    return std::nullopt;
  }
}

Level full_level(std::string_view bytes, std::string_view extension, std::uint8_t level) {
  platform::Image decoded = decode(bytes, extension);
  // Opaque pixels are expanded to RGBA only: laying them over white would change nothing.
  const bool alpha = platform::has_alpha(decoded.layout);
  platform::Image image = platform::to_rgba8(std::move(decoded));
  if (alpha) lay_over_white(image.data);
  // An empty image fails the size test below even at level 0 and goes to level_pixels, which
  // throws for it.
  Level out;
  // Level 0 is the image itself: moved, not copied, so a large original is held once.
  if (level == 0 && image.width > 0 && image.height > 0)
    out.pixels = {image.width, image.height, std::move(image.data)};
  else
    out.pixels = level_pixels(image.width, image.height, image.data, level);
  out.profile = declared_rgb_profile(bytes);
  return out;
}

// One read serves the digest and the decode, so the pixels are those of the recorded content.
Level render_level(const std::filesystem::path& original, std::uint8_t level, std::string_view content_sha256) {
  const std::string bytes = read_file_bytes(original);
  if (base::sha256_hex(bytes) != content_sha256) throw AppError("FILE_CHANGED", "原图内容已改变，请重新导入");
  const std::string extension = lower_extension(original).value_or("");
  std::optional<Level> rendered = fast_level(bytes, extension, level);
  if (!rendered) rendered = full_level(bytes, extension, level);
  return std::move(*rendered);
}

std::pair<std::uint32_t, std::uint32_t> write_tile(const Level& rendered, std::uint32_t x, std::uint32_t y,
                                                   const std::filesystem::path& target) {
  const Pixels& lv = rendered.pixels;
  if (lv.rgba.size() < static_cast<std::uint64_t>(lv.width) * lv.height * 4)
    throw AppError("DECODE", "瓦片缓冲尺寸不匹配");
  const Pixels tile = tile_pixels(lv.rgba, lv.width, lv.height, x, y);
  platform::Image rgb;
  rgb.width = tile.width;
  rgb.height = tile.height;
  rgb.layout = platform::PixelLayout::Rgb;
  rgb.data.resize(static_cast<std::size_t>(tile.width) * tile.height * 3);
  // Drops the fourth byte of each pixel. Both render routes have laid transparent pixels over
  // white by now, so the tile needs no alpha.
  for (std::size_t i = 0, n = rgb.data.size() / 3; i < n; ++i) std::memcpy(&rgb.data[i * 3], &tile.rgba[i * 4], 3);
  save_cache(rgb, target, rendered.profile);
  return {tile.width, tile.height};
}

}  // namespace

// An edge of 6000 runs 3000, 1500, 750, 375, 188 and gives 6 levels; an edge of 256 or less, zero
// included, gives 1.
unsigned level_count(std::uint32_t width, std::uint32_t height) {
  std::uint32_t edge = std::max(width, height);
  unsigned levels = 1;
  while (edge > kTileSize) {
    edge = half_up(edge);
    ++levels;
  }
  return levels;
}

// Repeats the rounding of downsample_2x, so both render routes land on the same size: 5 × 3
// becomes 3 × 2, then 2 × 1.
std::pair<std::uint32_t, std::uint32_t> level_size(std::uint32_t width, std::uint32_t height, unsigned level) {
  for (unsigned i = 0; i < level; ++i) {
    width = std::max<std::uint32_t>(1, half_up(width));
    height = std::max<std::uint32_t>(1, half_up(height));
  }
  return {width, height};
}

Pixels downsample_2x(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  if (width == 0 || height == 0) throw validation("降采样尺寸必须为正");
  if (!length_matches(rgba, width, height)) throw validation("像素缓冲长度与尺寸不匹配");
  Pixels out;
  out.width = std::max<std::uint32_t>(1, half_up(width));
  out.height = std::max<std::uint32_t>(1, half_up(height));
  if (out.width == width && out.height == height) {
    out.rgba = rgba;
    return out;
  }
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (std::uint32_t j = 0; j < out.height; ++j) {
    for (std::uint32_t i = 0; i < out.width; ++i) {
      unsigned sum[4] = {0, 0, 0, 0};
      unsigned taken = 0;
      // The min calls clip the block at an odd right or bottom edge. In an image 3 pixels wide the
      // last output column covers source column 2 alone, so taken is 2 or 1 there, and dividing by
      // 4 would darken that edge.
      for (std::uint32_t sy = 2 * j; sy < std::min(2 * j + 2, height); ++sy)
        for (std::uint32_t sx = 2 * i; sx < std::min(2 * i + 2, width); ++sx) {
          const std::uint8_t* p = &rgba[(static_cast<std::size_t>(sy) * width + sx) * 4];
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
          ++taken;
        }
      std::uint8_t* o = &out.rgba[(static_cast<std::size_t>(j) * out.width + i) * 4];
      for (int c = 0; c < 4; ++c) o[c] = static_cast<std::uint8_t>(sum[c] / taken);
    }
  }
  return out;
}

Pixels level_pixels(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba,
                    std::uint8_t level) {
  if (width == 0 || height == 0) throw validation("金字塔尺寸必须为正");
  const std::string beyond = "层级 " + std::to_string(level) + " 超出金字塔";
  if (level >= level_count(width, height)) throw validation(beyond);
  Pixels current{width, height, rgba};
  for (unsigned i = 0; i < level; ++i) {
    Pixels next = downsample_2x(current.width, current.height, current.rgba);
    if (next.width == current.width && next.height == current.height) throw validation(beyond);
    current = std::move(next);
  }
  return current;
}

Pixels tile_pixels(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                   std::uint32_t x, std::uint32_t y) {
  if (width == 0 || height == 0 || !length_matches(rgba, width, height))
    throw validation("像素缓冲长度与尺寸不匹配");
  // Widened to 64 bits before multiplying, because a large x or y times 256 could wrap in 32 bits
  // and pass the range check below.
  const std::uint64_t left = static_cast<std::uint64_t>(x) * kTileSize;
  const std::uint64_t top = static_cast<std::uint64_t>(y) * kTileSize;
  if (left >= width || top >= height) throw validation("瓦片坐标超出图像范围");
  Pixels out;
  // In a 600 × 400 image tile (2, 1) starts at 512, 256 and is cut to 88 × 144.
  out.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(kTileSize, width - left));
  out.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(kTileSize, height - top));
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  const std::size_t row_bytes = static_cast<std::size_t>(out.width) * 4;
  for (std::uint32_t r = 0; r < out.height; ++r)
    std::memcpy(&out.rgba[r * row_bytes], &rgba[((top + r) * width + left) * 4], row_bytes);
  return out;
}

void lay_over_white(std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    // Alpha is saved first because the last turn of the loop overwrites it. With a = 128 a channel
    // of 0 becomes 127 * 255 / 255 = 127; with a = 255 a value is kept, with a = 0 it becomes 255.
    const unsigned a = rgba[i + 3];
    for (int c = 0; c < 4; ++c) rgba[i + c] = static_cast<std::uint8_t>(((255 - a) * 255 + rgba[i + c] * a) / 255);
  }
}

std::pair<std::uint32_t, std::uint32_t> write_tile_jpeg(const std::filesystem::path& original, std::uint8_t level,
                                                        std::uint32_t x, std::uint32_t y,
                                                        const std::filesystem::path& target,
                                                        std::string_view content_sha256) {
  return write_tile(render_level(original, level, content_sha256), x, y, target);
}

std::pair<std::uint32_t, std::uint32_t> write_tile_jpeg(const std::filesystem::path& original, std::uint8_t level,
                                                        std::uint32_t x, std::uint32_t y,
                                                        const std::filesystem::path& target,
                                                        std::string_view content_sha256, LevelCache& cache) {
  // The extension belongs in the key because it steers the choice of route and decoder, so equal
  // bytes under two extensions may render differently.
  const std::string key = std::string(content_sha256) + "." + std::to_string(level) + "." +
                          lower_extension(original).value_or("");
  const auto rendered = cache.get(key, [&] { return render_level(original, level, content_sha256); });
  return write_tile(*rendered, x, y, target);
}

// Answers from kept_, else joins a render under way, else renders by itself without holding the
// mutex. The render callback must not ask for its own key again, as it would wait for itself.
std::shared_ptr<const Level> LevelCache::get(const std::string& key, const std::function<Level()>& render) {
  std::promise<std::shared_ptr<const Level>> mine;
  std::unique_lock lock(mu_);
  if (auto it = kept_.find(key); it != kept_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second);
    return it->second->second;
  }
  if (auto it = rendering_.find(key); it != rendering_.end()) {
    // The future is copied because the rendering thread erases the map entry, and the lock is
    // released before waiting because that thread needs it to finish.
    std::shared_future<std::shared_ptr<const Level>> pending = it->second;
    lock.unlock();
    return pending.get();  // rethrows the render's own failure
  }
  rendering_.emplace(key, mine.get_future().share());
  lock.unlock();
  std::shared_ptr<const Level> level;
  try {
    level = std::make_shared<const Level>(render());
  } catch (...) {
    lock.lock();
    // The entry goes before the waiters are told, so a later request starts a fresh render instead
    // of meeting the old failure.
    rendering_.erase(key);
    mine.set_exception(std::current_exception());
    throw;
  }
  lock.lock();
  rendering_.erase(key);
  const std::size_t size = level->pixels.rgba.size();
  // A level larger than the whole budget is handed out but not kept.
  if (size <= max_bytes_) {
    recent_.emplace_front(key, level);
    kept_[key] = recent_.begin();
    bytes_ += size;
    // Ends before reaching the new level, which fits the budget by itself. With a budget of 100
    // and 90 kept, adding 30 drops levels from the back until at least 20 are gone. Holders of a
    // dropped level keep it alive through their shared_ptr.
    while (bytes_ > max_bytes_) {
      bytes_ -= recent_.back().second->pixels.rgba.size();
      kept_.erase(recent_.back().first);
      recent_.pop_back();
    }
  }
  mine.set_value(level);
  return level;
}

// The version is part of the name, so raising kTileFormatVersion makes older tiles miss. Level 2,
// column 0, row 1 ends in .2.0.1.jpg.
std::string tile_name(std::string_view content_sha256, std::uint8_t level, std::uint32_t x, std::uint32_t y) {
  return "v" + std::to_string(kTileFormatVersion) + "." + std::string(content_sha256) + "." +
         std::to_string(level) + "." + std::to_string(x) + "." + std::to_string(y) + ".jpg";
}

}  // namespace halvesta::images::tile_pyramid
