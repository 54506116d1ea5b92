/*
 * Builds the pictures and encoded files that the image tests feed to the code they check, and
 * reads the colour of a picture's corners back. The pictures come from one grey canvas with four
 * coloured corner blocks, so a test can tell a turned or mirrored result by naming the colour
 * found in each corner. Some containers are written by their libraries, while others are put
 * together byte by byte so that tags, offsets and segments can be chosen freely. The byte-level
 * builders rest on the little-endian and big-endian helpers, and the TIFF-based raw files share
 * one layout routine that works out offsets before it writes. Apart from the temporary file behind
 * the TIFF writer and the shell scripts for fake tools, results are returned in memory.
 */
#include "fixtures.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace halvesta::testing {

namespace fs = std::filesystem;

// Rows are packed with no padding, three bytes per pixel, and the other pixel loops here count on
// that.
Image solid_image(std::uint32_t width, std::uint32_t height, Rgb c) {
  Image img;
  img.width = width;
  img.height = height;
  img.layout = platform::PixelLayout::Rgb;
  // The width is widened before multiplying so that the product is not cut to 32 bits.
  img.data.resize(std::size_t(width) * height * 3);
  for (std::size_t i = 0; i < img.data.size(); i += 3) {
    img.data[i] = static_cast<std::uint8_t>(c.r);
    img.data[i + 1] = static_cast<std::uint8_t>(c.g);
    img.data[i + 2] = static_cast<std::uint8_t>(c.b);
  }
  return img;
}

// Each block spans a quarter of the width and of the height, but at least one pixel: 16 by 12
// gives blocks of 4 by 3. corner_colour derives the same block size from the image it is given, so
// the two must change together.
Image marked_image(std::uint32_t width, std::uint32_t height) {
  Image img = solid_image(width, height, kGrey);
  const std::uint32_t bw = std::max<std::uint32_t>(1, width / 4), bh = std::max<std::uint32_t>(1, height / 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool left = x < bw, right = x >= width - bw, top = y < bh, bottom = y >= height - bh;
      // The order decides when blocks overlap. In an image one pixel wide, left and right are both
      // true, so the top row is red and the bottom row blue.
      const Rgb* c = top && left ? &kRed : top && right ? &kGreen : bottom && left ? &kBlue : bottom && right ? &kYellow : nullptr;
      if (!c) continue;
      std::uint8_t* p = img.data.data() + (std::size_t(y) * width + x) * 3;
      p[0] = static_cast<std::uint8_t>(c->r);
      p[1] = static_cast<std::uint8_t>(c->g);
      p[2] = static_cast<std::uint8_t>(c->b);
    }
  }
  return img;
}

// Averages the middle of one corner block, taking the image to be packed 8-bit RGB. The
// expectations record a mismatch in the running test but do not return.
Rgb corner_colour(const Image& image, Corner corner) {
  EXPECT_EQ(image.layout, platform::PixelLayout::Rgb);
  EXPECT_EQ(image.sample, platform::SampleType::U8);
  const std::uint32_t bw = std::max<std::uint32_t>(1, image.width / 4), bh = std::max<std::uint32_t>(1, image.height / 4);
  const std::uint32_t x0 = corner == Corner::TopLeft || corner == Corner::BottomLeft ? 0 : image.width - bw;
  const std::uint32_t y0 = corner == Corner::TopLeft || corner == Corner::TopRight ? 0 : image.height - bh;
  long sum[3] = {}, n = 0;
  // Only about the middle third of the block is read, so blur or ringing at its edges does not
  // shift the average. A block 12 rows high is sampled from row 4 to row 8 of the block, and a
  // block of one row still gives its single row.
  for (std::uint32_t y = y0 + bh / 3; y <= y0 + (2 * bh) / 3 && y < image.height; ++y) {
    for (std::uint32_t x = x0 + bw / 3; x <= x0 + (2 * bw) / 3 && x < image.width; ++x) {
      const std::uint8_t* p = image.data.data() + (std::size_t(y) * image.width + x) * 3;
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
      ++n;
    }
  }
  // No pixel is sampled when the width or height is zero, and the averages below would then divide
  // by zero.
  if (n == 0) return {};
  return {static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n)};
}

