// Forking and continuing earlier creative work through halvesta-headless with the scripted model:
// a conversation forks an earlier conversation's selection draft and a board with
// "fork_creative_draft", and a new conversation continues an earlier selection draft with its
// review frozen and its creative binding in every checkpoint.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "creative_context/binding/creative.h"
#include "knowledge/corpus.h"
#include "scripted_harness.h"
#include "store/json_text.h"
#include "support/canvas_rows.h"

namespace creative_fork_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// Eight model turns cover the longest script here, which has three batches and the closing round.
constexpr const char* kCreativeForkBudget =
    R"({"maxModelTurns":8,"maxToolCalls":60,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";
// The refusal expected when a task names a draft it made itself as the parent of a fork.
const std::string kCreativeForkDenied = "PERMISSION_DENIED 这个方案不在当前讨论范围内，请重新选择";

// A test first calls `script` to write the rounds and then `run` to play them. Resuming a task
// takes a rewritten script and a feedback request, with the database carrying the state from one
// run to the next.
class HeadlessCreativeFork : public ScriptedHarness {
 protected:
  // Seeds three photos with assets and a board of three nodes, the number a fork of that board
  // must have. The store is closed again when the constructor ends.
  HeadlessCreativeFork() : ScriptedHarness("halvesta-creative-fork") {
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    ProjectRow project;
    project.id = "p";
    insert_project(db, project);
    for (int i = 1; i <= 3; ++i) {
      PhotoRow photo;
      photo.id = "ph" + std::to_string(i);
      photo.project_id = "p";
      photo.import_index = i;
      photo.filename = photo.id + ".jpg";
      insert_photo(db, photo);
      // Repeats the digit i 64 times, so photo 1 gets a string of ones and each of the three
      // assets has a different value.
      insert_asset(db, "a" + std::to_string(i), "p", std::string(64, '0' + i), {photo.id});
    }
    insert_board(db, {.id = "board", .project_id = "p", .title = "正式"});
    insert_node(db, {.id = "n1", .board_id = "board", .node_type = "photo", .asset_id = "a1"});
    // Leaves node type and asset at the row's defaults, so the board mixes a photo node, a
    // defaulted node and a group.
    insert_node(db, {.id = "n2", .board_id = "board", .z_order = 1});
    // Refers to the other two nodes by id, so the board has an internal reference as well as plain
    // nodes.
    insert_node(db, {.id = "g", .board_id = "board", .node_type = "group", .z_order = 2, .children_json = R"(["n1","n2"])"});
  }
  // Rounds by goal: each round one batch of calls, a question when the batch is the text "ask",
  // and the run ends without an action.
  void script(const Value& by_goal) {
    // For example, the batches [calls, "ask"] become three rounds: tool calls, a question and the
    // closing no_action.
    Value out = Value::object();
    for (const auto& [goal, batches] : by_goal.items()) {
      Value rounds = Value::array();
      // A batch is normally an array, which never equals a string, so the text "ask" cannot be
      // confused with calls.
      for (const Value& calls : batches)
        rounds.push_back(calls == "ask" ? Value{{"outcome", {{"kind", "needs_input"}, {"question", "继续吗？"}}}}
                                        : Value{{"outcome", {{"kind", "tool_calls"}, {"calls", calls}}}});
      // Added even when there are no batches, so an empty list still gives the model one round
      // that ends the run.
      rounds.push_back({{"outcome", {{"kind", "no_action"}, {"reason", "完"}}}});
      out[goal] = rounds;
    }
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before `run` reads it. Each call replaces the previous script.
    std::ofstream(home.path() / "script.json") << out.dump();
  }
  // Hides the harness's two-argument `run` and passes it the script last written, so `script` must
  // have been called before.
  std::map<std::int64_t, Value> run(const std::vector<std::string>& lines) {
    std::ifstream in(home.path() / "script.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ScriptedHarness::run(lines, text);
  }
  // `extra` lands inside the command right after "sourceBoard", so it has to begin with a comma,
  // as the continuation arguments in the tests do.
  static std::string talk(int id, const std::string& goal, const std::string& extra = "") {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"agent_request","args":{"request":{"requestId":"r)" +
           std::to_string(id) + R"(","projectId":"p","command":{"type":"StartConversation","goal":")" + goal +
           R"(","selectedPhotoIds":["ph1","ph2","ph3"],"focusPhotoIds":[],"targetCount":2,"budget":)" + kCreativeForkBudget +
           R"(,"sourceBoard":null)" + extra + "}}}}";
  }
  // Answers the question a task stopped at. The task id comes from the reply that started it,
  // while `id` only identifies this request.
  static std::string feedback(int id, const std::string& task) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"agent_request","args":{"request":{"requestId":"r)" +
           std::to_string(id) + R"(","projectId":"p","command":{"type":"SubmitFeedback","taskId":")" + task +
           R"(","answer":"继续"}}}})";
  }
  static Value call(const std::string& id, const std::string& name, Value args) {
    args["project_id"] = "p";
    return {{"callId", id}, {"name", name}, {"args", std::move(args)}};
  }
  // `revision` is the one the caller believes the parent has; a test passes a wrong one to provoke
  // the conflict.
  static Value fork(const std::string& id, const std::string& kind, const std::string& parent, std::int64_t revision,
                    const std::string& title) {
    return call(id, "fork_creative_draft",
                {{"parent", {{"kind", kind}, {"id", parent}, {"revision", revision}}}, {"title", title}, {"reason", "换个开头"}});
  }
  // The receipt of a call: its result, or "CODE message" of its error.
  Value result(const std::string& call_id) {
    // Looks up by call id alone, so a call id must not be used by two tasks within one test.
    const std::string text = scalar("SELECT result_json FROM tool_calls WHERE call_id='" + call_id + "'");
    if (text == "none") return "not run";
    const Value r = json::parse(text);
    // Both branches have to be a `Value`, so the error text is wrapped in one. Tests check
    // `is_object()` first to tell a success from such a text.
    return r["ok"].get<bool>() ? r["result"]
                               : Value(r["error"]["code"].get<std::string>() + " " + r["error"]["message"].get<std::string>());
  }
  // An earlier conversation that leaves one selection draft of ph2 and ph1; its task and draft ids.
  std::pair<std::string, std::string> earlier() {
    // Puts ph2 before ph1, against the order in which the photos were inserted, so a copy that
    // lost the positions would be noticed.
    const Value item1 = {{"photo_id", "ph2"}, {"proposed_action", "keep"}, {"position", 0}, {"rationale", "开头"}};
    const Value item2 = {{"photo_id", "ph1"}, {"proposed_action", "keep"}, {"position", 1}, {"rationale", "收尾"}};
    script({{"先挑", Value::array({Value::array({call("made", "create_selection_draft",
                                                     {{"title", "初选"}, {"base_project_revision", 1}, {"summary", "两张"},
                                                      {"items", {item1, item2}}})})})}});
    const auto replies = run({talk(1, "先挑")});
    EXPECT_TRUE(result("made").is_object()) << result("made");
    // Reads the draft without a filter, so this helper must run before anything else in the test
    // creates a draft.
    return {replies.at(1)["resolve"]["data"]["taskId"], scalar("SELECT id FROM drafts")};
  }
};

}  // namespace

