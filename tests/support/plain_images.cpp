/*
 * Encodes pictures whose sample bytes are all 0x40, with one helper building the image for both
 * formats.
 */
#include "support/plain_images.h"

namespace halvesta::testing {
namespace {

platform::Image flat(std::uint32_t width, std::uint32_t height, platform::SampleType sample) {
  platform::Image img;
  img.width = width;
  img.height = height;
  img.sample = sample;
  // row_bytes() takes no arguments, so the width and sample type have to be set before this line.
  img.data.assign(img.row_bytes() * height, 0x40);
  return img;
}

}  // namespace

std::string flat_png(std::uint32_t width, std::uint32_t height, platform::SampleType sample) {
  return platform::encode_png(flat(width, height, sample));
}

std::string flat_jpeg(std::uint32_t width, std::uint32_t height) {
  return platform::encode_jpeg(flat(width, height, platform::SampleType::U8), 90);
}

}  // namespace halvesta::testing
