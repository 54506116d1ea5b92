/*
 * Turns a large original into a small sRGB raster. `decode_scaled` reads the file, leaves formats
 * it does not handle and small images to its caller by returning nothing, and has
 * `decode_rgba_scaled` render the rest, which `straight_alpha` then turns into an ordinary image.
 * Inside the render the order is fixed: scale in the stored orientation, turn upright, convert
 * colour, premultiply last.
 */
#include "images/scaled_decode.h"

#include <algorithm>
#include <cmath>

#include "images/color_engine.h"
#include "images/image_pipeline.h"
#include "platform/color_management.h"
#include "platform/pixel_ops.h"

namespace halvesta::images {

using namespace platform;

ScaledRaster decode_rgba_scaled(std::string_view bytes, std::uint32_t max_edge) {
  if (max_edge == 0) throw AppError("VALIDATION_ERROR", "max_edge 必须为正");
  const ImageFormat format = sniff_format(bytes);
  if (format == ImageFormat::Unknown) throw AppError("IMAGE_DECODE", "图像数据无法解析");
  Image image;
  try {
    const DecodeLimits limits;
    const ImageInfo info = read_info(bytes, format, limits);
    // The target size in the stored orientation: the long edge brought to max_edge.
    std::uint32_t tw = info.width, th = info.height;
    const std::uint32_t long_edge = std::max(info.width, info.height);
    if (long_edge > max_edge) {
      // The long edge is set exactly and the short one rounded: 6000 × 4000 with `max_edge` 2800
      // gives 2800 × 1867. A very thin image keeps at least one pixel, since the 2 of 20000 × 2
      // would round to 0.
      const auto scale = [&](std::uint32_t v) {
        return v == long_edge ? max_edge
                              : static_cast<std::uint32_t>(std::max<long long>(
                                    1, std::llround(static_cast<double>(v) * max_edge / long_edge)));
      };
      tw = scale(info.width);
      th = scale(info.height);
    }
    // The JPEG decoder is told the edge wanted; the resize below still brings its result to
    // exactly `tw` × `th`.
    image = format == ImageFormat::Jpeg ? decode_jpeg_scaled(bytes, std::max(tw, th), limits)
                                        : decode_image(bytes, format, limits);
    if (image.sample == SampleType::F32) image = to_u16(std::move(image));
    image = apply_orientation(resize(image, tw, th, Filter::Triangle), read_orientation(bytes, format).value);
  } catch (const CodecError&) {
    throw AppError("IMAGE_DECODE", "缩略图解码失败");
  }
  if (image.width == 0 || image.height == 0) throw AppError("IMAGE_DECODE", "解码结果尺寸无效");
  const std::string_view srgb = srgb_icc_profile();
  if (srgb.empty()) throw AppError("COLOR_SRGB_UNAVAILABLE", "系统未提供 sRGB 色彩空间，缩放解码不降级到设备空间");
  const bool opaque = !has_alpha(image.layout);
  image = to_rgba8(std::move(image));
  if (const auto profile = declared_rgb_profile(bytes); profile && *profile != srgb) {
    // The colour channels go through the engine; a profile it refuses leaves them as sRGB.
    const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
    // Colour goes through a three-channel copy, so a refused transform leaves the image as it was
    // and alpha is not touched.
    std::vector<std::uint8_t> rgb(n * 3);
    for (std::size_t i = 0; i < n; ++i) std::copy_n(&image.data[4 * i], 3, &rgb[3 * i]);
    if (platform::transform_rgb8(*profile, srgb, rgb.data(), n) == TransformResult::Ok)
      for (std::size_t i = 0; i < n; ++i) std::copy_n(&rgb[3 * i], 3, &image.data[4 * i]);
  }
  // Comes after the colour conversion, which has to see straight values.
  if (!opaque) premultiply_rgba8(image);
  return ScaledRaster{image.width, image.height, std::move(image.data), opaque};
}

platform::Image straight_alpha(ScaledRaster raster) {
  if (!raster.opaque) return unpremultiplied(std::move(raster.rgba), raster.width, raster.height);
  Image image;
  image.width = raster.width;
  image.height = raster.height;
  image.layout = PixelLayout::Rgba;
  image.data = std::move(raster.rgba);
  return image;
}

std::optional<ScaledDecode> decode_scaled(const std::filesystem::path& original, std::string_view extension) {
  const ImageFormat format = format_for_extension(extension);
  if (format != ImageFormat::Jpeg && format != ImageFormat::Png && format != ImageFormat::Tiff) return std::nullopt;
  try {
    const std::string bytes = read_file_bytes(original);
    // The recorded size comes from the header: a render rounded to a square cannot tell which
    // way a nearly square original stands.
    const auto [width, height] = upright_size(bytes, format);
    // Both orientations have the same long edge, so the upright size serves for this check.
    if (std::max(width, height) <= kScaledDecodeEdge) return std::nullopt;
    ScaledRaster raster = decode_rgba_scaled(bytes, kScaledDecodeEdge);
    // Width × 4 × height can pass 64 bits, so dividing back must return the width. A buffer that
    // is too short is refused, and bytes beyond the last row are cut off.
    const std::uint64_t need = std::uint64_t(raster.width) * 4 * raster.height;
    if (raster.height != 0 && need / raster.height / 4 != raster.width) return std::nullopt;
    if (need > raster.rgba.size()) return std::nullopt;
    raster.rgba.resize(need);
    ScaledDecode result;
    result.image = straight_alpha(std::move(raster));
    result.width = width;
    result.height = height;
    return result;
  } catch (const AppError&) {
    return std::nullopt;
  } catch (const CodecError&) {
    return std::nullopt;
  }
}

}  // namespace halvesta::images
