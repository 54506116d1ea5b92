// The layered context: a task is checked against its latest checkpoint before every round, and
// every difference refuses to go on.
#include <gtest/gtest.h>

#include "engine/context.h"
#include "engine/lifecycle.h"
#include "engine/task_start.h"
#include "support/project_store.h"

namespace context_test {

using namespace halvesta;
using halvesta::testing::ProjectStore;
using json::Value;

namespace {

// Every test starts from one project with three photos and a freshly started task whose scope is
// two of them, in the order b, a. The tests then alter the stored checkpoint and look at what the
// context builder makes of it.
class ContextTest : public ::testing::Test {
 protected:
  ContextTest() {
    db_.add_project("p", 2);
    db_.add_photos("p", {"a", "b", "c"});
    // The expected values below come from this request: maxContextTokens 4096 gives the layer
    // budgets, and the two selected ids give the scope count and the order seen in the gui layer.
    const agent::AgentRequest r = agent::read_request(json::parse(
        R"({"requestId":"r","projectId":"p","command":{"type":"StartTask","goal":"选","selectedPhotoIds":["b","a"],)"
        R"("targetCount":2,"consentId":null,"budget":{"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,)"
        R"("maxCloudImages":0,"maxCostMinorUsd":0,"maxContextTokens":4096,"maxTotalTokens":200000,"maxOutputTokens":4000}}})"));
    // The task is created through the engine's own start path, so the checkpoint under test is the
    // one that the engine writes, not a hand-made row.
    task_ = agent::engine::request_bound_with_canvas(
                db_.store(), r, std::nullopt, true,
                [](store::Lease& db, const agent::AgentRequest& req, std::int64_t base,
                   const std::optional<agent::model_binding::ModelIdentity>& identity, bool canvas) {
                  return agent::engine::start_task(db, req, base, identity, "mock", canvas);
                })
                .id;
  }
  // Takes an SQL expression, not a plain value, so a case can use json_set or json_remove on the
  // current context_json. It rewrites the checkpoint with the highest id.
  void edit_checkpoint(const std::string& set) {
    db_.exec("UPDATE agent_checkpoints SET context_json=" + set + " WHERE id=(SELECT MAX(id) FROM agent_checkpoints)");
  }
  // Flattens the outcome to one string: the error code, a space and the message, or "built" when
  // nothing was thrown. Exceptions other than AppError pass through and fail the test.
  std::string refusal() {
    try {
      agent::engine::ContextBuilder::build(db_.store(), task_);
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return "built";
  }
  ProjectStore db_;
  std::string task_;
};

}  // namespace

TEST_F(ContextTest, TheLayersOfAFreshTask) {
  const agent::engine::ModelTurnRequest r = agent::engine::ContextBuilder::build(db_.store(), task_);
  EXPECT_EQ(r.prompt_version, "m2-mock-2");
  EXPECT_EQ(r.layers["policy"]["cloud_images"], false);
  // The shares are 8, 5, 15, 27 and 45 percent of the 4096 tokens, rounded to the nearest whole: 8
  // percent is 327.68, so 328. The five add up to 4096 again.
  EXPECT_EQ(r.layers["policy"]["contextBudgets"],
            Value({{"systemPrompt", 328}, {"task", 205}, {"humanEvidence", 614}, {"observations", 1106}, {"history", 1843}}));
  EXPECT_EQ(r.layers["project"], Value({{"base_revision", 2}, {"current_revision", 2}, {"brief", ""}, {"scope_count", 2}}));
  // The array comparison depends on order: the selection must arrive as the user made it, not
  // sorted.
  EXPECT_EQ(r.layers["gui"]["selected_photo_ids"], Value::array({"b", "a"}));
  EXPECT_TRUE(r.layers["human_evidence"]["hypotheses"].is_null());
  EXPECT_EQ(r.tool_specs.size(), 15u);
  // Rebuilds the request as one JSON object to pin the estimate to its serialized length in bytes.
  // The protocol is an empty array because a fresh task has no messages yet.
  json::Ordered whole = json::ordered_object(4);
  whole["layers"] = json::Ordered(r.layers);
  whole["protocol"] = json::Ordered::array();
  whole["tool_specs"] = json::Ordered(r.tool_specs);
  whole["prompt_version"] = r.prompt_version;
  EXPECT_EQ(agent::engine::ContextBuilder::input_estimate(r), json::write(whole).size());
}

TEST_F(ContextTest, LayerBudgets) {
  // The shares of 1024 tokens: 8 percent is 81.92, so 82, and 45 percent is 460.8, so 461. A limit
  // of 128 gives the same numbers, which shows that 1024 is the floor.
  const Value small = {{"systemPrompt", 82}, {"task", 51}, {"humanEvidence", 154}, {"observations", 276}, {"history", 461}};
  EXPECT_EQ(agent::engine::ContextBuilder::layer_budgets(128), small);
  EXPECT_EQ(agent::engine::ContextBuilder::layer_budgets(1024), small);
  EXPECT_EQ(agent::engine::ContextBuilder::layer_budgets(256000),
            Value({{"systemPrompt", 20480}, {"task", 12800}, {"humanEvidence", 38400}, {"observations", 69120},
                   {"history", 115200}}));
}

// Each case makes one edit to a good checkpoint. Type and presence both count: a base revision of
// 2.0 instead of 2 is refused, and a null memory revision is refused while an absent one is
// accepted. Likewise the prompt version and provider may be absent together but not differ.
TEST_F(ContextTest, CheckpointDifferencesRefuse) {
  struct Case {
    const char* set;
    const char* refusal;
  } cases[] = {
      {"json_set(context_json,'$.baseRevision',json('2.0'))", "RECOVERY_ERROR 检查点与可信任务范围不一致"},
      {"json_set(context_json,'$.allowedPhotoIds',json('[\"a\",\"b\"]'))", "RECOVERY_ERROR 检查点与可信任务范围不一致"},
      {"json_set(context_json,'$.memoryRevision',json('null'))", "RECOVERY_ERROR 检查点与可信任务范围不一致"},
      {"json_remove(context_json,'$.memoryRevision')", "built"},
      {"json_set(context_json,'$.promptVersion','m3-openai-17')", "RECOVERY_ERROR 执行版本已变，请基于新版本重新委托"},
      {"json_set(context_json,'$.providerId',json('null'))", "RECOVERY_ERROR 执行版本已变，请基于新版本重新委托"},
      {"json_remove(context_json,'$.promptVersion','$.providerId')", "built"},
      {"json_set(context_json,'$.modelIdentity',json('{\"providerId\":\"openai\"}'))",
       "RECOVERY_ERROR 检查点模型身份与任务绑定不一致，请重新委托"},
      {"json_set(context_json,'$.taskGrantBinding','x')", "RECOVERY_ERROR 检查点任务授权不一致，请重新委托"},
      {"json_set(context_json,'$.authorMemoryBinding',json('null'))", "RECOVERY_ERROR 检查点作者记忆绑定不一致，请重新委托"},
      {"json_set(context_json,'$.visionReceiptBinding','x')", "RECOVERY_ERROR 分析请求记录已改变，无法安全续接"},
      {"json_remove(context_json,'$.protocol')", "VALIDATION_ERROR"},
      // A checkpoint made under another prompt extension than the build's.
      {"json_set(context_json,'$.creativeBinding',json('{\"continuation\":null,\"knowledgeSha256\":\"k\",\"promptSha256\":\"old\",\"version\":1}'))",
       "RECOVERY_ERROR 创作上下文版本已改变，请重新发送要求"},
  };
  // Selects the same row that edit_checkpoint() changes, the one with the highest id, so every
  // case can be undone exactly.
  const std::string original = db_.scalar("SELECT context_json FROM agent_checkpoints ORDER BY id DESC LIMIT 1");
  for (const Case& c : cases) {
    edit_checkpoint(c.set);
    const std::string got = refusal();
    // Compares only as many bytes as the expected text has, so the protocol case can name its
    // error code and leave the message open.
    EXPECT_EQ(got.substr(0, std::string(c.refusal).size()), c.refusal) << c.set << " gave " << got;
    // Puts the saved JSON back as an SQL literal so that edits do not pile up. It is quoted
    // without escaping, so the fixture's context must hold no single quote.
    edit_checkpoint("'" + original + "'");
  }
  // Confirms that the restored checkpoint builds, so the refusals that follow come from the rows
  // changed below.
  EXPECT_EQ(refusal(), "built");
  db_.exec("INSERT INTO memory_commands VALUES('m','p','f','{}',1,'{}','x')");
  EXPECT_EQ(refusal(), "CANCELLED 记忆已调整，请重新委托，不能续接旧记忆历史");
  // The memory command is removed again so that the missing checkpoint is the sole reason for the
  // last refusal.
  db_.exec("DELETE FROM memory_commands");
  db_.exec("DELETE FROM agent_checkpoints");
  EXPECT_EQ(refusal(), "RECOVERY_ERROR 缺少安全检查点，不能继续任务");
}

TEST_F(ContextTest, ToolMessagesReachTheModelWithoutTheirCall) {
  // Both stored bodies have a "call" member. It is dropped from the tool message and kept in the
  // model message, so the removal goes by the message's kind and not by the key alone.
  edit_checkpoint(
      "json_set(context_json,'$.protocol',json('[{\"kind\":\"tool\",\"body\":{\"call\":{\"callId\":\"c\"},\"name\":\"n\"}},"
      "{\"kind\":\"model\",\"body\":{\"call\":1}}]'))");
  const agent::engine::ModelTurnRequest r = agent::engine::ContextBuilder::build(db_.store(), task_);
  // An assertion, not an expectation: the lines below index both messages.
  ASSERT_EQ(r.protocol.size(), 2u);
  EXPECT_EQ(r.protocol[0].body, Value({{"name", "n"}}));
  EXPECT_EQ(r.protocol[1].body, Value({{"call", 1}}));
}

}  // namespace context_test
