// Agent tasks of the local engine through halvesta-headless on the demo project: the mock without
// vendor keys, the Anthropic and Gemini rounds against a loopback vendor fake (paths, key headers,
// sorted compact bodies, the earlier rounds' calls and results, reported usage, call ids), and
// the start-up line for a base URL that would carry the key in the clear.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "harness_process.h"
#include "import/seed_demo.h"
#include "platform/paths.h"
#include "policy/capabilities.h"
#include "store/db.h"
#include "support/loopback.h"
#include "support/project_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace native_providers_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

const std::string kDemo(import::kDemoProjectId);

// A vendor that answers each task's rounds in order, by the goal in the round's opening text.
class VendorFake {
 public:
  // Holds copies of the request's parts, because the request object is gone once the handler
  // returns.
  struct Seen {
    std::string path;
    httplib::Headers headers;
    std::string body;
  };
  // The handler accepts a POST to any path, so a wrong path is recorded and fails a readable
  // comparison later. It captures `this` and runs on the server's threads, so the object must stay
  // in place and shared state is used under the lock.
  explicit VendorFake(std::map<std::string, std::vector<std::string>> answers) : answers_(std::move(answers)) {
    loopback.server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(lock_);
      seen_.push_back({req.path, req.headers, req.body});
      const json::Value body = json::parse(req.body);
      // Anthropic bodies keep the opening text in `messages`, Gemini bodies in `contents`. Later
      // rounds repeat that opening text first, so the goal can be found in each round.
      const json::Value& first = body.contains("messages") ? body["messages"][0]["content"] : body["contents"][0]["parts"][0]["text"];
      const std::string text = first.get<std::string>();
      // The goal runs from the first full-width colon to the first line break. The colon takes
      // three bytes in UTF-8, so its own length is added rather than 1.
      const std::size_t start = text.find("：") + std::string("：").size();
      const std::string goal = text.substr(start, text.find('\n') - start);
      const std::vector<std::string>& rounds = answers_[goal];
      // Counts rounds per goal, so one fake can serve several tasks. A goal without a script, or a
      // round past its end, is answered with "{}".
      const std::size_t index = rounds_[goal]++;
      res.set_content(index < rounds.size() ? rounds[index] : "{}", "application/json");
    });
  }
  // Returns a copy made under the lock, which a test can walk through without holding it.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }
  std::string root() const { return loopback.url("/v1"); }
  Loopback loopback;

 private:
  std::mutex lock_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::map<std::string, std::size_t> rounds_;
  std::vector<Seen> seen_;
};

// A missing header gives "(none)", so the comparison fails with a readable value. The header map
// of httplib ignores case in names.
std::string header(const httplib::Headers& headers, const char* name) {
  const auto it = headers.find(name);
  return it == headers.end() ? "(none)" : it->second;
}

