#pragma once
// Gives every photo without an asset alias its asset rows: its own master asset (with alias,
// "original" edit variant, thumbnail and display-proxy representations), or an alias to the asset
// another photo of the project with the same content already has. Runs at every open; a photo
// counts as done once it has an alias, so an interrupted run is continued by the next one.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/db.h"

namespace halvesta::store {

// The `original_locator` of a master asset: [{"path": path, "kind": "file"}] as compact text.
std::string original_locator(std::string_view path);

// What a representation row records of a derived file: its pixel size from the image header (the
// original's when the file cannot be opened or its header read) and its size in bytes (0 when its
// metadata cannot be read).
struct DerivedFileFacts {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t file_size = 0;
};
DerivedFileFacts derived_file_facts(const std::filesystem::path& file, std::int64_t original_width,
                                    std::int64_t original_height);

// Throws the "DATABASE" error on a failed write; photos finished before stay finished.
void backfill_asset_domain(const Store& store);

}  // namespace halvesta::store
