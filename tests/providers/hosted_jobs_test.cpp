// The hosted job API against the fake cloud on a driven clock: request ids, the status table, the
// body probes, the classification of job answers, the submit-and-look-up state machine with its
// pauses, time limit and failed look-ups, the account check before every step, `query`, `cancel`
// and the provider's send step for image bodies.
#include <gtest/gtest.h>

#include "hosted_fixture.h"
#include "providers/hosted_jobs.h"
#include "support/errors.h"

namespace halvesta::agent::providers::hosted_jobs {
namespace {

using testing::error_of;
using namespace std::chrono_literals;

// A canonical lower-case UUID, the one form validate_id lets through. The look-up path, the
// scripted job answers and the expected requestId details are all built from it, so they agree
// unless a test passes another id on purpose.
constexpr const char* kId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

std::string code_message(const AppError& e) { return e.code() + " " + e.message(); }

// A clock that only moves when the call pauses; `on_sleep` may move it further or change the
// signed-in account.
struct DrivenClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void(std::size_t)> on_sleep;
  // The returned Timing holds lambdas that capture this clock by pointer, so the clock must
  // outlive the call that uses them.
  Timing timing() {
    Timing timing;
    timing.now = [this] { return t; };
    // The order matters: the pause is recorded, time moves, and only then does on_sleep run with
    // the 1-based number of the pause. A callback can therefore overwrite t and have the last word
    // on what the call sees next.
    timing.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      t += d;
      if (on_sleep) on_sleep(sleeps.size());
    };
    return timing;
  }
};

// The defaults add up (10 + 5 = 15) and stay below the 1024 limit of kBody, so the plain result is
// accepted. Tests change one number at a time to break a single rule.
json::Value result(std::uint64_t in = 10, std::uint64_t out = 5, std::uint64_t total = 15) {
  return {{"status", "completed"},
          {"model", "deepseek-flash"},
          {"output", json::Value::array({{{"type", "message"},
                                          {"content", json::Value::array({{{"type", "output_text"}, {"text", "ok"}}})}}})},
          {"usage", {{"input_tokens", in}, {"output_tokens", out}, {"total_tokens", total}}}};
}
// A job answer with no result; passing another id makes it an answer that belongs to a different
// request.
std::string job(const std::string& state, const std::string& id = kId) {
  return json::canonical(json::Value{{"jobId", id}, {"state", state}});
}
std::string completed(const json::Value& r = result(), const std::string& id = kId) {
  return json::canonical(json::Value{{"jobId", id}, {"state", "COMPLETED"}, {"result", r}});
}

// max_output_tokens is also the limit that a completed answer's output_tokens are held against,
// not just a setting passed on to the model.
const json::Value kBody = {{"input", json::Value::array()}, {"max_output_tokens", 1024}, {"model", "deepseek-flash"}};

// GoogleTest builds a new fixture for each test, so scripted answers, recorded requests and
// recorded pauses start empty. Within one test they add up, which is why later counts include
// earlier steps.
struct Jobs : ::testing::Test {
  testing::HostedFixture f;
  DrivenClock clock;
  const std::string submit = "POST " + testing::HostedFixture::path("/responses/async");
  const std::string poll = "GET " + testing::HostedFixture::path("/responses/async/") + kId;

  // Answers are queued per "METHOD path" key and used in the order they were scripted, so a
  // sequence of calls for one key reads as the sequence of replies.
  void answer(const std::string& key, int status, std::string body = "{}") { f.fake.script(key, {status, std::move(body)}); }
  // Goes through post_with_id with the fixed id and the driven clock, so waits of several minutes
  // cost no real time.
  json::Value run(const json::Value& body = kBody, bool recovery = false, const DispatchCheck& check = nullptr) {
    return post_with_id(*f.provider, body, kId, recovery, check, clock.timing());
  }
  AppError failure(const json::Value& body = kBody) {
    return error_of([&] { run(body); });
  }
  // Counts since the fixture was made, not since the last run().
  std::size_t count(const std::string& key) const { return f.fake.requests_to(key).size(); }
};