// Tests run on the local engine with the provider settings cleared, so variables from the
// developer's own shell do not decide the route. A test that needs a vendor adds a second
// `ScopedEnv` on top before it starts a harness.
class HeadlessNativeProviders : public ::testing::Test {
 protected:
  HeadlessNativeProviders()
      : env_{{"CORVALEN_AI_ENGINE", "local"},
             {"CORVALEN_AI_SCRIPT", std::nullopt},
             {"CORVALEN_ANTHROPIC_API_KEY", std::nullopt},
             {"CORVALEN_GEMINI_API_KEY", std::nullopt},
             {"CORVALEN_OPENAI_API_KEY", ""},
             {"CORVALEN_AI_BASE_URL", std::nullopt},
             {"CORVALEN_AI_MODEL", std::nullopt},
             {"CORVALEN_AI_CAPABILITY_PROFILE", std::nullopt},
             {"CORVALEN_CLOUD_ORIGIN", std::nullopt},
             // No Secret Service: the local engine needs none.
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvesta-no-bus"}} {}

  std::filesystem::path database() const {
    return database_in(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen");
  }
  // A profile file that declares tool calling and instruction following for `root` and `model`.
  std::string profile(const std::string& root, const std::string& model) {
    // The profile is tied to the SHA-256 of the root and to the model id, so it must be written
    // for the same pair the task will use. The stream is a temporary, so the file is closed before
    // its path is returned.
    const auto path = home.path() / "profile.json";
    std::ofstream(path) << R"({"version":1,"endpointSha256":")" << agent::policy::endpoint_sha256(root)
                        << R"(","modelId":")" << model << R"(","capabilities":["tool_calling","instruction_following"]})";
    return path.string();
  }
  // Builds the request line as raw text, so `goal` must need no JSON escaping. The number serves
  // as call id and, with an "r" before it, as request id: start(2, ...) sends "r2". Runs that
  // share a home therefore need different numbers.
  static std::string start(int id, const std::string& goal) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"agent_request","args":{"request":{"requestId":"r)" + std::to_string(id) +
           R"(","projectId":")" + kDemo + R"(","command":{"type":"StartTask","goal":")" + goal +
           R"(","selectedPhotoIds":[],"targetCount":2,"consentId":null,"budget":{"maxModelTurns":8,"maxToolCalls":40,)"
           R"("maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":100,"maxContextTokens":32000,)"
           R"("maxTotalTokens":200000,"maxOutputTokens":4000}}}}})";
  }
  // One harness run of these lines; its standard error.
  std::string run(const std::vector<std::string>& lines) {
    // All lines are sent, then input is closed and the remaining output drained before waiting for
    // the exit. The replies are not examined; tests look at the error output and at the rows the
    // finished tasks left.
    HarnessProcess h(home.path());
    for (const std::string& l : lines) h.send(l);
    h.close_input();
    h.rest();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
    return h.error_output();
  }
  // Casting to text lets numbers and strings be compared alike. A query that finds no row gives
  // "NULL".
  std::string scalar(const std::string& sql) {
    store::Store s = store::Store::open_pool(database());
    store::Lease db = s.lease();
    auto st = db.prepare("SELECT CAST((" + sql + ") AS TEXT)");
    st.require_row();
    return st.is_null_at(0) ? "NULL" : st.text_at(0);
  }
  // Finds a task by its goal, so goals must differ within a test. The text goes into the SQL
  // unescaped and must not contain a quote.
  std::string task_of(const std::string& goal) { return scalar("SELECT id FROM agent_tasks WHERE goal='" + goal + "'"); }

  TempDir home{"halvesta-native"};
  ScopedEnv env_;
};

TEST_F(HeadlessNativeProviders, WithoutVendorKeysTheMockServes) {
  EXPECT_EQ(run({start(1, "整理")}), "");
  const std::string task = task_of("整理");
  EXPECT_EQ(scalar("SELECT provider_id FROM agent_tasks"), "mock");
  EXPECT_EQ(scalar("SELECT call_id||'|'||tool_name FROM tool_calls WHERE task_id='" + task + "' ORDER BY rowid LIMIT 1"),
            task + "-1|get_project_context");
  // The run ends for review with two plans: B holds A's photos reversed.
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"), "review_ready");
  EXPECT_EQ(scalar("SELECT group_concat(title||'|'||summary, ';') FROM (SELECT * FROM drafts WHERE task_id='" + task +
                   "' ORDER BY created_at, rowid)"),
            "方案 A · 人工线索|本地 Mock 编辑练习；保留人工最终决定;方案 B · 反向节奏|本地 Mock 编辑练习；保留人工最终决定");
  // Joins the photo ids of one draft in the order of their positions, so the two plans can be
  // compared as strings.
  const auto order = [&](const char* title) {
    return scalar("SELECT group_concat(photo_id, ',') FROM (SELECT photo_id FROM draft_items JOIN drafts ON drafts.id=draft_id "
                  "WHERE task_id='" + task + "' AND title='" + title + "' ORDER BY position)");
  };
  const std::string a = order("方案 A · 人工线索"), b = order("方案 B · 反向节奏");
  // One comma means two photos, the target count asked for by `start`. The next check swaps the
  // parts around that comma, turning "x,y" into "y,x", and would not be a reversal for longer
  // lists.
  ASSERT_EQ(std::count(a.begin(), a.end(), ','), 1) << a;
  EXPECT_EQ(b, a.substr(a.find(',') + 1) + "," + a.substr(0, a.find(',')));
  // DISTINCT folds equal texts into one, so this single string shows that the items of both plans
  // carry the same rationale and action.
  EXPECT_EQ(scalar("SELECT group_concat(DISTINCT rationale||' '||proposed_action) FROM draft_items JOIN drafts ON drafts.id=draft_id "
                   "WHERE task_id='" + task + "'"),
            "Mock：依据授权候选与人工元数据；叙事作用未做视觉验证 keep");
  EXPECT_EQ(scalar("SELECT json_extract(result_json,'$.ok')||' '||(SELECT json_extract(body_json,'$.call.args.summary') FROM "
                   "agent_steps WHERE task_id='" + task + "' AND kind='tool' AND json_extract(body_json,'$.name')='finish_task') "
                   "FROM tool_calls WHERE task_id='" + task + "' AND tool_name='finish_task'"),
            "1 两份本地 Mock 草案已核验；仅供交互审核，不代表视觉或审美理解");
}

// A hard-failed rating of the mock for agent runs takes its only route away: the task fails at its
// first round without a tool call; the same rating without the hard failure leaves it serving.
TEST_F(HeadlessNativeProviders, AHardFailedRatingExcludesTheMockRoute) {
  // The ratings differ in `hardFail` alone, so the different outcome of the two runs can be traced
  // to it.
  const auto rating = [](int id, bool hard) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"cmd":"import_quality_score","args":{"providerId":"mock","modelId":"metadata-mock-1","taskType":"agent_orchestrate",)"
           R"("scoreVersion":"v1","scores":[1,1,1,1,1],"sampleCount":3,"hardFail":)" +
           (hard ? "true" : "false") + R"(,"rationale":"编造事实"}})";
  };
  // The rating line comes before the start line, so it is already stored when the task chooses its
  // route.
  EXPECT_EQ(run({rating(1, false), start(2, "先整理")}), "");
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task_of("先整理") + "'"), "review_ready");
  // This run uses the same home, and the hard-failed rating now applies to the provider, model and
  // task type that served before.
  EXPECT_EQ(run({rating(3, true), start(4, "再整理")}), "");
  const std::string task = task_of("再整理");
  EXPECT_EQ(scalar("SELECT state||'|'||reason FROM agent_tasks WHERE id='" + task + "'"),
            "failed|PRIVACY_REGION_REJECTED：部署区域策略不允许当前提供方；请在设置中调整区域/驻留策略。");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tool_calls WHERE task_id='" + task + "'"), "0");
}