TEST_F(HeadlessCreativeFork, ForkingEarlierDraftsLeavesThemUnchanged) {
  const auto [parent_task, draft] = earlier();
  // Read before any fork, both to name the board's current revision and to show afterwards that it
  // has not moved.
  const std::string revision = scalar("SELECT revision FROM boards WHERE id='board'");
  // Two forks should succeed and two fail: "stale" names revision 2 of a draft that is at 1, and
  // "taken" asks for the title the seeded board already has. Putting the failures between the
  // successes shows that they do not stop the batch.
  const Value first = Value::array({fork("sel", "selection", draft, 1, "分支"), fork("stale", "selection", draft, 2, "旧"),
                                    fork("taken", "board", "board", std::stoll(revision), "正式"),
                                    fork("onboard", "board", "board", std::stoll(revision), "画布分支")});
  // The question after the batch keeps the task open, so it can be resumed further down.
  script({{"分支", Value::array({first, "ask"})}});
  const auto replies = run({talk(2, "分支")});
  const std::string task = replies.at(2)["resolve"]["data"]["taskId"];
  const Value sel = result("sel");
  ASSERT_TRUE(sel.is_object()) << sel;
  const std::string child = sel["draft_id"];
  // Compares the whole result, so an additional field would fail too. The child starts at its own
  // revision 1, and the board id is null because a selection was forked.
  EXPECT_EQ(sel, (Value{{"board_id", nullptr}, {"draft_id", child}, {"kind", "selection"}, {"originalUnchanged", true},
                        {"parent", {{"id", draft}, {"kind", "selection"}, {"revision", 1}}}, {"revision", 1}}));
  // The new draft belongs to the forking task, and its summary is the reason given with the fork,
  // not the parent's summary.
  EXPECT_EQ(scalar("SELECT task_id||' '||state||' '||revision||' '||summary FROM drafts WHERE id='" + child + "'"),
            task + " pending 1 换个开头");
  // Each item is joined without separators: ph2, keep, position 0 and its rationale give
  // "ph2keep0开头". Items, order and rationales must all match the parent's.
  EXPECT_EQ(scalar("SELECT group_concat(photo_id||proposed_action||position||rationale) FROM draft_items WHERE draft_id='" + child + "'"),
            "ph2keep0开头,ph1keep1收尾");
  // The parent keeps its owner and its revision, so the fork is a copy and not a transfer.
  EXPECT_EQ(scalar("SELECT task_id||' '||revision FROM drafts WHERE id='" + draft + "'"), parent_task + " 1");
  // Selected by child id because the same task also forks a board, so its kind alone might not
  // single out this step.
  const Value lineage = json::parse(scalar("SELECT body_json FROM agent_steps WHERE kind='draft_lineage' AND json_extract(body_json,'$.childId')='" + child + "'"));
  EXPECT_EQ(lineage["parentTaskId"], parent_task);
  EXPECT_EQ(lineage["parent"], sel["parent"]);
  // The step is filed under the task that forked; the parent's task appears only inside the body.
  EXPECT_EQ(scalar("SELECT task_id FROM agent_steps WHERE kind='draft_lineage' AND json_extract(body_json,'$.childId')='" + child + "'"), task);
  EXPECT_EQ(result("stale"), "REVISION_CONFLICT 方案已更新，请重新选择后再修改");
  // A title the project's boards already use is refused, in words the model can act on, as the
  // call's failure; the batch goes on.
  EXPECT_EQ(result("taken"), "CONFLICT 画布标题“正式”已被使用，请换一个标题后再创建草案");
  // A board parent gets a new draft board of the task, compared with the board it came from.
  const Value onboard = result("onboard");
  ASSERT_TRUE(onboard.is_object()) << onboard;
  const std::string board = onboard["board_id"];
  EXPECT_EQ(scalar("SELECT state||' '||owning_task_id||' '||title FROM boards WHERE id='" + board + "'"), "draft " + task + " 画布分支");
  // The origin keeps the board's revision at the time of the fork, which fixes what the draft is
  // compared with.
  EXPECT_EQ(scalar("SELECT source_board_id||' '||source_revision FROM board_draft_origins WHERE board_id='" + board + "'"),
            "board " + revision);
  // All three seeded nodes, n1, n2 and the group, have a counterpart on the new board.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM canvas_nodes WHERE board_id='" + board + "'"), "3");
  EXPECT_EQ(scalar("SELECT revision FROM boards WHERE id='board'"), revision);
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"), "needs_input");

  // Resumed, the task tries to fork the draft it made itself.
  script({{"分支", Value::array({first, "ask", Value::array({fork("own", "selection", child, 1, "自己")})})}});
  // The script now repeats the rounds already played and adds the new batch behind them, so that
  // the resumed task finds its next round at the same place in the list. It could not be written
  // earlier, because the child's id is known only after the first run.
  run({feedback(3, task)});
  EXPECT_EQ(result("own"), kCreativeForkDenied);
  // Counts the earlier draft and its one selection fork. The forked board adds no row here, and
  // neither does the refused call.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM drafts"), "2");
}