// The tolerance is inclusive and applies to each channel on its own, not to a summed distance.
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string marker_at(const Image& image, Corner corner) {
  const Rgb c = corner_colour(image, corner);
  // By the dominant channels, so that raw and HEVC renders with other tone curves still match.
  const int hi = std::max({c.r, c.g, c.b}), lo = std::min({c.r, c.g, c.b});
  // Too little spread between channels means grey or a washed-out colour, which has no marker
  // name.
  if (hi - lo < 40) return "?";
  // A channel is strong when it lies above the midpoint between the lowest and the highest. For
  // 200, 190, 40 the midpoint is 120, so red and green are strong and the answer is yellow.
  const auto strong = [&](int v) { return v > lo + (hi - lo) / 2; };
  if (strong(c.r) && strong(c.g) && !strong(c.b)) return "yellow";
  if (strong(c.r) && !strong(c.g) && !strong(c.b)) return "red";
  if (!strong(c.r) && strong(c.g) && !strong(c.b)) return "green";
  if (!strong(c.r) && !strong(c.g) && strong(c.b)) return "blue";
  // Mixes that no corner uses, such as red with blue, end here.
  return "?";
}

std::string jpeg_of(const Image& image, int quality) { return platform::encode_jpeg(image, quality); }
std::string png_of(const Image& image) { return platform::encode_png(image); }

// The low byte comes first, so 0x0112 becomes 12 01. Zero bytes are kept, because the string is
// built from a list of characters and not from a C string.
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// A minimal little-endian TIFF block of 26 bytes: an 8-byte header, a count of one, a 12-byte
// entry for tag 274 (orientation) and a zero next-directory offset. The value is a 16-bit number,
// so two zero bytes fill the rest of its 4-byte field. The orientation is not range-checked, so
// values outside 1 to 8 can be written too.
std::string exif_block(int orientation) {
  return std::string("II*\0\x08\0\0\0", 8) + le16(1) + le16(274) + le16(3) + le32(1) +
         le16(static_cast<std::uint16_t>(orientation)) + le16(0) + le32(0);
}

// The first two bytes are the start-of-image marker, and the new segments land ahead of those
// already there. Input shorter than two bytes makes substr throw.
std::string insert_after_soi(std::string_view jpeg, std::string_view segments) {
  return std::string(jpeg.substr(0, 2)) + std::string(segments) + std::string(jpeg.substr(2));
}

std::string with_exif(std::string_view jpeg, int orientation) {
  const std::string payload = std::string("Exif\0\0", 6) + exif_block(orientation);
  // A JPEG segment length counts its own two bytes but not the marker. Here that is 6 + 26 + 2 =
  // 34.
  return insert_after_soi(jpeg, "\xFF\xE1" + be16(static_cast<std::uint16_t>(payload.size() + 2)) + payload);
}

// Sequence and count are stored in one byte each and are not checked against each other. The
// 16-bit length field leaves room for a chunk of at most 65519 bytes, after 14 bytes of prefix and
// the 2 length bytes.
std::string app2_icc_segment(std::string_view chunk, int sequence, int count) {
  std::string payload = std::string("ICC_PROFILE\0", 12) + static_cast<char>(sequence) + static_cast<char>(count);
  payload += chunk;
  return "\xFF\xE2" + be16(static_cast<std::uint16_t>(payload.size() + 2)) + payload;
}

// Returns exactly count pieces, and count must be above zero. The piece size is rounded up: 10
// bytes in 4 pieces give 3, 3, 3 and 1.
std::vector<std::string> icc_chunks(std::string_view profile, int count) {
  std::vector<std::string> out;
  const std::size_t per = (profile.size() + count - 1) / count;
  // Rounding up can use the profile before the last piece: 5 bytes in 4 pieces give 2, 2, 1 and an
  // empty one. Clamping the start keeps substr from throwing there.
  for (int i = 0; i < count; ++i) out.emplace_back(profile.substr(std::min(profile.size(), i * per), per));
  return out;
}

