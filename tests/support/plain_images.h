#pragma once
// Encoded pictures of one flat grey, for tests that only need a decodable file of a given size,
// format and bit depth.
#include <cstdint>
#include <string>

#include "platform/image_codecs.h"

namespace halvesta::testing {

std::string flat_png(std::uint32_t width, std::uint32_t height,
                     platform::SampleType sample = platform::SampleType::U8);
std::string flat_jpeg(std::uint32_t width, std::uint32_t height);

}  // namespace halvesta::testing
