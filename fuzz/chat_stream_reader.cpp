// The server-sent-event framing of the streamed chat answer: the bytes cut into lines by the
// bounded line buffer in pieces of the size the first byte gives, each line read as a frame until
// one is refused, and the reply's text once the stream is whole. The lines handed on are exactly
// the bytes pushed, less the unfinished last line.
#include <cstdlib>

#include "fuzz_input.h"
#include "fuzz_provider.h"
#include "providers/hosted_stream.h"
#include "providers/responses.h"

using namespace halvesta;
using namespace halvesta::agent::providers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  const std::string_view stream = fuzz::text_of(data + 1, size - 1);
  hosted_stream::LineFramer framer;
  std::optional<json::Value> reply;
  bool refused = false;
  std::size_t handed = 0;
  const auto on_line = [&](std::string_view line) {
    if (line.empty() || line.back() != '\n' || stream.substr(handed, line.size()) != line) std::abort();
    handed += line.size();
    if (refused) return;
    refused = !fuzz::reads([&] { hosted_stream::handle_line(line, fuzz::kRequestId, [](const std::string&) {}, reply); });
  };
  for (std::size_t at = 0; at < stream.size(); at += piece)
    if (!framer.push(stream.substr(at, piece), on_line)) std::abort();  // far below the buffer's limit
  if (framer.pending() != (handed < stream.size())) std::abort();
  if (!refused && !framer.pending() && reply) responses::output_text(*reply);
  return 0;
}
