// The formal command request reader behind "execute_gui_command": a JSON text, then the request
// read from it; a refusal is a JsonError or an AppError, nothing else.
#include "base/json.h"
#include "fuzz_input.h"
#include "pipeline/commands_generated.h"
#include "store/domain.h"

using namespace halvesta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    pipeline::read_request(json::parse(fuzz::text_of(data, size)));
  } catch (const json::JsonError&) {
  } catch (const AppError&) {
  }
  return 0;
}
