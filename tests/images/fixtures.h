#pragma once
// Image fixtures made by the tests themselves: pictures with coloured corner markers, EXIF
// orientations in each container, ICC profiles and their JPEG, PNG and TIFF declarations, tiny
// DNG, CR2 and HEIC files, and fake decoder helpers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image_codecs.h"
#include "store/domain.h"
#include "support/errors.h"
#include "support/files.h"

namespace halvesta::testing {

using platform::Image;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };
inline constexpr Rgb kRed{220, 30, 30}, kGreen{30, 200, 40}, kBlue{30, 40, 220}, kYellow{230, 220, 40},
    kGrey{128, 128, 128};

// An 8-bit RGB picture of grey with a marker block in each corner (a quarter of each side):
// red top left, green top right, blue bottom left, yellow bottom right.
Image marked_image(std::uint32_t width, std::uint32_t height);
Image solid_image(std::uint32_t width, std::uint32_t height, Rgb colour);
// The mean colour of the block of a quarter-side's third around the corner's marker centre.
Rgb corner_colour(const Image& image, Corner corner);
bool near(Rgb a, Rgb b, int tolerance = 40);
// Which marker (by colour) sits in the corner: "red", "green", "blue", "yellow" or "?".
std::string marker_at(const Image& image, Corner corner);

// ---- containers ----
std::string jpeg_of(const Image& image, int quality = 92);
std::string png_of(const Image& image);
// A TIFF-structured EXIF block holding one orientation entry.
std::string exif_block(int orientation);
// APP1 "Exif" / APP2 segments inserted directly after the start-of-image marker.
std::string with_exif(std::string_view jpeg, int orientation);
std::string app2_icc_segment(std::string_view chunk, int sequence, int count);
std::string insert_after_soi(std::string_view jpeg, std::string_view segments);
// Splits a profile into `count` APP2 chunks (sequence numbers 1..count).
std::vector<std::string> icc_chunks(std::string_view profile, int count);
// A PNG chunk with its CRC, and the PNG with chunks added after IHDR (or after the first IDAT).
std::string png_chunk(std::string_view type, std::string_view data);
std::string png_insert(std::string_view png, std::string_view chunks, bool after_first_idat = false);
std::string png_iccp(std::string_view name, int compression, std::string_view profile);
std::string png_with_exif(std::string_view png, int orientation);
// TIFF through libtiff: 8- or 16-bit or float samples, an orientation and an optional profile.
std::string tiff_of(const Image& image, int orientation = 1, const std::optional<std::string>& icc = std::nullopt);
// Lossless WebP, in the extended container with an EXIF chunk when an orientation is given.
std::string webp_of(const Image& image, std::optional<int> orientation = std::nullopt);

// ---- a minimal little-endian TIFF writer (for DNG, CR2 and directory edge cases) ----
struct TiffEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::string value;  // little-endian value bytes; out of line when longer than 4
  int blob = -1;      // when set, the value is the offset of blobs[blob]
  int ifd = -1;       // when set, the value is the offset of ifds[ifd]
};
struct TiffLayoutSpec {
  std::string header_tail;  // bytes after the 8-byte header (CR2: "CR" 02 00 and 4 more)
  std::vector<std::vector<TiffEntry>> ifds;
  std::vector<std::string> blobs;
};
std::string build_tiff(const TiffLayoutSpec& spec);
std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);
TiffEntry short_entry(std::uint16_t tag, std::uint16_t value);
TiffEntry long_entry(std::uint16_t tag, std::uint32_t value);

// A DNG: a small RGB thumbnail in the first directory and the picture (linear RGB, 16-bit,
// corner markers) in a sub-directory, as cameras and converters write them.
std::string tiny_dng(std::uint32_t width, std::uint32_t height, int orientation = 1);
// A CR2 whose first directory describes `strip` with the given entries.
struct Cr2Spec {
  std::uint32_t width = 64, height = 48;
  std::optional<int> orientation;
  std::uint16_t compression = 6;
  std::function<void(std::vector<TiffEntry>&)> edit;  // changes the directory before it is written
};
std::string tiny_cr2(const std::string& strip, const Cr2Spec& spec);
// HEIC of the picture through libheif's HEVC encoder; nothing when no encoder is available.
std::optional<std::string> heic_of(const Image& image);

// ---- ICC profiles ----
struct ProfileSpec {
  std::string colour_space = "RGB ";
  std::string description = "Test profile";
  bool mluc = false;                        // "desc" of type "mluc" (English then German)
  bool with_desc = true;
  std::optional<std::uint32_t> size_field;  // a wrong size in the header
  std::size_t pad_to = 0;                   // grow the profile to this length
};
std::string test_profile(const ProfileSpec& spec);
// An RGB matrix profile with sRGB primaries and a linear tone curve (made with Little CMS).
std::string linear_rgb_profile();
// Display P3: wide-gamut primaries, D65 white and the sRGB tone curve (made with Little CMS).
std::string display_p3_profile();

// ---- files and helpers ----
// A shell script used as the decoder helper; it is made executable.
std::filesystem::path fake_tool(const std::filesystem::path& dir, const std::string& body);
// The files in a directory whose names begin with `prefix`.
std::vector<std::string> files_with_prefix(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace halvesta::testing
