// Starts of canvas tasks and conversations on the request handler's transaction: the freeze of a
// board selection at its limits, and a conversation bound to a hosted account.
#include <gtest/gtest.h>

#include <string>

#include "agent/store.h"
#include "creative_context/binding/creative.h"
#include "engine/canvas_access.h"
#include "engine/lifecycle.h"
#include "engine/task_start.h"
#include "policy/task_scope.h"
#include "providers/conversation/tamsel_chat.h"
#include "store/json_text.h"
#include "support/canvas_rows.h"
#include "support/project_store.h"

namespace task_start_test {

using namespace halvesta;
using halvesta::testing::ProjectStore;
namespace canvas_access = agent::engine::canvas_access;

namespace {

// Builds one board in project p and freezes it through canvas_access. Each helper takes its own
// store lease and gives it back on return, so none of them should be called while a test still
// holds one.
class FreezeTest : public ::testing::Test {
 protected:
  FreezeTest() {
    db_.add_project("p");
    store::Lease db = db_.store().lease();
    halvesta::testing::insert_board(db, {.id = "b", .project_id = "p"});
  }
  // The board id is overwritten, so the rows in the tests can leave it out.
  void node(halvesta::testing::NodeRow row) {
    row.board_id = "b";
    store::Lease db = db_.store().lease();
    halvesta::testing::insert_node(db, row);
  }
  std::int64_t revision() { return db_.scalar_int("SELECT revision FROM boards WHERE id='b'"); }
  // The board's present revision is passed along, so a refusal is not due to a stale one. It is
  // read before the lease is taken, which keeps that query from running while the lease is held.
  // An empty selection freezes the whole board.
  canvas_access::Frozen freeze(const std::vector<std::string>& selected = {}) {
    const std::int64_t at = revision();
    store::Lease db = db_.store().lease();
    return canvas_access::freeze(db, "p", {"b", at, selected});
  }
  std::string refusal(const std::vector<std::string>& selected = {}) {
    try {
      freeze(selected);
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return "frozen";
  }
  ProjectStore db_;
};

}  // namespace

TEST_F(FreezeTest, AtMostAThousandNodes) {
  {
    // The inner block returns the lease before freeze() takes its own, and the single transaction
    // covers all thousand inserts.
    store::Lease db = db_.store().lease();
    store::Transaction tx(db);
    // Ids run from n1000 to n1999, all of the same length, so their text order is also their
    // numeric order.
    for (int i = 0; i < 1000; ++i) halvesta::testing::insert_node(db, {.id = "n" + std::to_string(1000 + i), .board_id = "b", .z_order = i});
    tx.commit();
  }
  const canvas_access::Frozen frozen = freeze();
  EXPECT_EQ(frozen.source.selectedNodeIds.size(), 1000u);
  // The stored text reads back as the baseline it fingerprints.
  EXPECT_EQ(frozen.sha256, store::fingerprint(json::Value(agent::policy::text(
                               agent::policy::read_baseline(json::parse_ordered(frozen.baseline_text))))));
  // Node 1001 crosses the limit; the thousand before it were accepted.
  node({.id = "n2000", .z_order = 1000});
  EXPECT_EQ(refusal(), "VALIDATION_ERROR 请缩小画布选区，每次最多处理 1000 个节点");
}

TEST_F(FreezeTest, NodeRefusals) {
  // The refusal is only the beginning of the expected message, and the description is printed when
  // a case fails.
  struct Case {
    const char* what;
    halvesta::testing::NodeRow row;
    std::string refusal;
  };
  // Each row breaks one rule and leaves the other fields at their defaults. In the last one
  // 2,097,152 is 2 × 1024 × 1024, so the content string by itself already fills 2 MiB.
  const Case cases[] = {
      {"children that are not a list", {.id = "g", .node_type = "group", .children_json = "{}"},
       "VALIDATION_ERROR 数据契约不合法："},
      {"a child missing from the board", {.id = "g", .node_type = "group", .children_json = R"(["gone"])"},
       "PERMISSION_DENIED 画布包含失效的关联，请先修正后再发送"},
      {"a position beyond 1e9", {.id = "far", .x = 2e9}, "VALIDATION_ERROR 节点位置须为有限数值，尺寸须大于零"},
      {"a negative height", {.id = "flat", .height = -0.5}, "VALIDATION_ERROR 画布包含无效尺寸，请先修正后再发送"},
      {"more than 2 MiB of content", {.id = "big", .content_json = std::string(2'097'152, 'x')},
       "VALIDATION_ERROR 画布内容过多，请缩小选区后再发送"},
  };
  for (const Case& c : cases) {
    // Empties the board first, so a bad node from the previous case cannot cause this one's
    // refusal.
    db_.exec("DELETE FROM canvas_nodes");
    node(c.row);
    // Cut to the length of the expected text, because the contract error goes on with a detail
    // after its colon.
    EXPECT_EQ(refusal().substr(0, c.refusal.size()), c.refusal) << c.what;
  }
  db_.exec("DELETE FROM canvas_nodes");
  node({.id = "a"});
  // The node does belong to the board; it is the repeated id that is refused, with the same
  // message as a foreign node. Selecting it once, on the next line, succeeds.
  EXPECT_EQ(refusal({"a", "a"}), "PERMISSION_DENIED 所选节点不属于当前画布");
  EXPECT_EQ(refusal({"a"}), "frozen");
}

namespace {

constexpr const char* kTaskStartBudget =
    R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";

// Starts conversations for a fixed model identity, without a cloud or a sign-in: the identity is
// handed straight to the request handler.
class HostedConversationStart : public ::testing::Test {
 protected:
  HostedConversationStart() {
    agent::creative::set_knowledge_sha256(std::string(64, 'k'));
    db_.add_project("p");
    db_.add_photos("p", {"a", "b"});
  }
  // The expected account is JSON text and carries its own quotes. The extra text follows the
  // budget inside the command, so it must be empty or start with a comma; the two closing braces
  // then end the command and the request.
  agent::Task start(const std::string& extra, const std::string& expected_account = R"("acct")") {
    const agent::AgentRequest r = agent::read_request(json::parse(
        R"({"requestId":"r","projectId":"p","command":{"type":"StartConversation","goal":"聊","selectedPhotoIds":[],)"
        R"("focusPhotoIds":["b"],"targetCount":3,"sourceBoard":null,"expectedAccountId":)" + expected_account +
        R"(,"budget":)" + kTaskStartBudget + extra + "}}"));
    return agent::engine::request_bound_with_canvas(
        db_.store(), r, identity, true,
        [](store::Lease& db, const agent::AgentRequest& req, std::int64_t base,
           const std::optional<agent::model_binding::ModelIdentity>& bound, bool canvas) {
          // The provider is read from the bound identity, so this callback needs one to be
          // present; the fixture passes its identity on each start.
          return agent::engine::start_task(db, req, base, bound, bound->providerId, canvas);
        });
  }
  // The account "acct" equals the default expected account, so only a test that passes another one
  // meets the mismatch.
  agent::model_binding::ModelIdentity identity{"acct", "openai", "m", std::string(64, 'a'), std::nullopt, std::nullopt};
  ProjectStore db_;
};

}  // namespace

TEST_F(HostedConversationStart, AnAccountBoundConversation) {
  // Another account than the signed-in one is refused before anything is read.
  EXPECT_THROW(
      try { start("", R"("other")"); } catch (const AppError& e) {
        // The text is checked inside the try and the error thrown on, so that the outer macro
        // still sees an exception; a start that succeeds fails the test there.
        EXPECT_EQ(e.code() + " " + e.message(), "AUTH_REQUIRED 账户已改变，请重新发送这条消息");
        throw;
      },
      AppError);
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM agent_tasks"), "0");

  const agent::Task task = start(R"(,"allowQueuedRecovery":true)");
  const json::Value tools = json::parse(db_.scalar("SELECT json_extract(grant_json,'$.tools') FROM agent_task_grants"));
  // Checks that these tools are among those granted, without fixing the complete list.
  for (const char* t : {"search_photographers", "get_photobook_structure", "compare_photography_series", "fork_creative_draft"})
    EXPECT_NE(std::find(tools.begin(), tools.end(), json::Value(t)), tools.end()) << t;
  const std::string context = db_.scalar("SELECT body FROM task_messages WHERE kind='conversation_context'");
  // 43 is the length of the expected beginning, up to and including the comma after the owner.
  EXPECT_EQ(context.substr(0, 43), R"({"allowQueuedRecovery":true,"owner":"acct",)");
  // The recipient is the fingerprint of the identity's text, so it ties the stored context to this
  // exact identity.
  EXPECT_EQ(json::parse(context)["recipient"], store::fingerprint(json::Value(agent::model_binding::text(identity))));
  // The requested 3 has to arrive in both the photo and the canvas target columns.
  EXPECT_EQ(db_.scalar("SELECT target_count||'|'||canvas_target_count||'|'||provider_id FROM agent_tasks"), "3|3|openai");
  EXPECT_EQ(task.targetCount, 3u);
}

}  // namespace task_start_test
