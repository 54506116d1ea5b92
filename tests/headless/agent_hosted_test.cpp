// "agent_request" on the start-up (hosted) engine through halvesta-headless, against a loopback
// fake of the cloud: signed out, signed in with an unverified account, and signed in with a ready
// account whose task's first round reaches the hosted model. The login record lives in the desktop
// keyring: these need the keyring session of scripts/test.sh (HALVESTA_TEST_KEYRING=1).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "cloud/cloud_auth.h"
#include "cloud/cloud_credentials.h"
#include "fakes/fake_cloud.h"
#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/keyring_item.h"
#include "support/project_fixture.h"
#include "support/store_values.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace agent_hosted_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

const std::string kService = std::string(platform::kApplicationIdentifier) + ".cloud-session";
constexpr const char* kDemo = "demo-first-walk";
constexpr const char* kAgentHostedBudget =
    R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":100,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";

std::string hosted_call(int id, const std::string& request_id, const std::string& command) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":"agent_request","args":{"request":{"requestId":")" + request_id +
         R"(","projectId":")" + kDemo + R"(","command":)" + command + "}}}";
}
std::string start(const std::string& goal) {
  return R"({"type":"StartTask","goal":")" + goal + R"(","selectedPhotoIds":[],"targetCount":2,"consentId":null,"budget":)" +
         kAgentHostedBudget + "}";
}
std::string control(const std::string& type, const std::string& task) {
  return R"({"type":")" + type + R"(","taskId":")" + task + R"("})";
}

class HeadlessHostedAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("HALVESTA_TEST_KEYRING")) GTEST_SKIP() << "needs the keyring session of scripts/test.sh";
    // Every harness uses the application's one keyring item: one test at a time.
    ASSERT_TRUE(lock_.take());
    keyring.remove(kService);
    env_.emplace(ScopedEnv::Vars{{"CORVALEN_CLOUD_ORIGIN", fake.origin()}, {"CORVALEN_AI_ENGINE", std::nullopt}});
  }
  void TearDown() override {
    if (lock_.holds()) keyring.remove(kService);
  }
  // Signed in as a finished sign-in leaves it: the record in the keyring, its token live.
  void sign_in(const char* account) {
    fake.ai_account = json::parse(account);
    cloud::Record record;
    record.session = cloud::Session{fake.issue_token(), cloud::CloudUser{"u-1", "ana@example.com", "Ana", std::nullopt}};
    keyring.write(kService, json::write(cloud::to_json(record)));
  }
  std::string scalar(const std::string& sql) {
    store::Store s = store::Store::open(database_in(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen"));
    return halvesta::testing::scalar(s, sql);
  }
  // The reply of call `id` as written, with the requests' own events seen before it (a run's end
  // announces itself without a request id).
  std::string reply(HarnessProcess& h, int id, std::vector<std::string>& events) {
    std::vector<std::string> lines;
    const json::Value r = h.reply_to(id, &lines);
    for (const std::string& l : lines)
      if (l.starts_with(R"({"event":"agent:task:updated")") && l.find("requestId") != std::string::npos)
        events.push_back(json::canonical(json::parse(l)));
    return json::canonical(r["resolve"]);
  }
  static std::string announced(const std::string& request_id) {
    return R"({"event":"agent:task:updated","payload":{"projectId":"demo-first-walk","requestId":")" + request_id + R"("}})";
  }
  std::size_t account_reads() const { return fake.requests_to("GET /ai/account").size(); }

  TempDir home{"halvesta-hosted-agent"};
  FakeCloud fake;
  cloud::SystemCredentials keyring;
  KeyringLock lock_;
  std::optional<ScopedEnv> env_;
};

TEST_F(HeadlessHostedAgent, SignedOutAStartIsRefusedWithoutATrace) {
  HarnessProcess h(home.path());
  std::vector<std::string> events;
  h.send(hosted_call(1, "r1", start("选两张")));
  EXPECT_EQ(reply(h, 1, events),
            R"({"data":null,"error":{"code":"AUTH_REQUIRED","message":"请先登录 Halvesta","retryable":false},"ok":false,)"
            R"("requestId":"r1","revision":null})");
  h.close_input();
  for (const std::string& l : h.rest()) EXPECT_EQ(l.find("agent:task:updated"), std::string::npos) << l;
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_tasks"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_request_receipts"), "0");
}

