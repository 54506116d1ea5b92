/*
 * Runs model requests as jobs on the hosted service, named by a request id that the client
 * chooses. post_with_id submits a job and then looks it up until it ends, fails or runs out of
 * time; query and cancel act once on an earlier id. Answers pass through exchange, which limits
 * and collects the body, and read_job, which parses it; classify then decides for submissions and
 * look-ups whether it really belongs to the request. When the outcome can't be established, the
 * error is AI_RESULT_UNKNOWN with the id attached, not a plain failure, since the job may still
 * have run. The signed-in account is compared with the bound one again and again along the way.
 */
#include "providers/hosted_jobs.h"

#include <limits>
#include <thread>

#include "base/json_members.h"
#include "base/uuid.h"

namespace halvesta::agent::providers::hosted_jobs {
namespace {

using json::Value;

bool success(long status) { return status >= 200 && status <= 299; }

// One request of the job API; none when no answer came (no connection, time-out before the
// head). A body cut off after the head is an open outcome whatever the status.
std::optional<JobResponse> exchange(const OpenAiProvider& provider, const base::http::Request& request,
                                    std::string_view request_id) {
  JobResponse response;
  try {
    const base::http::Client::Streamed s = provider.http().stream(request, [&](std::string_view chunk) {
      // Written as a subtraction so that it cannot overflow; the body never exceeds the limit, so
      // the difference never goes below zero. Returning false stops the transfer, and the response
      // is then marked as not whole.
      if (chunk.size() > kJobAnswerLimit - response.body.size()) return false;
      response.body.append(chunk);
      return true;
    });
    response.status = s.status;
    response.whole = !s.stopped;
  } catch (const base::http::HttpError& e) {
    // Without an answer the caller may still look the job up by its id, so this is returned and
    // not thrown. Other transport failures end the exchange as unknown.
    if (e.failure() == base::http::Failure::NoAnswer) return std::nullopt;
    throw unknown(request_id);
  }
  return response;
}

base::http::Request job_request(std::string url, const std::string& token, std::chrono::milliseconds timeout) {
  base::http::Request req{std::move(url), std::nullopt, {}, timeout};
  req.headers.push_back({"Authorization", "Bearer " + token});
  return req;
}

std::uint64_t output_limit_of(const Value& body) {
  // A body without a usable limit counts as 0, and classify then accepts no answer that reports
  // output tokens.
  return json::non_negative(json::member(body, "max_output_tokens")).value_or(0);
}

const char* const kChanged = "账户已改变，请重新委托";

}  // namespace

// The steps before a look-up or withdrawal of an earlier request, each with its own wording; the
// bearer token.
static std::string later_call(const OpenAiProvider& provider, const std::string& request_id, const char* unsupported,
                              const char* signed_out, const char* changed) {
  // The id is checked first because callers put it into the URL path.
  validate_id(request_id);
  if (!provider.is_hosted()) throw AppError("RECOVERY_ERROR", unsupported);
  if (!provider.bound_account()) throw AppError("AUTH_REQUIRED", signed_out);
  cloud::CloudAuth& cloud = *provider.cloud();
  const std::string token = cloud.bearer(cloud.origin());
  // Comes after the token is obtained, so an account switch during that step is noticed before the
  // token is used.
  account_check(provider, changed);
  return token;
}

Timing system_timing() {
  Timing t;
  // A steady clock is not moved by changes to the system time, so the time limit measures real
  // waiting. Both functions can be replaced, which lets a caller run the polling without real
  // delays.
  t.now = [] { return std::chrono::steady_clock::now(); };
  t.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return t;
}

void validate_id(std::string_view request_id) {
  const std::optional<base::UuidBytes> parsed = base::parse_uuid(request_id);
  // Parsing alone is not enough: the id must also be spelled exactly as format_uuid writes it,
  // because classify compares the job id as plain text.
  if (!parsed || base::format_uuid(*parsed) != request_id)
    throw AppError("RECOVERY_ERROR", "无法识别这次分析，请联系支持");
}

AppError unknown(std::string_view request_id) {
  return AppError("AI_RESULT_UNKNOWN", "暂未取得照片分析结果，请勿重复提交")
      .with_details(Value{{"requestId", std::string(request_id)}});
}

AppError http_error(long status) { return responses::hosted_status_error(status); }

void account_check(const OpenAiProvider& provider, std::string_view message) {
  const std::string signed_in = provider.cloud()->account_id();
  // A provider with no bound account never equals the signed-in one, so it fails here too.
  if (provider.bound_account() != signed_in) throw AppError("AUTH_CHANGED", std::string(message));
}

Value read_job(const JobResponse& response, std::string_view request_id) {
  // Tested before parsing, since a cut-off body says nothing reliable about the job.
  if (!response.whole) throw unknown(request_id);
  try {
    return json::parse(response.body);
  } catch (const json::JsonError&) {
    throw unknown(request_id);
  }
}

HostedJobOutcome classify(const OpenAiProvider& provider, Value answer, std::string_view request_id,
                          std::uint64_t output_limit) {
  const Value& job = json::member(answer, "jobId");
  // The id is compared before the state is read, so another job's answer can't settle this
  // request.
  if (!job.is_string() || job.get_ref<const std::string&>() != request_id) throw unknown(request_id);
  const Value& state = json::member(answer, "state");
  if (!state.is_string()) throw unknown(request_id);
  if (state == "PENDING") return {JobState::Pending, nullptr};
  if (state == "UNKNOWN") return {JobState::Undetermined, nullptr};
  if (state == "REJECTED") return {JobState::Rejected, nullptr};
  // A state not listed above is treated as an open outcome, not as a rejection, because the job
  // may have run.
  if (state != "COMPLETED") throw unknown(request_id);
  const Value& error = json::member(answer, "error");
  if (error == "AI_RESULT_EXPIRED") return {JobState::Expired, nullptr};
  if (!error.is_null()) throw unknown(request_id);

  // A copy, so usage below refers into result and not into answer; result is moved out only after
  // the last check.
  Value result = json::member(answer, "result");
  const Value& usage = json::member(result, "usage");
  const std::optional<std::uint64_t> in = json::non_negative(json::member(usage, "input_tokens"));
  const std::optional<std::uint64_t> out = json::non_negative(json::member(usage, "output_tokens"));
  const std::optional<std::uint64_t> total = json::non_negative(json::member(usage, "total_tokens"));
  // The first comparison rules out overflow before the sum is formed. With a limit of 1024, input
  // 900, output 100 and total 1000 pass, while a total of 1001 fails. The total must also stay
  // below 4294967296.
  const bool usage_adds_up = in && out && total && *in <= std::numeric_limits<std::uint64_t>::max() - *out &&
                             *in + *out == *total && *out <= output_limit && *total < (std::uint64_t{1} << 32);
  if (!usage_adds_up || json::member(result, "status") != "completed" || json::member(result, "model") != provider.model() ||
      !json::member(result, "error").is_null() || !json::member(result, "output").is_array())
    throw unknown(request_id);
  return {JobState::Completed, std::move(result)};
}

// Sends the job once and afterwards only looks it up, so a lost answer does not lead to a second
// submission.
Value post_with_id(const OpenAiProvider& provider, const Value& body, const std::string& request_id, bool recovery,
                   const DispatchCheck& before_send, const Timing& timing) {
  validate_id(request_id);
  if (!provider.bound_account()) throw AppError("AUTH_REQUIRED", "请先登录 Halvesta");
  cloud::CloudAuth& cloud = *provider.cloud();
  const std::string token = cloud.bearer(cloud.origin());
  account_check(provider, kChanged);
  if (before_send) before_send();
  // Repeated because before_send runs code of the caller's, during which the account may change.
  // If before_send throws, nothing has been sent.
  account_check(provider, kChanged);

  const std::string submit_url = provider.base_url() + "/responses/async";
  // The id is known before submitting, so the job can be looked up even when the submission got no
  // answer.
  const std::string poll_url = submit_url + "/" + request_id;
  base::http::Request submit = job_request(submit_url, token, timing.submit_timeout);
  submit.body = json::canonical(body);
  submit.headers.push_back({"Content-Type", "application/json"});
  submit.headers.push_back({"x-halvesta-ai-policy", "deepseek-flash-v1"});
  submit.headers.push_back({"x-halvesta-request-id", request_id});
  submit.headers.push_back({"x-halvesta-image-consent", "granted"});
  if (has_high_detail(body)) submit.headers.push_back({"x-halvesta-detail-consent", "preview1400-high-v1"});
  if (recovery) submit.headers.push_back({"x-halvesta-recovery-consent", "encrypted-queue-v1"});

  // Taken before the submission, so the time spent on that counts towards the limit.
  const auto start = timing.now();
  std::optional<Value> held;
  // A status from 400 to 499 is a definite refusal and ends the call. A 503 or a lost connection
  // leaves open whether the job was accepted, so the loop looks it up.
  if (const std::optional<JobResponse> answer = exchange(provider, submit, request_id)) {
    if (success(answer->status))
      held = read_job(*answer, request_id);
    else if (answer->status >= 400 && answer->status <= 499)
      throw http_error(answer->status);
    // Any other status, like no answer at all, is followed at once by a look-up.
  }

  const std::uint64_t output_limit = output_limit_of(body);
  int failed = 0;
  // Each pass first deals with an answer in hand, from the submission or the last look-up, and
  // fetches a new one if the job is still pending.
  for (;;) {
    account_check(provider, kChanged);
    // Elapsed time is cut to whole seconds, so 59.9 s counts as 59. The test runs between
    // requests, so one already under way can go past the limit.
    if (std::chrono::duration_cast<std::chrono::seconds>(timing.now() - start) >= timing.time_limit)
      throw unknown(request_id);
    if (held) {
      Value answer = std::move(*held);
      // Moving out the value leaves the optional engaged. Without the reset, the next pass could
      // classify the emptied value again.
      held.reset();
      HostedJobOutcome outcome = classify(provider, std::move(answer), request_id, output_limit);
      switch (outcome.state) {
        case JobState::Completed: return std::move(outcome.result);
        case JobState::Rejected: throw AppError("AI_PROVIDER_REJECTED", "照片分析未被接受，预留额度已释放");
        case JobState::Undetermined:
        case JobState::Expired: throw unknown(request_id);
        // The break leaves the switch, not the loop, and control goes on to the next look-up after
        // the pause.
        case JobState::Pending: timing.sleep(timing.pause); break;
      }
    }
    account_check(provider, kChanged);
    const std::optional<JobResponse> answer =
        exchange(provider, job_request(poll_url, token, timing.lookup_timeout), request_id);
    if (answer && success(answer->status)) {
      held = read_job(*answer, request_id);
      // Failures count only when consecutive, so a readable answer starts the count again.
      failed = 0;
      continue;
    }
    if (answer && (answer->status == 401 || answer->status == 403)) throw http_error(answer->status);
    // Two failed look-ups in a row are each followed by a pause and another try; the third ends
    // the call. A 404 counts as such a failure, while 401 and 403 have already ended it above.
    if (failed == 2) throw unknown(request_id);
    ++failed;
    timing.sleep(timing.pause);
  }
}

Value post_with_new_id(const OpenAiProvider& provider, const Value& body, const Timing& timing) {
  // Passes no check to run before sending and no recovery consent. The caller doesn't receive the
  // new id except in the details of an unknown outcome.
  return post_with_id(provider, body, base::uuid_v4(), false, nullptr, timing);
}

// Makes one look-up and returns the state as it stands, pending included, leaving any waiting to
// the caller. The output limit has to be passed in because the original body is not at hand.
HostedJobOutcome query(const OpenAiProvider& provider, const std::string& request_id, std::uint32_t output_limit,
                       const Timing& timing) {
  const char* const changed = "账户已改变，请重新登录原账户";
  const std::string token = later_call(provider, request_id, "这次分析不支持查询", "请先登录 Halvesta", changed);
  const std::optional<JobResponse> answer = exchange(
      provider, job_request(provider.base_url() + "/responses/async/" + request_id, token, timing.lookup_timeout),
      request_id);
  if (!answer) throw unknown(request_id);
  if (answer->status == 401 || answer->status == 403) throw http_error(answer->status);
  if (!success(answer->status)) throw unknown(request_id);
  Value job = read_job(*answer, request_id);
  // Checked again after the exchange, so a result isn't handed over once another account has
  // signed in.
  account_check(provider, changed);
  return classify(provider, std::move(job), request_id, output_limit);
}

bool cancel(const OpenAiProvider& provider, const std::string& request_id, const Timing& timing) {
  const char* const changed = "账户已改变";
  const std::string token = later_call(provider, request_id, "这次分析不支持撤回排队", "请先登录", changed);
  base::http::Request req =
      job_request(provider.base_url() + "/responses/async/" + request_id + "/cancel", token, timing.lookup_timeout);
  req.body = "{}";
  req.headers.push_back({"Content-Type", "application/json"});
  const std::optional<JobResponse> answer = exchange(provider, req, request_id);
  // Here 401 and 403 are unknown outcomes as well, unlike in query.
  if (!answer || !success(answer->status)) throw unknown(request_id);
  const Value job = read_job(*answer, request_id);
  account_check(provider, changed);
  const Value& cancelled = json::member(job, "cancelled");
  // False is a valid reply meaning that the service did not cancel the job; a missing or
  // non-boolean value leaves the outcome open.
  if (!cancelled.is_boolean()) throw unknown(request_id);
  return cancelled.get<bool>();
}

}  // namespace halvesta::agent::providers::hosted_jobs
