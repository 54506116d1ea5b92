// The strict JSON reader: any bytes either read or fail with a JsonError; what reads writes back
// to a text that reads to the same value.
#include <cstdlib>

#include "base/json.h"
#include "fuzz_input.h"

using namespace halvesta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const json::JsonError&) {
    return 0;
  }
  if (json::parse(json::canonical(value)) != value) std::abort();
  try {
    json::parse_ordered(text);
  } catch (const json::JsonError&) {
    std::abort();  // the ordered form reads what the plain form read
  }
  return 0;
}
