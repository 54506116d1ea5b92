// The plain-text scan of an XMP sidecar's rating, pick flag and colour label.
#include <cstdlib>

#include "fuzz_input.h"
#include "import/sidecar.h"

using namespace halvesta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const import::XmpJudgement j = import::parse_xmp(fuzz::text_of(data, size));
  if (j.rating && (*j.rating < 0 || *j.rating > 5)) std::abort();
  if (j.color_label && (*j.color_label < 0 || *j.color_label > 8)) std::abort();
  return 0;
}
