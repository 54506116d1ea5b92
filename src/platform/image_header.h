#pragma once
// Reading an image file's pixel size from its header, without decoding the pixels.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace halvesta::platform {

struct ImageSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The pixel width and height stored in the header of a JPEG, PNG, WebP or TIFF file, the format
// chosen by the file's extension (ASCII case ignored). Nothing when the file cannot be opened,
// its extension names none of these formats, or its header is not one of that format.
std::optional<ImageSize> read_image_size(const std::filesystem::path& path);

}  // namespace halvesta::platform
