#pragma once
// The scaled decode of large originals: a render straight to a bounded long edge, upright and in
// sRGB, so a large photo is never held at full resolution when a smaller raster serves.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/image_codecs.h"

namespace halvesta::images {

// RGBA 8 bits per channel in sRGB, premultiplied alpha, rows of exactly width × 4 bytes.
struct ScaledRaster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool opaque = false;  // decoded without alpha: every alpha is 255, premultiplied or not
};

// Renders encoded image bytes (JPEG, PNG, TIFF or WebP, told by their content) with the long edge
// at most `max_edge` (never enlarged), the file's orientation applied and an embedded RGB
// profile converted to sRGB. "VALIDATION_ERROR" for a zero edge, "IMAGE_DECODE" when the bytes
// cannot be read.
ScaledRaster decode_rgba_scaled(std::string_view bytes, std::uint32_t max_edge);

// The raster as straight-alpha RGBA pixels: premultiplication undone, unless it is opaque.
platform::Image straight_alpha(ScaledRaster raster);

// The original's upright pixel dimensions with a straight-alpha RGBA render of at most 2800
// pixels on the long edge; only for "jpg", "jpeg", "png", "tif" and "tiff" files whose stored
// long edge exceeds 2800. Nothing on any failure.
struct ScaledDecode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  platform::Image image;
};
inline constexpr std::uint32_t kScaledDecodeEdge = 2800;
std::optional<ScaledDecode> decode_scaled(const std::filesystem::path& original, std::string_view extension);

}  // namespace halvesta::images
