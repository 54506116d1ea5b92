// The local engine with the photographer's own OpenAI-style key, through halvesta-headless against
// a loopback vendor: chat takes the same address check as the agent rounds, and the tasks run with
// the key are the local user's and appear in the projection. No keyring: nobody is signed in.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <tuple>

#include "harness_process.h"
#include "import/seed_demo.h"
#include "policy/capabilities.h"
#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace own_key_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

constexpr const char* kRequestId = "3a0f6c1e-8b2d-4c7e-9f10-2b3c4d5e6f70";
constexpr const char* kOwnKeyModel = "gpt-own-test";
const std::string kOwnKeyDemo(import::kDemoProjectId);

// Answers every Responses request with one finished text answer; records who asked with which key.
// The first `failures` requests are answered with that HTTP status instead.
class ResponsesFake {
 public:
  explicit ResponsesFake(std::vector<int> failures = {}) : failures_(std::move(failures)) {
    loopback.server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(lock_);
      seen_.push_back(req.path + " " + req.get_header_value("Authorization"));
      if (seen_.size() <= failures_.size()) {
        res.status = failures_[seen_.size() - 1];
        res.set_content(R"({"error":{"message":"slow down"}})", "application/json");
        return;
      }
      const json::Value answer = {
          {"status", "completed"},
          {"model", kOwnKeyModel},
          {"output", json::Value::array({{{"type", "message"},
                                          {"content", json::Value::array({{{"type", "output_text"}, {"text", "看完了"}}})}}})},
          {"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}}}};
      res.set_content(json::canonical(answer), "application/json");
    });
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }
  Loopback loopback;

 private:
  std::vector<int> failures_;
  std::mutex lock_;
  std::vector<std::string> seen_;
};

class HeadlessOwnKey : public ::testing::Test {
 protected:
  // The engine's settings for a vendor root; its capability profile declares what a task needs.
  ScopedEnv settings(const std::string& root) {
    const auto path = home.path() / "profile.json";
    std::ofstream(path) << R"({"version":1,"endpointSha256":")" << agent::policy::endpoint_sha256(root)
                        << R"(","modelId":")" << kOwnKeyModel << R"(","capabilities":["tool_calling","instruction_following"]})";
    return ScopedEnv{{"CORVALEN_AI_BASE_URL", root},
                     {"CORVALEN_AI_MODEL", kOwnKeyModel},
                     {"CORVALEN_AI_CAPABILITY_PROFILE", path.string()}};
  }
  json::Value call(HarnessProcess& h, const std::string& cmd, const json::Value& args) {
    h.send(json::write(json::Ordered{{"id", ++id_}, {"cmd", cmd}, {"args", json::Ordered(args)}}));
    return h.reply_to(id_);
  }
  static std::string outcome(const json::Value& r) {
    if (!r.contains("reject")) return "resolved " + json::canonical(r["resolve"]);
    return r["reject"]["code"].get<std::string>() + " " + r["reject"]["message"].get<std::string>();
  }
  static json::Value chat_args() {
    return {{"turns", json::Value::array({{{"role", "user"}, {"content", "逆光怎么拍？"}}})},
            {"requestId", kRequestId},
            {"onDelta", {{"__halvestaChannel", 3}}}};
  }
  // The budget the drawer sends with a new task (8 minutes, no images).
  static json::Value default_budget() {
    return {{"maxModelTurns", 16}, {"maxToolCalls", 40}, {"maxDurationSeconds", 480}, {"maxCloudImages", 0},
            {"maxCostMinorUsd", 100}, {"maxContextTokens", 48000}, {"maxTotalTokens", 500000}, {"maxOutputTokens", 8192}};
  }
  static json::Value start(const std::string& request_id, const std::string& type, const std::string& goal,
                           std::optional<json::Value> budget = std::nullopt) {
    json::Value command = {{"type", type}, {"goal", goal}, {"selectedPhotoIds", json::Value::array()}, {"consentId", nullptr},
                           {"budget", budget ? *budget
                                             : json::Value{{"maxModelTurns", 8}, {"maxToolCalls", 40}, {"maxDurationSeconds", 600},
                                                           {"maxCloudImages", 0}, {"maxCostMinorUsd", 100}, {"maxContextTokens", 32000},
                                                           {"maxTotalTokens", 200000}, {"maxOutputTokens", 4000}}}};
    command["targetCount"] = 2;
    if (type == "StartConversation") {
      command["focusPhotoIds"] = json::Value::array();
      command["sourceBoard"] = nullptr;
    }
    return {{"request", {{"requestId", request_id}, {"projectId", kOwnKeyDemo}, {"command", command}}}};
  }

  ScopedEnv env_{{"CORVALEN_AI_ENGINE", "local"},
                 {"CORVALEN_AI_SCRIPT", std::nullopt},
                 {"CORVALEN_ANTHROPIC_API_KEY", std::nullopt},
                 {"CORVALEN_GEMINI_API_KEY", std::nullopt},
                 {"CORVALEN_OPENAI_API_KEY", " sk-own-1 "},
                 {"CORVALEN_CLOUD_ORIGIN", std::nullopt},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvesta-no-bus"}};
  TempDir home{"halvesta-own-key"};
  std::int64_t id_ = 0;
};

