// The full-size JPEG stored in a CR2 raw file.
#include <cstdlib>

#include "fuzz_input.h"
#include "images/cr2_preview.h"

using namespace halvesta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::as_file(fuzz::text_of(data, size), ".cr2");
  if (auto jpeg = images::cr2_preview::extract(path); jpeg && !jpeg->starts_with("\xFF\xD8")) std::abort();
  return 0;
}
