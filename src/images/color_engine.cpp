/*
 * Finds ICC colour profiles in JPEG, PNG and TIFF data, checks them, and renders pictures from a
 * source profile into a target one. One scanner works through the bounded read_at overloads, so
 * the same container rules serve an open file, a byte slice and a cursor; its flags tell a file
 * without a profile from one whose profile or metadata is broken. plan_managed_render picks the
 * source and display profiles or says why it cannot, and render_source_jpeg takes such a pair,
 * compares the file with it, converts in 16 bits and tags the result. Extracted bytes count as
 * unvalidated until is_structurally_valid or is_rgb_profile has passed them.
 */
#include "images/color_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "base/digest.h"
#include "base/file_read.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/color_management.h"
#include "platform/display_profile.h"
#include "platform/image_codecs.h"
#include "platform/pixel_ops.h"

namespace halvesta::images {

namespace fs = std::filesystem;

namespace {

// No bounds check: the caller must know that four bytes lie at `at`. The cast to unsigned char
// keeps bytes above 0x7F from being sign-extended into the higher ones.
std::uint32_t be32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
std::uint16_t be16(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t tiff32(std::string_view b, std::size_t at, bool le) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return le ? std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24
            : be32(b, at);
}
std::uint16_t tiff16(std::string_view b, std::size_t at, bool le) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return le ? static_cast<std::uint16_t>(p[0] | p[1] << 8) : be16(b, at);
}

// The length cap also bounds what read_at allocates, whatever a file claims. The overflow test
// comes before the sum, so an offset near UINT64_MAX cannot wrap round; size 100, offset 96,
// length 8 ends at 104 and is refused.
bool range_ok(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  return length <= kMaxProfileBytes && offset <= UINT64_MAX - length && offset + length <= size;
}

// At most `cap` bytes inflated from a zlib stream; nothing when the stream is corrupt or ends early.
std::optional<std::string> inflate_zlib(std::string_view input, std::size_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK && out.size() < cap) {
    const std::size_t before = out.size();
    // The buffer starts at 64 KiB and doubles up to the cap, so a small stream costs little: with
    // a cap of 1,000,000 the sizes are 65,536, 131,072, 262,144, 524,288 and 1,000,000.
    const std::size_t grow = std::min<std::size_t>(cap - before, std::max<std::size_t>(65536, before));
    out.resize(before + grow);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z.avail_out = static_cast<uInt>(grow);
    rc = inflate(&z, Z_NO_FLUSH);
    // Cuts off the part inflate left unfilled, so that size() counts real output only; the loop
    // test and the next `before` depend on it.
    out.resize(before + grow - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input ended before the stream did
  }
  inflateEnd(&z);
  // Output that reached the cap is returned even if the stream goes on. The caller therefore asks
  // for one byte more than it accepts and refuses a result of that size.
  if (rc != Z_STREAM_END && out.size() < cap) return std::nullopt;
  return out;
}

// The explicit length keeps the closing NUL, which is part of the 12-byte signature.
constexpr std::string_view kIccTag("ICC_PROFILE\0", 12);

// The container rules shared by every scan. `read(offset, length)` gives the piece or nothing.
template <typename Read>
std::optional<std::string> scan(Read&& read, std::uint64_t size, ScanFlags& flags) {
  const auto head = read(0, 8);
  if (!head) return std::nullopt;
  const std::string_view h = *head;
  if (static_cast<unsigned char>(h[0]) == 0xFF && static_cast<unsigned char>(h[1]) == 0xD8) {
    // Indexed by the segment's sequence number, which runs from 1 to 255; slot 0 stays empty.
    std::array<std::optional<std::string>, 256> chunks;
    unsigned kept = 0, declared = 0;
    std::uint64_t total = 0;
    std::uint64_t pos = 2;
    bool ended = false;
    for (int examined = 0; examined < 4096 && !ended; ++examined) {
      const auto m = read(pos, 2);
      if (!m) return std::nullopt;
      const std::string_view mv = *m;
      if (static_cast<unsigned char>(mv[0]) != 0xFF) return std::nullopt;
      const unsigned marker = static_cast<unsigned char>(mv[1]);
      // These markers stand alone with no length field, so only their two bytes are skipped.
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        pos += 2;
        continue;
      }
      // A marker may be preceded by extra 0xFF fill bytes. Moving on by one pairs the second 0xFF
      // with the byte after it.
      if (marker == 0xFF) {
        pos += 1;
        continue;
      }
      // End of image or start of scan: the header segments are over, so the metadata counts as
      // fully seen.
      if (marker == 0xD9 || marker == 0xDA) {
        flags.metadata_complete = true;
        ended = true;
        break;
      }
      const auto l = read(pos + 2, 2);
      if (!l) return std::nullopt;
      // The length counts its own two bytes but not the marker's. For a segment at 2 with length
      // 16, the payload is the 14 bytes from 6 and the next marker is at 20.
      const std::uint64_t length = be16(*l, 0);
      if (length < 2 || pos + 2 + length > size) return std::nullopt;
      if (marker == 0xE2) {
        const auto payload = read(pos + 4, length - 2);
        if (!payload) return std::nullopt;
        const std::string_view p = *payload;
        if (p.size() > 11 && p.substr(0, 12) == kIccTag) {
          // Set before the checks below, so that a broken profile segment is not taken for a file
          // without one.
          flags.profile_marker_seen = true;
          if (p.size() < 14) return std::nullopt;
          // Segments may come in any order, but each must be numbered from 1 to the count and
          // agree with the others on that count.
          const unsigned seq = static_cast<unsigned char>(p[12]), count = static_cast<unsigned char>(p[13]);
          if (seq == 0 || seq > count || (declared != 0 && declared != count)) return std::nullopt;
          declared = count;
          total += p.size() - 14;
          if (total > kMaxProfileBytes || chunks[seq]) return std::nullopt;
          chunks[seq] = std::string(p.substr(14));
          ++kept;
        }
      }
      pos += 2 + length;
    }
    // Duplicates were refused and no number exceeds declared, so kept == declared proves that
    // slots 1 to declared are filled; the loop below dereferences them on that ground.
    if (!ended || kept == 0 || kept != declared || total == 0) return std::nullopt;
    std::string profile;
    profile.reserve(total);
    for (unsigned i = 1; i <= declared; ++i) profile += *chunks[i];
    return profile;
  }
  if (h == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    std::uint64_t pos = 8;
    for (int examined = 0; examined < 4096; ++examined) {
      const auto c = read(pos, 8);
      if (!c) return std::nullopt;
      const std::uint64_t length = be32(*c, 0);
      const std::string type(c->substr(4, 4));
      // A chunk is four bytes of length, four of type, the data and a four-byte CRC, which is not
      // checked here: a 13-byte chunk at 8 ends at 33.
      const std::uint64_t end = pos + length + 12;
      if (end > size) return std::nullopt;
      if (type == "iCCP") {
        flags.profile_marker_seen = true;
        const auto data = read(pos + 8, length);
        if (!data) return std::nullopt;
        const std::string_view d = *data;
        // The data is a name of 1 to 79 bytes, a NUL, a compression method that must be 0, and
        // then the zlib stream, hence zero + 2 below.
        const std::size_t zero = d.find('\0');
        if (zero == std::string_view::npos || zero < 1 || zero > 79 || zero + 1 >= d.size() || d[zero + 1] != 0)
          return std::nullopt;
        auto inflated = inflate_zlib(d.substr(zero + 2), kMaxProfileBytes + 1);
        if (!inflated || inflated->empty() || inflated->size() > kMaxProfileBytes) return std::nullopt;
        return inflated;
      }
      // iCCP has to stand before the image data, so reaching IDAT or IEND without one means that
      // there is none.
      if (type == "IDAT" || type == "IEND") {
        flags.metadata_complete = true;
        return std::nullopt;
      }
      pos = end;
    }
    return std::nullopt;
  }
  const bool le = h.substr(0, 4) == std::string_view("II*\0", 4);
  if (!le && h.substr(0, 4) != std::string_view("MM\0*", 4)) return std::nullopt;
  // Only the first directory is searched. An offset below 8 would point into the header itself.
  const std::uint64_t ifd = tiff32(h, 4, le);
  if (ifd < 8 || ifd + 2 > size) return std::nullopt;
  const auto c = read(ifd, 2);
  if (!c) return std::nullopt;
  const unsigned count = tiff16(*c, 0, le);
  if (count > 4096) return std::nullopt;
  // Each entry takes 12 bytes; the 4 after them hold the next directory's offset, so a directory
  // cut off there is refused.
  const auto entries = read(ifd + 2, 12ull * count + 4);
  if (!entries) return std::nullopt;
  const std::string_view e = *entries;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t at = 12ull * i;
    if (tiff16(e, at, le) != 34675) continue;
    flags.profile_marker_seen = true;
    const unsigned type = tiff16(e, at + 2, le);
    // Types 1 and 7 have one-byte values, so n is the length in bytes. Being at least 132, it
    // cannot fit the entry's four-byte value field, which must then hold an offset.
    const std::uint64_t n = tiff32(e, at + 4, le);
    if ((type != 1 && type != 7) || n < 132 || n > kMaxProfileBytes) return std::nullopt;
    const auto profile = read(tiff32(e, at + 8, le), n);
    if (!profile) return std::nullopt;
    return std::string(*profile);
  }
  flags.metadata_complete = true;
  return std::nullopt;
}