TEST_F(HeadlessOwnKey, ChatSendsTheKeyOnlyWhereTheAgentRoundsWould) {
  ResponsesFake vendor;
  const std::string port = std::to_string(vendor.loopback.port);
  // 0.0.0.0 reaches the loopback fake on this machine, so a key sent there would be seen.
  const std::string refused = "CONFIG_INVALID 模型服务地址须为 HTTPS（本机开发允许 HTTP）";
  struct Case {
    std::string root;
    std::string expected;
  };
  const Case cases[] = {
      {"http://0.0.0.0:" + port + "/v1", refused},
      {"http://127.0.0.1:" + port + "/v1", R"(resolved "看完了")"},
  };
  for (const Case& c : cases) {
    ScopedEnv env = settings(c.root);
    HarnessProcess h(home.path());
    for (const char* cmd : {"agent_chat", "agent_chat_stream"})
      EXPECT_EQ(outcome(call(h, cmd, chat_args())), c.expected) << cmd << " " << c.root;
    h.close_input();
    h.rest();
    EXPECT_EQ(h.wait_exit(), 0);
  }
  // Only the two answers from this machine's address; the other address never saw the key.
  EXPECT_EQ(vendor.seen(), (std::vector<std::string>{"/v1/responses Bearer sk-own-1", "/v1/responses Bearer sk-own-1"}));
}

TEST_F(HeadlessOwnKey, TasksRunWithTheOwnKeyAreShownToTheLocalUser) {
  ResponsesFake vendor;
  ScopedEnv env = settings(vendor.loopback.url("/v1"));
  // A task (bound to no model identity), then a conversation (bound to one without an account),
  // each answered in one round by the vendor.
  for (const auto& [id, type, goal] : {std::tuple{"r1", "StartTask", "挑两张"}, std::tuple{"r2", "StartConversation", "聊聊这组"}}) {
    HarnessProcess h(home.path());
    const json::Value r = call(h, "agent_request", start(id, type, goal));
    EXPECT_EQ(r.value("resolve", json::Value())["ok"], true) << r;
    h.close_input();
    h.rest();
    ASSERT_EQ(h.wait_exit(), 0) << h.error_output();
  }
  ASSERT_FALSE(vendor.seen().empty());
  HarnessProcess h(home.path());
  const json::Value projection = call(h, "get_agent_projection", {{"projectId", kOwnKeyDemo}});
  ASSERT_TRUE(projection.contains("resolve")) << projection;
  std::vector<std::string> shown;
  for (const json::Value& t : projection["resolve"]["tasks"])
    shown.push_back(t["goal"].get<std::string>() + " " + t["providerId"].get<std::string>() + " " +
                    t["state"].get<std::string>() + " " + std::to_string(t["usage"]["modelTurns"].get<int>()));
  EXPECT_EQ(shown, (std::vector<std::string>{"聊聊这组 openai completed 1", "挑两张 openai completed 1"}));
  // The project is still checked: an unknown one is refused as before.
  EXPECT_EQ(outcome(call(h, "get_agent_projection", {{"projectId", "no-such-project"}})), "NOT_FOUND 项目不存在");
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0);
}

