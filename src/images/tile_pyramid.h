#pragma once
// The canvas tile pyramid: level 0 is the upright original at full resolution, each further level
// halves the previous one (rounding up) until the long edge fits in one 256-pixel tile. Tiles are
// cut from a level on a 256-pixel grid (edge tiles are smaller, never padded) and stored in the
// cache directory as JPEG files named by the original's content digest.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvesta::images::tile_pyramid {

inline constexpr std::uint32_t kTileSize = 256;
inline constexpr int kTileFormatVersion = 3;

// 8-bit RGBA pixels, rows top to bottom without padding (width × height × 4 bytes).
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// 1 + the halvings of max(width, height) needed until it is at most 256.
unsigned level_count(std::uint32_t width, std::uint32_t height);
// The size of a level: max(1, ⌈W / 2^level⌉) × max(1, ⌈H / 2^level⌉).
std::pair<std::uint32_t, std::uint32_t> level_size(std::uint32_t width, std::uint32_t height, unsigned level);

// Each output pixel is the floor of the mean of the (up to four) source pixels it covers, every
// channel alike. "VALIDATION_ERROR" for a zero size or a buffer of the wrong length.
Pixels downsample_2x(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba);
// Level `level` of a level-0 image; "VALIDATION_ERROR" "层级 N 超出金字塔" beyond the top level.
Pixels level_pixels(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba,
                    std::uint8_t level);
// Tile (x, y) of an image; "VALIDATION_ERROR" "瓦片坐标超出图像范围" when its origin lies outside.
Pixels tile_pixels(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                   std::uint32_t x, std::uint32_t y);

// Every channel v, alpha included, becomes ((255 - a) * 255 + v * a) / 255: colours laid over white.
void lay_over_white(std::vector<std::uint8_t>& rgba);

// Renders tile (x, y) of `level` from the original into `target` (through a temporary file) and
// returns its size. The tile is named by the original's recorded digest, so it is rendered only
// from bytes that hash to `content_sha256`: an original changed since it was recorded fails with
// "FILE_CHANGED" and leaves no tile under the old digest. Levels above 0 of large JPEG, PNG and
// TIFF originals are rendered straight at the level's size, in sRGB; everything else from the
// full decode, with the original's own profile.
std::pair<std::uint32_t, std::uint32_t> write_tile_jpeg(const std::filesystem::path& original, std::uint8_t level,
                                                        std::uint32_t x, std::uint32_t y,
                                                        const std::filesystem::path& target,
                                                        std::string_view content_sha256);

// One level of an original as tiles are cut from it, with the ICC profile its tiles carry.
struct Level {
  Pixels pixels;
  std::optional<std::string> profile;
};

// Levels rendered lately, so that the tiles of one view are cut from one decode of the original
// instead of one each. Keyed by the content digest, the level and the original's extension (the
// inputs of a render), so a tile cut from a kept level has the bytes a fresh render gives. Holds at
// most `max_bytes` of pixels, dropping the least recently used level first; a request for a level
// being rendered waits for that render, and a failed render is kept by nobody.
class LevelCache {
 public:
  explicit LevelCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  std::shared_ptr<const Level> get(const std::string& key, const std::function<Level()>& render);

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const Level>>;
  std::size_t max_bytes_;
  std::mutex mu_;
  std::size_t bytes_ = 0;
  std::list<Entry> recent_;  // most recently used first
  std::map<std::string, std::list<Entry>::iterator, std::less<>> kept_;
  std::map<std::string, std::shared_future<std::shared_ptr<const Level>>, std::less<>> rendering_;
};

// The same as `write_tile_jpeg`, taking the level from `cache` (rendering it there when missing).
std::pair<std::uint32_t, std::uint32_t> write_tile_jpeg(const std::filesystem::path& original, std::uint8_t level,
                                                        std::uint32_t x, std::uint32_t y,
                                                        const std::filesystem::path& target,
                                                        std::string_view content_sha256, LevelCache& cache);

// "v3." + digest + "." + level + "." + x + "." + y + ".jpg".
std::string tile_name(std::string_view content_sha256, std::uint8_t level, std::uint32_t x, std::uint32_t y);

}  // namespace halvesta::images::tile_pyramid