// Needs at least 20 bytes for the full field, and substr throws when there are fewer than 16, so
// callers test the size first.
std::string_view colour_space(std::string_view profile) { return profile.substr(16, 4); }

// Big-endian UTF-16 to UTF-8; nothing for an unpaired surrogate.
std::optional<std::string> utf16be(std::string_view b) {
  std::string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    char32_t u = be16(b, i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= b.size()) return std::nullopt;
      const char32_t low = be16(b, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // step of 2 below skips the low half, which is used up.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    base::append_utf8(out, u);
  }
  return out;
}

std::string io_text(int err) { return AppError::os_error_text(err); }

}  // namespace

// pread takes its own offset, so the descriptor's position neither matters nor moves. It may
// return less than asked, hence the loop; an error or an early end of file gives nothing, not a
// partial piece.
std::optional<std::string> read_at(int fd, std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  if (!range_ok(size, offset, length)) return std::nullopt;
  std::string out(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::uint64_t>(n);
  }
  return out;
}

// The result is a view into the slice and lasts no longer than its bytes. The smaller of the two
// sizes counts, so an overstated `size` cannot reach past the slice.
std::optional<std::string_view> read_at(std::string_view slice, std::uint64_t size, std::uint64_t offset,
                                        std::uint64_t length) {
  if (!range_ok(std::min<std::uint64_t>(size, slice.size()), offset, length)) return std::nullopt;
  return slice.substr(offset, length);
}