TEST_F(HeadlessCreativeFork, AConversationContinuesAnEarlierSelectionDraft) {
  const auto [parent_task, draft] = earlier();
  // No batches means that the model ends at once, so what is checked below comes from the
  // delegation itself and not from tool calls.
  script({{"续改", Value::array()}});
  // Taken before the stale request and compared after it, to show that the refusal left nothing
  // behind.
  const std::string before = written();
  // A stale reference fails the request and leaves no task.
  const auto stale = run({talk(2, "续改", R"(,"continuation":{"kind":"selection","id":")" + draft + R"(","revision":2})")});
  // The refusal comes back as the error of the request, not as a tool receipt, since no task was
  // started that could hold one.
  const Value& error = stale.at(2)["resolve"]["error"];
  ASSERT_TRUE(error.is_object()) << stale.at(2);
  EXPECT_EQ(error["code"].get<std::string>() + " " + error["message"].get<std::string>(),
            "REVISION_CONFLICT 方案已更新，请重新选择后再修改");
  EXPECT_EQ(written(), before);

  const auto replies = run({talk(3, "续改", R"(,"continuation":{"kind":"selection","id":")" + draft + R"(","revision":1})")});
  const std::string task = replies.at(3)["resolve"]["data"]["taskId"];
  const Value record = json::parse(scalar("SELECT body FROM task_messages WHERE kind='creative_continuation' AND task_id='" + task + "'"));
  // Collects the names to compare the complete set. A selection continuation carries no review
  // cursor, unlike that of a board.
  Value keys = Value::array();
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, Value::array({"parentTaskId", "reference", "selectionContextPreview", "selectionContextSha256", "snapshotSha256"}));
  EXPECT_EQ(record["parentTaskId"], parent_task);
  EXPECT_EQ(record["reference"], (Value{{"id", draft}, {"kind", "selection"}, {"revision", 1}}));
  const Value frozen = json::parse(scalar("SELECT body FROM task_messages WHERE kind='selection_review_context' AND task_id='" + task + "'"));
  // Recomputes the fingerprint from the stored message, which ties the continuation record to the
  // exact text that was frozen.
  EXPECT_EQ(record["selectionContextSha256"], store::fingerprint(frozen));
  // The first feedback entry is the goal the earlier conversation was started with.
  EXPECT_EQ(frozen["feedback"][0]["content"], "先挑");
  // The first item is ph2 because the earlier draft gave it position 0; its name is the file name
  // seeded for that photo.
  EXPECT_EQ(frozen["items"][0]["photoName"], "ph2.jpg");
  EXPECT_EQ(record["selectionContextPreview"]["source"], "frozen_selection_review");
  // The continuation record is the last message the delegation wrote.
  EXPECT_EQ(scalar("SELECT kind FROM task_messages WHERE task_id='" + task + "' AND kind IN('selection_review_context','creative_continuation',"
                   "'conversation_context') ORDER BY id DESC LIMIT 1"),
            "creative_continuation");
  // Every checkpoint pins the binding with the continuation.
  const Value binding = {{"continuation", record}, {"knowledgeSha256", agent::knowledge::digest()},
                         {"promptSha256", agent::creative::prompt_extension_sha256()}, {"version", 1}};
  const std::int64_t checkpoints = std::stoll(scalar("SELECT COUNT(*) FROM agent_checkpoints WHERE task_id='" + task + "'"));
  // Without this guard the comparison below would also pass with no checkpoints at all, as 0
  // equals 0.
  ASSERT_GT(checkpoints, 0);
  // SQLite's json() removes spacing but keeps the order of keys, so the canonical text must have
  // its keys in the stored order. Matching the total count means that no checkpoint differs.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_checkpoints WHERE task_id='" + task + "' AND json_extract(context_json,'$.creativeBinding')=json('" +
                   json::canonical(binding) + "')"),
            std::to_string(checkpoints));
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"), "completed");
}