TEST(RequestIds, OnlyTheCanonicalLowerCaseFormPasses) {
  validate_id(kId);
  // The version digit here is 1 where kId has 4, so the check is on the written form and not on
  // one UUID version.
  validate_id("00000000-0000-1000-8000-000000000000");
  // Each entry breaks the form in one way: upper case, braces, a URN prefix, no hyphens, empty,
  // one digit short, a leading space. None is normalised into a valid id.
  for (const char* bad : {"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}",
                          "urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b", "",
                          "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4", " 6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}) {
    const AppError e = error_of([&] { validate_id(bad); });
    EXPECT_EQ(code_message(e), "RECOVERY_ERROR 无法识别这次分析，请联系支持") << bad;
  }
}

TEST(HttpErrors, TheStatusTable) {
  const std::vector<std::pair<long, std::string>> table = {
      {401, "AUTH_REQUIRED 请登录 Halvesta 后重新委托"},
      {402, "AI_QUOTA_EXHAUSTED AI 额度不足，请联系 Halvesta"},
      {403, "AI_PERMISSION_DENIED 请确认邮箱已验证，并重新授权"},
      {409, "AI_REQUEST_CONFLICT 服务配置或请求状态已改变，请重新委托"},
      {503, "AI_NOT_CONFIGURED Halvesta AI 暂未开放"},
      {429, "AI_RESULT_UNKNOWN 暂未取得处理结果，请勿重复提交"},
      {500, "AI_RESULT_UNKNOWN 暂未取得处理结果，请勿重复提交"},
  };
  // 429 and 500 carry the same code as unknown() below, but with another message and no details.
  // Tests that need to know which path raised the error therefore compare the details or the
  // message, not the code alone.
  for (const auto& [status, expect] : table) {
    const AppError e = http_error(status);
    EXPECT_EQ(code_message(e), expect) << status;
    EXPECT_FALSE(e.details());
    EXPECT_FALSE(e.retriable());
  }
  const AppError u = unknown(kId);
  EXPECT_EQ(code_message(u), "AI_RESULT_UNKNOWN 暂未取得照片分析结果，请勿重复提交");
  EXPECT_EQ(u.details(), json::Value({{"requestId", kId}}));
}

TEST(BodyProbes, ImagesAtAnyDepth) {
  // The image sits inside two nested arrays and has low detail, so the first probe must find it
  // while the high-detail probe must not.
  const json::Value nested = json::parse(R"({"input":[{"content":[{"type":"input_image","detail":"low"}]}]})");
  EXPECT_TRUE(has_images(nested));
  EXPECT_FALSE(has_high_detail(nested));
  EXPECT_TRUE(has_high_detail(json::parse(R"({"a":{"b":[[{"type":"input_image","detail":"high"}]]}})")));
  // Only an object whose "type" is input_image counts; the same word as a text value or as a bare
  // string does not.
  EXPECT_FALSE(has_images(json::parse(R"({"type":"input_text","text":"input_image"})")));
  EXPECT_FALSE(has_images(json::Value("input_image")));
}

TEST_F(Jobs, ClassifyEachAnswer) {
  const std::string open = "unknown";
  // Takes the result by value, so each case edits its own copy. Assigning also adds a missing
  // member, which is how the "result error" case gets its "error".
  auto with = [](json::Value r, const char* key, json::Value v) {
    r[key] = std::move(v);
    return r;
  };
  struct Case {
    std::string label;
    json::Value answer;
    std::uint64_t limit;
    std::string expect;  // the state, or "unknown"
  };
  const auto answer = [](const std::string& text) { return json::parse(text); };
  // Usage is compared as exact integers. With limit 4, an output of 5 is refused and 4 passes.
  // 4294967295 + 1 = 4294967296 adds up and is still refused for its size. 18446744073709551615 +
  // 1 would wrap to 0 in 64 bits and match the total of 0, so the sum has to notice overflow. 15.0
  // is refused although it equals 15, because it is not an integer.
  const std::vector<Case> cases = {
      {"pending", answer(job("PENDING")), 1024, "pending"},
      {"undetermined", answer(job("UNKNOWN")), 1024, "undetermined"},
      {"rejected", answer(job("REJECTED")), 1024, "rejected"},
      {"another job", answer(job("PENDING", "00000000-0000-4000-8000-000000000000")), 1024, open},
      {"no job id", json::parse(R"({"state":"PENDING"})"), 1024, open},
      {"lower-case state", answer(job("pending")), 1024, open},
      {"no state", json::parse(std::string(R"({"jobId":")") + kId + "\"}"), 1024, open},
      {"expired", json::Value{{"jobId", kId}, {"state", "COMPLETED"}, {"error", "AI_RESULT_EXPIRED"}}, 1024, "expired"},
      {"other error", json::Value{{"jobId", kId}, {"state", "COMPLETED"}, {"error", "AI_BROKEN"}}, 1024, open},
      {"completed", answer(completed()), 1024, "completed"},
      {"error null", json::Value{{"jobId", kId}, {"state", "COMPLETED"}, {"error", nullptr}, {"result", result()}}, 1024, "completed"},
      {"usage does not add up", answer(completed(result(10, 5, 16))), 1024, open},
      {"output above the limit", answer(completed(result(10, 5, 15))), 4, open},
      {"output at the limit", answer(completed(result(10, 4, 14))), 4, "completed"},
      {"no limit and output", answer(completed(result(10, 1, 11))), 0, open},
      {"no limit, no output", answer(completed(result(10, 0, 10))), 0, "completed"},
      {"total of 2^32", answer(completed(result(4294967295u, 1, 4294967296u))), 1024, open},
      {"sum overflows", answer(completed(result(18446744073709551615u, 1, 0))), 1024, open},
      {"fraction", answer(completed(with(result(), "usage", json::parse(R"({"input_tokens":10,"output_tokens":5,"total_tokens":15.0})")))), 1024, open},
      {"negative", answer(completed(with(result(), "usage", json::parse(R"({"input_tokens":-1,"output_tokens":5,"total_tokens":4})")))), 1024, open},
      {"no usage", answer(completed(with(result(), "usage", nullptr))), 1024, open},
      {"not completed", answer(completed(with(result(), "status", "incomplete"))), 1024, open},
      {"another model", answer(completed(with(result(), "model", "gpt-4o-mini"))), 1024, open},
      {"result error", answer(completed(with(result(), "error", "x"))), 1024, open},
      {"output object", answer(completed(with(result(), "output", json::Value::object()))), 1024, open},
      {"no result", json::Value{{"jobId", kId}, {"state", "COMPLETED"}}, 1024, open},
  };
  // Indexed by the numeric value of JobState, so this order must follow the enum's declaration;
  // reordering the enum without this array makes the cases compare wrong names.
  const char* names[] = {"pending", "completed", "rejected", "undetermined", "expired"};
  for (const Case& c : cases) {
    std::string got;
    try {
      const HostedJobOutcome o = classify(*f.provider, c.answer, kId, c.limit);
      got = names[static_cast<int>(o.state)];
      if (o.state == JobState::Completed) {
        EXPECT_EQ(o.result["status"], "completed") << c.label;
      }
    } catch (const AppError& e) {
      // Only an AI_RESULT_UNKNOWN that names this request becomes "unknown". Any other error
      // yields its own code, which matches no expected value and fails the case.
      got = e.code() == "AI_RESULT_UNKNOWN" && e.details() == json::Value({{"requestId", kId}}) ? open : e.code();
    }
    EXPECT_EQ(got, c.expect) << c.label;
  }
}

TEST_F(Jobs, ACompletedSubmitIsTheResultWithItsHeaders) {
  answer(submit, 200, completed());
  // The caller gets the inner "result" object, without the jobId and state around it.
  EXPECT_EQ(run(), result());
  const auto sent = f.fake.requests_to(submit);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, json::canonical(kBody));
  EXPECT_EQ(sent[0].authorization->substr(0, 7), "Bearer ");
  // The whole map is compared, so this also proves that the detail and recovery consents are
  // absent by default. The id travels in a header; the body stays exactly as given.
  EXPECT_EQ(sent[0].halvesta_headers, (std::map<std::string, std::string>{{"x-halvesta-ai-policy", "deepseek-flash-v1"},
                                                                          {"x-halvesta-image-consent", "granted"},
                                                                          {"x-halvesta-request-id", kId}}));
  EXPECT_EQ(count(poll), 0u);
  EXPECT_TRUE(clock.sleeps.empty());

  // Recovery and a high-detail image add their consent headers.
  answer(submit, 200, completed());
  json::Value body = kBody;
  body["input"] = json::parse(R"([{"content":[{"type":"input_image","detail":"high"}]}])");
  run(body, true);
  // The first submit of this test is recorded too, so the latest one is taken with back().
  const auto headers = f.fake.requests_to(submit).back().halvesta_headers;
  EXPECT_EQ(headers.at("x-halvesta-detail-consent"), "preview1400-high-v1");
  EXPECT_EQ(headers.at("x-halvesta-recovery-consent"), "encrypted-queue-v1");
}