std::optional<std::string_view> read_at(Cursor& cursor, std::uint64_t size, std::uint64_t offset,
                                        std::uint64_t length) {
  auto piece = read_at(cursor.bytes, size, offset, length);
  if (piece) cursor.position = offset + length;
  return piece;
}

// 128 header bytes and a four-byte tag count make the minimum of 132. The profile's own size field
// must equal the byte count, so truncated and padded data both fail.
bool is_structurally_valid(std::string_view p) {
  if (p.size() < 132 || p.size() > kMaxProfileBytes) return false;
  if (p.substr(36, 4) != "acsp" || be32(p, 0) != p.size()) return false;
  const std::uint64_t count = be32(p, 128);
  if (count > 4096 || 132 + 12 * count > p.size()) return false;
  // Tags must lie behind the table: with 2 tags it ends at 156, so a 20-byte tag at 156 needs a
  // profile of at least 176 bytes. Tags may share data, as overlap is not tested.
  const std::uint64_t table_end = 132 + 12 * count;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t offset = be32(p, 132 + 12 * i + 4), size = be32(p, 132 + 12 * i + 8);
    if (size < 8 || offset < table_end || offset + size > p.size()) return false;
  }
  return true;
}

bool is_rgb_profile(std::string_view profile) {
  return is_structurally_valid(profile) && colour_space(profile) == "RGB ";
}