// The length field counts the data alone, while the checksum covers the type and the data.
std::string png_chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

// The chunks must already be complete, with length and checksum, as png_chunk makes them. The
// fixed position is 8 bytes of signature plus 25 for IHDR, so IHDR has to be the first chunk.
std::string png_insert(std::string_view png, std::string_view chunks, bool after_first_idat) {
  std::size_t at = 33;  // signature and IHDR
  if (after_first_idat) {
    std::size_t pos = 8;
    while (pos + 8 <= png.size()) {
      // The casts to unsigned char matter, since a plain char may be signed and a byte of 0x80 or
      // more would then spread ones into the upper bits.
      const std::size_t len = std::size_t(static_cast<unsigned char>(png[pos])) << 24 |
                              std::size_t(static_cast<unsigned char>(png[pos + 1])) << 16 |
                              std::size_t(static_cast<unsigned char>(png[pos + 2])) << 8 |
                              static_cast<unsigned char>(png[pos + 3]);
      const bool idat = png.substr(pos + 4, 4) == "IDAT";
      // Twelve bytes surround the data of a chunk: length, type and checksum. The step is taken
      // before the loop ends, so the position is just past the IDAT chunk. In a well-formed file
      // without IDAT it ends at the end of the file.
      pos += 12 + len;
      if (idat) break;
    }
    at = pos;
  }
  return std::string(png.substr(0, at)) + std::string(chunks) + std::string(png.substr(at));
}

// The compression byte is written as given, but the profile is deflated with zlib whatever that
// byte says.
std::string png_iccp(std::string_view name, int compression, std::string_view profile) {
  // This is the worst-case size. compress replaces it with the real length, and the resize below
  // drops the unused tail.
  uLongf size = compressBound(static_cast<uLong>(profile.size()));
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(profile.data()),
           static_cast<uLong>(profile.size()));
  z.resize(size);
  return png_chunk("iCCP", std::string(name) + '\0' + static_cast<char>(compression) + z);
}

std::string png_with_exif(std::string_view png, int orientation) {
  return png_insert(png, png_chunk("eXIf", exif_block(orientation)));
}

// Goes through a uniquely named temporary file, because the file is opened here by name. mkstemp
// creates it, so test processes running side by side do not share one.
std::string tiff_of(const Image& image, int orientation, const std::optional<std::string>& icc) {
  char name[] = "/tmp/halvesta-fixture-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  TIFF* tif = TIFFOpen(name, "w");
  const unsigned ch = image.channels();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, ch);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, platform::sample_size(image.sample) * 8);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
               image.sample == platform::SampleType::F32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, ch >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
  // The fourth sample has to be declared, or readers cannot know that it is alpha not multiplied
  // into the colours.
  if (platform::has_alpha(image.layout)) {
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (icc) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(icc->size()), icc->data());
  // The default strip size is worked out from the width, sample count and bit depth, so those
  // fields must be set earlier.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  for (std::uint32_t y = 0; y < image.height; ++y)
    TIFFWriteScanline(tif, const_cast<std::uint8_t*>(image.data.data() + image.row_bytes() * y), y, 0);
  // Closing writes out the pending strip data and the directory, so the file can be read back only
  // after this.
  TIFFClose(tif);
  std::string bytes = read_file(name);
  ::unlink(name);
  return bytes;
}

