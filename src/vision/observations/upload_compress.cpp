/*
 * Turns a cached preview into the JPEG sent to a vision model, in one fixed chain: check the file,
 * read it, decode to RGB over white, shrink, normalise colours, encode, tag, measure and hash.
 * Problems with the file, the decoder or the encoder are thrown as AppError with differing codes.
 * The digest is taken last, so it covers the colour profile tag as well.
 */
#include "vision/observations/upload_compress.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <span>

#include "base/digest.h"
#include "base/file_read.h"
#include "images/color_engine.h"
#include "platform/image_codecs.h"
#include "platform/pixel_ops.h"
#include "store/domain.h"

namespace halvesta::agent {

namespace {

constexpr std::uint64_t kMaxInputBytes = 16'777'216;
constexpr std::uint64_t kMaxOutputBytes = 2'097'152;

AppError unreadable() { return AppError("RESOURCE_MISSING", "照片预览不可读"); }

std::uint32_t scaled_side(double s, std::uint32_t side) {
  // The lower bound of 1 keeps a thin image from vanishing: a side of 1 scaled by 512/1400 would
  // round to 0.
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(s * side)));  // half away from zero
}

}  // namespace

UploadImage compress_profile(const std::filesystem::path& path, bool detail) {
  const std::uint32_t target = detail ? 1400 : 512;
  const int quality = detail ? 90 : 75;

  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) throw unreadable();
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxInputBytes)
    throw AppError("AI_IMAGE_INVALID", "照片预览格式或大小不符合要求");
  const base::RegularRead read = base::read_regular(path, kMaxInputBytes, false);
  if (read.status == base::RegularRead::Failed) throw unreadable();
  if (read.status == base::RegularRead::NotRegular)
    throw AppError("AI_IMAGE_INVALID", "照片预览格式或大小不符合要求");  // replaced since its status was read
  if (read.status == base::RegularRead::TooLarge) throw AppError("AI_IMAGE_INVALID", "照片预览超过大小上限");
  const std::string& bytes = read.bytes;

  // The format comes from the content; bytes of no known format fail like damaged ones.
  const platform::ImageFormat format = platform::sniff_format(bytes);
  platform::Image image;
  try {
    if (format == platform::ImageFormat::Unknown) throw platform::CodecError("unknown format");
    image = platform::to_rgb8_over_white(
        platform::decode_image(bytes, format, platform::DecodeLimits{1400, 1400, 33'554'432}));
  } catch (const platform::CodecError&) {
    throw AppError("DECODE", "照片预览无法读取，请重新生成预览");
  }

  const std::uint32_t long_edge = std::max(image.width, image.height);
  // Images are only shrunk, not enlarged. A 1400 × 933 preview at the page tier has s = 512/1400,
  // about 0.366, and becomes 512 × 341.
  if (long_edge > target) {
    const double s = static_cast<double>(target) / long_edge;
    const std::uint32_t w = scaled_side(s, image.width), h = scaled_side(s, image.height);
    if (w != image.width || h != image.height) image = platform::resize(image, w, h, platform::Filter::Lanczos3);
  }

  // Works in place on the resized pixels, so it must precede encoding. The declared profile is
  // read from the source bytes, and the profile returned, if any, is attached to the finished
  // JPEG.
  const std::optional<std::string> profile = images::normalize_upload_pixels(
      std::span<std::uint8_t>(image.data), image.width, image.height, images::declared_rgb_profile(bytes));
  std::string jpeg;
  try {
    jpeg = platform::encode_jpeg(image, quality);
  } catch (const platform::CodecError& e) {
    throw AppError("ENCODE", std::string("JPEG 编码失败：") + e.what());
  }
  if (profile) jpeg = images::tag_jpeg_with_icc(jpeg, *profile);
  // Measured after tagging, because the tag adds to the bytes that are sent.
  if (jpeg.size() > kMaxOutputBytes) throw AppError("AI_IMAGE_INVALID", "精查预览超过发送上限，请缩小范围");
  UploadImage out;
  // The hash must be taken before the move below, which gives the bytes away.
  out.sha256 = base::sha256_hex(jpeg);
  out.bytes = std::move(jpeg);
  return out;
}

}  // namespace halvesta::agent