// Every checkpoint recomputes the binding, whose frozen contexts must still match their record: a
// frozen selection context changed after delegation refuses the answer that would resume the task.
TEST_F(HeadlessCreativeFork, AChangedFrozenContextRefusesToResumeTheContinuingTask) {
  const auto [parent_task, draft] = earlier();
  // The question leaves the task waiting, which gives the test a moment to alter the frozen
  // message before the task is resumed.
  script({{"续改", Value::array({"ask"})}});
  const auto started = run({talk(2, "续改", R"(,"continuation":{"kind":"selection","id":")" + draft + R"(","revision":1})")});
  const std::string task = started.at(2)["resolve"]["data"]["taskId"];
  ASSERT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"), "needs_input");
  {
    // The inner block closes the store and its lease before the next run opens the database.
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    // Changes only the frozen message. The continuation record still holds the fingerprint of the
    // former text, so the two no longer agree.
    db.exec("UPDATE task_messages SET body=json_set(body,'$.parentTitle','改过') WHERE task_id='" + task +
            "' AND kind='selection_review_context'");
  }
  const auto replies = run({feedback(3, task)});
  const Value& error = replies.at(3)["resolve"]["error"];
  ASSERT_TRUE(error.is_object()) << replies.at(3);
  EXPECT_EQ(error["code"].get<std::string>() + " " + error["message"].get<std::string>(), "RECOVERY_ERROR 修订依据与委托不一致");
  // The refused answer neither fails the task nor moves it on; it is still waiting for input.
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"), "needs_input");
}

