// The cloud knowledge service's answers, read to JSON as the knowledge client reads them (at most
// its answer limit): a search answer made into the search outcome, and an entity detail made into
// its citations; the photographer entries of the records the search kept, as the tool reads them.
#include <cstdlib>

#include "fuzz_input.h"
#include "knowledge/cloud_client.h"

using namespace halvesta;
using namespace halvesta::agent::knowledge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxAnswerBytes) return 0;
  json::Value answer;
  if (!fuzz::reads([&] { answer = json::parse(fuzz::text_of(data, size)); })) return 0;
  const json::Value outcome = search_outcome(answer);
  if (outcome.at("available") == true) {
    const json::Value& results = outcome.at("results");
    if (!results.is_array() || results.size() > 5 || results.size() > answer.size()) std::abort();
    photographer_entries(with_details(results, nullptr));
  }
  citations(answer);
  photographer_entries(answer);
  return 0;
}