// Built from `kDemo`, which is defined earlier in the same file and so is already initialized.
const std::string kTool = R"({"type":"tool_use","id":"toolu_1","name":"list_photos","input":{"project_id":")" + kDemo + R"("}})";

TEST_F(HeadlessNativeProviders, AnthropicRoundsThroughALoopbackVendor) {
  // The first goal takes two rounds, a tool call and then a closing text. The second reports
  // 4294967295 input tokens and 1 output token, whose sum of 4294967296 no longer fits in 32
  // unsigned bits.
  VendorFake vendor({
      {"挑选", {R"({"content":[)" + kTool + R"(],"usage":{"input_tokens":10,"output_tokens":5}})",
                R"({"content":[{"type":"text","text":"已看完"}],"usage":{"input_tokens":30,"output_tokens":7}})"}},
      {"溢出", {R"({"content":[)" + kTool + R"(],"usage":{"input_tokens":4294967295,"output_tokens":1}})"}},
  });
  const std::string root = vendor.root();
  // The key is given with blanks and the base URL with a trailing slash. The header must arrive as
  // "ak-1", and the profile, hashed for the root without the slash, must still match.
  ScopedEnv env{{"CORVALEN_ANTHROPIC_API_KEY", " ak-1 "},
                {"CORVALEN_AI_BASE_URL", root + "/"},
                {"CORVALEN_AI_CAPABILITY_PROFILE", profile(root, "claude-sonnet-4-20250514")}};
  EXPECT_EQ(run({start(1, "挑选")}), "");
  EXPECT_EQ(run({start(2, "溢出")}), "");

  const std::vector<VendorFake::Seen> seen = vendor.seen();
  // Two requests for the first goal and one for the second, in that order, as the goals run one
  // after the other.
  ASSERT_EQ(seen.size(), 3u);
  for (const VendorFake::Seen& s : seen) {
    EXPECT_EQ(s.path, "/v1/messages");
    EXPECT_EQ(header(s.headers, "x-api-key"), "ak-1");
    EXPECT_EQ(header(s.headers, "anthropic-version"), "2023-06-01");
    // Sorted and compact: the body is its own canonical text.
    EXPECT_EQ(s.body, json::canonical(json::parse(s.body)));
  }
  const json::Value first = json::parse(seen[0].body), second = json::parse(seen[1].body);
  std::vector<std::string> members;
  for (const auto& [k, v] : first.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"max_tokens", "messages", "model", "system", "tools"}));
  EXPECT_EQ(first["model"], "claude-sonnet-4-20250514");
  EXPECT_EQ(first["max_tokens"], 4000);
  EXPECT_TRUE(first["system"].is_string());
  ASSERT_FALSE(first["tools"].empty());
  for (const json::Value& t : first["tools"]) {
    EXPECT_TRUE(t["input_schema"].is_object()) << t;
    EXPECT_FALSE(t.contains("type")) << t;
  }
  EXPECT_EQ(first["messages"].size(), 1u);
  // The next round carries the call as its own assistant message and its receipt as a tool_result.
  ASSERT_EQ(second["messages"].size(), 3u);
  EXPECT_EQ(json::canonical(second["messages"][1]),
            R"({"content":[{"id":"toolu_1","input":{"project_id":")" + kDemo +
                R"("},"name":"list_photos","type":"tool_use"}],"role":"assistant"})");
  const json::Value& result = second["messages"][2]["content"][0];
  EXPECT_EQ(result["type"], "tool_result");
  EXPECT_EQ(result["tool_use_id"], "toolu_1");
  // The receipt travels as a string that holds JSON, so it is parsed a second time to reach the
  // call id.
  EXPECT_EQ(json::parse(result["content"].get<std::string>())["callId"], "toolu_1");

  const std::string task = task_of("挑选");
  EXPECT_EQ(scalar("SELECT provider_id||'|'||state||'|'||reason FROM agent_tasks WHERE id='" + task + "'"),
            "anthropic|completed|已看完");
  // A native provider's task runs under the local prompt version.
  EXPECT_EQ(scalar("SELECT group_concat(DISTINCT json_extract(context_json,'$.promptVersion')) FROM agent_checkpoints "
                   "WHERE task_id='" + task + "'"),
            "m2-mock-2");
  // The inner query fixes the order before the rows are joined. The vendor reports no total, so it
  // is worked out: 10 + 5 = 15 and 30 + 7 = 37.
  EXPECT_EQ(scalar("SELECT group_concat(body_json, ' ') FROM (SELECT body_json FROM agent_steps WHERE task_id='" + task +
                   "' AND kind='model_usage_reported' ORDER BY id)"),
            R"({"inputTokens":10,"modelId":"claude-sonnet-4-20250514","outputTokens":5,"totalTokens":15} )"
            R"({"inputTokens":30,"modelId":"claude-sonnet-4-20250514","outputTokens":7,"totalTokens":37})");
  EXPECT_EQ(scalar("SELECT state||'|'||reason FROM agent_tasks WHERE goal='溢出'"), "failed|MODEL_UNAVAILABLE：token 计量溢出");
  // The answer with the overflowing count also held a tool call, and that call must not be carried
  // out.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tool_calls WHERE task_id=(SELECT id FROM agent_tasks WHERE goal='溢出')"), "0");
}

