/*
 * Finds an image's dimensions from a few header fields, so pixel data is never decoded.
 * read_image_size picks a parser by extension alone and hands it a freshly opened Reader, whose
 * stream position is the state the parser advances. Each parser checks its format's own signature,
 * so a file under the wrong extension yields nothing rather than a wrong size. Short reads, bad
 * fields and zero sides all end in nullopt.
 */
#include "platform/image_header.h"

#include <cstring>
#include <fstream>
#include <string>

#include "base/text.h"

namespace halvesta::platform {

namespace {

class Reader {
 public:
  explicit Reader(const std::filesystem::path& path) : in_(path, std::ios::binary) {}
  bool ok() const { return static_cast<bool>(in_); }
  // Reads exactly n bytes at the current position.
  bool read(void* out, std::size_t n) {
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in_.gcount()) == n;
  }
  bool seek(std::uint64_t offset) {
    in_.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in_);
  }
  // A seek beyond the end of the file need not fail by itself; the next read then comes up short,
  // and that stops the parser on a truncated file.
  bool skip(std::uint64_t n) {
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    return static_cast<bool>(in_);
  }

 private:
  std::ifstream in_;
};

std::uint32_t be16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }
std::uint32_t le16(const unsigned char* p) { return static_cast<std::uint32_t>(p[1] << 8 | p[0]); }
std::uint32_t le24(const unsigned char* p) { return le16(p) | static_cast<std::uint32_t>(p[2]) << 16; }
std::uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }

// The 64-bit parameters keep an unsigned 32-bit side above 2^31 positive, so it is not mistaken
// for a negative one.
std::optional<ImageSize> positive(std::int64_t w, std::int64_t h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  return ImageSize{w, h};
}

// Walks the marker segments up to the first start-of-frame.
std::optional<ImageSize> jpeg_size(Reader& r) {
  unsigned char b[8];
  if (!r.read(b, 2) || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  for (;;) {
    if (!r.read(b, 1) || b[0] != 0xFF) return std::nullopt;
    unsigned char marker = 0xFF;
    // A marker may be preceded by any number of 0xFF fill bytes, so bytes are read until another
    // value appears.
    while (marker == 0xFF)
      if (!r.read(&marker, 1)) return std::nullopt;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;            // no frame before the data
    if (!r.read(b, 2)) return std::nullopt;
    const std::uint32_t length = be16(b);
    // The length counts its own two bytes; a smaller value would wrap around in the unsigned
    // length - 2 below.
    if (length < 2) return std::nullopt;
    // 0xC4, 0xC8 and 0xCC lie inside the start-of-frame range without being frame headers, so
    // their segments are skipped.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7 || !r.read(b, 5)) return std::nullopt;
      // The five bytes are the sample precision, the height, then the width: 08 04 38 07 80 gives
      // 1920 by 1080.
      return positive(be16(b + 3), be16(b + 1));
    }
    if (!r.skip(length - 2)) return std::nullopt;
  }
}

std::optional<ImageSize> png_size(Reader& r) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  unsigned char b[24];
  if (!r.read(b, sizeof b) || std::memcmp(b, kSignature, 8) != 0 || std::memcmp(b + 12, "IHDR", 4) != 0)
    return std::nullopt;
  // IHDR has to be the first chunk, which fixes the width at byte 16 and the height at byte 20,
  // both big-endian.
  return positive(be32(b + 16), be32(b + 20));
}

std::optional<ImageSize> webp_size(Reader& r) {
  unsigned char b[30];
  if (!r.read(b, sizeof b) || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WEBP", 4) != 0)
    return std::nullopt;
  if (std::memcmp(b + 12, "VP8 ", 4) == 0) {
    if (b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A) return std::nullopt;
    // The top two bits of each field are a scaling hint; the low 14 are the size.
    return positive(le16(b + 26) & 0x3FFF, le16(b + 28) & 0x3FFF);
  }
  if (std::memcmp(b + 12, "VP8L", 4) == 0) {
    if (b[20] != 0x2F) return std::nullopt;
    const std::uint32_t bits = le32(b + 21);
    // Both sides are stored less one, 14 bits each with the width lowest: 639 in bits 0 to 13
    // means 640 pixels.
    return positive((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (std::memcmp(b + 12, "VP8X", 4) == 0) return positive(le24(b + 24) + 1, le24(b + 27) + 1);
  return std::nullopt;
}

// The first image file directory's ImageWidth (256) and ImageLength (257).
std::optional<ImageSize> tiff_size(Reader& r) {
  unsigned char b[12];
  if (!r.read(b, 8)) return std::nullopt;
  const bool little = std::memcmp(b, "II*\0", 4) == 0;
  if (!little && std::memcmp(b, "MM\0*", 4) != 0) return std::nullopt;
  const auto u16 = [little](const unsigned char* p) { return little ? le16(p) : be16(p); };
  const auto u32 = [little](const unsigned char* p) { return little ? le32(p) : be32(p); };
  if (!r.seek(u32(b + 4)) || !r.read(b, 2)) return std::nullopt;
  std::int64_t width = 0, height = 0;
  for (std::uint32_t i = 0, n = u16(b); i < n; ++i) {
    if (!r.read(b, 12)) return std::nullopt;
    const std::uint32_t tag = u16(b), type = u16(b + 2);
    if (tag != 256 && tag != 257) continue;
    // A 16-bit value fills the first two bytes of the four-byte field in either byte order, hence
    // its own read. Any other type gives 0, which positive refuses.
    const std::int64_t value = type == 3 ? u16(b + 8) : type == 4 ? u32(b + 8) : 0;
    (tag == 256 ? width : height) = value;
  }
  return positive(width, height);
}

}  // namespace

std::optional<ImageSize> read_image_size(const std::filesystem::path& path) {
  std::string ext = path.extension().native();
  if (ext.empty()) return std::nullopt;
  // extension() keeps the dot, which is dropped here; a name ending in a bare dot leaves an empty
  // string that matches no format.
  ext = base::to_lower_ascii(std::string_view(ext).substr(1));
  std::optional<ImageSize> (*reader)(Reader&) = nullptr;
  if (ext == "jpg" || ext == "jpeg")
    reader = jpeg_size;
  else if (ext == "png")
    reader = png_size;
  else if (ext == "webp")
    reader = webp_size;
  else if (ext == "tif" || ext == "tiff")
    reader = tiff_size;
  else
    return std::nullopt;
  Reader r(path);
  if (!r.ok()) return std::nullopt;
  return reader(r);
}

}  // namespace halvesta::platform