TEST_F(HeadlessHostedAgent, AnUnverifiedAccountIsAskedOnlyWhenTheModelWouldBeReached) {
  sign_in(R"({"policy":"deepseek-flash-v1","enabled":true,"verified":false,"available":100})");
  HarnessProcess h(home.path());
  std::vector<std::string> events;
  int id = 0;
  for (const char* type : {"PauseTask", "CancelTask", "CloseTask"}) {
    ++id;
    h.send(hosted_call(id, "c" + std::to_string(id), control(type, "no-such-task")));
    EXPECT_NE(reply(h, id, events).find(R"("ok":false)"), std::string::npos);
  }
  EXPECT_EQ(account_reads(), 0u);
  h.send(hosted_call(++id, "r1", start("选两张")));
  EXPECT_EQ(reply(h, id, events),
            R"({"data":null,"error":{"code":"AI_EMAIL_UNVERIFIED","message":"请先验证邮箱","retryable":false},"ok":false,)"
            R"("requestId":"r1","revision":null})");
  EXPECT_EQ(account_reads(), 1u);
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_tasks"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_request_receipts"), "0");
}

TEST_F(HeadlessHostedAgent, ATaskRunsOnceOnTheHostedModelAndIsSteered) {
  sign_in(R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":100})");
  // The first round is held at the model until the requests below have met the run (bounded,
  // should the test end early).
  std::promise<void> steered;
  const std::shared_future<void> let_go = steered.get_future().share();
  Scripted held{402, "{}"};
  held.before_answer = [let_go] { let_go.wait_for(std::chrono::seconds(60)); };
  fake.script("POST /ai/deepseek-flash-v1/responses", held);
  HarnessProcess h(home.path());
  std::vector<std::string> events;
  h.send(hosted_call(1, "r1", start("选两张")));
  const std::string started = reply(h, 1, events);
  const json::Value envelope = json::parse(started);
  ASSERT_TRUE(envelope["ok"].get<bool>()) << started;
  const std::string task = envelope["data"]["taskId"];
  EXPECT_EQ(started, R"({"data":{"taskId":")" + task + R"("},"error":null,"ok":true,"requestId":"r1","revision":null})");
  EXPECT_EQ(events, std::vector<std::string>{announced("r1")});

  // The same request again is the same task; another start meanwhile is refused.
  h.send(hosted_call(2, "r1", start("选两张")));
  EXPECT_EQ(reply(h, 2, events), started);
  h.send(hosted_call(3, "r3", start("再选三张")));
  EXPECT_EQ(reply(h, 3, events),
            R"({"data":null,"error":{"code":"TASK_BUSY","message":"此项目已有正在执行的任务","retryable":false},"ok":false,)"
            R"("requestId":"r3","revision":null})");
  for (int i = 0; i < 500 && fake.requests_to("POST /ai/deepseek-flash-v1/responses").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<Recorded> rounds = fake.requests_to("POST /ai/deepseek-flash-v1/responses");
  ASSERT_EQ(rounds.size(), 1u);
  EXPECT_EQ(rounds[0].authorization.value_or("").rfind("Bearer ", 0), 0u);

  h.send(hosted_call(4, "r4", control("PauseTask", task)));
  EXPECT_NE(reply(h, 4, events).find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"), "paused");
  h.send(hosted_call(5, "r5", control("CancelTask", task)));
  EXPECT_NE(reply(h, 5, events).find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"), "cancelled");
  steered.set_value();  // the late answer meets a cancelled task
  EXPECT_EQ(events, (std::vector<std::string>{announced("r1"), announced("r1"), announced("r4"), announced("r5")}));
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  // One run only: the replay met the run in flight, and the cancelled task took no second round.
  EXPECT_EQ(fake.requests_to("POST /ai/deepseek-flash-v1/responses").size(), 1u);
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"), "cancelled");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_tasks"), "1");
}

}  // namespace

}  // namespace agent_hosted_test
