// The canvas command request of "canvas_execute" as the page sends it: a JSON text, the envelope
// with its operations read strictly, then the request rules. A request that reads writes back to
// the stored text, which reads again to the same request. The same value is also tried as one
// action and as one ink point, the records the envelope nests.
#include <cstdlib>

#include "canvas/canvas.h"
#include "canvas/canvas_commands.h"
#include "fuzz_input.h"
#include "store/json_text.h"

using namespace halvesta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::Value value;
  if (!fuzz::reads([&] { value = json::parse(fuzz::text_of(data, size)); })) return 0;
  canvas::CanvasCommandRequest request;
  if (fuzz::reads([&] { request = canvas::read_request(value); })) {
    fuzz::reads([&] { canvas::validate(request); });
    const std::string stored = store::encode(canvas::to_json(request));
    canvas::CanvasCommandRequest again;
    if (!fuzz::reads([&] { again = canvas::read_request_text(stored); })) std::abort();
    if (store::encode(canvas::to_json(again)) != stored) std::abort();
  }
  fuzz::reads([&] {
    const canvas::CanvasAction action = canvas::read_action(value);
    if (canvas::tag_of(canvas::read_action(json::Value(canvas::to_json(action)))) != canvas::tag_of(action))
      std::abort();
  });
  fuzz::reads([&] { canvas::read_ink_point(value); });
  return 0;
}
