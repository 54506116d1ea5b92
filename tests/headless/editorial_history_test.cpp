// Editorial history, revert and discussion through halvesta-headless, over a draft board written
// into the store as the board tools write it: comments and resolutions, the merge and its revert
// as "canvas_execute" commands, and the three reads with their refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "harness_process.h"
#include "platform/paths.h"
#include "review/draft_fixture.h"
#include "store/db.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

using namespace halvesta;
using namespace halvesta::testing;
using halvesta::testing::review_fixture::node;
namespace fs = std::filesystem;

namespace {

class EditorialHarness : public ::testing::Test {
 protected:
  fs::path data_root() const { return home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen"; }

  // Source: a and b; the draft moves b.
  void SetUp() override {
    fs::create_directories(data_root() / "cache");
    store::Store store = store::Store::open(database_in(data_root()));
    {
      store::Lease db = store.lease();
      for (const char* id : {"p", "q"}) {
        ProjectRow project;
        project.id = id;
        insert_project(db, project);
      }
      db.exec("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
              "state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t','p','g',1,'[]','[]',1,"
              "'review_ready','r','{}','{}','x','x')");
      BoardRow b;
      b.id = source;
      b.project_id = "p";
      b.state = "official";
      insert_board(db, b);
      for (canvas::CanvasNode n : {node("a", 0, 0), node("b", 400, 0)}) {
        n.boardId = source;
        review::write_node(db, source, n.id, &n);
      }
      review_fixture::fork_draft(db, "p", "t", source, draft);
      db.exec("UPDATE canvas_nodes SET x=450 WHERE id='d-b'");
    }
    store.close();
    process = std::make_unique<HarnessProcess>(home.path());
  }

  json::Value call(const std::string& cmd, const json::Value& args) {
    const std::int64_t id = ++next_id;
    process->send(json::canonical(json::Value{{"id", id}, {"cmd", cmd}, {"args", args}}));
    return process->reply_to(id);
  }
  json::Value resolved(const std::string& cmd, const json::Value& args) {
    const json::Value r = call(cmd, args);
    EXPECT_TRUE(r.contains("resolve")) << json::canonical(r);
    return r.contains("resolve") ? r["resolve"] : json::Value();
  }
  static std::string refusal(const json::Value& reply) {
    if (!reply.contains("reject")) return json::canonical(reply);
    return reply["reject"]["code"].get<std::string>() + " " + reply["reject"]["message"].get<std::string>();
  }
  std::string rejected(const std::string& cmd, const json::Value& args) { return refusal(call(cmd, args)); }
  json::Value execute(const std::string& board, std::int64_t base, const std::string& type, const json::Value& data,
                      const std::string& op = base::uuid_v4()) {
    return call("canvas_execute",
                {{"request",
                  {{"schemaVersion", 3},
                   {"commandId", base::uuid_v4()},
                   {"idempotencyKey", base::uuid_v4()},
                   {"projectId", "p"},
                   {"boardId", board},
                   {"baseRevision", base},
                   {"operations", json::Value::array({{{"opId", op}, {"action", {{"type", type}, {"data", data}}}}})}}}});
  }
  json::Value comparison() { return resolved("canvas_comparison", {{"projectId", "p"}, {"boardId", draft}}); }
  std::int64_t draft_revision() { return comparison()["draft"]["revision"]; }
  json::Value comment(const std::string& body, const json::Value& thread = nullptr,
                      const std::string& op = base::uuid_v4()) {
    const std::int64_t rev = draft_revision();
    return execute(draft, rev, "AddEditorialComment",
                   {{"draftId", draft}, {"draftRevision", rev}, {"changeId", nullptr}, {"threadId", thread},
                    {"body", body}},
                   op);
  }
  json::Value discussion(const json::Value& extra = json::Value::object()) {
    json::Value args{{"projectId", "p"}, {"draftId", draft}, {"revision", draft_revision()}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    return call("canvas_editorial_discussion", args);
  }

  TempDir home;
  std::string source = base::uuid_v4();
  std::string draft = base::uuid_v4();
  std::unique_ptr<HarnessProcess> process;
  std::int64_t next_id = 0;
};

TEST_F(EditorialHarness, DiscussionThreadsPagesAndRefusals) {
  const json::Value empty = discussion()["resolve"];
  EXPECT_EQ(empty["messages"], json::Value::array());
  EXPECT_EQ(empty["totalMessages"], 0);
  EXPECT_EQ(empty["cursor"], 0);
  EXPECT_EQ(empty["nextOffset"], nullptr);

  const std::string root = base::uuid_v4();
  ASSERT_TRUE(comment("整体的节奏？", nullptr, root).contains("resolve"));
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(comment("m" + std::to_string(i)).contains("resolve"));
  ASSERT_TRUE(comment("回复", root).contains("resolve"));
  const std::int64_t rev = draft_revision();
  for (const bool state : {true, false, true})
    ASSERT_TRUE(execute(draft, rev, "ResolveEditorialThread",
                        {{"draftId", draft}, {"draftRevision", rev}, {"threadId", root}, {"resolved", state}})
                    .contains("resolve"));
  // Comments leave the draft's revision as it was.
  EXPECT_EQ(draft_revision(), rev);

  const json::Value first = discussion()["resolve"];
  EXPECT_EQ(first["messages"].size(), 30u);
  EXPECT_EQ(first["nextOffset"], 30);
  EXPECT_EQ(first["totalMessages"], 31);
  EXPECT_EQ(first["messages"][0]["resolved"], true);
  const json::Value second = discussion({{"offset", 30}, {"cursor", first["cursor"]}})["resolve"];
  ASSERT_EQ(second["messages"].size(), 1u);
  EXPECT_EQ(second["nextOffset"], nullptr);
  const json::Value& reply = second["messages"][0];
  EXPECT_EQ(reply["threadId"], root);
  EXPECT_EQ(reply["rootBody"], "整体的节奏？");
  EXPECT_EQ(reply["changeId"], nullptr);
  EXPECT_EQ(reply["isReply"], true);
  EXPECT_EQ(reply["resolved"], true);

  std::string emoji;
  for (int i = 0; i < 1000; ++i) emoji += "😀";
  EXPECT_TRUE(comment(emoji).contains("resolve"));
  EXPECT_EQ(refusal(comment(emoji + "😀")), "VALIDATION_ERROR 请为当前建议填写有效的批注意见");
  EXPECT_EQ(refusal(comment("r", root)), "CONFLICT 请先重新打开这条批注，再继续回复");
  EXPECT_EQ(refusal(execute(draft, rev, "AddEditorialComment",
                            {{"draftId", draft}, {"draftRevision", rev - 1}, {"body", "x"}})),
            "REVISION_CONFLICT 方案已更新，请重新查看后讨论");

  const auto read = [&](std::int64_t revision, const json::Value& extra) {
    json::Value args{{"projectId", "p"}, {"draftId", draft}, {"revision", revision}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    return rejected("canvas_editorial_discussion", args);
  };
  EXPECT_EQ(read(0, json::Value::object()), "VALIDATION_ERROR 请重新打开要讨论的方案");
  EXPECT_EQ(read(rev + 1, json::Value::object()), "NOT_FOUND 这份方案的讨论不存在");
  EXPECT_EQ(read(rev, {{"offset", 5001}}), "VALIDATION_ERROR 讨论页码无效");
}

TEST_F(EditorialHarness, WaitingTaskTakesNoComment) {
  process.reset();
  {
    store::Store store = store::Store::open(database_in(data_root()));
    store.lease().exec("UPDATE agent_tasks SET state='needs_input'");
    store.close();
  }
  process = std::make_unique<HarnessProcess>(home.path());
  EXPECT_EQ(refusal(comment("x")), "CONFLICT 请等方案生成完成后再添加意见");
}

TEST_F(EditorialHarness, MergeHistoryRevertAndUndo) {
  const json::Value c = comparison();
  const json::Value sel{{"draftId", draft},
                        {"draftRevision", c["draft"]["revision"]},
                        {"targetBoardId", source},
                        {"expectedTargetRevision", c["currentSourceRevision"]},
                        {"selectedChangeIds", {c["changes"][0]["id"]}}};
  const json::Value sim = resolved("canvas_simulate_merge", {{"projectId", "p"}, {"selection", sel}});
  const std::int64_t target = c["currentSourceRevision"];
  const json::Value adopted =
      execute(source, target, "ApplyEditorialChanges", {{"selection", sel}, {"simulationId", sim["simulationId"]}});
  ASSERT_TRUE(adopted.contains("resolve")) << json::canonical(adopted);
  const std::string merge = adopted["resolve"]["commandId"];

  const json::Value history = resolved("canvas_editorial_history", {{"projectId", "p"}, {"boardId", source}});
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["commandId"], merge);
  EXPECT_EQ(history[0]["draftId"], draft);
  EXPECT_EQ(history[0]["changeCount"], 1);
  EXPECT_EQ(history[0]["nodeTypes"], json::Value::array({"text"}));
  EXPECT_EQ(resolved("canvas_editorial_history", {{"projectId", "p"}, {"boardId", source}, {"before", 0}}),
            json::Value::array());
  EXPECT_EQ(rejected("canvas_editorial_history", {{"projectId", "q"}, {"boardId", source}}), "NOT_FOUND 画布不存在");

  const json::Value args{{"projectId", "p"}, {"boardId", source}, {"commandId", merge}};
  const json::Value preview = resolved("canvas_simulate_revert", args);
  EXPECT_EQ(preview["canApply"], true);
  EXPECT_EQ(preview["mergedNodes"][1]["x"], 400.0);
  EXPECT_EQ(resolved("canvas_simulate_revert", args)["simulationId"], preview["simulationId"]);
  const std::int64_t now = preview["targetRevision"];
  EXPECT_EQ(refusal(execute(source, now, "RevertEditorialChanges",
                            {{"mergeCommandId", merge}, {"simulationId", std::string(64, '0')}})),
            "CONFLICT 撤回预览已变化，请重新查看后确认");
  const json::Value reverted =
      execute(source, now, "RevertEditorialChanges", {{"mergeCommandId", merge}, {"simulationId", preview["simulationId"]}});
  ASSERT_TRUE(reverted.contains("resolve")) << json::canonical(reverted);
  const std::string revert = reverted["resolve"]["commandId"];
  json::Value listed = resolved("canvas_editorial_history", {{"projectId", "p"}, {"boardId", source}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["isCompensation"], true);
  EXPECT_EQ(listed[1]["compensated"], true);
  EXPECT_EQ(rejected("canvas_simulate_revert", args), "CONFLICT 这次采纳已撤回，无需再次撤回");
  EXPECT_EQ(rejected("canvas_simulate_revert", {{"projectId", "p"}, {"boardId", source}, {"commandId", revert}}),
            "NOT_FOUND 找不到这次采纳记录");

  // Canvas undo of the revert: the merge can be reverted again.
  ASSERT_TRUE(execute(source, now + 1, "Undo", {{"boardId", source}}).contains("resolve"));
  listed = resolved("canvas_editorial_history", {{"projectId", "p"}, {"boardId", source}});
  EXPECT_EQ(listed[0]["undone"], true);
  EXPECT_EQ(listed[1]["compensated"], false);
  EXPECT_EQ(resolved("canvas_simulate_revert", args)["canApply"], true);
}

TEST_F(EditorialHarness, RevisionContextOfADraftWithoutFrozenReview) {
  EXPECT_EQ(resolved("canvas_editorial_revision_context", {{"projectId", "p"}, {"draftId", draft}}), nullptr);
  EXPECT_EQ(rejected("canvas_editorial_revision_context", {{"projectId", "p"}, {"draftId", "unknown"}}),
            "NOT_FOUND 这份方案不存在");
  EXPECT_EQ(rejected("canvas_editorial_revision_context", {{"projectId", "p"}, {"draftId", draft}, {"offset", 5001}}),
            "VALIDATION_ERROR 页码无效");
}

}  // namespace