// A draft board of an earlier conversation, continued: its comparison and discussion cursor are
// frozen, and the continuing task forks it while it still matches the continuation's snapshot.
TEST_F(HeadlessCreativeFork, AConversationContinuesAnEarlierDraftBoardAndForksIt) {
  // Kept in a variable because the batch has to appear unchanged in both versions of the script.
  const Value made = Value::array({call("made", "create_board_draft", {{"title", "早先的画布"}})});
  // Stops after creating the board, since the id needed to place a photo on it is not known until
  // this run has ended.
  script({{"排版", Value::array({made, "ask"})}});
  const auto first = run({talk(1, "排版")});
  const std::string parent_task = first.at(1)["resolve"]["data"]["taskId"];
  const std::string draft = result("made")["board_id"];
  const Value place = Value::array({call("place", "place_photos_on_board",
                                         {{"board_id", draft},
                                          {"placements", {{{"photo_id", "ph1"}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}}})});
  // The rounds already played stay in front, and the placement becomes the third round, reached
  // once the question is answered.
  script({{"排版", Value::array({made, "ask", place})}});
  run({feedback(2, parent_task)});
  ASSERT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + parent_task + "'"), "completed");
  // Read after the photo was placed and the task completed, so the continuation and the fork both
  // name the board's final revision.
  const std::int64_t revision = std::stoll(scalar("SELECT revision FROM boards WHERE id='" + draft + "'"));

  // The fork names the same board and revision as the continuation in the request below, as both
  // must refer to one state of the parent.
  script({{"接着排", Value::array({Value::array({fork("again", "board", draft, revision, "接着的画布")})})}});
  const auto replies = run({talk(3, "接着排", R"(,"continuation":{"kind":"board","id":")" + draft + R"(","revision":)" +
                                                  std::to_string(revision) + "}")});
  const std::string task = replies.at(3)["resolve"]["data"]["taskId"];
  const Value record = json::parse(scalar("SELECT body FROM task_messages WHERE kind='creative_continuation' AND task_id='" + task + "'"));
  // Here the set has review fields in place of the selection fields, including the cursor.
  Value keys = Value::array();
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // No discussion yet: no review feedback.
  EXPECT_EQ(keys, Value::array({"parentTaskId", "reference", "reviewContextPreview", "reviewContextSha256", "reviewCursor",
                                "snapshotSha256"}));
  EXPECT_EQ(record["parentTaskId"], parent_task);
  EXPECT_EQ(record["reviewCursor"]["draftRevision"], revision);
  const Value frozen = json::parse(scalar("SELECT body FROM task_messages WHERE kind='creative_review_context' AND task_id='" + task + "'"));
  // As with selections, the record holds the fingerprint of the frozen message, recomputed here
  // from the stored body.
  EXPECT_EQ(record["reviewContextSha256"], store::fingerprint(frozen));
  EXPECT_EQ(frozen["parentTitle"], "早先的画布");
  EXPECT_EQ(frozen["parent"], record["reference"]);
  const Value again = result("again");
  ASSERT_TRUE(again.is_object()) << again;
  // The join yields one row per node, so the count covers the nodes of the new board: the single
  // placed photo gives "1" after the owning task's id.
  EXPECT_EQ(scalar("SELECT owning_task_id||' '||COUNT(*) FROM boards b JOIN canvas_nodes n ON n.board_id=b.id WHERE b.id='" +
                   again["board_id"].get<std::string>() + "'"),
            task + " 1");
  // Both hashes describe the parent board, one taken when the conversation was started and one
  // when it was forked. Their equality shows that the fork copied the state the continuation had
  // recorded.
  EXPECT_EQ(json::parse(scalar("SELECT body_json FROM agent_steps WHERE kind='draft_lineage' AND task_id='" + task + "'"))["parentSnapshotSha256"],
            record["snapshotSha256"]);
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"), "completed");
}

}  // namespace creative_fork_test
