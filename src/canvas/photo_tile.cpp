#include "canvas/photo_tile.h"

#include <filesystem>
#include <system_error>

#include "canvas/canvas.h"
#include "images/background.h"
#include "images/tile_pyramid.h"
#include "platform/image_header.h"

namespace halvesta::canvas {
namespace fs = std::filesystem;
namespace {

// The levels of the photos being viewed: enough for level 0 of a 24-megapixel photo together with
// the levels above it, far below the memory a few concurrent full decodes would take.
images::tile_pyramid::LevelCache& level_cache() {
  static images::tile_pyramid::LevelCache cache(256u << 20);
  return cache;
}

struct TileSource {
  std::string original_path;
  std::string preview_path;
  std::string content_sha256;
};

TileSource tile_source(const store::Store& store, std::string_view project_id, std::string_view asset_id) {
  store::Lease db = store.lease();
  store::Statement st = db.prepare(
      "SELECT p.original_path, p.preview_path, p.content_sha256\n"
      "             FROM source_assets a\n"
      "             JOIN asset_aliases al ON al.asset_id = a.id\n"
      "             JOIN photos p ON p.id = al.photo_id AND p.project_id = a.project_id\n"
      "             WHERE a.id = ? AND a.project_id = ?");
  st.bind(1, asset_id).bind(2, project_id);
  if (!st.step()) throw AppError("NOT_FOUND", "画布资产不属于此项目");
  return {st.text("original_path"), st.text("preview_path"), st.text("content_sha256")};
}

// The tile itself: a link planted at its name is no tile (and is replaced when it is rendered).
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

}  // namespace

PhotoTile canvas_photo_tile(const store::Store& store, platform::AssetScope& assets, std::string_view project_id,
                            std::string_view asset_id, std::uint8_t level, std::uint32_t x, std::uint32_t y) {
  const TileSource source = tile_source(store, project_id, asset_id);
  const fs::path dir = fs::path(source.preview_path).parent_path();
  if (dir.empty()) throw AppError("DECODE", "预览缓存目录缺失");
  PhotoTile tile;
  const fs::path path = dir / images::tile_pyramid::tile_name(source.content_sha256, level, x, y);
  tile.path = path.string();
  if (regular_file(path)) {
    // An existing tile answers from its header; a broken one is left for the sweep, not redrawn.
    const std::optional<platform::ImageSize> size = platform::read_image_size(path);
    if (!size) throw AppError("DECODE", "瓦片文件不是可读取的图像：" + tile.path);
    tile.width = static_cast<std::uint32_t>(size->width);
    tile.height = static_cast<std::uint32_t>(size->height);
  } else {
    const auto [w, h] = images::background([&] {
      return images::tile_pyramid::write_tile_jpeg(source.original_path, level, x, y, path, source.content_sha256,
                                                   level_cache());
    });
    tile.width = w;
    tile.height = h;
  }
  try {
    assets.allow_file(path);
  } catch (const std::exception& e) {
    throw AppError("ASSET_SCOPE", e.what());
  }
  return tile;
}

std::string to_text(const PhotoTile& tile) {
  return written_text([&](std::string& out) {
    out += R"({"path":)";
    json::append_string(out, tile.path);
    out += R"(,"width":)" + std::to_string(tile.width) + R"(,"height":)" + std::to_string(tile.height) + "}";
  });
}

}  // namespace halvesta::canvas