TEST_F(Jobs, SubmitStatuses) {
  // 503: a look-up follows at once, without a pause.
  answer(submit, 503);
  answer(poll, 200, completed());
  EXPECT_EQ(run(), result());
  EXPECT_EQ(count(poll), 1u);
  EXPECT_TRUE(clock.sleeps.empty());

  // 4xx ends the request through the status table, with no look-up.
  for (const auto& [status, expect] : std::vector<std::pair<int, std::string>>{
           {429, "AI_RESULT_UNKNOWN 暂未取得处理结果，请勿重复提交"}, {402, "AI_QUOTA_EXHAUSTED AI 额度不足，请联系 Halvesta"}}) {
    answer(submit, status);
    const AppError e = failure();
    EXPECT_EQ(code_message(e), expect);
    EXPECT_FALSE(e.details());
  }
  // Still the one look-up from the 503 part, which shows that neither 429 nor 402 led to another.
  EXPECT_EQ(count(poll), 1u);

  // An unreadable 2xx answer leaves the outcome open.
  answer(submit, 200, "not json");
  // The job may have been accepted although its answer can't be read, so the error carries the id
  // needed to ask about it later.
  EXPECT_EQ(failure().details(), json::Value({{"requestId", kId}}));
}

TEST_F(Jobs, PendingJobsAndFailedLookUps) {
  // Pending, then 500, 500, a pending answer and the result: each wait is 2 seconds.
  answer(submit, 200, job("PENDING"));
  answer(poll, 500);
  answer(poll, 500);
  answer(poll, 200, job("PENDING"));
  answer(poll, 200, completed());
  EXPECT_EQ(run(), result());
  EXPECT_EQ(count(poll), 4u);
  // A pending submit is followed by a pause before every look-up: four look-ups, four pauses. The
  // two 500s stay under the three failures in a row that end the request.
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>(4, 2000ms));

  // Three failed look-ups in a row end the request with its id.
  clock.sleeps.clear();
  // 502 goes straight to a look-up as 503 does, so the pauses fall only between the three
  // look-ups, giving two rather than three.
  answer(submit, 502);
  for (int i = 0; i < 3; ++i) answer(poll, 500);
  const AppError e = failure();
  EXPECT_EQ(code_message(e), "AI_RESULT_UNKNOWN 暂未取得照片分析结果，请勿重复提交");
  EXPECT_EQ(e.details(), json::Value({{"requestId", kId}}));
  // The four look-ups of the first part plus these three.
  EXPECT_EQ(count(poll), 7u);
  EXPECT_EQ(clock.sleeps.size(), 2u);

  // 401 and 403 of a look-up end it through the status table.
  answer(submit, 200, job("PENDING"));
  // Unlike a 500, a 403 is not retried as a failed look-up; it is final on the first one.
  answer(poll, 403);
  EXPECT_EQ(code_message(failure()), "AI_PERMISSION_DENIED 请确认邮箱已验证，并重新授权");
}

