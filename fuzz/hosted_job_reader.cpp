// The hosted job API's answers for one request id: the body of a 2xx answer read and classified
// for the hosted chat model with the chat's output limit, as the job follower reads each answer.
// The first byte says whether the body was read whole (an answer past the size limit is not).
#include <cstdlib>

#include "cloud/cloud_auth.h"
#include "fuzz_input.h"
#include "fuzz_provider.h"
#include "providers/chat.h"
#include "providers/hosted_jobs.h"

using namespace halvesta;
using namespace halvesta::agent::providers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const OpenAiProvider provider = fuzz::hosted_provider();
  const hosted_jobs::JobResponse response{200, std::string(fuzz::text_of(data + 1, size - 1)), data[0] % 8 != 0};
  json::Value job;
  if (!fuzz::reads([&] { job = hosted_jobs::read_job(response, fuzz::kRequestId); })) return 0;
  fuzz::reads([&] {
    const hosted_jobs::HostedJobOutcome outcome =
        hosted_jobs::classify(provider, std::move(job), fuzz::kRequestId, chat::kOutputLimit);
    if (outcome.state == hosted_jobs::JobState::Completed) responses::output_text(outcome.result);
  });
  return 0;
}
