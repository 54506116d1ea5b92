// Embedded ICC profiles: the container scan over JPEG, PNG and TIFF bytes, and the structural
// test and description of a profile.
#include <cstdlib>

#include "fuzz_input.h"
#include "images/color_engine.h"

using namespace halvesta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text_of(data, size);
  if (auto profile = images::declared_rgb_profile(bytes); profile && !images::is_rgb_profile(*profile)) std::abort();
  images::Cursor cursor{bytes};
  if (auto profile = images::extract_embedded_icc(cursor, bytes.size())) images::parse_icc_description(*profile);
  images::parse_icc_description(bytes);
  return 0;
}