TEST_F(Jobs, TheTimeLimitCountsWholeSecondsFromTheSubmit) {
  for (const auto& [at, ends] : std::vector<std::pair<std::chrono::milliseconds, bool>>{{329'999ms, false}, {330'000ms, true}}) {
    // The clock runs on from the previous case, so each case measures from its own start.
    const auto start = clock.t;
    // Sets an absolute time and so replaces the 2 seconds just added: the first pause ends exactly
    // 329.999 s or 330 s after the submit. The first is 329 whole seconds and still within the
    // limit; the second reaches 330 and ends the wait.
    clock.on_sleep = [&, at = at](std::size_t) { clock.t = start + at; };
    answer(submit, 200, job("PENDING"));
    answer(poll, 200, completed());
    if (ends) {
      // The completed answer held at that moment is dropped unread.
      EXPECT_EQ(failure().details(), json::Value({{"requestId", kId}}));
    } else {
      EXPECT_EQ(run(), result());
    }
  }
}

TEST_F(Jobs, OtherOutcomesOfTheLoop) {
  answer(submit, 200, job("REJECTED"));
  EXPECT_EQ(code_message(failure()), "AI_PROVIDER_REJECTED 照片分析未被接受，预留额度已释放");
  // All of these arrive as the submit's own 200 answer: an undetermined job, another job's id, an
  // expired result, usage of 10 + 5 against 16, and JSON that is not an object. Each leaves the
  // outcome open under this request's id.
  for (const std::string& held : {job("UNKNOWN"), job("PENDING", "00000000-0000-4000-8000-000000000000"),
                                  std::string(R"({"jobId":")") + kId + R"(","state":"COMPLETED","error":"AI_RESULT_EXPIRED"})",
                                  completed(result(10, 5, 16)), std::string("[1,2]")}) {
    answer(submit, 200, held);
    EXPECT_EQ(failure().details(), json::Value({{"requestId", kId}})) << held;
  }
  // Without "max_output_tokens" any output is refused.
  json::Value body = kBody;
  // A missing limit counts as 0, so the 5 output tokens of the default result already exceed it.
  body.erase("max_output_tokens");
  answer(submit, 200, completed());
  EXPECT_EQ(failure(body).code(), "AI_RESULT_UNKNOWN");
}

TEST_F(Jobs, AnAnswerIsReadUpToItsLimit) {
  std::string exact = completed();
  // Trailing spaces change the length of a JSON text but not its value, so size is the only
  // difference between the two halves. The subtraction needs the unpadded answer to be no longer
  // than the limit, or it would wrap.
  exact.append(kJobAnswerLimit - exact.size(), ' ');
  answer(poll, 200, exact);
  answer(submit, 503);
  EXPECT_EQ(run(), result());
  answer(submit, 503);
  // One byte over the limit; the same result is now refused.
  answer(poll, 200, exact + " ");
  EXPECT_EQ(failure().details(), json::Value({{"requestId", kId}}));
}

TEST_F(Jobs, TheAccountIsCheckedBeforeEveryStep) {
  // Another account signed in during a pause: the next step ends the wait.
  answer(submit, 200, job("PENDING"));
  clock.on_sleep = [&](std::size_t) { f.sign_in("u-2"); };
  EXPECT_EQ(code_message(failure()), "AUTH_CHANGED 账户已改变，请重新委托");
  // The account is compared after the pause and before the request, so the new account's token is
  // never used to look up the old account's job.
  EXPECT_EQ(count(poll), 0u);
  // Without this reset, any later pause would sign in "u-2" again.
  clock.on_sleep = nullptr;

  // The dispatch check's refusal is returned and nothing is sent; the account changing inside it
  // is caught before the submit.
  f.sign_in("u-1");
  // One submit was already sent above, so the later check compares against this count instead of
  // zero.
  const std::size_t before = count(submit);
  const AppError refused =
      error_of([&] { run(kBody, false, [] { throw AppError("RECOVERY_ERROR", "分析请求记录不存在"); }); });
  EXPECT_EQ(code_message(refused), "RECOVERY_ERROR 分析请求记录不存在");
  // The check itself succeeds here but signs in another user, so comparing accounts only before
  // the check would miss the change.
  const AppError changed = error_of([&] { run(kBody, false, [&] { f.sign_in("u-3"); }); });
  EXPECT_EQ(code_message(changed), "AUTH_CHANGED 账户已改变，请重新委托");
  EXPECT_EQ(count(submit), before);

  // An unbound provider, and a refused id before anything is asked of the cloud.
  f.sign_in("u-1");
  const OpenAiProvider unbound = OpenAiProvider::hosted(f.cloud);
  EXPECT_EQ(code_message(error_of([&] { post_with_id(unbound, kBody, kId, false, nullptr, clock.timing()); })),
            "AUTH_REQUIRED 请先登录 Halvesta");
  // Counts requests to every path, so it would also catch an account or session request made
  // before the id is validated.
  const std::size_t asked = f.fake.requests().size();
  EXPECT_EQ(code_message(error_of([&] {
              post_with_id(*f.provider, kBody, "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", false, nullptr, clock.timing());
            })),
            "RECOVERY_ERROR 无法识别这次分析，请联系支持");
  EXPECT_EQ(f.fake.requests().size(), asked);
}

TEST_F(Jobs, QueryLooksUpOnce) {
  answer(poll, 200, job("PENDING"));
  // A pending job is returned as a state; unlike post_with_id, query does not wait for it to
  // finish.
  EXPECT_EQ(query(*f.provider, kId, 1024, clock.timing()).state, JobState::Pending);
  EXPECT_EQ(count(poll), 1u);
  answer(poll, 200, completed());
  EXPECT_EQ(query(*f.provider, kId, 1024, clock.timing()).result, result());
  answer(poll, 500);
  // A single 500 is enough for an open outcome here, where the submit loop tolerates two in a row.
  EXPECT_EQ(error_of([&] { query(*f.provider, kId, 1024, clock.timing()); }).details(), json::Value({{"requestId", kId}}));
  answer(poll, 401);
  EXPECT_EQ(error_of([&] { query(*f.provider, kId, 1024, clock.timing()); }).code(), "AUTH_REQUIRED");
  EXPECT_TRUE(clock.sleeps.empty());

  const OpenAiProvider direct = OpenAiProvider::build(OpenAiConfig{"https://api.example.com/v1", "sk", "m"}, ConfigError{});
  EXPECT_EQ(code_message(error_of([&] { query(direct, kId, 1024); })), "RECOVERY_ERROR 这次分析不支持查询");
  EXPECT_EQ(code_message(error_of([&] { query(OpenAiProvider::hosted(f.cloud), kId, 1024); })),
            "AUTH_REQUIRED 请先登录 Halvesta");
  f.sign_in("u-2");
  // The account error asks the user to sign in to the original account, while post_with_id asks
  // for a new request.
  EXPECT_EQ(code_message(error_of([&] { query(*f.provider, kId, 1024); })), "AUTH_CHANGED 账户已改变，请重新登录原账户");
}

TEST_F(Jobs, CancelWithdrawsAQueuedJob) {
  const std::string key = "POST " + testing::HostedFixture::path("/responses/async/") + kId + "/cancel";
  answer(key, 200, R"({"cancelled":true})");
  EXPECT_TRUE(cancel(*f.provider, kId));
  EXPECT_EQ(f.fake.requests_to(key).at(0).body, "{}");
  // False is a valid answer, meaning the job was not withdrawn, and is returned rather than
  // thrown.
  answer(key, 200, R"({"cancelled":false})");
  EXPECT_FALSE(cancel(*f.provider, kId));
  // The string "true" is not taken for the boolean, and a 404 does not mean the job was cancelled.
  // In both cases the outcome stays open under the id.
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{200, R"({"cancelled":"true"})"}, {404, "{}"}}) {
    answer(key, status, body);
    EXPECT_EQ(error_of([&] { cancel(*f.provider, kId); }).details(), json::Value({{"requestId", kId}})) << body;
  }
  const OpenAiProvider direct = OpenAiProvider::build(OpenAiConfig{"https://api.example.com/v1", "sk", "m"}, ConfigError{});
  EXPECT_EQ(code_message(error_of([&] { cancel(direct, kId); })), "RECOVERY_ERROR 这次分析不支持撤回排队");
  EXPECT_EQ(code_message(error_of([&] { cancel(OpenAiProvider::hosted(f.cloud), kId); })), "AUTH_REQUIRED 请先登录");
  f.sign_in("u-2");
  EXPECT_EQ(code_message(error_of([&] { cancel(*f.provider, kId); })), "AUTH_CHANGED 账户已改变");
}

