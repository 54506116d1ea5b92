/*
 * Makes photo inputs for tests: real JPEG files encoded from a synthetic three-channel buffer, and
 * PreparedPhoto records filled in by hand from the caller's values.
 */
#include "support/photo_fixture.h"


#include "platform/image_codecs.h"
#include "support/files.h"

namespace halvesta::testing {
namespace fs = std::filesystem;

void write_jpeg(const fs::path& path, std::uint32_t width, std::uint32_t height, int shade) {
  platform::Image image;
  image.width = width;
  image.height = height;
  // Widening `width` first keeps the product out of 32-bit arithmetic.
  image.data.assign(static_cast<std::size_t>(width) * height * 3, static_cast<std::uint8_t>(shade));
  // Every seventh byte gets a ramp starting at `shade`, so the picture is not quite flat: with
  // shade 128, byte 0 stays 128, byte 7 becomes 129 and byte 896 wraps to 0.
  for (std::size_t i = 0; i < image.data.size(); i += 7) image.data[i] = static_cast<std::uint8_t>((i / 7 + shade) % 256);
  write_file(path, platform::encode_jpeg(image, 90));
}

images::PreparedPhoto prepared_photo(const fs::path& original, const std::string& sha256, std::uint32_t width,
                                     std::uint32_t height, std::uint64_t file_size) {
  images::PreparedPhoto p;
  p.original_path = original;
  p.filename = original.filename().string();
  p.content_sha256 = sha256;
  p.file_size = file_size;
  p.width = width;
  p.height = height;
  p.thumbnail_path = original.parent_path() / "cache" / (sha256 + "-320.jpg");
  p.preview_path = original.parent_path() / "cache" / (sha256 + "-1400.jpg");
  return p;
}

std::string digest_of(char c) { return std::string(64, c); }

}  // namespace halvesta::testing