// A round the vendor refused (HTTP 429 or 500) keeps its reservation, held and never billed, and the
// retry is a new round with a reservation of its own: under the quality-first ceiling it fits beside
// the held one and the task completes; under the lower ceiling of the drawer's default budget it does
// not, and the task stops on its cost before the retry is sent. Every round's tokens and cost are in
// the projection.
TEST_F(HeadlessOwnKey, ARefusedRoundKeepsItsReservationAndTheRetryIsANewRound) {
  const struct {
    int status;
    bool quality_first;
  } cases[] = {{429, true}, {500, true}, {500, false}};
  for (const auto& c : cases) {
    const int status = c.status;
    SCOPED_TRACE(std::to_string(status) + (c.quality_first ? " quality first" : ""));
    TempDir root{"halvesta-own-key-retry"};
    ResponsesFake vendor({status});
    ScopedEnv env = settings(vendor.loopback.url("/v1"));
    {
      HarnessProcess h(root.path());
      EXPECT_EQ(call(h, "set_ai_quality_first", {{"enabled", c.quality_first}})["resolve"]["qualityFirst"], c.quality_first);
      const json::Value r = call(h, "agent_request", start("retry-" + std::to_string(status), "StartConversation", "挑两张", default_budget()));
      EXPECT_EQ(r.value("resolve", json::Value())["ok"], true) << r;
      h.close_input();
      h.rest();
      ASSERT_EQ(h.wait_exit(), 0) << h.error_output();
    }
    EXPECT_EQ(vendor.seen().size(), c.quality_first ? 2u : 1u);
    HarnessProcess h(root.path());
    const json::Value projection = call(h, "get_agent_projection", {{"projectId", kOwnKeyDemo}});
    ASSERT_TRUE(projection.contains("resolve")) << projection;
    const json::Value& task = projection["resolve"]["tasks"][0];
    if (!c.quality_first) {
      EXPECT_EQ(task["state"], "paused") << task["reason"];
      EXPECT_EQ(task["budgetIssue"]["kind"], "cost");
      EXPECT_EQ(task["budgetIssue"]["stage"], "model");
      EXPECT_EQ(task["budgetIssue"]["requestNotSent"], true);
      ASSERT_EQ(task["rounds"].size(), 1u) << task["rounds"];
      const int held = task["rounds"][0]["costMinorUsd"].get<int>();
      EXPECT_GT(held, 0);
      EXPECT_EQ(task["budgetIssue"]["used"], held) << "the refused round's reservation counts against the limit";
      EXPECT_EQ(task["usage"]["costMinorUsd"], held);
      EXPECT_EQ(task["cost"]["reservedMinorUsd"], held);
      EXPECT_EQ(task["cost"]["billedMinorUsd"], 0);
      h.close_input();
      h.rest();
      EXPECT_EQ(h.wait_exit(), 0);
      continue;
    }
    EXPECT_EQ(task["state"], "completed") << status << " " << task["reason"];
    const json::Value& rounds = task["rounds"];
    ASSERT_EQ(rounds.size(), 2u) << rounds;
    // the refused round: its input estimate and reservation as its attempt wrote them, nothing answered
    EXPECT_EQ(rounds[0]["round"], 1);
    EXPECT_EQ(rounds[0]["outputTokens"], 0);
    const int estimate = rounds[0]["inputTokens"].get<int>();
    const int held = rounds[0]["costMinorUsd"].get<int>();
    EXPECT_GT(estimate, 0);
    EXPECT_GT(held, 0);
    EXPECT_EQ(rounds[1]["round"], 2);
    EXPECT_EQ(rounds[1]["inputTokens"], 10);
    EXPECT_EQ(rounds[1]["outputTokens"], 5);
    // the task's totals are the sum of its rounds; the refused round's cost is held, the answered one billed
    EXPECT_EQ(task["usage"]["modelTurns"], 2);
    EXPECT_EQ(task["usage"]["costMinorUsd"], held + rounds[1]["costMinorUsd"].get<int>());
    EXPECT_EQ(task["usage"]["inputEstimate"], estimate + 10);
    EXPECT_EQ(task["cost"]["reservedMinorUsd"], held);
    EXPECT_EQ(task["cost"]["billedMinorUsd"], rounds[1]["costMinorUsd"]);
    // the refused round's wait is charged once and its failure told, and nothing else is written for it
    std::vector<std::string> after_first;
    int attempts = 0;
    for (const json::Value& st : task["steps"]) {
      if (st["kind"] == "model_attempt") ++attempts;
      else if (attempts == 1) after_first.push_back(st["kind"].get<std::string>());
    }
    EXPECT_EQ(after_first, (std::vector<std::string>{"model_wait_settled", "model_call_failed"})) << status;
    EXPECT_EQ(task["modelFailure"], json::Value(nullptr)) << "the retry was answered";
    h.close_input();
    h.rest();
    EXPECT_EQ(h.wait_exit(), 0);
  }
}

}  // namespace

}  // namespace own_key_test