TEST_F(Jobs, TheSendStepSubmitsImageBodiesAsJobs) {
  json::Value body = kBody;
  body["input"] = json::parse(R"([{"content":[{"type":"input_image","image_url":"data:"}]}])");
  // The submit is answered for whatever id the step made.
  f.fake.script(submit, {200, completed()});
  const AppError e = error_of([&] { f.provider->post(body); });
  // The job answer names kId, not the new id: an answer for another request is never used.
  EXPECT_EQ(e.code(), "AI_RESULT_UNKNOWN");
  const auto sent = f.fake.requests_to(submit);
  ASSERT_EQ(sent.size(), 1u);
  // post() takes no id, so the step makes its own. It can only be read back from the header, and
  // at() fails the test if the header is missing.
  const std::string id = sent[0].halvesta_headers.at("x-halvesta-request-id");
  EXPECT_NE(id, kId);
  // Throws for a malformed id, so the call is itself the assertion that generated ids have the
  // canonical form.
  validate_id(id);
  EXPECT_EQ(e.details(), json::Value({{"requestId", id}}));
  // An image body must not reach the direct endpoint as well, or the same request would be sent
  // twice.
  EXPECT_EQ(f.fake.requests_to("POST " + testing::HostedFixture::path("/responses")).size(), 0u);
}

}  // namespace
}  // namespace halvesta::agent::providers::hosted_jobs
