#pragma once
// Colour management over Little CMS 2: RGB pixel conversion between two ICC profiles and the
// fixed sRGB profile embedded at build time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvesta::platform {

// The embedded sRGB IEC61966-2.1 profile (ICC version 2.1); the same bytes in every build.
std::string_view srgb_icc_profile();

enum class TransformResult {
  Ok,
  ProfileRefused,   // a profile could not be opened
  TransformFailed,  // no RGB-to-RGB conversion between the two profiles
};
// Converts interleaved RGB pixels in place, perceptual intent. Pixels are untouched on failure.
TransformResult transform_rgb8(std::string_view from, std::string_view to, std::uint8_t* pixels,
                               std::size_t pixel_count);
TransformResult transform_rgb16(std::string_view from, std::string_view to, std::uint16_t* pixels,
                                std::size_t pixel_count);

}  // namespace halvesta::platform
