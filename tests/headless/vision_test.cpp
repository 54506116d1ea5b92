// The image tools of hosted tasks through halvesta-headless, signed in through the desktop keyring
// against the fake cloud under a project consent: one submit for uncached photos and the cache
// after it, a submit left unanswered past the task's time and its later query, and the withdrawal
// of an open request when its task is cancelled, and image budget stops. Needs the keyring session of
// scripts/test.sh (HALVESTA_TEST_KEYRING=1).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "base/base64.h"
#include "base/digest.h"
#include "fakes/observation_answers.h"
#include "signed_in_harness.h"

namespace vision_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

constexpr const char* kVisionDemo = kDemoProject;
const std::string kVisionAi = "/ai/deepseek-flash-v1";
const std::string kRound = kHostedRound;
const std::string kSubmit = "POST " + kVisionAi + "/responses/async";

// A call of image tool `tool` on `photos` of the demo project, as a hosted round carries it (a
// comparison with its brief).
Value use(const std::string& call_id, const std::vector<std::string>& photos, const std::string& tool = "inspect_photos") {
  Value args = {{"photo_ids", photos}, {"project_id", kVisionDemo}};
  if (tool == "compare_photos") args["brief"] = "哪张光线更好";
  return function_call(call_id, tool, args);
}
std::string pending(const std::string& id = "{requestId}") {
  return json::canonical(Value{{"jobId", id}, {"state", "PENDING"}});
}

class HeadlessVision : public SignedInHarness {
 protected:
  HeadlessVision() : SignedInHarness("halvesta-vision") {}
  std::string control(HarnessProcess& h, const std::string& request_id, const std::string& type, const std::string& task) {
    return json::canonical(request(h, request_id, R"({"type":")" + type + R"(","taskId":")" + task + R"("})"));
  }
  std::string steps(const std::string& task) {
    return scalar("SELECT group_concat(kind) FROM (SELECT kind FROM agent_steps WHERE task_id='" + task +
                  "' AND kind LIKE 'vision%' ORDER BY id)");
  }
  std::vector<std::string> photos() {
    const Value ids = json::parse(scalar(
        "SELECT json_group_array(id) FROM (SELECT id FROM photos WHERE project_id='" + std::string(kVisionDemo) + "' ORDER BY rowid)"));
    return ids.get<std::vector<std::string>>();
  }
  // The project consent for the recipient the settings name.
  void consent(HarnessProcess& h, int quota) {
    const json::Value config = call(h, "get_ai_config", {{"projectId", kVisionDemo}})["resolve"];
    ASSERT_TRUE(config["consentProvider"].is_string()) << config;
    const json::Value grant = call(h, "set_privacy_consent",
                                   {{"request",
                                     {{"requestId", "consent-1"},
                                      {"projectId", kVisionDemo},
                                      {"mode", "project"},
                                      {"provider", config["consentProvider"]},
                                      {"quota", quota}}}});
    ASSERT_EQ(grant["resolve"]["used"], 0) << grant;
  }
  // A task over `shown` whose image call `call_id` is submitted with at most kLeftSeconds of the
  // task's time left and answered (pending) only after them: the task pauses with the request open.
  // Its first run stops at an image limit of one before anything is sent, having spent only its
  // first round's time; resumed with kLeftSeconds more than it has spent, it submits the call at
  // once. So neither a slow first round nor a loaded machine moves where the time runs out: the
  // answer leaves kLeftSeconds after the submit arrived, when the client's wait, bounded by what the
  // task had left, is over.
  static constexpr int kLeftSeconds = 2;
  std::string left_unanswered(HarnessProcess& h, const std::string& request_id, const std::string& type,
                              const std::string& goal, const std::vector<std::string>& shown, const std::string& call_id,
                              const std::string& extra = "") {
    fake.script(kRound, {200, hosted_round({use(call_id, shown)})});
    std::string budget = hosted_budget(600, context_tokens);
    budget.replace(budget.find(R"("maxCloudImages":12)"), 19, R"("maxCloudImages":1)");
    const Value started = request(h, request_id,
                                  R"({"type":")" + type + R"(","goal":")" + goal + R"(","selectedPhotoIds":)" +
                                      json::canonical(Value(shown)) + R"(,"targetCount":2,"budget":)" + budget + extra + "}");
    EXPECT_EQ(started["ok"], true) << started;
    const std::string task = started["data"].value("taskId", "");
    const std::string where = " FROM agent_tasks WHERE id='" + task + "'";
    EXPECT_EQ(settled_state(task), "paused");
    EXPECT_EQ(scalar("SELECT group_concat(json_extract(body_json,'$.issue.kind')) FROM agent_steps WHERE kind='budget_limit' "
                     "AND task_id='" + task + "'"),
              "images");
    const long long spent = std::stoll(scalar("SELECT elapsed_ms" + where));
    const long long seconds = spent / 1000 + kLeftSeconds;
    fake.script(kSubmit, {200, pending(), false, kLeftSeconds * 1000});
    const Value resumed = request(h, request_id + "-resume",
                                  R"({"type":"ResumeTask","taskId":")" + task + R"(","budget":)" +
                                      hosted_budget(static_cast<int>(seconds), context_tokens) + "}");
    EXPECT_EQ(resumed["ok"], true) << resumed;
    EXPECT_EQ(settled_state(task), "paused");
    // The wait for the answer used up the task's time.
    EXPECT_GE(std::stoll(scalar("SELECT elapsed_ms" + where)), seconds * 1000);
    EXPECT_EQ(scalar("SELECT json_extract(budget_json,'$.maxDurationSeconds')" + where), std::to_string(seconds));
    return task;
  }
  // The request id each request to `method_path` carried.
  std::vector<std::string> request_ids(const std::string& method_path) const {
    std::vector<std::string> out;
    for (const Recorded& r : fake.requests_to(method_path)) {
      const auto id = r.halvesta_headers.find("x-halvesta-request-id");
      out.push_back(id == r.halvesta_headers.end() ? "" : id->second);
    }
    return out;
  }
};