std::optional<std::string> extract_profile_scan(int fd, std::uint64_t size, ScanFlags& flags) {
  return scan([&](std::uint64_t off, std::uint64_t len) { return read_at(fd, size, off, len); }, size, flags);
}

std::optional<std::string> extract_embedded_icc(Cursor& cursor, std::uint64_t size) {
  ScanFlags ignored;
  return scan([&](std::uint64_t off, std::uint64_t len) { return read_at(cursor, size, off, len); }, size, ignored);
}

std::optional<std::string> declared_rgb_profile(std::string_view bytes) {
  ScanFlags ignored;
  return rgb_only(scan([&](std::uint64_t off, std::uint64_t len) { return read_at(bytes, bytes.size(), off, len); },
                       bytes.size(), ignored));
}

std::optional<std::string> rgb_only(std::optional<std::string> profile) {
  if (profile && is_rgb_profile(*profile)) return profile;
  return std::nullopt;
}

// A file that cannot be opened throws, while nothing is returned both for no profile and for one
// that could not be extracted. A malformed profile still gets its hash, beside a diagnostic.
std::optional<SourceProfile> read_source_profile(const fs::path& path) {
  const base::UniqueFd file = base::UniqueFd::open_read_only(path);
  if (file.get() < 0) throw AppError::os_error(errno);
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) throw AppError::os_error(errno);
  ScanFlags flags;
  const std::optional<std::string> bytes = extract_profile_scan(file.get(), static_cast<std::uint64_t>(st.st_size), flags);
  if (!bytes) return std::nullopt;
  SourceProfile profile;
  profile.sha256 = base::sha256_hex(*bytes);
  if (is_structurally_valid(*bytes)) {
    profile.valid = true;
    profile.description = parse_icc_description(*bytes);
  } else {
    profile.diagnostic = ProfileDiagnostic::invalid("header " + std::to_string(bytes->size()) + " bytes");
    profile.description = "invalid";
  }
  return profile;
}

// Takes the first desc tag that yields text, in either of two layouts, plain or multi-language. A
// damaged one is passed over; "unknown" means that no tag yielded text, "invalid" that the
// structure check failed.
std::string parse_icc_description(std::string_view p) {
  if (!is_structurally_valid(p)) return "invalid";
  const std::uint64_t count = be32(p, 128);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t entry = 132 + 12 * i;
    const std::uint64_t offset = be32(p, entry + 4), size = be32(p, entry + 8);
    if (p.substr(entry, 4) != "desc" || offset + size > p.size() || size < 4) continue;
    const std::string_view tag = p.substr(offset, size);
    const std::string_view type = tag.substr(0, 4);
    if (type == "desc") {
      if (size < 12) continue;
      const std::uint64_t n = be32(tag, 8);
      if (n < 1 || n > 4096 || n + 12 > size) continue;
      std::string_view text = tag.substr(12, n);
      // The count includes the closing NUL, so the text is cut at the first one; npos leaves it
      // whole when there is none.
      text = text.substr(0, text.find('\0'));
      return base::lossy_utf8(text);
    }
    if (type == "mluc") {
      if (size < 16) continue;
      const std::uint64_t records = be32(tag, 8);
      if (records < 1 || records > 1024 || be32(tag, 12) != 12 || 16 + 12 * records > size) continue;
      for (std::uint64_t r = 0; r < records; ++r) {
        const std::size_t at = 16 + 12 * r;
        // Offsets count from the start of the tag and must lie behind the records: with one
        // record, text starts at 28 or later. The first record that decodes wins, whatever its
        // language.
        const std::uint64_t length = be32(tag, at + 4), start = be32(tag, at + 8);
        if (start < 16 + 12 * records || length < 1 || length > 8192 || length % 2 != 0 || start + length > size)
          continue;
        if (auto text = utf16be(tag.substr(start, length))) return *text;
      }
    }
  }
  return "unknown";
}

// ---- rendering --------------------------------------------------------------------------------

