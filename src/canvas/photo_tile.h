#pragma once
// One 256-pixel tile of a photo placed on a board: found in the cache directory beside the
// photo's preview when it was made before, else rendered from the original; the page may load
// it through the asset scope.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/asset_scope.h"
#include "store/db.h"

namespace halvesta::canvas {

struct PhotoTile {
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// "NOT_FOUND" "画布资产不属于此项目" when no photo of the project stands behind the asset;
// "DECODE" for an existing tile file whose header cannot be read (it is left in place) or a
// preview path without a folder; a render's own failure (level or coordinates out of range,
// decode, write; "BACKGROUND" for an unexpected fault); "ASSET_SCOPE" when the page may not be
// allowed the file. Blocking: runs on the command table's blocking threads.
PhotoTile canvas_photo_tile(const store::Store& store, platform::AssetScope& assets, std::string_view project_id,
                            std::string_view asset_id, std::uint8_t level, std::uint32_t x, std::uint32_t y);

// {"path","width","height"}; a path that is not UTF-8 fails with the writer's error.
std::string to_text(const PhotoTile& tile);

}  // namespace halvesta::canvas
