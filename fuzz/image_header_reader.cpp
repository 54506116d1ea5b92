// Pixel sizes from image headers. The first byte picks the format (by the file's extension), the
// rest is the file.
#include <array>
#include <cstdlib>

#include "fuzz_input.h"
#include "platform/image_header.h"

using namespace halvesta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::array<const char*, 4> kSuffixes = {".jpg", ".png", ".webp", ".tif"};
  const auto path = fuzz::as_file(fuzz::text_of(data + 1, size - 1), kSuffixes[data[0] % kSuffixes.size()]);
  if (auto found = platform::read_image_size(path); found && (found->width <= 0 || found->height <= 0)) std::abort();
  return 0;
}
