// The request entry on the hosted engine and the reply of "agent_request": the account binding,
// the hosted account's options for the kinds that reach the model, the announcement of every
// committed request, and the envelope.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/store.h"
#include "cloud/cloud_auth.h"
#include "engine/requests.h"
#include "fakes/fake_cloud.h"
#include "support/project_store.h"
#include "support/scoped_env.h"

namespace halvesta::agent::engine {
namespace {

// This text is spliced unquoted into the start, resume and conversation commands, so it must stay
// one complete JSON object.
constexpr const char* kRequestsBudget =
    R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":100,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";
constexpr const char* kReady = R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":100})";
// Differs from the ready answer in the verified flag alone, so a refusal after switching to it can
// only come from that flag.
constexpr const char* kUnverified = R"({"policy":"deepseek-flash-v1","enabled":true,"verified":false,"available":100})";

// Ids are inserted without escaping and the command as raw JSON, so callers must pass ids without
// quotes and a command that is a whole object. Going through read_request means a malformed
// command fails in parsing, before the engine sees it.
AgentRequest request(const std::string& request_id, const std::string& command, const std::string& project = "p") {
  return read_request(json::parse(R"({"requestId":")" + request_id + R"(","projectId":")" + project +
                                  R"(","command":)" + command + "}"));
}

std::string start(const std::string& goal = "选两张") {
  return R"({"type":"StartTask","goal":")" + goal + R"(","selectedPhotoIds":[],"targetCount":2,"consentId":null,"budget":)" +
         kRequestsBudget + "}";
}

// The extra text lands right after the closing quote of the task id, so it must be empty or begin
// with a comma, as in ,"answer":"彩色".
std::string control(const std::string& type, const std::string& task, const std::string& extra = "") {
  return R"({"type":")" + type + R"(","taskId":")" + task + "\"" + extra + "}";
}

// Runs a hosted engine over a real CloudAuth that talks HTTP to the fake cloud, with credentials
// in memory and a clock the test moves. Member order matters: cloud is created from the fake's
// origin and the keyring, and engine from the store and cloud, so each must be declared after what
// it uses.
class HostedRequests : public ::testing::Test {
 protected:
  HostedRequests() {
    db.add_project("p", 3);
    db.add_photos("p", {"a", "b"});
    db.add_project("q", 1);
    db.add_photos("q", {"c"});
    // The clock reads the member at each call, so moving now forward ages cached answers without
    // sleeping.
    cloud->set_monotonic_clock([this] { return now; });
    fake.ai_account = json::parse(kReady);
  }

  // The token has to be issued by the fake first: its built-in account route answers 401 to a
  // bearer token it does not hold.
  void sign_in() {
    cloud::Record record;
    record.session = cloud::Session{fake.issue_token(), cloud::CloudUser{"u-1", "ana@example.com", "Ana", std::nullopt}};
    cloud->save(record);
  }
  // Past the reuse of the last hosted account answer.
  void later() { now += std::chrono::seconds(6); }
  // Counted at the server, so an account answer reused by the client does not add to it.
  std::size_t account_reads() const { return fake.requests_to("GET /ai/account").size(); }

