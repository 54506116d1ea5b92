// A knowledge tool call of a hosted task: the knowledge client made from the hosted provider and
// the signed-in account, checked against the task's bound identity before the cloud service is
// asked (outside the write transaction) and again before the answer is stored.
#include <gtest/gtest.h>

#include "agent/store.h"
#include "engine/engine.h"
#include "engine/execution.h"
#include "knowledge/knowledge_fixture.h"
#include "policy/binding/model_binding.h"
#include "policy/task_scope.h"
#include "policy/tool_registry.h"
#include "support/project_store.h"

namespace halvesta::agent::engine {
namespace {

using json::Value;
using testing::Scripted;

class HostedKnowledgeCall : public knowledge::SignedInCloud {
 protected:
  void SetUp() override {
    knowledge::SignedInCloud::SetUp();
    db_.add_project("p");
    db_.add_task("p", "t", "running", 1);
    db_.exec("UPDATE agent_tasks SET provider_id='openai' WHERE id='t'");
    // The grant the task was delegated with, carrying the photographer look-up.
    store::Lease db = db_.store().lease();
    policy::TaskGrant grant = policy::task_scope::defaults(load(db, "t"));
    grant.tools.push_back("search_photographers");
    grant.toolContractSha256 = policy::ToolRegistry::grant_digest(grant.tools);
    db.prepare("INSERT INTO agent_task_grants(task_id,project_id,grant_json,created_at) VALUES('t','p',?,'t')")
        .bind(1, json::write(policy::text(grant)))
        .run();
    fake.knowledge = [](const std::string&) {
      return Scripted{200, R"([{"id":"e1","title":"Ana Lima","kind":"photographer"}])"};
    };
  }
  void bind(const model_binding::ModelIdentity& identity) {
    store::Lease db = db_.store().lease();
    ASSERT_TRUE(model_binding::ensure(db, load(db, "t"), identity));
  }
  Task task() {
    store::Lease db = db_.store().lease();
    return load(db, "t");
  }
  ToolCall call(const std::string& id = "k1") {
    return {id, "search_photographers", {{"project_id", "p"}, {"query", "a b/c"}, {"movement", "  "}}};
  }
  std::string refusal(const knowledge::KnowledgeClient* client) {
    const std::string before = db_.dump() + db_.scalar("SELECT COUNT(*) FROM tool_calls");
    try {
      tool_with_knowledge(db_.store(), "t", call(), client);
    } catch (const AppError& e) {
      EXPECT_EQ(db_.dump() + db_.scalar("SELECT COUNT(*) FROM tool_calls"), before);
      return e.code() + " " + e.message();
    }
    return "accepted";
  }
  testing::ProjectStore db_;
  AgentEngine engine_ = AgentEngine::hosted(db_.store(), auth);
};

TEST_F(HostedKnowledgeCall, TheTaskOfTheSignedInAccountAsksTheCloudService) {
  bind(engine_.model_binding());
  const std::optional<knowledge::KnowledgeClient> client = knowledge_client(engine_, task());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->identity().accountId, "u-1");
  const ToolResult r = tool_with_knowledge(db_.store(), "t", call(), &*client);
  ASSERT_TRUE(r.ok) << (r.error ? r.error->message : "");
  EXPECT_EQ((*r.result)["available"], true);
  EXPECT_EQ((*r.result)["photographers"].size(), 1u);
  EXPECT_EQ(knowledge_targets(), (std::vector<std::string>{"/knowledge/search?q=a%20b%2Fc&kind=photographer",
                                                           "/knowledge/photographers/e1"}));
  EXPECT_EQ(fake.requests().back().authorization, "Bearer " + token());
  EXPECT_EQ(db_.scalar("SELECT json_extract(result_json,'$.ok') FROM tool_calls WHERE call_id='k1'"), "1");
  // The same call again replays its receipt without asking the service.
  const std::size_t asked = knowledge_targets().size();
  EXPECT_EQ(tool_with_knowledge(db_.store(), "t", call(), &*client), r);
  EXPECT_EQ(knowledge_targets().size(), asked);
}

TEST_F(HostedKnowledgeCall, AnotherIdentityOrAccountEndsTheCallBeforeTheService) {
  const std::optional<knowledge::KnowledgeClient> client = knowledge_client(engine_, task());
  ASSERT_TRUE(client);
  // No bound identity yet.
  EXPECT_EQ(refusal(&*client), "AUTH_CHANGED 知识服务身份与任务不匹配");
  model_binding::ModelIdentity other = engine_.model_binding();
  other.accountId = "u-2";
  bind(other);
  EXPECT_EQ(refusal(&*client), "AUTH_CHANGED 知识服务身份与任务不匹配");
  EXPECT_TRUE(knowledge_targets().empty());
  // A client of the bound identity whose account is no longer the signed-in one.
  const knowledge::KnowledgeClient stale(other, auth);
  EXPECT_EQ(refusal(&stale), "AUTH_CHANGED 账户已改变，请重新委托");
}

TEST_F(HostedKnowledgeCall, WithoutAClientTheToolAnswersLocally) {
  // Not an "openai" task, or no hosted provider: no client.
  db_.exec("UPDATE agent_tasks SET provider_id='mock' WHERE id='t'");
  EXPECT_FALSE(knowledge_client(engine_, task()));
  db_.exec("UPDATE agent_tasks SET provider_id='openai' WHERE id='t'");
  EXPECT_FALSE(knowledge_client(AgentEngine::with_providers(db_.store(), engine_.default_provider(), nullptr), task()));
  const ToolResult r = tool_with_knowledge(db_.store(), "t", call(), nullptr);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ((*r.result)["available"], false);
  EXPECT_EQ((*r.result)["error"]["code"], "AUTH_REQUIRED");
  EXPECT_TRUE(knowledge_targets().empty());
}

}  // namespace
}  // namespace halvesta::agent::engine