// Encodes without loss. Without an orientation the encoder's own file is returned, and with one it
// is rebuilt in the extended layout, which can carry an EXIF chunk.
std::string webp_of(const Image& image, std::optional<int> orientation) {
  std::uint8_t* out = nullptr;
  const bool alpha = image.layout == platform::PixelLayout::Rgba;
  const std::size_t n = alpha ? WebPEncodeLosslessRGBA(image.data.data(), static_cast<int>(image.width),
                                                       static_cast<int>(image.height),
                                                       static_cast<int>(image.row_bytes()), &out)
                              : WebPEncodeLosslessRGB(image.data.data(), static_cast<int>(image.width),
                                                      static_cast<int>(image.height),
                                                      static_cast<int>(image.row_bytes()), &out);
  // The buffer belongs to the WebP library, so the bytes are copied before it is freed.
  std::string simple(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  if (!orientation) return simple;
  const auto chunk = [](std::string_view fourcc, std::string_view data) {
    std::string c = std::string(fourcc) + le32(static_cast<std::uint32_t>(data.size())) + std::string(data);
    // RIFF chunks are padded to an even length, and the pad byte is not counted in the size field.
    if (data.size() % 2) c.push_back('\0');
    return c;
  };
  std::string vp8x(10, '\0');
  // The flags announce what the file holds: 0x08 for EXIF and 0x10 for alpha.
  vp8x[0] = static_cast<char>(0x08 | (alpha ? 0x10 : 0));
  // The canvas size is stored less one in 24 bits, so a width of 16 becomes 0F 00 00.
  const std::string w = le32(image.width - 1), h = le32(image.height - 1);
  vp8x.replace(4, 3, w.substr(0, 3));
  vp8x.replace(7, 3, h.substr(0, 3));
  // The first 12 bytes of the simple file are its RIFF header, which is written anew below. VP8X
  // has to be the first chunk.
  const std::string body = chunk("VP8X", vp8x) + simple.substr(12) + chunk("EXIF", exif_block(*orientation));
  // The RIFF size leaves out its own first 8 bytes but counts the four letters WEBP, hence the 4.
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size() + 4)) + "WEBP" + body;
}

// Type 3 is a 16-bit value, padded here to the 4-byte field. The two -1 mean that the entry points
// at neither a blob nor a directory.
TiffEntry short_entry(std::uint16_t tag, std::uint16_t value) { return {tag, 3, 1, le16(value) + le16(0), -1, -1}; }
TiffEntry long_entry(std::uint16_t tag, std::uint32_t value) { return {tag, 4, 1, le32(value), -1, -1}; }

// Lays the file out as header, directories, long values and blobs. Offsets are computed first,
// then everything is written in that same order, so a change to one half needs the same change in
// the other. Entries keep the order they are given in, and TIFF expects ascending tags, so the
// caller must sort them.
std::string build_tiff(const TiffLayoutSpec& spec) {
  const std::size_t header = 8 + spec.header_tail.size();
  std::vector<std::size_t> ifd_at;
  std::size_t pos = header;
  for (const auto& ifd : spec.ifds) {
    ifd_at.push_back(pos);
    // A directory takes 2 bytes for the count, 12 per entry and 4 for the next offset. With a
    // 16-byte header and one directory of 5 entries, the area after it begins at 16 + 66 = 82.
    pos += 2 + 12 * ifd.size() + 4;
  }
  std::string extra;
  std::vector<std::vector<std::size_t>> value_at(spec.ifds.size());
  for (std::size_t i = 0; i < spec.ifds.size(); ++i) {
    for (const TiffEntry& e : spec.ifds[i]) {
      // An offset is recorded for every entry, even one that does not use it, so that the index k
      // in the writing loop finds its own value.
      value_at[i].push_back(pos + extra.size());
      // Values of up to 4 bytes sit inside the entry. This test must agree with the branches of
      // the writing loop, or the offsets after it go wrong.
      if (e.value.size() > 4 && e.blob < 0 && e.ifd < 0) {
        extra += e.value;
        // TIFF wants values to begin at even offsets, so an odd length is padded. The entry's
        // count is not affected.
        if (extra.size() % 2) extra.push_back('\0');
      }
    }
  }
  pos += extra.size();
  std::vector<std::size_t> blob_at;
  for (const std::string& b : spec.blobs) {
    blob_at.push_back(pos);
    pos += b.size();
  }
  std::string out = std::string("II*\0", 4) + le32(static_cast<std::uint32_t>(header)) + spec.header_tail;
  for (std::size_t i = 0; i < spec.ifds.size(); ++i) {
    out += le16(static_cast<std::uint16_t>(spec.ifds[i].size()));
    for (std::size_t k = 0; k < spec.ifds[i].size(); ++k) {
      const TiffEntry& e = spec.ifds[i][k];
      out += le16(e.tag) + le16(e.type) + le32(e.count);
      // A blob index wins over a directory index, and either wins over a literal value.
      if (e.blob >= 0) {
        out += le32(static_cast<std::uint32_t>(blob_at[e.blob]));
      } else if (e.ifd >= 0) {
        out += le32(static_cast<std::uint32_t>(ifd_at[e.ifd]));
      } else if (e.value.size() > 4) {
        out += le32(static_cast<std::uint32_t>(value_at[i][k]));
      } else {
        out += e.value + std::string(4 - e.value.size(), '\0');
      }
    }
    // The directories are not chained. A second one is found only through an entry whose ifd field
    // names it.
    out += le32(0);
  }
  out += extra;
  for (const std::string& b : spec.blobs) out += b;
  return out;
}

