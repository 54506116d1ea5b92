// The answers of the model services, as each provider's round reads the text its send step got:
// the first byte picks the reader (the OpenAI-style Responses answer, the Anthropic Messages
// answer, the Gemini generateContent answer), the rest is the answer. An outcome that reads is a
// record of the task store: it writes back to a text that reads again to the same outcome.
#include <cstdlib>

#include "agent/store.h"
#include "fuzz_input.h"
#include "providers/anthropic.h"
#include "providers/gemini.h"
#include "providers/responses.h"

using namespace halvesta;
using namespace halvesta::agent;

namespace {

// The model names the round passes; 7 earlier rounds, so Gemini's call ids carry a round number.
const std::string kModel = "m";
constexpr std::uint32_t kModelTurns = 7;

void kept(const providers::MeteredOutcome& metered) {
  const std::string written = json::write(text(metered.outcome));
  ModelOutcome again;
  if (!fuzz::reads([&] { again = parse<ModelOutcome>(written); })) std::abort();
  if (json::write(text(again)) != written) std::abort();
}

// The native vendors' send step reads the text as JSON before the vendor's reader.
json::Value native_answer(std::string_view text) { return json::parse(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  providers::MeteredOutcome metered;
  bool read = false;
  switch (data[0] % 3) {
    case 0:
      read = fuzz::reads([&] {
        const json::Value answer = providers::responses::read_answer(text);
        providers::responses::output_text(answer);
        metered = providers::responses::read_turn(answer, kModel);
      });
      break;
    case 1:
      read = fuzz::reads([&] { metered = providers::anthropic::read_answer(native_answer(text), kModel); });
      break;
    default:
      read = fuzz::reads([&] { metered = providers::gemini::read_answer(native_answer(text), kModel, kModelTurns); });
      break;
  }
  if (read) kept(metered);
  return 0;
}
