// "agent_request" through halvesta-headless: the envelope of success and failure, the event that
// announces a change, and the table's own rejection of a request that does not read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/project_fixture.h"
#include "support/project_store.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace agent_request_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

// Sends agent requests to the headless program and checks the reply, the announced event and the
// stored state. The constructor puts one task in "needs_input" into the database and closes its
// store before a test starts a harness. One test sets no engine and expects a refusal that leaves
// the task alone. The other selects the local engine and sends three requests in turn to one
// process: a refused one, an accepted one and one that cannot be read. The first two come back
// under "resolve", told apart by "ok", and the third under "reject".
class HeadlessAgentRequest : public ::testing::Test {
 protected:
  HeadlessAgentRequest() {
    const std::filesystem::path database = database_in(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen");
    std::filesystem::create_directories(database.parent_path() / "cache");
    store::Store s = store::Store::open(database);
    store::Lease db = s.lease();
    ProjectRow project;
    project.id = "p";
    insert_project(db, project);
    db.prepare("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
               "state,reason,budget_json,usage_json,provider_id,created_at,updated_at) VALUES('t','p','选三张',1,'[]',"
               "'[]',3,'needs_input','等待人工答复',?,?,'mock','2024-05-01T10:00:00+00:00','2024-05-01T10:00:00+00:00')")
        .bind(1, kTaskBudgetJson)
        .bind(2, kTaskUsageJson)
        .run();
  }
  TempDir home{"halvesta-agent-request"};
};

// The request is pasted in unchanged, so it must already be valid JSON. The id is the number that
// reply_to waits for.
std::string call(int id, const std::string& request) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":"agent_request","args":{"request":)" + request + "}}";
}

}  // namespace

TEST_F(HeadlessAgentRequest, OnTheHostedEngineARequestEndsAtTheAccount) {
  // Nobody is signed in: binding the hosted account fails and nothing is written.
  HarnessProcess h(home.path());
  h.send(call(1, R"({"requestId":"r1","projectId":"p","command":{"type":"CancelTask","taskId":"t"}})"));
  const json::Value reply = h.reply_to(1);
  // A refused request still resolves; the failure shows in "ok" and in the null data.
  EXPECT_FALSE(reply["resolve"]["ok"].get<bool>()) << reply.dump();
  EXPECT_TRUE(reply["resolve"]["data"].is_null());
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  // Read after the process has ended. The same CancelTask succeeds in the next test, so an
  // unchanged state here comes from the refusal.
  store::Store s = store::Store::open(database_in(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen"));
  store::Lease db = s.lease();
  auto st = db.prepare("SELECT state FROM agent_tasks WHERE id='t'");
  st.require_row();
  EXPECT_EQ(st.text_at(0), "needs_input");
}

TEST_F(HeadlessAgentRequest, EnvelopesEventsAndRejections) {
  // Declared before the harness because a process gets its environment when it starts.
  const ScopedEnv engine{{"CORVALEN_AI_ENGINE", "local"}};
  HarnessProcess h(home.path());
  // Has to come before the cancel, as both act on the same task and this one expects it still to
  // be in "needs_input".
  h.send(call(1, R"({"requestId":"r1","projectId":"p","command":{"type":"PauseTask","taskId":"t"}})"));
  std::vector<std::string> lines;
  EXPECT_EQ(json::canonical(h.reply_to(1, &lines)),
            R"({"id":1,"resolve":{"data":null,"error":{"code":"INVALID_TRANSITION","message":"任务当前状态不允许此操作",)"
            R"("retryable":false},"ok":false,"requestId":"r1","revision":null}})");
  h.send(call(2, R"({"requestId":"r2","projectId":"p","command":{"type":"CancelTask","taskId":"t"}})"));
  EXPECT_EQ(json::canonical(h.reply_to(2, &lines)),
            R"({"id":2,"resolve":{"data":{"taskId":"t"},"error":null,"ok":true,"requestId":"r2","revision":null}})");
  // Only the success announced itself, before its reply.
  int events = 0;
  // Runs before the third request is sent, so it covers only the pause and the cancel.
  for (const std::string& l : lines)
    if (l.find("agent:task:updated") != std::string::npos) {
      ++events;
      EXPECT_EQ(json::canonical(json::parse(l)),
                R"({"event":"agent:task:updated","payload":{"projectId":"p","requestId":"r2"}})");
    }
  EXPECT_EQ(events, 1);
  // A request that does not read is the table's own rejection.
  h.send(call(3, R"({"requestId":"r3","projectId":"p","command":{"type":"StopTask","taskId":"t"}})"));
  const json::Value rejected = h.reply_to(3);
  ASSERT_TRUE(rejected.contains("reject")) << rejected.dump();
  // rfind with position 0 tests for a prefix; the parser's detail after it is left open.
  EXPECT_EQ(rejected["reject"].get<std::string>().rfind("invalid args `request` for command `agent_request`: ", 0), 0u);
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

}  // namespace agent_request_test
