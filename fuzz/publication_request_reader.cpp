// The publication commands' arguments as the page sends them: the request of "pub_execute", the
// `cmd` of "pub_create" and of "pub_generate", each read strictly from one JSON text. A request
// that reads writes back to its canonical text, which reads again to the same request.
#include <cstdlib>

#include "fuzz_input.h"
#include "publishing/publication_commands.h"
#include "store/json_text.h"

using namespace halvesta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::Value value;
  if (!fuzz::reads([&] { value = json::parse(fuzz::text_of(data, size)); })) return 0;
  publishing::PublicationCommandRequest request;
  if (fuzz::reads([&] { request = publishing::read_request(value); })) {
    const std::string written = store::encode(publishing::to_json(request));
    publishing::PublicationCommandRequest again;
    if (!fuzz::reads([&] { again = publishing::read_request(json::parse(written)); })) std::abort();
    if (store::encode(publishing::to_json(again)) != written) std::abort();
  }
  fuzz::reads([&] { publishing::read_create(value); });
  fuzz::reads([&] { publishing::read_generate_command(value); });
  return 0;
}