// Under a consent for seven images: three sent and then served from the cache; an answer naming
// two of three, then one naming none of the sent photo; then a comparison over the quota left.
TEST_F(HeadlessVision, UncachedPhotosAreSentOnceThenServedFromTheCache) {
  HarnessProcess h(home.path());
  consent(h, 7);
  const std::vector<std::string> ids = photos();
  ASSERT_GE(ids.size(), 7u);
  const std::vector<std::string> three(ids.begin(), ids.begin() + 3);
  fake.script(kRound, {200, hosted_round({use("v1", three)})});
  fake.script(kSubmit, {200, completed_job(three)});
  fake.script(kRound, {200, hosted_round({use("v2", three)})});
  fake.script(kRound, {200, hosted_round({})});
  const std::string task = start(h, "r1", "StartTask", "看三张", three, 600);
  EXPECT_EQ(settled_state(task), "completed") << scalar("SELECT reason FROM agent_tasks WHERE id='" + task + "'");

  // One reservation naming the one submit.
  const std::vector<std::string> submitted = request_ids(kSubmit);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(steps(task), "vision_reserved,vision_settled");
  EXPECT_EQ(scalar("SELECT json_extract(body_json,'$.hostedRequest.requestId') FROM agent_steps WHERE task_id='" + task +
                   "' AND kind='vision_reserved'"),
            submitted[0]);
  // The digests of the three images sent.
  std::vector<std::string> digests;
  const Value sent = json::parse(fake.requests_to(kSubmit)[0].body);
  for (const Value& part : sent["input"][0]["content"]) {
    if (part.value("type", Value()) != "input_image") continue;
    const std::string url = part["image_url"];
    const std::optional<std::string> bytes = base::base64_decode(url.substr(url.find(',') + 1));
    ASSERT_TRUE(bytes);
    digests.push_back(base::sha256_hex(*bytes));
  }
  ASSERT_EQ(digests.size(), 3u);
  std::sort(digests.begin(), digests.end());

  EXPECT_EQ(result_of(task, "v1", "$.result.mode"), "vision_observed");
  EXPECT_EQ(result_of(task, "v1", "$.result.uploaded_images"), "3");
  EXPECT_EQ(result_of(task, "v1", "$.result.cache_hits"), "0");
  EXPECT_EQ(result_of(task, "v1", "$.result.resolutionPolicy"), "preview512");
  EXPECT_EQ(result_of(task, "v1", "$.result.observed_photo_ids"), json::canonical(Value(three)));
  EXPECT_NE(result_of(task, "v1", "$.result.coverageNotice"), "NULL");
  EXPECT_EQ(scalar("SELECT group_concat(json_extract(value,'$.pixelVersion')) FROM tool_calls, "
                   "json_each(json_extract(result_json,'$.result.provenance')) WHERE task_id='" + task + "' AND call_id='v1'"),
            "verified,verified,verified");
  // Each photo's observation is stored with the digest of its upload.
  const std::string rows = "SELECT json_group_array(photo_id||' '||preview_sha256) FROM (SELECT * FROM photo_observations "
                           "WHERE kind='inspect_photos' ORDER BY id";
  const Value first = json::parse(scalar(rows + " LIMIT 3)"));
  std::vector<std::string> stored;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const std::string row = first[i];
    EXPECT_EQ(row.substr(0, row.find(' ')), three[i]);
    stored.push_back(row.substr(row.find(' ') + 1));
  }
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, digests);
  EXPECT_EQ(scalar("SELECT used FROM privacy_consents WHERE mode='project'"), "3");
  EXPECT_EQ(scalar("SELECT json_extract(usage_json,'$.cloudImages') FROM agent_tasks WHERE id='" + task + "'"), "3");

  // The same photos under a new call id: all from the cache, nothing sent, the rows written again.
  EXPECT_EQ(result_of(task, "v2", "$.result.mode"), "vision_observed");
  EXPECT_EQ(result_of(task, "v2", "$.result.cache_hits"), "3");
  EXPECT_EQ(result_of(task, "v2", "$.result.uploaded_images"), "0");
  EXPECT_EQ(json::parse(scalar(rows + " LIMIT 3 OFFSET 3)")), first);
  EXPECT_EQ(fake.requests_to(kSubmit).size(), 1u);
  EXPECT_EQ(scalar("SELECT used FROM privacy_consents WHERE mode='project'"), "3");

  // Two of three observed: the third is listed as unobserved. None of the sent one observed: the
  // paid answer is settled as failed with its reported cost and the task ends on it.
  const std::vector<std::string> next(ids.begin() + 3, ids.begin() + 6);
  fake.script(kRound, {200, hosted_round({use("p1", next)})});
  fake.script(kSubmit, {200, completed_job({next[0], next[1]})});
  fake.script(kRound, {200, hosted_round({use("p2", {ids[6]})})});
  fake.script(kSubmit, {200, completed_job({ids[0]})});
  const std::string partial = start(h, "r2", "StartTask", "再看三张", std::vector<std::string>(ids.begin(), ids.begin() + 7), 600);
  EXPECT_EQ(settled_state(partial), "failed");
  EXPECT_EQ(scalar("SELECT reason FROM agent_tasks WHERE id='" + partial + "'"),
            "MODEL_UNAVAILABLE：视觉观察未引用任何请求照片，结果被丢弃");
  EXPECT_EQ(result_of(partial, "p1", "$.result.uploaded_images"), "3");
  EXPECT_EQ(result_of(partial, "p1", "$.result.observed_photo_ids"), json::canonical(Value({next[0], next[1]})));
  EXPECT_EQ(result_of(partial, "p1", "$.result.unobserved_photo_ids"), json::canonical(Value({next[2]})));
  EXPECT_EQ(scalar("SELECT group_concat(json_extract(body_json,'$.status')||' '||json_extract(body_json,'$.reportedCost')) "
                   "FROM agent_steps WHERE task_id='" + partial + "' AND kind='vision_settled'"),
            "completed 1,failed 1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM photo_observations WHERE photo_id IN ('" + next[2] + "','" + ids[6] + "')"), "0");
  EXPECT_EQ(scalar("SELECT used FROM privacy_consents WHERE mode='project'"), "7");

  // A comparison of the first three never reuses their inspections; with no quota left it reads
  // metadata only and sends nothing.
  fake.script(kRound, {200, hosted_round({use("k1", three, "compare_photos")})});
  fake.script(kRound, {200, hosted_round({})});
  const std::string compared = start(h, "r3", "StartTask", "比较三张", three, 600);
  EXPECT_EQ(settled_state(compared), "completed");
  EXPECT_EQ(scalar("SELECT json_group_array(key) FROM tool_calls, json_each(json_extract(result_json,'$.result')) WHERE task_id='" +
                   compared + "' AND call_id='k1'"),
            R"(["mode","photos","uncertainty"])");
  EXPECT_EQ(result_of(compared, "k1", "$.result.mode"), "mock_metadata_only");
  EXPECT_EQ(fake.requests_to(kSubmit).size(), 3u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_steps WHERE task_id='" + compared + "' AND kind LIKE 'vision%'"), "0");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// A submit answered only after the task's time is left open and paused; the later query finds
// it (pending, then completed), never sends it again, and the resumed task goes on with it. A
// cancelled task has its open request withdrawn once, whether it allowed queued recovery or not.
TEST_F(HeadlessVision, AnUnansweredSubmitIsQueriedLaterOrWithdrawnOnCancel) {
  HarnessProcess h(home.path());
  consent(h, 20);
  const std::vector<std::string> ids = photos();
  ASSERT_GE(ids.size(), 5u);
  const std::vector<std::string> three(ids.begin(), ids.begin() + 3), two(ids.begin() + 3, ids.begin() + 5);

  // While a task runs, a query is refused without a call: its first round is held until the
  // query has been answered, so the task cannot have stopped meanwhile.
  std::promise<void> queried;
  const std::shared_future<void> let_go = queried.get_future().share();
  Scripted held{200, hosted_round({})};
  held.before_answer = [let_go] { let_go.wait_for(std::chrono::seconds(60)); };
  fake.script(kRound, held);
  const std::string running = start(h, "r0", "StartTask", "先看看", three, 600);
  const json::Value busy = call(h, "query_vision_result", {{"projectId", kVisionDemo}, {"taskId", running}});
  queried.set_value();
  EXPECT_EQ(busy["reject"]["code"], "TASK_BUSY") << busy;
  EXPECT_EQ(busy["reject"]["message"], "请先暂停这次分析");
  EXPECT_EQ(settled_state(running), "completed");

  const std::string task = left_unanswered(h, "r1", "StartTask", "看三张", three, "v1");
  const json::Value where = {{"projectId", kVisionDemo}, {"taskId", task}};
  EXPECT_EQ(steps(task), "vision_reserved,vision_transport_unconfirmed");
  const std::vector<std::string> submitted = request_ids(kSubmit);
  ASSERT_EQ(submitted.size(), 1u);
  const std::string rid = submitted[0];
  const std::string poll = "GET " + kVisionAi + "/responses/async/" + rid;
  EXPECT_TRUE(fake.requests_to(poll).empty());  // the time was up before any look-up

  fake.script(poll, {200, pending(rid)});
  EXPECT_EQ(call(h, "query_vision_result", where)["resolve"]["state"], "pending");
  EXPECT_EQ(steps(task), "vision_reserved,vision_transport_unconfirmed,vision_result_query");
  fake.script(poll, {200, completed_job(three, rid)});
  const json::Value done = call(h, "query_vision_result", where);
  EXPECT_EQ(done["resolve"]["state"], "completed") << done;
  EXPECT_EQ(steps(task),
            "vision_reserved,vision_transport_unconfirmed,vision_result_query,vision_settled,vision_result_recovered");
  EXPECT_EQ(scalar("SELECT state||' '||reason FROM agent_tasks WHERE id='" + task + "'"), "paused 照片分析结果已找回，可继续本次任务");
  const json::Value again = call(h, "query_vision_result", where);
  EXPECT_EQ(again["reject"]["code"], "RECOVERY_ERROR") << again;
  EXPECT_EQ(again["reject"]["message"], "这次分析没有可查询的记录，请联系支持");
  EXPECT_EQ(fake.requests_to(poll).size(), 2u);
  EXPECT_EQ(fake.requests_to(kSubmit).size(), 1u);

  // Resumed with more time, the call is answered from the recovered result without a submit.
  fake.script(kRound, {200, hosted_round({})});
  const json::Value resumed = request(h, "r2", R"({"type":"ResumeTask","taskId":")" + task + R"(","budget":)" + hosted_budget(600) + "}");
  EXPECT_EQ(resumed["ok"], true) << resumed;
  EXPECT_EQ(settled_state(task), "completed");
  EXPECT_EQ(result_of(task, "v1", "$.result.mode"), "vision_observed");
  EXPECT_EQ(result_of(task, "v1", "$.result.observed_photo_ids"), json::canonical(Value(three)));
  EXPECT_EQ(fake.requests_to(kSubmit).size(), 1u);
  EXPECT_TRUE(fake.requests_to("POST " + kVisionAi + "/responses/async/" + rid + "/cancel").empty());

  // A task left open the same way, with queued recovery allowed (a conversation) or without it,
  // is withdrawn once when cancelled; the service's answer is its outcome, and the same cancel
  // again sends and writes nothing.
  struct Withdrawal {
    Scripted answer;
    const char* state;
    bool queued;  // a conversation that allowed queued recovery, else a task without it
  };
  const Withdrawal withdrawals[] = {{{200, R"({"cancelled":true})"}, "cancelled", true},
                                    {{200, R"({"cancelled":false})"}, "already_sent", true},
                                    {{500, R"({"error":{"code":"INTERNAL"}})"}, "unconfirmed", true},
                                    {{200, R"({"cancelled":true})"}, "cancelled", false}};
  std::vector<std::string> talks, withdraws;
  for (const Withdrawal& w : withdrawals) {
    SCOPED_TRACE(std::string(w.state) + (w.queued ? " queued" : " plain"));
    const std::string n = std::to_string(talks.size() + 1);
    const std::string talk =
        w.queued ? left_unanswered(h, "r3-" + n, "StartConversation", "聊两张", two, "c" + n,
                                   R"(,"focusPhotoIds":[],"sourceBoard":null,"expectedAccountId":"u-1","allowQueuedRecovery":true)")
                 : left_unanswered(h, "r3-" + n, "StartTask", "看两张", two, "c" + n);
    EXPECT_EQ(steps(talk), "vision_reserved,vision_transport_unconfirmed");
    const std::vector<Recorded> submits = fake.requests_to(kSubmit);
    ASSERT_EQ(submits.size(), talks.size() + 2);
    EXPECT_EQ(submits.back().halvesta_headers.count("x-halvesta-recovery-consent"), w.queued ? 1u : 0u);
    const std::string queued = submits.back().halvesta_headers.at("x-halvesta-request-id");
    const std::string withdraw = "POST " + kVisionAi + "/responses/async/" + queued + "/cancel";
    fake.script(withdraw, w.answer);
    const std::string cancelled = control(h, "r4-" + n, "CancelTask", talk);
    EXPECT_NE(cancelled.find(R"("ok":true)"), std::string::npos) << cancelled;
    const std::string outcome = "SELECT group_concat(json_extract(body_json,'$.state')) FROM agent_steps WHERE task_id='" + talk +
                                "' AND kind='vision_cancel_result'";
    for (int i = 0; i < 2400 && scalar(outcome) == "NULL"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(scalar(outcome), w.state);
    EXPECT_EQ(control(h, "r4-" + n, "CancelTask", talk), cancelled);
    talks.push_back(talk);
    withdraws.push_back(withdraw);
  }
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  for (std::size_t i = 0; i < talks.size(); ++i) {
    SCOPED_TRACE(withdrawals[i].state);
    EXPECT_EQ(fake.requests_to(withdraws[i]).size(), 1u);
    EXPECT_EQ(scalar("SELECT group_concat(json_extract(body_json,'$.state')) FROM agent_steps WHERE task_id='" + talks[i] +
                     "' AND kind='vision_cancel_result'"),
              withdrawals[i].state);
    EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + talks[i] + "'"), "cancelled");
  }
}