namespace {

std::string shorts(std::initializer_list<std::uint16_t> v) {
  std::string s;
  for (auto x : v) s += le16(x);
  return s;
}
TiffEntry bytes_entry(std::uint16_t tag, std::uint16_t type, std::string value, std::uint32_t count) {
  return {tag, type, count, std::move(value), -1, -1};
}
// The count of a TIFF text includes the closing zero byte, so "Test" has a count of 5 and is
// stored outside the entry.
TiffEntry ascii_entry(std::uint16_t tag, const std::string& text) {
  return bytes_entry(tag, 2, text + '\0', static_cast<std::uint32_t>(text.size() + 1));
}

}  // namespace

// The first directory holds a 16 by 12 preview, the orientation and the colour data. The second
// holds the picture itself and is reached through tag 330.
std::string tiny_dng(std::uint32_t width, std::uint32_t height, int orientation) {
  const Image thumb = marked_image(16, 12);
  // The picture in linear light, 16 bits per sample.
  const Image pic = marked_image(width, height);
  std::string raw;
  for (std::uint8_t v : pic.data) {
    // A plain power of 2.2 stands for the display curve: 0 stays 0, 128 becomes about 14386 and
    // 255 becomes 65535.
    const double linear = std::pow(v / 255.0, 2.2);
    raw += le16(static_cast<std::uint16_t>(linear * 65535.0 + 0.5));
  }
  std::string matrix;  // XYZ to linear sRGB: the picture's own space
  // Each entry is a signed fraction over 10000, so -15372 means -1.5372. The cast to unsigned
  // keeps the two's complement bits, which the signed type 10 reads back as negative.
  for (int v : {32406, -15372, -4986, -9689, 18758, 415, 557, -2040, 10570})
    matrix += le32(static_cast<std::uint32_t>(v)) + le32(10000);
  TiffLayoutSpec spec;
  // The order matters: the entries for tag 273 below name the preview as blob 0 and the picture as
  // blob 1.
  spec.blobs = {std::string(thumb.data.begin(), thumb.data.end()), raw};
  spec.ifds = {
      {
          long_entry(254, 1),
          long_entry(256, 16),
          long_entry(257, 12),
          bytes_entry(258, 3, shorts({8, 8, 8}), 3),
          short_entry(259, 1),
          short_entry(262, 2),
          ascii_entry(271, "Halvesta"),
          ascii_entry(272, "Test"),
          {273, 4, 1, {}, 0, -1},
          short_entry(274, static_cast<std::uint16_t>(orientation)),
          short_entry(277, 3),
          long_entry(278, 12),
          long_entry(279, 16 * 12 * 3),
          short_entry(284, 1),
          {330, 4, 1, {}, -1, 1},
          bytes_entry(50706, 1, std::string("\x01\x04\x00\x00", 4), 4),
          bytes_entry(50707, 1, std::string("\x01\x01\x00\x00", 4), 4),
          ascii_entry(50708, "Halvesta Test"),
          bytes_entry(50721, 10, matrix, 9),
          bytes_entry(50728, 5, le32(1) + le32(1) + le32(1) + le32(1) + le32(1) + le32(1), 3),
          short_entry(50778, 21),
      },
      {
          long_entry(254, 0),
          long_entry(256, width),
          long_entry(257, height),
          bytes_entry(258, 3, shorts({16, 16, 16}), 3),
          short_entry(259, 1),
          short_entry(262, 34892),
          {273, 4, 1, {}, 1, -1},
          short_entry(277, 3),
          long_entry(278, height),
          long_entry(279, static_cast<std::uint32_t>(raw.size())),
          short_entry(284, 1),
          long_entry(50717, 65535),
      },
  };
  return build_tiff(spec);
}

