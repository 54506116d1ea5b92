#pragma once
// Pixel operations on decoded images: EXIF orientation, resampling and layout conversions.
// Operations that may hand their input back unchanged take it by value: pass it with std::move.
// All arithmetic is fixed by the code (no threading, no platform-dependent rounding), so the same
// input always gives the same output.
#include <cstdint>
#include <utility>

#include "platform/image_codecs.h"

namespace halvesta::platform {

// Turns an image stored with EXIF orientation 1 to 8 upright; 5 to 8 exchange width and height.
Image apply_orientation(Image image, int orientation);

enum class Filter {
  Box,       // each output pixel is the area-weighted mean of the source pixels its footprint covers
  Triangle,  // tent filter widened by the reduction factor
  Lanczos3,  // windowed sinc of radius 3, widened by the reduction factor
};
// Resamples 8- or 16-bit images of any layout to exactly width × height (both at least 1).
Image resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter);

// The largest size of the same aspect ratio within bound_w × bound_h, never larger than the image:
// ratio = min(bound_w / w, bound_h / h, 1), each side rounded to the nearest integer, at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t bound_w,
                                                   std::uint32_t bound_h);

// 8-bit RGBA with straight alpha from any layout and sample type.
Image to_rgba8(Image image);
// 8-bit RGB: images without alpha are converted; images with alpha are converted to 8-bit RGBA
// and laid over white, each channel becoming ((255 - a) * 255 + a * c) / 255.
Image to_rgb8_over_white(Image image);
// Samples widened to 16 bits (8-bit × 257; floats clamped to 0..1), layout kept.
Image to_u16(Image image);

// Premultiplies (c * a + 127) / 255, or undoes it with min(255, (a / 2 + c * 255) / a); pixels
// with alpha 0 or 255 are left alone. RGBA 8-bit only.
void premultiply_rgba8(Image& image);
void unpremultiply_rgba8(std::uint8_t* rgba, std::size_t pixel_count);

}  // namespace halvesta::platform