namespace {

// Samples are packed RGB with no row padding, so 4 by 2 pixels need exactly 24. Widening the width
// first keeps the product from wrapping in 32 bits.
void check_pixel_buffer(std::size_t samples, std::uint32_t width, std::uint32_t height) {
  if (width < 1 || width > 65535 || height < 1 || height > 65535)
    throw AppError("VALIDATION_ERROR", "像素尺寸超出支持范围");
  if (samples != static_cast<std::size_t>(width) * height * 3)
    throw AppError("VALIDATION_ERROR", "像素缓冲长度与尺寸不匹配");
}

void check_transform(platform::TransformResult result) {
  switch (result) {
    case platform::TransformResult::Ok: return;
    case platform::TransformResult::ProfileRefused: throw AppError("COLOR_PROFILE_INVALID", "ICC 配置无法创建色彩空间");
    case platform::TransformResult::TransformFailed: throw AppError("COLOR_TRANSFORM_FAILED", "无法在两个色彩配置之间转换像素");
  }
}

constexpr std::string_view kAssumedSrgb = "未嵌入色彩配置（按 sRGB 假定）";
constexpr std::string_view kUnknownSource = "无法确定";
constexpr std::string_view kNoDisplay = "不可用";

ManagedInspection unusable(std::string status, std::string_view source, std::string_view display, std::string detail) {
  ManagedInspection m;
  m.status = std::move(status);
  m.source_profile = source;
  m.display_profile = display;
  m.detail = std::move(detail);
  return m;
}

}  // namespace

void transform_rgb8(std::string_view source, std::string_view target, std::span<std::uint8_t> pixels,
                    std::uint32_t width, std::uint32_t height) {
  check_pixel_buffer(pixels.size(), width, height);
  check_transform(platform::transform_rgb8(source, target, pixels.data(), pixels.size() / 3));
}

void transform_rgb16(std::string_view source, std::string_view target, std::span<std::uint16_t> pixels,
                     std::uint32_t width, std::uint32_t height) {
  check_pixel_buffer(pixels.size(), width, height);
  check_transform(platform::transform_rgb16(source, target, pixels.data(), pixels.size() / 3));
}

std::string srgb_profile_bytes() {
  const std::string_view srgb = platform::srgb_icc_profile();
  if (srgb.empty()) throw AppError("COLOR_SRGB_UNAVAILABLE", "系统 sRGB 未提供 ICC 配置");
  return std::string(srgb);
}

std::string display_profile_bytes() {
  platform::DisplayProfile display = platform::main_display_profile();
  switch (display.outcome) {
    case platform::DisplayProfile::Outcome::Ok: return std::move(display.bytes);
    case platform::DisplayProfile::Outcome::NoDisplay:
      throw AppError("COLOR_DISPLAY_UNAVAILABLE", "无法获取主显示器色彩空间");
    case platform::DisplayProfile::Outcome::NoProfile: break;
  }
  throw AppError("COLOR_DISPLAY_UNAVAILABLE", "显示器色彩空间未提供 ICC 配置");
}

// Turns the failure into a value, so that plan_managed_render can report it as an inspection
// instead of unwinding.
DisplayProfileResult display_profile_result() {
  try {
    return display_profile_bytes();
  } catch (const AppError& e) {
    return e;
  }
}

std::string tag_jpeg_with_icc(std::string_view jpeg, std::string_view profile) {
  if (jpeg.size() < 2 || static_cast<unsigned char>(jpeg[0]) != 0xFF || static_cast<unsigned char>(jpeg[1]) != 0xD8)
    throw AppError("NOT_JPEG", "变换结果不是有效 JPEG，无法写入色彩配置");
  // A segment's length field tops out at 65,535; less its own 2 bytes and 14 of signature, number
  // and count, 65,519 are left for profile data. The count is one byte, hence at most 255
  // segments.
  constexpr std::size_t kChunk = 65'519;
  if (profile.empty() || profile.size() > 255 * kChunk)
    throw AppError("ICC_TOO_LARGE", "色彩配置无法装入有界 JPEG ICC 段");
  // Rounds up: 70,000 bytes give 2 segments, of 65,519 and 4,481 bytes.
  const std::size_t n = (profile.size() + kChunk - 1) / kChunk;
  std::string out;
  out.reserve(jpeg.size() + profile.size() + 18 * n);
  // The segments go right behind the start marker, ahead of the rest of the picture, in the layout
  // that scan reads back.
  out.append(jpeg.substr(0, 2));
  for (std::size_t k = 1; k <= n; ++k) {
    const std::string_view chunk = profile.substr((k - 1) * kChunk, kChunk);
    const std::size_t length = chunk.size() + 16;
    out += '\xFF';
    out += '\xE2';
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
    out += kIccTag;
    out += static_cast<char>(k);
    out += static_cast<char>(n);
    out += chunk;
  }
  out.append(jpeg.substr(2));
  return out;
}