std::string tiny_cr2(const std::string& strip, const Cr2Spec& c) {
  TiffLayoutSpec spec;
  // These 8 bytes follow the normal TIFF header and move the first directory to offset 16.
  spec.header_tail = std::string("CR\x02\0\0\0\0\0", 8);
  spec.blobs = {strip};
  std::vector<TiffEntry> dir = {long_entry(256, c.width), long_entry(257, c.height), short_entry(259, c.compression),
                                {273, 4, 1, {}, 0, -1}};
  if (c.orientation) dir.push_back(short_entry(274, static_cast<std::uint16_t>(*c.orientation)));
  dir.push_back(long_entry(279, static_cast<std::uint32_t>(strip.size())));
  // The edit runs when all standard entries are in place and before the directory is copied into
  // the spec, so it can change, add or remove any of them. Offsets are computed later and follow
  // its changes.
  if (c.edit) c.edit(dir);
  spec.ifds = {dir};
  return build_tiff(spec);
}

namespace {
// libheif hands over the encoded bytes here, and userdata is the string that collects them.
heif_error write_heif(heif_context*, const void* data, size_t size, void* userdata) {
  static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}
}  // namespace

// Returns nothing when the library has no HEVC encoder or encoding fails, so callers must handle
// an empty result. The image must be 8-bit RGB, since whole rows are copied into an interleaved
// RGB plane.
std::optional<std::string> heic_of(const Image& image) {
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) return std::nullopt;
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  std::string out;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok) {
    heif_encoder_set_lossy_quality(encoder, 95);
    heif_image* img = nullptr;
    heif_image_create(static_cast<int>(image.width), static_cast<int>(image.height), heif_colorspace_RGB,
                      heif_chroma_interleaved_RGB, &img);
    heif_image_add_plane(img, heif_channel_interleaved, static_cast<int>(image.width), static_cast<int>(image.height), 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    // The plane's stride can be larger than a packed row, so the rows are copied one at a time.
    for (std::uint32_t y = 0; y < image.height; ++y)
      std::memcpy(plane + std::size_t(stride) * y, image.data.data() + image.row_bytes() * y, image.row_bytes());
    heif_image_handle* handle = nullptr;
    if (heif_context_encode_image(ctx, img, encoder, nullptr, &handle).code == heif_error_Ok) {
      heif_writer writer{1, write_heif};
      heif_context_write(ctx, &writer, &out);
      heif_image_handle_release(handle);
    }
    heif_image_release(img);
    heif_encoder_release(encoder);
  }
  heif_context_free(ctx);
  // The string stays empty on each failed path above, which makes this the one check for failure.
  if (out.empty()) return std::nullopt;
  return out;
}