TEST_F(HeadlessNativeProviders, GeminiCallIdsNeverRepeatWithinATask) {
  const std::string call = R"({"functionCall":{"name":"list_photos","args":{"project_id":")" + kDemo + R"("}}})";
  const std::string usage = R"(,"usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":2}})";
  // The first answer holds two identical calls and the second repeats the same one. These calls
  // come without ids, so the name and arguments could not tell them apart.
  VendorFake vendor({{"重排",
                      {R"({"candidates":[{"content":{"parts":[)" + call + "," + call + "]}}]" + usage,
                       R"({"candidates":[{"content":{"parts":[)" + call + "]}}]" + usage,
                       R"({"candidates":[{"content":{"parts":[{"text":"好了"}]}}])" + usage}}});
  const std::string root = vendor.root();
  ScopedEnv env{{"CORVALEN_GEMINI_API_KEY", "gk-1"},
                {"CORVALEN_AI_BASE_URL", root},
                {"CORVALEN_AI_CAPABILITY_PROFILE", profile(root, "gemini-2.0-flash")}};
  EXPECT_EQ(run({start(1, "重排")}), "");

  const std::vector<VendorFake::Seen> seen = vendor.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const VendorFake::Seen& s : seen) {
    EXPECT_EQ(s.path, "/v1/models/gemini-2.0-flash:generateContent");
    EXPECT_EQ(header(s.headers, "x-goog-api-key"), "gk-1");
    EXPECT_EQ(s.body, json::canonical(json::parse(s.body)));
  }
  // The third round sees three calls and three responses that carry the tool's name.
  const json::Value third = json::parse(seen[2].body);
  // The seven entries are the opening text, two calls, their two responses, then the third call
  // and its response. That is why index 1 is a model turn and index 3 the first response.
  ASSERT_EQ(third["contents"].size(), 7u);
  EXPECT_EQ(third["contents"][1]["role"], "model");
  EXPECT_EQ(third["contents"][3]["parts"][0]["functionResponse"]["name"], "list_photos");

  const std::string task = task_of("重排");
  EXPECT_EQ(scalar("SELECT provider_id||'|'||state||'|'||reason FROM agent_tasks"), "gemini|completed|好了");
  // The ids are made of provider, tool, round and position in the round: 1-0 and 1-1 for the
  // double call, 2-0 for the next round.
  EXPECT_EQ(scalar("SELECT group_concat(call_id, ' ') FROM (SELECT call_id FROM tool_calls ORDER BY rowid)"),
            "gemini-list_photos-1-0 gemini-list_photos-1-1 gemini-list_photos-2-0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_steps WHERE kind='model_usage_reported'"), "3");
}

// No line is sent, so the message comes from start-up alone. `run` also expects exit code 0: the
// bad address is reported on the error output and does not stop the harness from ending normally.
TEST_F(HeadlessNativeProviders, APlainHttpRootElsewhereIsRefusedAtStartUp) {
  ScopedEnv env{{"CORVALEN_ANTHROPIC_API_KEY", "ak-1"}, {"CORVALEN_AI_BASE_URL", "http://models.example.com/v1"}};
  EXPECT_EQ(run({}), "[agent] 原生供应商能力配置无效：模型服务地址须为 HTTPS（本机开发允许 HTTP）\n");
}

}  // namespace

}  // namespace native_providers_test