std::optional<std::string> embedded_icc_bytes(const fs::path& path) {
  const base::UniqueFd file = base::UniqueFd::open_read_only(path);
  if (file.get() < 0) throw AppError::os_error(errno);
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) throw AppError::os_error(errno);
  ScanFlags flags;
  return extract_profile_scan(file.get(), static_cast<std::uint64_t>(st.st_size), flags);
}

// A file that cannot be read and a profile that is not valid RGB look alike to the caller: both
// give nothing.
std::optional<std::string> source_profile_bytes_for_cache(const fs::path& path) {
  try {
    return rgb_only(embedded_icc_bytes(path));
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::optional<std::string> srgb_cache_profile_bytes() {
  try {
    return srgb_profile_bytes();
  } catch (const AppError&) {
    return std::nullopt;
  }
}

SourceSpace source_space_for_preview(const fs::path& path) {
  const base::UniqueFd file = base::UniqueFd::open_read_only(path);
  if (file.get() < 0) return SourceFailure{"source_missing", "原文件无法打开：" + io_text(errno)};
  char head[8];
  ssize_t got;
  while ((got = ::read(file.get(), head, sizeof head)) < 0 && errno == EINTR) {
  }
  if (got < 0) return SourceFailure{"source_missing", "原文件读取失败：" + io_text(errno)};
  const std::string_view h(head, static_cast<std::size_t>(got));
  const bool jpeg = h.size() >= 2 && h.substr(0, 2) == "\xFF\xD8";
  const bool png = h.size() == 8 && h == std::string_view("\x89PNG\r\n\x1a\n", 8);
  const bool tiff = h.size() >= 4 && (h.substr(0, 4) == std::string_view("II*\0", 4) ||
                                      h.substr(0, 4) == std::string_view("MM\0*", 4));
  if (!jpeg && !png && !tiff)
    return SourceFailure{"container_unsupported", "该容器暂不支持读取嵌入色彩配置（HEIF、RAW、BigTIFF 等）"};
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return SourceFailure{"source_missing", "原文件信息读取失败"};
  ScanFlags flags;
  // Scans by absolute offset, so the bytes already read above do not shift it.
  std::optional<std::string> profile = extract_profile_scan(file.get(), static_cast<std::uint64_t>(st.st_size), flags);
  if (!profile) {
    // Absence counts only when the scan got through the metadata and met no profile marker.
    // Otherwise sRGB would be assumed for a file that may carry another colour space.
    if (flags.profile_marker_seen || !flags.metadata_complete)
      return SourceFailure{"profile_invalid", "色彩配置分段或容器元数据不完整，不能按无配置处理"};
    return NoEmbeddedProfile{};
  }
  if (!is_structurally_valid(*profile))
    return SourceFailure{"profile_invalid",
                         "嵌入色彩配置 " + std::to_string(profile->size()) + " 字节未通过结构校验"};
  std::string description = parse_icc_description(*profile);
  return EmbeddedSpace{std::move(*profile), std::move(description)};
}

// The display is settled first, because a later failure still reports its description. An
// inspection as the result means that no render can be made; a ManagedRender holds both profiles
// that render_source_jpeg needs.
std::variant<ManagedRender, ManagedInspection> plan_managed_render(const fs::path& original,
                                                                   const DisplayProfileResult& display) {
  if (const auto* error = std::get_if<AppError>(&display))
    return unusable("display_unavailable", kUnknownSource, kNoDisplay, error->message());
  const std::string& display_profile = std::get<std::string>(display);
  if (!is_rgb_profile(display_profile))
    return unusable("display_unavailable", kUnknownSource, kNoDisplay,
                    "显示器色彩配置 " + std::to_string(display_profile.size()) + " 字节未通过结构校验");
  ManagedRender render;
  render.display_profile = display_profile;
  render.display_description = parse_icc_description(display_profile);
  SourceSpace source = source_space_for_preview(original);
  if (auto* failure = std::get_if<SourceFailure>(&source))
    return unusable(failure->code, kUnknownSource, render.display_description, failure->message);
  if (auto* embedded = std::get_if<EmbeddedSpace>(&source)) {
    render.source_profile = std::move(embedded->profile);
    render.source_description = std::move(embedded->description);
    render.status = "transformed";
  } else {
    try {
      render.source_profile = srgb_profile_bytes();
    } catch (const AppError& e) {
      return unusable("transform_failed", kAssumedSrgb, render.display_description, e.message());
    }
    render.source_description = kAssumedSrgb;
    render.status = "assumed_srgb";
  }
  // An embedded profile is known to be well formed here but may be CMYK or grey. The size test
  // guards colour_space for the sRGB bytes, which are not put through the structure check here.
  if (render.source_profile.size() <= 19 || colour_space(render.source_profile) != "RGB ")
    return unusable("profile_unsupported", render.source_description, render.display_description,
                    "当前显式色彩检视只支持 RGB 源配置");
  return render;
}

std::string render_source_jpeg(const fs::path& original, std::string_view source_profile,
                               std::string_view target_profile, std::uint32_t max_edge,
                               const std::optional<std::string>& expected_sha256) {
  using namespace platform;
  if (max_edge < 1 || max_edge > 30000) throw AppError("INSPECTION_LIMIT", "渲染尺寸无效");
  constexpr std::uint64_t kMaxFile = 67'108'864;
  const AppError too_large("INSPECTION_LIMIT", "原图超过色彩检视文件上限");
  // One read serves the hash, the profile comparison and the decoder, so a file replaced on disk
  // meanwhile cannot mix two versions.
  base::RegularRead read = base::read_regular(original, kMaxFile);
  if (read.status == base::RegularRead::Failed) throw AppError::os_error(read.error);
  if (read.status != base::RegularRead::Ok) throw too_large;
  std::string bytes = std::move(read.bytes);
  if (expected_sha256 && base::sha256_hex(bytes) != *expected_sha256)
    throw AppError("FILE_CHANGED", "实际解码的原图字节与登记版本不一致");
  Cursor cursor{bytes, 0};
  // Only a differing profile is refused. Finding none passes, as it must for a source rendered as
  // assumed sRGB.
  if (auto embedded = extract_embedded_icc(cursor, bytes.size()); embedded && *embedded != source_profile)
    throw AppError("FILE_CHANGED", "解码快照与源色彩配置不一致");

  Image image;
  int orientation = 1;
  std::uint32_t uw = 0, uh = 0;  // the upright size of the render
  try {
    const ImageFormat format = sniff_format(bytes);
    const DecodeLimits limits;
    // Sample type and dimensions are tested ahead of the decode call, so an oversized source is
    // refused before its pixels are unpacked.
    const ImageInfo info = read_info(bytes, format, limits);
    if (info.sample == SampleType::F32 && (info.layout == PixelLayout::Rgb || info.layout == PixelLayout::Rgba))
      throw AppError("COLOR_PRECISION_UNSUPPORTED", "浮点或 HDR 源尚未接入显示映射，未生成色彩检视");
    if (info.width == 0 || info.height == 0 || std::uint64_t(info.width) * info.height > 32'000'000)
      throw AppError("INSPECTION_LIMIT", "原图超过色彩检视像素上限");
    orientation = read_orientation(bytes, format).value;
    // Orientations 5 to 8 swap the sides: a stored 6000 by 4000 at orientation 6 is fitted as 4000
    // by 6000.
    const bool turned = orientation >= 5 && orientation <= 8;
    std::tie(uw, uh) = fit_within(turned ? info.height : info.width, turned ? info.width : info.height, max_edge,
                                  max_edge);
    // A JPEG is decoded at the smallest DCT scale still covering the render.
    image = format == ImageFormat::Jpeg ? decode_jpeg_scaled(bytes, std::max(uw, uh), limits)
                                        : decode_image(bytes, format, limits);
  } catch (const CodecError& e) {
    throw AppError("DECODE", e.what());
  }
  bytes = std::string();
  // Reduced in the stored orientation and turned after: the full-size pixels are passed over once.
  // 8-bit sources are reduced in 8 bits (the integer resampler) and widened after.
  const bool turned = orientation >= 5 && orientation <= 8;
  if (image.sample != SampleType::U8) image = to_u16(std::move(image));
  // The target sides are swapped back for a turned picture: for an upright 1000 by 1500 the stored
  // pixels are reduced to 1500 by 1000, and the turn then makes them 1000 by 1500.
  image = to_u16(apply_orientation(resize(image, turned ? uh : uw, turned ? uw : uh, Filter::Box), orientation));
  const std::uint32_t w = uw, h = uh;

  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  const unsigned ch = image.channels();
  const bool alpha = has_alpha(image.layout);
  const auto* src = reinterpret_cast<const std::uint16_t*>(image.data.data());
  std::vector<std::uint16_t> rgb(n * 3), alpha16(alpha ? n : 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t* px = src + i * ch;
    // One or two channels mean grey, which is copied to all three colours; alpha, when present, is
    // the last channel.
    if (ch <= 2) {
      rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = px[0];
    } else {
      std::memcpy(&rgb[3 * i], px, 3 * sizeof(std::uint16_t));
    }
    if (alpha) alpha16[i] = px[ch - 1];
  }
  image = Image();
  // Alpha is kept out of the conversion. The buffer holds n pixels, and the size check inside
  // throws if that differs from w by h.
  transform_rgb16(source_profile, target_profile, rgb, w, h);
  if (alpha) {
    for (std::size_t i = 0; i < n; ++i) {
      // Blends over white after the conversion, so the white is the target space's own. Full alpha
      // keeps the colour, zero gives 65,535, and black at alpha 32,768 gives 32,767; the added
      // 32,767 rounds to nearest.
      const std::uint64_t a = alpha16[i];
      for (int c = 0; c < 3; ++c)
        rgb[3 * i + c] = static_cast<std::uint16_t>((rgb[3 * i + c] * a + (65535 - a) * 65535 + 32767) / 65535);
    }
  }
  Image out;
  out.width = w;
  out.height = h;
  out.layout = PixelLayout::Rgb;
  out.data.resize(rgb.size());
  // 65,535 / 255 is 257, and the added 128 rounds to nearest: 65,535 gives 255, 32,768 gives 128
  // and 32,767 gives 127.
  for (std::size_t i = 0; i < rgb.size(); ++i) out.data[i] = static_cast<std::uint8_t>((rgb[i] + 128u) / 257u);
  if (out.data.size() != static_cast<std::size_t>(w) * h * 3) throw AppError("DECODE", "变换后缓冲尺寸不匹配");
  std::string jpeg;
  try {
    jpeg = encode_jpeg(out, 92);
  } catch (const CodecError& e) {
    throw AppError("ENCODE", e.what());
  }
  return tag_jpeg_with_icc(jpeg, target_profile);
}

// An empty result means that no profile was declared and the pixels are untouched. Otherwise the
// pixels are sRGB on return, and the result is the profile that describes them.
std::optional<std::string> normalize_upload_pixels(std::span<std::uint8_t> pixels, std::uint32_t width,
                                                   std::uint32_t height,
                                                   const std::optional<std::string>& declared_profile) {
  if (!declared_profile) return std::nullopt;
  std::string srgb;
  try {
    srgb = srgb_profile_bytes();
  } catch (const AppError&) {
    throw AppError("COLOR_SRGB_UNAVAILABLE", "系统未提供 sRGB 配置，上传像素不猜测色彩身份");
  }
  // Equal bytes mean that the pixels are sRGB already, so the conversion and its size check are
  // skipped.
  if (*declared_profile != srgb) transform_rgb8(*declared_profile, srgb, pixels, width, height);
  return srgb;
}

}  // namespace halvesta::images