// Writes an ICC profile by hand with a white point and, if asked for, a description, in either the
// older text form or the multi-language form.
std::string test_profile(const ProfileSpec& spec) {
  std::string desc;
  if (spec.mluc) {
    const auto utf16 = [](std::string_view ascii) {
      std::string s;
      // The text is stored as big-endian UTF-16, which for ASCII is a zero byte before each
      // character.
      for (char c : ascii) s += std::string{'\0', c};
      return s;
    };
    const std::string en = utf16(spec.description), de = utf16("Deutsches Profil");
    desc = "mluc" + be32(0) + be32(2) + be32(12);
    // Text offsets count from the start of the tag: 16 bytes of head and two 12-byte records put
    // the English text at 40. If it is "Test", it takes 8 bytes and the German text begins at 48.
    desc += "enUS" + be32(static_cast<std::uint32_t>(en.size())) + be32(16 + 24);
    desc += "deDE" + be32(static_cast<std::uint32_t>(de.size())) + be32(static_cast<std::uint32_t>(16 + 24 + en.size()));
    desc += en + de;
  } else {
    desc = "desc" + be32(0) + be32(static_cast<std::uint32_t>(spec.description.size() + 1)) + spec.description +
           std::string(1, '\0') + std::string(79, '\0');
  }
  while (desc.size() % 4) desc.push_back('\0');
  // The white point uses 16.16 fixed-point numbers, where 0x10000 is 1.0. The three values are
  // about 0.9642, 1.0 and 0.8249, the D50 white of the profile connection space.
  const std::string wtpt = "XYZ " + be32(0) + be32(0xF6D6) + be32(0x10000) + be32(0xD32D);
  std::vector<std::pair<std::string, std::string>> tags = {{"wtpt", wtpt}};
  if (spec.with_desc) tags.insert(tags.begin(), {"desc", desc});
  // The data follows the 128-byte header, the 4-byte tag count and 12 bytes per tag, so it begins
  // at 156 with both tags and at 144 without the description.
  const std::size_t data_start = 128 + 4 + 12 * tags.size();
  std::string table, data;
  for (const auto& [sig, body] : tags) {
    // The offset is taken before the body is appended, so it is the place where this body will
    // start.
    table += sig + be32(static_cast<std::uint32_t>(data_start + data.size())) + be32(static_cast<std::uint32_t>(body.size()));
    data += body;
  }
  std::size_t total = data_start + data.size();
  // Padding goes after the last tag and is counted in the total. A smaller pad_to changes nothing.
  if (spec.pad_to > total) {
    data.append(spec.pad_to - total, '\0');
    total = spec.pad_to;
  }
  // The size field can be overridden to disagree with the real length. The colour space must have
  // exactly four characters, or the "acsp" signature misses its place at byte 36.
  std::string header = be32(spec.size_field.value_or(static_cast<std::uint32_t>(total))) + be32(0) +
                       be32(spec.mluc ? 0x04300000 : 0x02100000) + "mntr" + spec.colour_space + "XYZ " +
                       std::string(12, '\0') + "acsp";
  header.resize(128, '\0');
  return header + be32(static_cast<std::uint32_t>(tags.size())) + table + data;
}

namespace {

// Takes over the curve and frees it, so the caller must not use it afterwards. All three channels
// share that one curve, which is why it is freed once.
std::string rgb_profile(const cmsCIExyYTRIPLE& primaries, cmsToneCurve* curve) {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsUInt32Number size = 0;
  // With no buffer, this call only reports the size needed, and the second call fills the string.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(curve);
  return bytes;
}

}  // namespace

std::string linear_rgb_profile() {
  return rgb_profile({{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}}, cmsBuildGamma(nullptr, 1.0));
}

std::string display_p3_profile() {
  // The order is gamma, a, b, c, d. From d upwards the result is (a * x + b) to the power of
  // gamma, and below it c * x. An input of 1 gives 1, and 0.04045, where the two parts meet, gives
  // about 0.0031.
  const cmsFloat64Number srgb_curve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return rgb_profile({{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}},
                     cmsBuildParametricToneCurve(nullptr, 4, srgb_curve));
}

// The body is shell text placed after the interpreter line. The atomic counter gives each script
// its own name within the process, even when threads create them together.
fs::path fake_tool(const fs::path& dir, const std::string& body) {
  static std::atomic<int> counter{0};
  const fs::path path = dir / ("tool-" + std::to_string(counter++) + ".sh");
  write_file(path, "#!/bin/sh\n" + body + "\n");
  // A newly written file is normally not executable, so the script could not be started by its
  // path without this.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

// Returns file names without their directory. A directory that cannot be opened gives an empty
// list, because the error goes into ec instead of being thrown.
std::vector<std::string> files_with_prefix(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.substr(0, prefix.size()) == prefix) out.push_back(name);
  }
  // Directory order is unspecified, so sorting lets tests compare the list directly.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace halvesta::testing
