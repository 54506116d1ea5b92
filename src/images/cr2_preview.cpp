/*
 * Pulls the embedded JPEG out of a CR2 file by reading the header, then the first directory, then
 * the one strip it points to, each through the bounded read_at. Values from the directory are
 * range-checked before they are used as offsets or lengths, and the JPEG's own header must then
 * agree with them. Broken rules end in nullopt, so callers get no reason. The returned string is a
 * copy in memory, and only that copy is changed when an orientation has to be added.
 */
#include "images/cr2_preview.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "base/unique_fd.h"
#include "images/color_engine.h"
#include "platform/image_codecs.h"

namespace halvesta::images::cr2_preview {

namespace {

constexpr std::uint64_t kMaxFile = 536'870'912;
constexpr std::uint64_t kMaxStrip = 4'194'304;

std::uint32_t le32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// The six entries the extraction reads, in the order of `kTags`.
constexpr std::array<std::uint16_t, 6> kTags = {256, 257, 259, 273, 274, 279};
enum { kWidth, kHeight, kCompression, kStripOffset, kOrientation, kStripBytes };

}  // namespace

std::optional<std::string> extract(const std::filesystem::path& path) {
  const base::UniqueFd file = base::UniqueFd::open_read_only(path);
  if (!file) return std::nullopt;
  struct stat st{};
  if (::fstat(file.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFile) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const auto header = read_at(file.get(), size, 0, 16);
  // The views are built with explicit lengths because both signatures contain a NUL, which would
  // end a plain literal early.
  if (!header || header->substr(0, 4) != std::string_view("II*\0", 4) ||
      header->substr(8, 4) != std::string_view("CR\x02\0", 4))
    return std::nullopt;
  const std::uint64_t dir = le32(*header, 4);
  if (dir < 16 || dir + 2 > size) return std::nullopt;
  const auto count_bytes = read_at(file.get(), size, dir, 2);
  if (!count_bytes) return std::nullopt;
  const unsigned count = le16(*count_bytes, 0);
  // Two count bytes, 12 per entry and a 4-byte next-directory offset: a directory at 16 with 6
  // entries ends at 94.
  const std::uint64_t dir_end = dir + 6 + 12ull * count;
  if (count < 1 || count > 128 || dir_end > size) return std::nullopt;
  const auto entries = read_at(file.get(), size, dir + 2, 12ull * count);
  if (!entries) return std::nullopt;

  std::array<std::optional<std::uint32_t>, 6> values;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t at = 12ull * i;
    const std::uint16_t tag = le16(*entries, at);
    std::size_t slot = 0;
    while (slot < kTags.size() && kTags[slot] != tag) ++slot;
    if (slot == kTags.size()) continue;
    const std::uint16_t type = le16(*entries, at + 2);
    // A repeated tag is refused rather than letting the last one win, and only single 16-bit (3)
    // or 32-bit (4) values are accepted.
    if (values[slot] || le32(*entries, at + 4) != 1 || (type != 3 && type != 4)) return std::nullopt;
    values[slot] = type == 3 ? le16(*entries, at + 8) : le32(*entries, at + 8);
  }
  const std::uint32_t orientation = values[kOrientation].value_or(1);
  // The area is multiplied in 64 bits, since 65536 × 65536 would wrap to 0 in 32. At least 4 strip
  // bytes keep the start and end markers checked below from overlapping.
  if (values[kCompression] != 6u || !values[kWidth] || !values[kHeight] || *values[kWidth] == 0 ||
      *values[kHeight] == 0 || std::uint64_t(*values[kWidth]) * *values[kHeight] > 16'000'000 || orientation < 1 ||
      orientation > 8 || !values[kStripOffset] || !values[kStripBytes] || *values[kStripBytes] < 4 ||
      *values[kStripBytes] > kMaxStrip || *values[kStripOffset] < dir_end ||
      std::uint64_t(*values[kStripOffset]) + *values[kStripBytes] > size)
    return std::nullopt;

  std::optional<std::string> jpeg = read_at(file.get(), size, *values[kStripOffset], *values[kStripBytes]);
  if (!jpeg || jpeg->substr(0, 2) != "\xFF\xD8" || jpeg->substr(jpeg->size() - 2) != "\xFF\xD9") return std::nullopt;
  try {
    const platform::ImageInfo info =
        platform::read_info(*jpeg, platform::ImageFormat::Jpeg, platform::DecodeLimits{16000, 16000, 67'108'864});
    if (info.width != *values[kWidth] || info.height != *values[kHeight]) return std::nullopt;
  } catch (const platform::CodecError&) {
    return std::nullopt;
  }
  const platform::Orientation stated = platform::read_orientation(*jpeg, platform::ImageFormat::Jpeg);
  if (stated.malformed) return std::nullopt;
  // An existing EXIF block is never rewritten: it must match the directory's orientation, or the
  // file is refused.
  if (stated.has_exif) {
    if (stated.value != static_cast<int>(orientation)) return std::nullopt;
    return jpeg;
  }
  if (orientation == 1) return jpeg;
  // APP1 "Exif" with a one-entry little-endian directory holding the orientation.
  std::string segment("\xFF\xE1\x00\x22" "Exif\0\0" "II*\0\x08\0\0\0" "\x01\0" "\x12\x01\x03\0\x01\0\0\0", 28);
  // Low byte of the value field. The 7 zeros after it fill that field and the next-directory
  // offset, giving 28 + 1 + 7 = 36 bytes: the marker plus the stated length 0x22 (34).
  segment += static_cast<char>(orientation);
  segment.append(std::string_view("\0\0\0\0\0\0\0", 7));
  jpeg->insert(2, segment);
  return jpeg;
}

}  // namespace halvesta::images::cr2_preview
