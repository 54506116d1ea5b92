#pragma once
// The hosted job API of the cloud's AI endpoint. A request is submitted once under a request id
// the client chose and then looked up under the same id until its outcome is definite, so an
// answer lost to a dropped connection is asked for again instead of being paid for twice. What
// cannot be settled ends as "AI_RESULT_UNKNOWN" with the id in its details. Also: the later
// look-up of an earlier request (`query`), the withdrawal of a queued one (`cancel`), the reading
// and classification of job answers, the status table and the two body probes that decide the
// consent headers. Nothing is stored here: the id is the only link between the calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "providers/openai.h"
#include "providers/responses.h"

namespace halvesta::agent::providers::hosted_jobs {

// A job answer is read to at most this many bytes (2 MiB plus 4 KiB) before it is parsed.
inline constexpr std::size_t kJobAnswerLimit = 2'101'248;

// The clock and the waits of one call; tests drive them so a 330-second wait takes milliseconds.
struct Timing {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds pause{2'000};
  std::chrono::seconds time_limit{330};
  std::chrono::milliseconds submit_timeout{30'000};
  std::chrono::milliseconds lookup_timeout{15'000};
  // The chat stream: the wait for the answer's head and for each later piece (no total limit).
  std::chrono::milliseconds stream_head{45'000};
  std::chrono::milliseconds stream_chunk{60'000};
};
// The steady clock, a sleep of the calling thread and the service's limits.
Timing system_timing();

enum class JobState { Pending, Completed, Rejected, Undetermined, Expired };

// The classified state of one hosted job; `result` is the Responses object when Completed.
struct HostedJobOutcome {
  JobState state = JobState::Pending;
  json::Value result;
};

// Awaited once just before the submit; throws its refusal, and then nothing is sent.
using DispatchCheck = std::function<void()>;

// A canonical lower-case hyphenated UUID, else "RECOVERY_ERROR" "无法识别这次分析，请联系支持".
void validate_id(std::string_view request_id);
// "AI_RESULT_UNKNOWN" "暂未取得照片分析结果，请勿重复提交" with details {"requestId"}.
AppError unknown(std::string_view request_id);
// The error of a refused HTTP status (none carries details).
AppError http_error(long status);
using responses::has_high_detail;
using responses::has_images;

// The signed-in id (no network) must be the one the provider is bound to; else "AUTH_CHANGED"
// with `message`. The read's own error is passed on.
void account_check(const OpenAiProvider& provider, std::string_view message);

// An answer of the job endpoint: its status and body; `whole` is false when the body passed the
// limit and was not read to its end.
struct JobResponse {
  long status = 0;
  std::string body;
  bool whole = true;
};
// The body of a 2xx answer parsed as one JSON value of any shape; `unknown` when it was not read
// whole or does not parse.
json::Value read_job(const JobResponse& response, std::string_view request_id);

// The outcome of one job answer for `request_id` with output tokens up to `output_limit`;
// `unknown` when the answer leaves it open (wrong id, unexpected state, a result failing its checks).
HostedJobOutcome classify(const OpenAiProvider& provider, json::Value answer, std::string_view request_id,
                          std::uint64_t output_limit);

// Submits `body` under `request_id` and follows the job to its outcome: the completed result
// object, or an error. `recovery` adds the recovery-consent header. The provider is hosted and
// should be bound to the signed-in account.
json::Value post_with_id(const OpenAiProvider& provider, const json::Value& body, const std::string& request_id,
                         bool recovery, const DispatchCheck& before_send, const Timing& timing = system_timing());
// The same under a new random id, without recovery and with nothing to check before the submit.
json::Value post_with_new_id(const OpenAiProvider& provider, const json::Value& body,
                             const Timing& timing = system_timing());

// One look-up of an earlier request; neither pauses nor repeats (Pending is an answer).
HostedJobOutcome query(const OpenAiProvider& provider, const std::string& request_id, std::uint32_t output_limit,
                       const Timing& timing = system_timing());
// Withdraws a queued request; whether the service withdrew it.
bool cancel(const OpenAiProvider& provider, const std::string& request_id, const Timing& timing = system_timing());

}  // namespace halvesta::agent::providers::hosted_jobs
