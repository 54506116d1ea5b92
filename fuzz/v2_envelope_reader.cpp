// The v2 command envelope: a JSON text, then the single parse entry that admits an envelope.
#include "base/json.h"
#include "fuzz_input.h"
#include "local_domain.h"

using namespace halvesta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::Value value;
  try {
    value = json::parse(fuzz::text_of(data, size));
  } catch (const json::JsonError&) {
    return 0;
  }
  local_domain::parse_command(std::move(value));
  return 0;
}
