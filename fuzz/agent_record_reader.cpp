// The agent records read back from the task store's columns (task, model outcome, tool call, tool
// result, budget, usage) and the consent request of "set_consent" from the page. The first byte
// picks the record, the rest is its text. A record that reads writes back to its text form, which
// reads again to the same record.
#include <cstdlib>

#include "agent/store.h"
#include "agent/types.h"
#include "fuzz_input.h"
#include "policy/ai_settings.h"

using namespace halvesta;

namespace {

// A stored column: `read` of the text, its text form written and read again to the same text.
template <class Record, class Read>
void column(std::string_view text, Read read) {
  Record record;
  if (!fuzz::reads([&] { record = read(text); })) return;
  const std::string written = json::write(agent::text(record));
  Record again;
  if (!fuzz::reads([&] { again = read(written); })) std::abort();
  if (json::write(agent::text(again)) != written) std::abort();
}

template <class Record>
Record stored(std::string_view text) {
  return agent::parse<Record>(text);
}

agent::ToolCall stored_call(std::string_view text) {
  agent::ToolCall call;
  agent::parse_column(text, [&](const json::Ordered& v) { call = agent::read_tool_call(v); });
  return call;
}

// The request has no writer: reading is all there is to check.
void consent(std::string_view text) {
  fuzz::reads([&] { agent::read_consent_request(json::Ordered(json::parse(text))); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: column<agent::Task>(text, stored<agent::Task>); break;
    case 1: column<agent::ModelOutcome>(text, stored<agent::ModelOutcome>); break;
    case 2: column<agent::ToolCall>(text, stored_call); break;
    case 3: column<agent::ToolResult>(text, stored<agent::ToolResult>); break;
    case 4: column<agent::Budget>(text, stored<agent::Budget>); break;
    case 5: column<agent::Usage>(text, stored<agent::Usage>); break;
    default: consent(text); break;
  }
  return 0;
}
