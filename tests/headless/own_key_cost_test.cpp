// What a task under the photographer's own key costs and how it goes on, through halvesta-headless
// against a loopback Responses service: the quality-first setting and the limit in force, a budget
// stop that says which limit stopped it and what would let the task go on, a failed task delegated
// again in one step, and a round that ends unanswered (its call failed, its time-out passed, or it
// was cut during the model call) whose reservation stays, held and never billed. No keyring: nobody
// is signed in.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "harness_process.h"
#include "import/seed_demo.h"
#include "policy/capabilities.h"
#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace own_key_cost_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

constexpr const char* kModel = "gpt-own-cost";
const std::string kOwnKeyCostDemo(import::kDemoProjectId);

// Answers each request with a closing text (input 40, output 20 tokens), or with a batch of tool
// calls of the ids in `calls` when there are any, after the first `failures` requests answered with
// `status`; with `hold`, the first request waits until released.
class Vendor {
 public:
  Vendor(int failures = 0, int status = 500, bool hold = false, bool usage = true, std::vector<std::string> calls = {})
      : failures_(failures), status_(status), hold_(hold), usage_(usage), calls_(std::move(calls)) {
    loopback.server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> g(lock_);
      bodies_.push_back(req.body);
      const int n = ++seen_;
      arrived_.notify_all();
      if (hold_ && n == 1) released_.wait_for(g, std::chrono::seconds(30), [this] { return !hold_; });
      if (n <= failures_) {
        res.status = status_;
        res.set_content(R"({"error":{"message":"no"}})", "application/json");
        return;
      }
      const Value text = {{"type", "output_text"}, {"text", "挑好了"}};
      Value output = Value::array({{{"type", "message"}, {"content", Value::array({text})}}});
      if (!calls_.empty()) output = Value::array();
      for (const std::string& id : calls_)
        output.push_back({{"type", "function_call"}, {"call_id", id}, {"name", "list_photos"},
                          {"arguments", json::canonical(Value{{"project_id", kOwnKeyCostDemo}})}});
      Value answer = {{"status", "completed"}, {"model", kModel}, {"output", output}};
      if (usage_) answer["usage"] = {{"input_tokens", 40}, {"output_tokens", 20}, {"total_tokens", 60}};
      res.set_content(json::canonical(answer), "application/json");
    });
  }
  int seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }
  // The request bodies received, in order.
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> g(lock_);
    return bodies_;
  }
  bool wait_first() {
    std::unique_lock<std::mutex> g(lock_);
    return arrived_.wait_for(g, std::chrono::seconds(30), [this] { return seen_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> g(lock_);
    hold_ = false;
    released_.notify_all();
  }
  Loopback loopback;

 private:
  int failures_, status_;
  bool hold_, usage_;
  std::vector<std::string> calls_;
  int seen_ = 0;
  std::vector<std::string> bodies_;
  std::mutex lock_;
  std::condition_variable arrived_, released_;
};

class HeadlessOwnKeyCost : public ::testing::Test {
 protected:
  ScopedEnv settings(const std::string& root) {
    const auto path = home.path() / "profile.json";
    std::ofstream(path) << R"({"version":1,"endpointSha256":")" << agent::policy::endpoint_sha256(root) << R"(","modelId":")"
                        << kModel << R"(","capabilities":["tool_calling","instruction_following"]})";
    return ScopedEnv{{"CORVALEN_AI_BASE_URL", root}, {"CORVALEN_AI_MODEL", kModel}, {"CORVALEN_AI_CAPABILITY_PROFILE", path.string()}};
  }
  Value call(HarnessProcess& h, const std::string& cmd, const Value& args) {
    h.send(json::write(json::Ordered{{"id", ++id_}, {"cmd", cmd}, {"args", json::Ordered(args)}}));
    return h.reply_to(id_);
  }
  static Value budget(int cost, int seconds = 600) {
    return {{"maxModelTurns", 8}, {"maxToolCalls", 40}, {"maxDurationSeconds", seconds}, {"maxCloudImages", 0},
            {"maxCostMinorUsd", cost}, {"maxContextTokens", 32000}, {"maxTotalTokens", 200000}, {"maxOutputTokens", 4000}};
  }
  Value request(HarnessProcess& h, const std::string& request_id, Value command) {
    return call(h, "agent_request", {{"request", {{"requestId", request_id}, {"projectId", kOwnKeyCostDemo}, {"command", std::move(command)}}}})
        ["resolve"];
  }
  Value start(HarnessProcess& h, const std::string& request_id, int cost = 100, int seconds = 600) {
    return request(h, request_id,
                   {{"type", "StartTask"}, {"goal", "挑出最好的2张"}, {"selectedPhotoIds", Value::array()}, {"targetCount", 2},
                    {"consentId", nullptr}, {"budget", budget(cost, seconds)}});
  }
  // The newest task once `done` holds for it (at most 10 s).
  template <class Done>
  Value task_when(HarnessProcess& h, Done done) {
    Value view;
    for (int i = 0; i < 200; ++i) {
      view = tasks(h)[0];
      if (done(view)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return view;
  }
  // The project's tasks as the page reads them, newest first.
  Value tasks(HarnessProcess& h) { return call(h, "get_agent_projection", {{"projectId", kOwnKeyCostDemo}})["resolve"]["tasks"]; }
  static void finish(HarnessProcess& h) {
    h.close_input();
    h.rest();
    ASSERT_EQ(h.wait_exit(), 0) << h.error_output();
  }
  static std::string last_step(const Value& task, const std::string& kind) {
    std::string summary;
    for (const Value& s : task["steps"])
      if (s["kind"] == kind) summary = s["summary"].get<std::string>();
    return summary;
  }

  // The reservation of a task's one round that ended unanswered (nothing of an answer stored or
  // settled), checked to be held in the usage and the cost view and never billed; 0 on a mismatch.
  static int held_round(const Value& task) {
    EXPECT_EQ(last_step(task, "model"), "") << "no answer stored";
    EXPECT_EQ(last_step(task, "model_usage_reported"), "") << "nothing settled";
    EXPECT_EQ(task["usage"]["modelTurns"], 1);
    if (task["rounds"].size() != 1u) {
      ADD_FAILURE() << task["rounds"];
      return 0;
    }
    EXPECT_EQ(task["rounds"][0]["outputTokens"], 0);
    const int held = task["rounds"][0]["costMinorUsd"].get<int>();
    EXPECT_GT(held, 0) << "the reservation stays";
    EXPECT_EQ(task["usage"]["costMinorUsd"], held);
    EXPECT_EQ(task["cost"]["reservedMinorUsd"], held) << "held, not billed";
    EXPECT_EQ(task["cost"]["billedMinorUsd"], 0);
    return held;
  }

  ScopedEnv env_{{"CORVALEN_AI_ENGINE", "local"},
                 {"CORVALEN_AI_SCRIPT", std::nullopt},
                 {"CORVALEN_ANTHROPIC_API_KEY", std::nullopt},
                 {"CORVALEN_GEMINI_API_KEY", std::nullopt},
                 {"CORVALEN_OPENAI_API_KEY", "sk-own-cost"},
                 {"CORVALEN_CLOUD_ORIGIN", std::nullopt},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvesta-no-bus"}};
  TempDir home{"halvesta-own-key-cost"};
  std::int64_t id_ = 0;
};

TEST_F(HeadlessOwnKeyCost, TheLimitInForceBilledApartFromReservedAndWhatLetsAStoppedTaskGoOn) {
  Vendor vendor;
  ScopedEnv env = settings(vendor.loopback.url("/v1"));
  {
    HarnessProcess h(home.path());
    EXPECT_EQ(json::canonical(call(h, "get_ai_quality_first", Value::object())["resolve"]),
              R"({"costCeilingMinorUsd":50,"qualityFirst":false})");
    // A budget of one cent cannot hold the first round: stopped before anything is sent.
    EXPECT_EQ(start(h, "tiny", 1)["ok"], true);
    finish(h);
  }
  EXPECT_EQ(vendor.seen(), 0);
  {
    HarnessProcess h(home.path());
    const Value task = tasks(h)[0];
    EXPECT_EQ(task["state"], "paused");
    EXPECT_EQ(task["budgetIssue"]["kind"], "cost");
    EXPECT_EQ(task["budgetIssue"]["limit"], 1);
    const Value& cost = task["cost"];
    EXPECT_EQ(cost["limitMinorUsd"], 1);
    EXPECT_EQ(cost["ceilingMinorUsd"], 50);
    EXPECT_EQ(cost["billedMinorUsd"], 0);
    EXPECT_EQ(cost["reservedMinorUsd"], 0);
    EXPECT_EQ(cost["nextRoundEstimateMinorUsd"], task["budgetIssue"]["requested"]);
    EXPECT_GT(cost["nextRoundEstimateMinorUsd"].get<int>(), 1);
    EXPECT_EQ(cost["canContinue"], false);
    EXPECT_EQ(cost["continueBlockedBy"], "cost");
    EXPECT_EQ(cost["continueWith"], "raise_budget");
    EXPECT_EQ(json::canonical(call(h, "set_ai_quality_first", {{"enabled", true}})["resolve"]),
              R"({"costCeilingMinorUsd":100,"qualityFirst":true})");
    EXPECT_EQ(start(h, "full")["ok"], true);
    finish(h);
  }
  // Quality first is kept: the finished task's limit in force is its whole budget, and what it
  // spent is billed, nothing held.
  HarnessProcess h(home.path());
  EXPECT_EQ(call(h, "get_ai_quality_first", Value::object())["resolve"]["qualityFirst"], true);
  const Value task = tasks(h)[0];
  EXPECT_EQ(task["state"], "completed") << task["reason"];
  EXPECT_EQ(task["cost"]["limitMinorUsd"], 100);
  EXPECT_EQ(task["cost"]["billedMinorUsd"], task["usage"]["costMinorUsd"]);
  EXPECT_EQ(task["cost"]["billedMinorUsd"], 1);  // 60 tokens at the conservative card
  EXPECT_EQ(task["cost"]["reservedMinorUsd"], 0);
  EXPECT_EQ(task["cost"]["canContinue"], true);
  finish(h);
}

// Refused rounds: a retriable refusal (500, 429) is retried twice, each retry a new round with a
// reservation of its own, any other (400) fails the task at once. Each refused round keeps its
// reservation, held and never billed, its wait charged. Under the quality-first ceiling all three
// rounds fit and the task fails, to be delegated again in one step; under the lower ceiling the held
// reservations leave no room for the third round, which is stopped on cost before it is sent.
TEST_F(HeadlessOwnKeyCost, RefusedRoundsKeepTheirReservationsAndAFailedTaskIsDelegatedAgainInOneStep) {
  const struct {
    int status;
    bool quality_first;
    int rounds;
  } cases[] = {{500, true, 3}, {429, true, 3}, {400, false, 1}, {500, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.quality_first ? " quality first" : ""));
    const bool fails = c.quality_first || c.rounds == 1;
    TempDir root{"halvesta-own-key-retry"};
    Vendor vendor(c.rounds, c.status);
    ScopedEnv env = settings(vendor.loopback.url("/v1"));
    std::string failed;
    {
      HarnessProcess h(root.path());
      EXPECT_EQ(call(h, "set_ai_quality_first", {{"enabled", c.quality_first}})["resolve"]["qualityFirst"], c.quality_first);
      EXPECT_EQ(start(h, "first")["ok"], true);
      finish(h);
    }
    {
      HarnessProcess h(root.path());
      const Value task = tasks(h)[0];
      if (!fails) {
        EXPECT_EQ(task["state"], "paused") << task["reason"];
        EXPECT_EQ(task["budgetIssue"]["kind"], "cost");
        EXPECT_EQ(task["budgetIssue"]["stage"], "model");
        EXPECT_EQ(task["budgetIssue"]["used"], task["usage"]["costMinorUsd"]);
        EXPECT_GT(task["budgetIssue"]["used"].get<int>() + task["budgetIssue"]["requested"].get<int>(), 50);
        EXPECT_EQ(task["usage"]["modelTurns"], c.rounds);
        EXPECT_EQ(task["cost"]["reservedMinorUsd"], task["usage"]["costMinorUsd"]);
        EXPECT_EQ(task["cost"]["billedMinorUsd"], 0);
        EXPECT_EQ(task["cost"]["canContinue"], false);
        // The failure of the model service that left the rounds unanswered is told beside the stop.
        EXPECT_EQ(task["modelFailure"], (Value{{"round", c.rounds}, {"code", "MODEL_UNAVAILABLE"},
                                               {"message", "模型服务返回 500 Internal Server Error"},
                                               {"failedRounds", c.rounds}}));
      } else {
        EXPECT_EQ(task["state"], "failed");
        EXPECT_EQ(task["modelFailure"]["failedRounds"], c.rounds);
        EXPECT_EQ(task["modelFailure"]["message"].get<std::string>().rfind("模型服务返回 " + std::to_string(c.status), 0), 0u);
      }
      // The provider's status stays in the reason, which the drawer names (a 429 as the key's own limit).
      if (fails) {
        EXPECT_NE(task["reason"].get<std::string>().find("模型服务返回 " + std::to_string(c.status)), std::string::npos)
            << task["reason"];
      }
      EXPECT_EQ(task["usage"]["modelTurns"], c.rounds);
      ASSERT_EQ(task["rounds"].size(), static_cast<std::size_t>(c.rounds)) << task["rounds"];
      int held = 0;
      for (const Value& r : task["rounds"]) {
        EXPECT_EQ(r["outputTokens"], 0);
        EXPECT_GT(r["inputTokens"].get<int>(), 0) << "the round's input estimate stays";
        EXPECT_GT(r["costMinorUsd"].get<int>(), 0) << "the round's reservation stays";
        held += r["costMinorUsd"].get<int>();
      }
      EXPECT_EQ(task["usage"]["costMinorUsd"], held);
      EXPECT_EQ(task["cost"]["reservedMinorUsd"], held) << "held, not billed";
      EXPECT_EQ(task["cost"]["billedMinorUsd"], 0);
      int charged = 0;
      for (const Value& st : task["steps"]) charged += st["kind"] == "model_wait_settled";
      EXPECT_EQ(charged, c.rounds) << "every refused round's wait is charged once";
      failed = task["id"].get<std::string>();
      // A task the model failed is delegated again: failed outright, or stopped on what its failed rounds hold.
      const Value again = call(h, "retry_agent_task", {{"projectId", kOwnKeyCostDemo}, {"taskId", failed}, {"requestId", "again"}})["resolve"];
      EXPECT_EQ(again["ok"], true) << again;
      finish(h);
    }
    HarnessProcess h(root.path());
    const Value list = tasks(h);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["state"], "completed");
    EXPECT_EQ(list[0]["goal"], "挑出最好的2张");
    EXPECT_EQ(list[0]["cost"]["reservedMinorUsd"], 0) << "the new task holds nothing of the failed one";
    EXPECT_EQ(list[0]["modelFailure"], Value(nullptr));
    EXPECT_EQ(list[1]["cost"]["reservedMinorUsd"], list[1]["usage"]["costMinorUsd"]) << "the stopped task keeps what it held";
    // Only a task the model failed is delegated again.
    const Value refused = call(h, "retry_agent_task", {{"projectId", kOwnKeyCostDemo}, {"taskId", list[0]["id"]}, {"requestId", "x"}})["resolve"];
    EXPECT_EQ(refused["error"]["code"], "INVALID_TRANSITION");
    finish(h);
    EXPECT_EQ(vendor.seen(), c.rounds + 1);
  }
}

