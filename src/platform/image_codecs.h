#pragma once
// Still-image codecs over libjpeg-turbo, libpng, libtiff and libwebp: format detection from the
// first bytes, decoding from memory within size and allocation limits, the EXIF orientation of
// each format, the DCT-scaled JPEG decode, and the JPEG and PNG encoders. Every library failure
// is a CodecError carrying the library's own text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halvesta::platform {

enum class PixelLayout : std::uint8_t { Grey, GreyAlpha, Rgb, Rgba };
enum class SampleType : std::uint8_t { U8, U16, F32 };

unsigned channel_count(PixelLayout layout);
bool has_alpha(PixelLayout layout);
unsigned sample_size(SampleType sample);

// Pixels: rows top to bottom, pixels left to right, channels interleaved, alpha straight.
// 16-bit and float samples are stored in host byte order.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb;
  SampleType sample = SampleType::U8;
  std::vector<std::uint8_t> data;

  unsigned channels() const { return channel_count(layout); }
  std::size_t pixel_bytes() const { return channels() * sample_size(sample); }
  std::size_t row_bytes() const { return pixel_bytes() * width; }
};

class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ImageFormat { Unknown, Jpeg, Png, Tiff, Webp };

// The format named by a file's first bytes (at least 12 are looked at when present).
ImageFormat sniff_format(std::string_view head);
// The format of a lower-case file extension ("jpg", "tiff", ...); Unknown for any other.
ImageFormat format_for_extension(std::string_view extension);

struct DecodeLimits {
  std::uint32_t max_width = 30000;
  std::uint32_t max_height = 30000;
  std::uint64_t max_alloc = 268'435'456;  // bytes the decoder may allocate for pixels
};

struct ImageInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb;
  SampleType sample = SampleType::U8;
};

// Reads the header only and checks it against the limits.
ImageInfo read_info(std::string_view bytes, ImageFormat format, const DecodeLimits& limits);
// Decodes every pixel in the file's own layout, as stored (orientation not applied).
Image decode_image(std::string_view bytes, ImageFormat format, const DecodeLimits& limits);
// Decodes a JPEG through DCT scaling at the smallest scale n/8 whose long edge is at least
// `min_long_edge` (full size when none is smaller), as 8-bit grey or RGB, orientation not applied.
Image decode_jpeg_scaled(std::string_view bytes, std::uint32_t min_long_edge, const DecodeLimits& limits);

// The EXIF orientation a file records. `Malformed` when an EXIF block is present but cannot be
// read; `value` is 1 when the file records none.
struct Orientation {
  int value = 1;
  bool has_exif = false;
  bool malformed = false;
};
Orientation read_orientation(std::string_view bytes, ImageFormat format);
// The orientation entry (tag 274) of a TIFF-structured EXIF block: 1 to 8, 1 when absent,
// nothing when the block cannot be read.
std::optional<int> exif_orientation(std::string_view tiff);

// Baseline JPEG of 8-bit grey or RGB pixels, integer DCT, 4:2:0 chroma, fixed tables: the same
// pixels always give the same bytes.
std::string encode_jpeg(const Image& image, int quality);
// PNG of 8- or 16-bit pixels of any layout.
std::string encode_png(const Image& image);

}  // namespace halvesta::platform