  // The envelope as written, and how often the request announced itself.
  std::pair<std::string, int> answer(const AgentRequest& r) {
    int announced = 0;
    const json::Value reply = answer_request(engine, r, [&] { ++announced; });
    return {json::canonical(reply), announced};
  }
  // Gives "none" when no error came back, otherwise the code, a space and the message in one
  // string.
  std::string error_of(const AgentRequest& r) {
    const RequestOutcome out = request_entry(engine, r, true);
    return out.error ? out.error->code() + " " + out.error->message() : "none";
  }
  // Reads the row itself, so a test sees what was stored and not what the engine returned.
  std::string state_of(const std::string& task) { return db.scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"); }

  testing::ScopedEnv env{{"CORVALEN_ANTHROPIC_API_KEY", std::nullopt}, {"CORVALEN_GEMINI_API_KEY", std::nullopt}};
  testing::ProjectStore db;
  testing::FakeCloud fake;
  std::shared_ptr<testing::MemoryCredentials> keyring = std::make_shared<testing::MemoryCredentials>();
  std::shared_ptr<cloud::CloudAuth> cloud = cloud::CloudAuth::create(fake.origin(), "app.test", keyring);
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  AgentEngine engine = AgentEngine::hosted(db.store(), cloud);
};

// Nothing is saved in the keyring here, so even pausing or cancelling an existing task stops at
// the missing account. The unchanged dump and the empty request list show that the refusal neither
// writes nor calls the cloud.
TEST_F(HostedRequests, SignedOutEveryKindEndsAtTheAccount) {
  db.add_task("p", "t", "running", 3);
  const std::string before = db.dump();
  for (const std::string& command : {start(), control("PauseTask", "t"), control("CancelTask", "t")}) {
    const auto [envelope, announced] = answer(request("r1", command));
    EXPECT_EQ(envelope, R"({"data":null,"error":{"code":"AUTH_REQUIRED","message":"请先登录 Halvesta","retryable":false},)"
                        R"("ok":false,"requestId":"r1","revision":null})");
    EXPECT_EQ(announced, 0);
  }
  EXPECT_EQ(db.dump(), before);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HostedRequests, TheAccountOptionsGuardOnlyTheKindsThatReachTheModel) {
  sign_in();
  const RequestOutcome started = request_entry(engine, request("r1", start()), true);
  ASSERT_FALSE(started.error) << started.error->message();
  const std::string task = started.task->id;
  EXPECT_EQ(started.task->state, "queued");
  EXPECT_EQ(started.task->providerId, "openai");
  EXPECT_EQ(db.scalar("SELECT json_extract(body_json,'$.accountId') FROM agent_steps WHERE kind='model_binding'"), "u-1");
  EXPECT_EQ(account_reads(), 1u);

  // The account is no longer verified: what would reach the model is refused before anything is
  // written; pausing, cancelling and closing do not ask the account at all.
  fake.ai_account = json::parse(kUnverified);
  later();
  const std::string before = db.dump();
  // Project q holds no task, so this refusal cannot stem from the one already queued in p.
  EXPECT_EQ(error_of(request("r2", start(), "q")), "AI_EMAIL_UNVERIFIED 请先验证邮箱");
  // The task is still queued, neither paused nor waiting for an answer, yet the account's refusal
  // is what comes back for both resuming and feedback.
  EXPECT_EQ(error_of(request("r3", control("ResumeTask", task, std::string(R"(,"budget":)") + kRequestsBudget))),
            "AI_EMAIL_UNVERIFIED 请先验证邮箱");
  EXPECT_EQ(error_of(request("r4", control("SubmitFeedback", task, R"(,"answer":"彩色")"))), "AI_EMAIL_UNVERIFIED 请先验证邮箱");
  EXPECT_EQ(db.dump(), before);
  // Taken after the refused requests, so that the comparison below covers the three moves alone.
  const std::size_t reads = account_reads();
  struct Move {
    std::string command;
    std::string error;
    std::string state;
  };
  // The moves act on one task in this order: queued becomes paused, closing is refused and leaves
  // it paused, then cancelling ends it. Reordering them changes the expected results.
  for (const Move& m : {Move{control("PauseTask", task), "none", "paused"},
                        Move{control("CloseTask", task), "INVALID_TRANSITION 任务当前状态不允许此操作", "paused"},
                        Move{control("CancelTask", task), "none", "cancelled"}}) {
    // Ages the cached account answer before each move; otherwise a move that did consult the
    // account could be served from the cache and stay out of the count.
    later();
    // State plus the first four letters of the error keep the request ids distinct: m-pausednone,
    // m-pausedINVA and m-cancellednone.
    EXPECT_EQ(error_of(request("m-" + m.state + m.error.substr(0, 4), m.command)), m.error) << m.command;
    EXPECT_EQ(state_of(task), m.state);
  }
  EXPECT_EQ(account_reads(), reads);

  // A conversation asking for queued recovery has its flag checked first.
  fake.ai_account = json::parse(kReady);
  // The account has to be ready again, or the unverified email could be what refuses the
  // conversation.
  later();
  const std::string conversation =
      R"({"type":"StartConversation","allowQueuedRecovery":true,"goal":"聊聊","selectedPhotoIds":[],"focusPhotoIds":[],)"
      R"("targetCount":1,"budget":)" + std::string(kRequestsBudget) + R"(,"sourceBoard":null})";
  EXPECT_EQ(error_of(request("r5", conversation, "q")), "AI_QUEUE_NOT_AVAILABLE 连接恢复暂不可用，请关闭该选项后发送");
}

// The task keeps the binding to u-1 from its start. Saving a second record replaces the signed-in
// user with u-2, and even a pause, which needs no account answer, is then refused and leaves the
// task queued.
TEST_F(HostedRequests, AnotherAccountSignedInCannotSteerTheTask) {
  sign_in();
  const RequestOutcome started = request_entry(engine, request("r1", start()), true);
  ASSERT_TRUE(started.task);
  cloud::Record record;
  record.session = cloud::Session{fake.issue_token(), cloud::CloudUser{"u-2", "bo@example.com", "Bo", std::nullopt}};
  cloud->save(record);
  EXPECT_EQ(error_of(request("r2", control("PauseTask", started.task->id))), "RECOVERY_ERROR 账户或服务已改变，请重新委托");
  EXPECT_EQ(state_of(started.task->id), "queued");
}

// The hook sees the task already cancelled, and its exception reaches the caller as an error
// envelope. The cancellation still stands in the database and is announced once, so a failed reply
// does not mean that nothing changed.
TEST_F(HostedRequests, ACancellationWhoseWithdrawalFailsIsStillAnnounced) {
  sign_in();
  const RequestOutcome started = request_entry(engine, request("r1", start()), true);
  ASSERT_TRUE(started.task);
  // Stays empty until the hook runs, which is how the pause is shown not to call it.
  std::optional<std::string> withdrawn_for;
  engine.set_withdrawal([&](const providers::OpenAiProvider& bound, const Task& task) {
    // Recorded before the throw, so the value survives the failure.
    withdrawn_for = bound.bound_account().value_or("none") + " " + task.state;
    throw AppError("RECOVERY_ERROR", "本次任务尚未取消");
  });
  // Pausing withdraws nothing.
  EXPECT_EQ(answer(request("r2", control("PauseTask", started.task->id))).second, 1);
  EXPECT_FALSE(withdrawn_for);
  const auto [envelope, announced] = answer(request("r3", control("CancelTask", started.task->id)));
  EXPECT_EQ(envelope, R"({"data":null,"error":{"code":"RECOVERY_ERROR","message":"本次任务尚未取消","retryable":false},)"
                      R"("ok":false,"requestId":"r3","revision":null})");
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(withdrawn_for, "u-1 cancelled");
  EXPECT_EQ(state_of(started.task->id), "cancelled");
}

// In the first case the revision 7 set on the error reaches the envelope while its details do not.
// In the second, a currentRevision of 9 that sits only in the details is not picked up, and the
// revision stays null.
TEST(RequestEnvelope, FailuresCarryTheCurrentRevisionAndNeverTheDetails) {
  struct Case {
    AppError error;
    std::string text;
  };
  const Case cases[] = {
      {AppError("REVISION_CONFLICT", "项目已变化").with_current_revision(7).with_details(json::parse(R"({"secret":1})")),
       R"({"data":null,"error":{"code":"REVISION_CONFLICT","message":"项目已变化","retryable":true},"ok":false,)"
       R"("requestId":"r","revision":7})"},
      {AppError("VALIDATION_ERROR", "预算无效").with_details(json::parse(R"({"currentRevision":9})")),
       R"({"data":null,"error":{"code":"VALIDATION_ERROR","message":"预算无效","retryable":false},"ok":false,)"
       R"("requestId":"r","revision":null})"},
  };
  // Compared as written text, so the order of the keys counts too.
  for (const Case& c : cases) EXPECT_EQ(json::write(json::Ordered(failure_envelope("r", c.error))), c.text);
  // Only the id is set, and the data object must hold nothing but that id.
  Task task;
  task.id = "t-1";
  EXPECT_EQ(json::write(json::Ordered(success_envelope("r", task))),
            R"({"data":{"taskId":"t-1"},"error":null,"ok":true,"requestId":"r","revision":null})");
}

}  // namespace
}  // namespace halvesta::agent::engine