// An answered batch the engine refuses (more than 16 calls, or two sharing an id) fails the
// settlement: the task fails, nothing of the answer is written and the round keeps its reservation,
// held and never billed.
TEST_F(HeadlessOwnKeyCost, ARefusedBatchFailsTheTaskWhichKeepsTheRoundsReservation) {
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("c" + std::to_string(i));
  const struct {
    const char* name;
    std::vector<std::string> calls;
  } cases[] = {{"17 calls", seventeen}, {"a repeated id", {"c1", "c1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root{"halvesta-own-key-batch"};
    Vendor vendor(0, 500, false, true, c.calls);
    ScopedEnv env = settings(vendor.loopback.url("/v1"));
    {
      HarnessProcess h(root.path());
      EXPECT_EQ(start(h, "start")["ok"], true);
      finish(h);
    }
    EXPECT_EQ(vendor.seen(), 1);
    HarnessProcess h(root.path());
    const Value task = tasks(h)[0];
    EXPECT_EQ(task["state"], "failed");
    EXPECT_EQ(task["reason"], "VALIDATION_ERROR：模型工具批次无效");
    EXPECT_EQ(task["usage"]["toolCalls"], 0);
    held_round(task);
    finish(h);
  }
}

// A conversation the drawer started over a selection fails; trying it again is a conversation over
// the same selection and scope, whatever the page selects by then.
TEST_F(HeadlessOwnKeyCost, AFailedConversationIsTriedAgainOverItsOwnSelection) {
  Vendor vendor(1, 400);
  ScopedEnv env = settings(vendor.loopback.url("/v1"));
  std::vector<std::string> chosen;
  {
    HarnessProcess h(home.path());
    const Value project = call(h, "get_project", {{"projectId", kOwnKeyCostDemo}, {"compact", true}})["resolve"];
    for (std::size_t i = 1; i < 3; ++i) chosen.push_back(project["photos"][i]["id"].get<std::string>());
    const Value ids(chosen);
    EXPECT_EQ(request(h, "first", {{"type", "StartConversation"}, {"expectedAccountId", nullptr}, {"goal", "挑出最好的2张"},
                                   {"selectedPhotoIds", ids}, {"focusPhotoIds", ids}, {"targetCount", 2},
                                   {"budget", budget(100)}, {"consentId", nullptr}, {"sourceBoard", nullptr}})["ok"],
              true);
    finish(h);
  }
  HarnessProcess h(home.path());
  const Value failed = tasks(h)[0];
  ASSERT_EQ(failed["state"], "failed") << failed["reason"];
  const Value again = call(h, "retry_agent_task", {{"projectId", kOwnKeyCostDemo}, {"taskId", failed["id"]}, {"requestId", "again"}})["resolve"];
  ASSERT_EQ(again["ok"], true) << again;
  finish(h);
  HarnessProcess after(home.path());
  const Value done = tasks(after)[0];
  EXPECT_EQ(done["state"], "completed") << done["reason"];
  EXPECT_EQ(done["conversation"], true);
  finish(after);
  // Every round of both tasks read the same selection and scope.
  const std::vector<std::string> bodies = vendor.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The layers reach the service as JSON text inside the request's JSON: quotes may come escaped.
  const std::regex scope(R"re(scope_count\\*":2[,}])re");
  const std::regex selection(R"re(selected_photo_ids\\*":\[\\*")re" + chosen[0] + R"re(\\*",\\*")re" + chosen[1] +
                             R"re(\\*"\])re");
  for (const std::string& body : bodies) {
    EXPECT_TRUE(std::regex_search(body, scope)) << body.substr(0, 600);
    EXPECT_TRUE(std::regex_search(body, selection)) << body.substr(0, 600);
  }
}

// A model that keeps silent: while the round waits the task says so and for how long against the
// round's time-out; at the time-out the round is given up (no tool run, its wait charged, its
// reservation held and never billed) and the task is paused for the model's silence; trying again
// with more time completes it.
TEST_F(HeadlessOwnKeyCost, AModelThatDoesNotAnswerTimesOutItsRoundAndTryingAgainWorks) {
  Vendor vendor(0, 500, true);
  ScopedEnv env = settings(vendor.loopback.url("/v1"));
  HarnessProcess h(home.path());
  // The task's 6 s leave time to see its round waiting however slowly the machine runs.
  const Value started = start(h, "start", 100, 6);
  ASSERT_EQ(started["ok"], true) << started;
  const std::string task = started["data"]["taskId"].get<std::string>();
  ASSERT_TRUE(vendor.wait_first());
  const Value waiting = task_when(h, [](const Value& t) { return !t["modelWait"].is_null(); });
  EXPECT_EQ(waiting["state"], "running");
  const Value& wait = waiting["modelWait"];
  EXPECT_EQ(wait["round"], 1);
  EXPECT_EQ(wait["timedOut"], false);
  EXPECT_GT(wait["timeoutMs"].get<std::int64_t>(), 0);
  EXPECT_LE(wait["timeoutMs"].get<std::int64_t>(), 6000);
  EXPECT_LE(wait["waitedMs"].get<std::int64_t>(), 6000);
  EXPECT_GT(waiting["cost"]["reservedMinorUsd"].get<int>(), 0) << "the round in flight holds its reservation";

  const Value gave_up = task_when(h, [](const Value& t) { return t["state"] != "running"; });
  EXPECT_EQ(gave_up["state"], "paused");
  EXPECT_EQ(gave_up["reason"], "模型等待达到时间上限；未执行未确认工具");
  EXPECT_EQ(gave_up["budgetIssue"], Value(nullptr)) << "the model's silence, not a photo range or budget stop";
  EXPECT_EQ(gave_up["modelWait"]["timedOut"], true);
  EXPECT_GE(gave_up["modelWait"]["waitedMs"].get<std::int64_t>(), 4500);
  EXPECT_EQ(gave_up["usage"]["toolCalls"], 0);
  const int held = held_round(gave_up);
  EXPECT_EQ(held, waiting["cost"]["reservedMinorUsd"]) << "the reservation of the round in flight stays";

  vendor.release();  // the late answer is dropped
  EXPECT_EQ(request(h, "again", {{"type", "ResumeTask"}, {"taskId", task}, {"budget", budget(100)}})["ok"], true);
  finish(h);
  EXPECT_EQ(vendor.seen(), 2);
  HarnessProcess again(home.path());
  const Value done = tasks(again)[0];
  EXPECT_EQ(done["state"], "completed") << done["reason"];
  EXPECT_EQ(done["modelWait"], Value(nullptr));
  EXPECT_EQ(done["usage"]["modelTurns"], 2);
  EXPECT_EQ(done["usage"]["costMinorUsd"], held + 1);  // the timed-out round's reservation and the billed round
  EXPECT_EQ(done["cost"]["reservedMinorUsd"], held);
  EXPECT_EQ(done["cost"]["billedMinorUsd"], 1);
  finish(again);
}

// Before a start: the engine's own estimate of the smallest road (read the scope once, draft,
// finish), nothing written: by each round alone and billed as estimated, under either ceiling; a
// context limit that the second round would pass says so, with how many photos would fit. A real
// first round reads what the estimate said (plus the round's own execution keys).
TEST_F(HeadlessOwnKeyCost, TheEstimateBeforeAStartIsTheEngineOwn) {
  Vendor vendor(0, 500, false, false);
  ScopedEnv env = settings(vendor.loopback.url("/v1"));
  HarnessProcess h(home.path());
  const auto conversation = [](const Value& b) {
    return Value{{"type", "StartConversation"}, {"expectedAccountId", nullptr}, {"goal", "挑出最好的2张"},
                 {"selectedPhotoIds", Value::array()}, {"focusPhotoIds", Value::array()}, {"targetCount", 2},
                 {"budget", b}, {"consentId", nullptr}, {"sourceBoard", nullptr}};
  };
  const auto estimate = [&](const Value& b) {
    return call(h, "estimate_agent_task", {{"request", {{"requestId", "e"}, {"projectId", kOwnKeyCostDemo}, {"command", conversation(b)}}}})
        ["resolve"];
  };
  // Under the 50-cent ceiling each round passes by itself, but billed as estimated (one token per
  // request byte) the second round's reservation no longer fits beside the first round's cost.
  const Value lean = estimate(budget(100));
  const std::int64_t photos = lean["photos"].get<std::int64_t>();
  ASSERT_GT(photos, 1) << lean;
  EXPECT_EQ(lean["fits"], true) << lean;
  EXPECT_EQ(lean["blockedBy"], Value(nullptr));
  EXPECT_EQ(lean["fitsAsEstimated"], false);
  EXPECT_EQ(lean["stopsBy"], "cost");
  EXPECT_EQ(lean["stopsRound"], 2);
  EXPECT_EQ(lean["fitsWithQualityFirst"], true);
  EXPECT_EQ(tasks(h).size(), 0u) << "an estimate writes nothing";
  ASSERT_EQ(call(h, "set_ai_quality_first", {{"enabled", true}})["resolve"]["qualityFirst"], true);
  const Value roomy = estimate(budget(100));
  EXPECT_EQ(roomy["fitsAsEstimated"], true) << roomy;
  EXPECT_EQ(roomy["ceilingMinorUsd"], 100);
  EXPECT_EQ(roomy["fittingPhotos"], photos);
  ASSERT_EQ(roomy["rounds"].size(), 3u);  // the listing, the draft, the finish
  const std::int64_t first = roomy["rounds"][0]["inputTokens"].get<std::int64_t>();
  const std::int64_t second = roomy["rounds"][1]["inputTokens"].get<std::int64_t>();
  EXPECT_GT(second, first + 40 * photos) << "every listed photo adds to the next request";
  EXPECT_GT(roomy["rounds"][0]["reservedMinorUsd"].get<int>(), 0);

  Value tight = budget(100);
  tight["maxContextTokens"] = (first + second) / 2;
  const Value refused = estimate(tight);
  EXPECT_EQ(refused["fits"], false);
  EXPECT_EQ(refused["blockedBy"], "context");
  EXPECT_EQ(refused["blockedRound"], 2);
  EXPECT_EQ(refused["fitsAsEstimated"], false);
  EXPECT_EQ(refused["fitsWithQualityFirst"], false) << "quality first raises the cost ceiling, not the context";
  EXPECT_GT(refused["fittingPhotos"].get<std::int64_t>(), 0);
  EXPECT_LT(refused["fittingPhotos"].get<std::int64_t>(), photos);

  // The real first round: settled without reported usage, its input tokens are its estimate.
  EXPECT_EQ(request(h, "real", conversation(budget(100)))["ok"], true);
  const Value done = task_when(h, [](const Value& t) { return t["state"] == "completed"; });
  ASSERT_EQ(done["rounds"].size(), 1u) << done;
  const std::int64_t real = done["rounds"][0]["inputTokens"].get<std::int64_t>();
  EXPECT_GE(real, first);
  EXPECT_LT(real, first + 1000);
  finish(h);
}

// A round cut while the model is answering (a pause, a cancellation, a kill of the process): its
// answer is dropped unwritten (no "model" step, nothing settled), the round stays spent with its
// reservation counted against the budget and told apart as held, not billed; a task that can go
// on asks the model again when resumed.
TEST_F(HeadlessOwnKeyCost, ARoundCutDuringTheModelCallDropsItsAnswerAndResumeAsksAgain) {
  const struct {
    const char* cut;
    const char* state;
    bool resumes;
  } cases[] = {{"PauseTask", "paused", true}, {"CancelTask", "cancelled", false}, {"kill", "interrupted", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    TempDir root{"halvesta-own-key-cut"};
    Vendor vendor(0, 500, true);
    ScopedEnv env = settings(vendor.loopback.url("/v1"));
    std::string task;
    {
      HarnessProcess h(root.path());
      const Value started = start(h, "start");
      ASSERT_EQ(started["ok"], true) << started;
      task = started["data"]["taskId"].get<std::string>();
      ASSERT_TRUE(vendor.wait_first());
      if (std::string(c.cut) == "kill") {
        h.signal(SIGKILL);
        h.wait_exit();
        vendor.release();
      } else {
        EXPECT_EQ(request(h, "cut", {{"type", c.cut}, {"taskId", task}})["ok"], true);
        vendor.release();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the late answer arrives and is dropped
        finish(h);
      }
    }
    HarnessProcess h(root.path());
    const Value view = tasks(h)[0];
    EXPECT_EQ(view["state"], c.state);
    const int reserved = held_round(view);
    if (c.resumes) {
      EXPECT_EQ(request(h, "resume", {{"type", "ResumeTask"}, {"taskId", task}, {"budget", budget(100)}})["ok"], true);
    }
    finish(h);
    EXPECT_EQ(vendor.seen(), c.resumes ? 2 : 1) << "resuming asks the model again";
    if (!c.resumes) continue;
    HarnessProcess again(root.path());
    const Value done = tasks(again)[0];
    EXPECT_EQ(done["state"], "completed") << done["reason"];
    EXPECT_EQ(done["usage"]["modelTurns"], 2);
    EXPECT_EQ(done["usage"]["costMinorUsd"], reserved + 1);  // the dropped round's reservation and the billed round
    EXPECT_EQ(done["cost"]["reservedMinorUsd"], reserved);
    EXPECT_EQ(done["cost"]["billedMinorUsd"], 1);
    finish(again);
  }
}

}  // namespace

}  // namespace own_key_cost_test