// An image call stopped by the task's budget before anything is sent or booked: the task pauses
// with its budget issue, and the project takes the next request at once.
TEST_F(HeadlessVision, AnImageBudgetStopPausesTheTaskAndFreesTheProject) {
  HarnessProcess h(home.path());
  consent(h, 20);
  const std::vector<std::string> ids = photos();
  ASSERT_GE(ids.size(), 2u);
  const std::vector<std::string> two(ids.begin(), ids.begin() + 2);
  const Value list = function_call("l", "list_photos", {{"project_id", kVisionDemo}});
  const std::string usage = R"({"input_tokens":10,"output_tokens":5,"total_tokens":15})";
  struct Case {
    const char* limit;  // the budget member replaced
    const char* set;
    std::vector<Value> calls;
    std::string usage;  // the round's reported usage
    const char* issue;  // kind|used|requested|limit|stage|requestNotSent
  } cases[] = {
      {R"("maxCloudImages":12)", R"("maxCloudImages":1)", {use("i", two)}, usage, "images|0|2|1|vision|1"},
      {R"("maxToolCalls":40)", R"("maxToolCalls":1)", {list, use("s", two)}, usage, "steps|1|1|1|vision|1"},
      // The round costs 2 of 3 cents: the image route's price no longer fits what is left.
      {R"("maxCostMinorUsd":100)", R"("maxCostMinorUsd":3)", {use("c", two)},
       R"({"input_tokens":40000,"output_tokens":5,"total_tokens":40005})", "cost|0|2|1|vision|1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    std::string round = hosted_round(c.calls);
    round.replace(round.find(usage), usage.size(), c.usage);
    fake.script(kRound, {200, round});
    std::string budget = hosted_budget(600);
    budget.replace(budget.find(c.limit), std::string(c.limit).size(), c.set);
    const Value started = request(h, "b" + std::to_string(++n),
                                  R"({"type":"StartTask","goal":"看两张","selectedPhotoIds":)" + json::canonical(Value(two)) +
                                      R"(,"targetCount":2,"budget":)" + budget + "}");
    ASSERT_EQ(started["ok"], true) << started;
    const std::string task = started["data"]["taskId"];
    EXPECT_EQ(settled_state(task), "paused");
    const Value stop = json::parse(scalar("SELECT body_json FROM agent_steps WHERE kind='budget_limit' AND task_id='" + task + "'"));
    const Value& issue = stop["issue"];
    EXPECT_EQ(issue["kind"].get<std::string>() + "|" + issue["used"].dump() + "|" + issue["requested"].dump() + "|" +
                  issue["limit"].dump() + "|" + issue["stage"].get<std::string>() + "|" + (issue["requestNotSent"] == true ? "1" : "0"),
              c.issue);
    EXPECT_EQ(scalar("SELECT reason FROM agent_tasks WHERE id='" + task + "'"), stop["reason"]);
    const Value projection = call(h, "get_agent_projection", {{"projectId", kVisionDemo}})["resolve"];
    const auto shown = std::find_if(projection["tasks"].begin(), projection["tasks"].end(),
                                    [&](const Value& t) { return t["id"] == task; });
    ASSERT_NE(shown, projection["tasks"].end()) << projection;
    EXPECT_EQ((*shown)["budgetIssue"], issue) << *shown;
    // Nothing sent, reserved or spent; the image call has no receipt and runs anew on resume.
    EXPECT_EQ(steps(task), "NULL");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tool_calls WHERE task_id='" + task + "' AND call_id<>'l'"), "0");
    EXPECT_EQ(scalar("SELECT used FROM privacy_consents WHERE mode='project'"), "0");
  }
  // Time: a round of over a second leaves the image call pending behind an images stop; resumed
  // with one second in all, the call meets the time limit before anything is sent. (The first run
  // has time to spare, so that the round is always answered within it.)
  fake.script(kRound, {200, hosted_round({use("t", two)}), false, 1100});
  std::string budget = hosted_budget(600);
  budget.replace(budget.find(R"("maxCloudImages":12)"), 19, R"("maxCloudImages":1)");
  const Value slow = request(h, "b-time", R"({"type":"StartTask","goal":"看两张","selectedPhotoIds":)" +
                                              json::canonical(Value(two)) + R"(,"targetCount":2,"budget":)" + budget + "}");
  ASSERT_EQ(slow["ok"], true) << slow;
  const std::string task = slow["data"]["taskId"];
  ASSERT_EQ(settled_state(task), "paused");
  const Value resumed = request(h, "b-resume", R"({"type":"ResumeTask","taskId":")" + task + R"(","budget":)" + hosted_budget(1) + "}");
  ASSERT_EQ(resumed["ok"], true) << resumed;
  EXPECT_EQ(settled_state(task), "paused");
  EXPECT_EQ(scalar("SELECT group_concat(json_extract(body_json,'$.issue.kind')||'|'||json_extract(body_json,'$.issue.limit')||'|'||"
                   "json_extract(body_json,'$.issue.stage')) FROM agent_steps WHERE kind='budget_limit' AND task_id='" + task + "'"),
            "images|1|vision,time|1000|vision");
  EXPECT_GE(std::stoll(scalar("SELECT json_extract(body_json,'$.issue.used') FROM agent_steps WHERE kind='budget_limit' AND task_id='" +
                              task + "' ORDER BY id DESC LIMIT 1")),
            1000);
  EXPECT_EQ(steps(task), "NULL");

  EXPECT_TRUE(fake.requests_to(kSubmit).empty());
  fake.script(kRound, {200, hosted_round({})});
  const std::string next = start(h, "b-next", "StartTask", "再看", two, 600);
  EXPECT_EQ(settled_state(next), "completed");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// A conversation allowed to inspect one photo in detail sends it at high detail with the detail
// consent, and the result names the detail policy; a detail service that does not offer the
// expected terms refuses before anything is reserved.
TEST_F(HeadlessVision, ADetailInspectionIsSentAtHighDetail) {
  HarnessProcess h(home.path());
  consent(h, 20);
  const std::vector<std::string> ids = photos();
  ASSERT_GE(ids.size(), 2u);
  const std::vector<std::string> one{ids[0]};
  fake.script(kRound, {200, hosted_round({use("d1", one, "inspect_photo_detail")})});
  fake.script(kSubmit, {200, completed_job(one)});
  fake.script(kRound, {200, hosted_round({})});
  const std::string talk = start(h, "r1", "StartConversation", "细看这张", one, 600,
                                 R"(,"focusPhotoIds":[],"sourceBoard":null,"expectedAccountId":"u-1","detailPhotoIds":)" +
                                     json::canonical(Value(one)));
  EXPECT_EQ(settled_state(talk), "completed") << scalar("SELECT reason FROM agent_tasks WHERE id='" + talk + "'");
  const std::vector<Recorded> submits = fake.requests_to(kSubmit);
  ASSERT_EQ(submits.size(), 1u);
  const auto consent_header = submits[0].halvesta_headers.find("x-halvesta-detail-consent");
  ASSERT_NE(consent_header, submits[0].halvesta_headers.end());
  EXPECT_EQ(consent_header->second, "preview1400-high-v1");
  std::vector<std::string> details;
  const Value sent = json::parse(submits[0].body);
  for (const Value& part : sent["input"][0]["content"])
    if (part.value("type", Value()) == "input_image") details.push_back(part.value("detail", ""));
  EXPECT_EQ(details, std::vector<std::string>{"high"});
  EXPECT_EQ(result_of(talk, "d1", "$.result.resolutionPolicy"), "preview1400-high-v1");
  EXPECT_EQ(result_of(talk, "d1", "$.result.uploaded_images"), "1");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();

  // An account whose detail service allows 3 photos a task: refused before anything is reserved.
  fake.ai_account["visionDetail"]["maxPhotosPerTask"] = 3;
  HarnessProcess again(home.path());
  const std::vector<std::string> other{ids.at(1)};
  fake.script(kRound, {200, hosted_round({use("d2", other, "inspect_photo_detail")})});
  const std::string refused = start(again, "r2", "StartConversation", "再细看一张", other, 600,
                                    R"(,"focusPhotoIds":[],"sourceBoard":null,"expectedAccountId":"u-1","detailPhotoIds":)" +
                                        json::canonical(Value(other)));
  EXPECT_EQ(settled_state(refused), "failed");
  EXPECT_EQ(scalar("SELECT reason FROM agent_tasks WHERE id='" + refused + "'"), "AI_DETAIL_UNAVAILABLE：当前服务尚未开放精查，未发送图片");
  EXPECT_EQ(steps(refused), "NULL");
  EXPECT_EQ(scalar("SELECT used FROM privacy_consents WHERE mode='project'"), "1");
  EXPECT_EQ(fake.requests_to(kSubmit).size(), 1u);
  again.close_input();
  EXPECT_EQ(again.wait_exit(), 0) << again.error_output();
}

// The harness killed while a reserved submit is held: after a restart the task is interrupted with
// its analysis unknown; the query finds the result and the resumed task goes on with one submit.
TEST_F(HeadlessVision, AfterACrashTheHeldSubmitIsQueriedNotResent) {
  std::vector<std::string> three;
  std::string task;
  {
    HarnessProcess h(home.path());
    consent(h, 20);
    const std::vector<std::string> ids = photos();
    ASSERT_GE(ids.size(), 3u);
    three.assign(ids.begin(), ids.begin() + 3);
    // The submit's answer is held until the harness is gone (bounded, should the test end early).
    std::promise<void> killed;
    const std::shared_future<void> let_go = killed.get_future().share();
    Scripted held{200, pending()};
    held.before_answer = [let_go] { let_go.wait_for(std::chrono::seconds(60)); };
    fake.script(kRound, {200, hosted_round({use("v1", three)})});
    fake.script(kSubmit, held);
    task = start(h, "r1", "StartTask", "看三张", three, 600);
    for (int i = 0; i < 6000 && fake.requests_to(kSubmit).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t submits = fake.requests_to(kSubmit).size();
    if (submits == 1) {
      h.signal(SIGKILL);
      h.wait_exit();
    }
    killed.set_value();
    ASSERT_EQ(submits, 1u);
  }
  const std::string rid = request_ids(kSubmit).at(0);
  HarnessProcess h(home.path());
  EXPECT_EQ(settled_state(task), "interrupted");
  const json::Value projection = call(h, "get_agent_projection", {{"projectId", kVisionDemo}})["resolve"];
  ASSERT_EQ(projection["tasks"].size(), 1u) << projection;
  EXPECT_EQ(projection["tasks"][0]["id"], task);
  EXPECT_EQ(json::canonical(projection["tasks"][0]["visionRecovery"]), R"({"images":3,"state":"unknown"})");
  fake.script("GET " + kVisionAi + "/responses/async/" + rid, {200, completed_job(three, rid)});
  const json::Value done = call(h, "query_vision_result", {{"projectId", kVisionDemo}, {"taskId", task}});
  EXPECT_EQ(done["resolve"]["state"], "completed") << done;
  fake.script(kRound, {200, hosted_round({})});
  const json::Value resumed = request(h, "r2", R"({"type":"ResumeTask","taskId":")" + task + R"(","budget":)" + hosted_budget(600) + "}");
  EXPECT_EQ(resumed["ok"], true) << resumed;
  EXPECT_EQ(settled_state(task), "completed");
  EXPECT_EQ(result_of(task, "v1", "$.result.observed_photo_ids"), json::canonical(Value(three)));
  EXPECT_EQ(fake.requests_to(kSubmit).size(), 1u);
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// A conversation reads the visual overview of its photos before and after inspecting them: first
// nothing stored, then each inspected photo verified against its current preview, one page at a time.
TEST_F(HeadlessVision, TheVisualOverviewShowsWhatAnInspectionStored) {
  HarnessProcess h(home.path());
  consent(h, 10);
  const std::vector<std::string> ids = photos();
  ASSERT_GE(ids.size(), 3u);
  const std::vector<std::string> three(ids.begin(), ids.begin() + 3);
  auto overview = [](const std::string& call_id, int limit) {
    const Value args = {{"limit", limit}, {"object_id", nullptr}, {"offset", 0}, {"project_id", kVisionDemo},
                        {"section", "visual_overview"}};
    return Value{{"type", "function_call"}, {"call_id", call_id}, {"name", "read_creative_context"},
                 {"arguments", json::canonical(args)}};
  };
  fake.script(kRound, {200, hosted_round({overview("o1", 30)})});
  fake.script(kRound, {200, hosted_round({use("v1", three)})});
  fake.script(kSubmit, {200, completed_job(three)});
  fake.script(kRound, {200, hosted_round({overview("o2", 2)})});
  fake.script(kRound, {200, hosted_round({})});
  // Two overview pages and an inspection in the context: more room than the other tasks here need.
  const std::string roomy = hosted_budget(600, 64000);
  const Value started = request(h, "r1",
                                R"({"type":"StartConversation","goal":"先看概览","selectedPhotoIds":)" +
                                    json::canonical(Value(three)) + R"(,"targetCount":2,"budget":)" + roomy +
                                    R"(,"focusPhotoIds":[],"sourceBoard":null,"expectedAccountId":"u-1"})");
  ASSERT_EQ(started["ok"], true) << started;
  const std::string talk = started["data"]["taskId"];
  EXPECT_EQ(settled_state(talk), "completed") << scalar("SELECT reason FROM agent_tasks WHERE id='" + talk + "'");
  auto page = [&](const std::string& call_id) {
    return json::parse(result_of(talk, call_id, "$.result.data"));
  };
  const Value before = page("o1");
  std::vector<std::string> versions;
  for (const Value& item : before["items"]) versions.push_back(item["pixelVersion"]);
  EXPECT_EQ(versions, std::vector<std::string>(3, "missing"));
  EXPECT_EQ(before["sampling"]["photoIds"], Value(three));
  EXPECT_EQ(before["nextOffset"], nullptr);
  EXPECT_EQ(before["nextSteps"]["inspectPhotoIds"], Value(three));
  EXPECT_EQ(before["notice"].get<std::string>().size(), 444u);
  EXPECT_EQ(result_of(talk, "o1", "$.result.visualEvidence"), "0");
  const Value after = page("o2");
  versions.clear();
  for (const Value& item : after["items"]) versions.push_back(item["pixelVersion"]);
  EXPECT_EQ(versions, std::vector<std::string>(2, "verified"));
  EXPECT_EQ(after["nextOffset"], 2);
  EXPECT_EQ(after["coverage"]["storedObservationRecords"], 3);
  EXPECT_EQ(after["sampling"]["photoIds"], Value(three));
  EXPECT_EQ(after["items"][0]["visibleFacts"].size() > 0, true);
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// Two conversations of one signed-in account and model: the later one lists and reads the
// selection draft the earlier one made, and is refused the draft of a task delegated without a
// conversation.
TEST_F(HeadlessVision, ALaterConversationReadsTheDraftsOfAnEarlierOne) {
  HarnessProcess h(home.path());
  consent(h, 5);
  const std::vector<std::string> ids = photos();
  ASSERT_GE(ids.size(), 3u);
  const std::vector<std::string> two(ids.begin(), ids.begin() + 2), three(ids.begin(), ids.begin() + 3);
  auto function = [](const std::string& call_id, const std::string& name, Value args) {
    args["project_id"] = kVisionDemo;
    return Value{{"type", "function_call"}, {"call_id", call_id}, {"name", name}, {"arguments", json::canonical(args)}};
  };
  auto draft = [&](const std::string& call_id, const std::vector<std::string>& photos) {
    Value items = Value::array();
    for (std::size_t i = 0; i < photos.size(); ++i)
      items.push_back({{"photo_id", photos[i]}, {"proposed_action", "keep"}, {"position", i}, {"rationale", "好"}});
    const std::string revision = scalar("SELECT revision FROM projects WHERE id='" + std::string(kVisionDemo) + "'");
    return function(call_id, "create_selection_draft",
                    {{"title", "早先的方案"}, {"base_project_revision", std::stoll(revision)}, {"summary", "两张"}, {"items", items}});
  };
  auto read = [&](const std::string& call_id, const std::string& section, const Value& object_id) {
    return function(call_id, "read_creative_context",
                    {{"section", section}, {"object_id", object_id}, {"offset", 0}, {"limit", 30}});
  };
  const std::string conversation = R"(,"focusPhotoIds":[],"sourceBoard":null,"expectedAccountId":"u-1")";
  fake.script(kRound, {200, hosted_round({draft("a1", two)})});
  fake.script(kRound, {200, hosted_round({})});
  const std::string earlier = start(h, "r1", "StartConversation", "先挑两张", two, 600, conversation);
  EXPECT_EQ(settled_state(earlier), "completed") << scalar("SELECT reason FROM agent_tasks WHERE id='" + earlier + "'");
  fake.script(kRound, {200, hosted_round({draft("t1", two)})});
  fake.script(kRound, {200, hosted_round({})});
  const std::string delegated = start(h, "r2", "StartTask", "委托挑选", two, 600);
  settled_state(delegated);
  const std::string earlier_draft = result_of(earlier, "a1", "$.result.draft_id");
  const std::string delegated_draft = result_of(delegated, "t1", "$.result.draft_id");
  ASSERT_NE(earlier_draft, "NULL");
  ASSERT_NE(delegated_draft, "NULL");
  fake.script(kRound, {200, hosted_round({read("l1", "drafts", nullptr), read("l2", "selection_draft", earlier_draft),
                                   read("l3", "selection_draft", delegated_draft)})});
  fake.script(kRound, {200, hosted_round({})});
  const std::string later = start(h, "r3", "StartConversation", "接着挑", three, 600, conversation);
  EXPECT_EQ(settled_state(later), "completed") << scalar("SELECT reason FROM agent_tasks WHERE id='" + later + "'");
  EXPECT_EQ(result_of(later, "l1", "$.result.data.selectionDrafts"),
            json::canonical(Value::array({{{"id", earlier_draft}, {"kind", "selection"}, {"revision", 1}, {"state", "pending"},
                                           {"taskId", earlier}, {"title", "早先的方案"}}})));
  EXPECT_EQ(result_of(later, "l2", "$.result.data.count"), "2");
  EXPECT_EQ(result_of(later, "l2", "$.result.data.items[1].photo_id"), two[1]);
  EXPECT_EQ(result_of(later, "l3", "$.error.code") + " " + result_of(later, "l3", "$.error.message"),
            "PERMISSION_DENIED 这个方案不在当前讨论范围内，请重新选择");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// Signed in, a conversation forks an earlier conversation's selection draft (the same account
// and model, a scope inside its own) and a later one continues it: the fork's answer and lineage,
// a stale revision refused, and the continuation record in every checkpoint's binding.
TEST_F(HeadlessVision, AnEarlierSelectionDraftIsForkedAndContinuedSignedIn) {
  HarnessProcess h(home.path());
  consent(h, 10);
  const std::vector<std::string> ids = photos();
  ASSERT_GE(ids.size(), 2u);
  const std::vector<std::string> two(ids.begin(), ids.begin() + 2);
  const std::string revision = scalar("SELECT revision FROM projects WHERE id='" + std::string(kVisionDemo) + "'");
  auto tool = [](const std::string& call_id, const std::string& name, Value args) {
    args["project_id"] = kVisionDemo;
    return Value{{"type", "function_call"}, {"call_id", call_id}, {"name", name}, {"arguments", json::canonical(args)}};
  };
  const Value items = {{{"photo_id", two[1]}, {"proposed_action", "keep"}, {"position", 0}, {"rationale", "开头"}},
                       {{"photo_id", two[0]}, {"proposed_action", "keep"}, {"position", 1}, {"rationale", "收尾"}}};
  fake.script(kRound, {200, hosted_round({tool("made", "create_selection_draft",
                                        {{"title", "初选"}, {"base_project_revision", std::stoll(revision)},
                                         {"summary", "两张"}, {"items", items}})})});
  fake.script(kRound, {200, hosted_round({})});
  const std::string conversation = R"(,"focusPhotoIds":[],"sourceBoard":null,"expectedAccountId":"u-1")";
  const std::string earlier = start(h, "r1", "StartConversation", "先挑", two, 600, conversation);
  ASSERT_EQ(settled_state(earlier), "completed") << scalar("SELECT reason FROM agent_tasks WHERE id='" + earlier + "'");
  const std::string draft = scalar("SELECT id FROM drafts WHERE task_id='" + earlier + "'");

  auto parent = [&](int rev) { return Value{{"kind", "selection"}, {"id", draft}, {"revision", rev}}; };
  fake.script(kRound, {200, hosted_round({tool("sel", "fork_creative_draft", {{"parent", parent(1)}, {"title", "分支"}, {"reason", "换开头"}}),
                                   tool("stale", "fork_creative_draft", {{"parent", parent(2)}, {"title", "旧"}, {"reason", "换开头"}})})});
  fake.script(kRound, {200, hosted_round({})});
  const std::string forking = start(h, "r2", "StartConversation", "分支", two, 600, conversation);
  ASSERT_EQ(settled_state(forking), "completed") << scalar("SELECT reason FROM agent_tasks WHERE id='" + forking + "'");
  const Value sel = json::parse(result_of(forking, "sel", "$.result"));
  const std::string child = sel.value("draft_id", "");
  EXPECT_EQ(sel, (Value{{"board_id", nullptr}, {"draft_id", child}, {"kind", "selection"}, {"originalUnchanged", true},
                        {"parent", {{"id", draft}, {"kind", "selection"}, {"revision", 1}}}, {"revision", 1}}));
  EXPECT_EQ(scalar("SELECT json_extract(body_json,'$.parentTaskId') FROM agent_steps WHERE task_id='" + forking +
                   "' AND kind='draft_lineage'"),
            earlier);
  EXPECT_EQ(result_of(forking, "stale", "$.error.code") + " " + result_of(forking, "stale", "$.error.message"),
            "REVISION_CONFLICT 方案已更新，请重新选择后再修改");

  fake.script(kRound, {200, hosted_round({})});
  const std::string continuing = start(h, "r3", "StartConversation", "续改", two, 600,
                                       conversation + R"(,"continuation":)" + json::canonical(parent(1)));
  ASSERT_EQ(settled_state(continuing), "completed");
  const Value record = json::parse(scalar("SELECT body FROM task_messages WHERE kind='creative_continuation' AND task_id='" + continuing + "'"));
  EXPECT_EQ(record["parentTaskId"], earlier);
  EXPECT_TRUE(record["selectionContextSha256"].is_string());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_checkpoints WHERE task_id='" + continuing +
                   "' AND json_extract(context_json,'$.creativeBinding.continuation')=json('" + json::canonical(record) + "')"),
            scalar("SELECT COUNT(*) FROM agent_checkpoints WHERE task_id='" + continuing + "'"));
  EXPECT_NE(scalar("SELECT COUNT(*) FROM agent_checkpoints WHERE task_id='" + continuing + "'"), "0");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

}  // namespace

}  // namespace vision_test
