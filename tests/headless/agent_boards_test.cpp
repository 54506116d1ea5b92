// Draft boards of canvas tasks through halvesta-headless with the scripted model: a person's board
// made with "canvas_execute", tasks started with "StartCanvasTask", and the receipts, draft boards
// and board rows the board tools leave.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/uuid.h"
#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/canvas_rows.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace agent_boards_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// The limits each task and estimate here runs under. The largest task makes 40 tool calls, 2 in
// its first round and 38 after the feedback, and its script holds 5 rounds, so 60 calls and 8
// turns leave room. Lengthening the batch in the first test has to stay within both.
constexpr const char* kBudget =
    R"({"maxModelTurns":8,"maxToolCalls":60,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":256000,"maxTotalTokens":2000000,"maxOutputTokens":16000})";

// Runs the headless process against a database seeded beforehand. A test writes the model's rounds
// with script(), sends a command through request(), lets start() or settle() wait for the task,
// and then reads what was left with scalar() and result(), which go straight to the database and
// not through the process. The process and the test therefore share three things on disk: the
// database, the script file and the request log.
class HeadlessBoardTools : public ::testing::Test {
 protected:
  // The rows, the environment and the process are set up in this order because the harness
  // inherits the environment when it is created and is meant to find the projects and photos in
  // place. The script file is only named here; the tests write it later, while the process is
  // already running.
  HeadlessBoardTools() {
    std::filesystem::create_directories(database().parent_path() / "cache");
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    for (const char* id : {"p", "q"}) {
      ProjectRow project;
      project.id = id;
      insert_project(db, project);
    }
    int index = 0;
    // The first letter of the id picks the project, so "qh1" belongs to "q" and the rest to "p".
    // Tasks here run in "p", which makes "qh1" the photo outside their reach.
    for (const char* id : {"ph1", "ph2", "ph3", "qh1"}) {
      PhotoRow photo;
      photo.id = id;
      photo.project_id = id[0] == 'q' ? "q" : "p";
      photo.import_index = ++index;
      // 63 letters and one digit give the 64 characters of a SHA-256 in hex, different for each
      // photo. This holds while there are at most nine photos.
      photo.content_sha256 = std::string(63, 'c') + std::to_string(index);
      insert_photo(db, photo);
      insert_asset(db, std::string("a-") + id, photo.project_id, photo.content_sha256, {id});
    }
    env_.emplace(ScopedEnv::Vars{{"CORVALEN_AI_ENGINE", "local"},
                                 {"CORVALEN_AI_SCRIPT", script_file().string()},
                                 {"CORVALEN_AI_SCRIPT_LOG", (home.path() / "log.jsonl").string()}});
    harness = std::make_unique<HarnessProcess>(home.path());
  }
  std::filesystem::path database() const {
    return database_in(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen");
  }
  std::filesystem::path script_file() const { return home.path() / "script.json"; }
  // Rounds by goal: each round one batch of calls, then the run ends without an action.
  void script(const Value& by_goal) {
    // Turns {goal: [batch, …]} into {goal: [round, …]}. One batch of two calls becomes two rounds,
    // the calls and then "no_action" with reason "完", which is why such a task ends as
    // "completed|完" after two model turns. Each call replaces the whole file, so goals from an
    // earlier script are gone unless they are given again.
    Value out = Value::object();
    for (const auto& [goal, batches] : by_goal.items()) {
      Value rounds = Value::array();
      for (const Value& calls : batches) rounds.push_back({{"outcome", {{"kind", "tool_calls"}, {"calls", calls}}}});
      rounds.push_back({{"outcome", {{"kind", "no_action"}, {"reason", "完"}}}});
      out[goal] = rounds;
    }
    std::ofstream(script_file()) << out.dump();
  }
  // Gives the first column of the first row as text, whatever its type: integers in decimal,
  // "NULL" for a null and "none" when no row matched. Only one value comes back, so checks of
  // several columns join them in SQL with ||, where a single null operand turns the whole result
  // into "NULL". The store is opened anew on each call, so it sees what the running process has
  // committed by then.
  std::string scalar(const std::string& sql) {
    store::Store s = store::Store::open_pool(database());
    store::Lease db = s.lease();
    auto st = db.prepare(sql);
    if (!st.step()) return "none";
    if (st.is_null_at(0)) return "NULL";
    return sqlite3_column_type(st.raw(), 0) == SQLITE_INTEGER ? std::to_string(st.int64_at(0)) : st.text_at(0);
  }
  // The receipt of a call: its result, or "CODE message" of its error.
  Value result(const std::string& call_id) {
    // The lookup goes by call id alone, without the task, so a call id must be played only once
    // within a test.
    const std::string text = scalar("SELECT result_json FROM tool_calls WHERE call_id='" + call_id + "'");
    if (text == "none") return "not run";
    const Value r = json::parse(text);
    return r["ok"].get<bool>() ? r["result"]
                               : Value(r["error"]["code"].get<std::string>() + " " + r["error"]["message"].get<std::string>());
  }
  Value request(const std::string& cmd, const Value& args) {
    // Ids count up from 1 and tie a reply to its command, so other output of the process in
    // between is not taken for the answer.
    const std::int64_t id = ++next_id;
    harness->send(Value{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    return harness->reply_to(id);
  }
  // A canvas command on the person's board at its current revision.
  Value canvas(const std::string& board, std::int64_t base, const Value& ops) {
    // Each operation gets its own id, and the command gets a fresh command id and idempotency key,
    // so sending the same operations twice makes two commands and not a repeat of the first.
    // `base` has to be the board's present revision: 0 for a board that does not exist yet,
    // otherwise revision() read just before. Callers recognise success by a "resolve" member in
    // the reply.
    Value operations = Value::array();
    for (const Value& o : ops) operations.push_back({{"opId", base::uuid_v4()}, {"action", o}});
    return request("canvas_execute", {{"request",
                                       {{"schemaVersion", 3},
                                        {"commandId", base::uuid_v4()},
                                        {"idempotencyKey", base::uuid_v4()},
                                        {"projectId", "p"},
                                        {"boardId", board},
                                        {"baseRevision", base},
                                        {"operations", operations}}}});
  }
  std::int64_t revision(const std::string& board) { return std::stoll(scalar("SELECT revision FROM boards WHERE id='" + board + "'")); }
  // Starts a canvas task with this goal (and source) and waits until it leaves running.
  std::string start(const std::string& goal, const Value& source = nullptr) {
    const Value reply = request("agent_request", {{"request",
                                                   {{"requestId", base::uuid_v4()},
                                                    {"projectId", "p"},
                                                    {"command",
                                                     {{"type", "StartCanvasTask"},
                                                      {"goal", goal},
                                                      {"selectedPhotoIds", Value::array()},
                                                      {"targetCount", 2},
                                                      {"consentId", nullptr},
                                                      {"budget", json::parse(kBudget)},
                                                      {"sourceBoard", source}}}}}});
    // A fatal ASSERT needs a function returning void, so this one can only record the failure and
    // go on.
    EXPECT_TRUE(reply["resolve"]["ok"].get<bool>()) << reply;
    const std::string task = reply["resolve"]["data"]["taskId"];
    settle(task);
    return task;
  }
  // The task's state once it is neither queued, planning nor running.
  std::string settle(const std::string& task) {
    // Polls the row every 20 ms for up to 60 seconds. On a timeout it returns the state last seen,
    // for example "running", so the caller's comparison fails with that state instead of the test
    // hanging. "needs_input" counts as settled too, so after feedback the wait relies on the task
    // having left that state by the time the reply arrives.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string state = scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'");
      if ((state != "queued" && state != "planning" && state != "running") || std::chrono::steady_clock::now() > until)
        return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static Value call(const std::string& id, const std::string& name, Value args) {
    // `args` is a copy, so one argument object can serve several calls; the project id is added
    // here and need not be given by the callers.
    args["project_id"] = "p";
    return {{"callId", id}, {"name", name}, {"args", std::move(args)}};
  }

  // Members are destroyed in reverse order, so the harness goes first, then the environment, and
  // the folder holding its database last. Keep this order when adding members.
  TempDir home{"halvesta-agent-boards"};
  std::optional<ScopedEnv> env_;  // the engine and script the harnesses inherit
  std::unique_ptr<HarnessProcess> harness;  // started on the rows above
  std::int64_t next_id = 0;
};

}  // namespace

// Goes through four stages that build on each other: the person's board, drafts without a source,
// refused calls, and a task on a frozen selection that pauses for feedback and then tries the
// board tools on its own draft and on boards it does not own. Later stages use titles, ids and
// revisions from earlier ones, so they cannot be reordered.
TEST_F(HeadlessBoardTools, DraftBoardsOfCanvasTasks) {
  // The person's board: two texts, a photo, and a group of the two texts.
  const std::string pb = base::uuid_v4();
  const Value created = canvas(pb, 0, {{{"type", "CreateBoard"}, {"data", {{"title", "人的画布"}}}}});
  ASSERT_TRUE(created.contains("resolve")) << created;
  ASSERT_TRUE(canvas(pb, revision(pb),
                     {{{"type", "AddText"}, {"data", {{"boardId", pb}, {"nodeType", "text"}, {"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}, {"content", "一"}}}},
                      {{"type", "AddText"}, {"data", {{"boardId", pb}, {"nodeType", "text"}, {"x", 300}, {"y", 50}, {"width", 100}, {"height", 200}, {"content", "二"}}}},
                      {{"type", "PlacePhoto"}, {"data", {{"boardId", pb}, {"assetId", "a-ph1"}, {"x", 500}, {"y", 0}, {"width", 200}, {"height", 150}}}}})
                  .contains("resolve"));
  // The nodes are told apart by the x they were placed at, 0 and 300. This is read before the
  // grouping below, so that the group node cannot match as well.
  const std::string t1 = scalar("SELECT id FROM canvas_nodes WHERE board_id='" + pb + "' AND x=0");
  const std::string t2 = scalar("SELECT id FROM canvas_nodes WHERE board_id='" + pb + "' AND x=300");
  const std::string photo = scalar("SELECT id FROM canvas_nodes WHERE board_id='" + pb + "' AND node_type='photo'");
  ASSERT_TRUE(canvas(pb, revision(pb), {{{"type", "GroupNodes"}, {"data", {{"boardId", pb}, {"nodeIds", {t1, t2}}, {"label", "对"}}}}})
                  .contains("resolve"));
  const std::string group = scalar("SELECT id FROM canvas_nodes WHERE board_id='" + pb + "' AND node_type='group'");

  // Without a source: an empty draft, titles, a sequence draft and its repeated photo.
  script({{"空白", {{call("a", "create_board_draft", {{"title", "  A  "}}), call("long", "create_board_draft", {{"title", std::string(201, 'x')}}),
                     call("seq", "create_sequence_draft", {{"photo_ids", {"ph1", "ph2", "ph3"}}, {"title", "序列"}})}}},
          {"重名", {{call("dup", "create_board_draft", {{"title", "A"}}), call("next", "create_board_draft", {{"title", "B"}})}}},
          {"重复", {{call("twice", "create_sequence_draft", {{"photo_ids", {"ph1", "ph2", "ph1"}}, {"title", "序列"}})}}},
          {"副本", {{call("copy", "create_board_draft", {{"title", "副本"}}), call("ask", "request_feedback", {{"question", "继续？"}, {"options", Value::array()}})}}}});
  // This task has to run first: its draft takes the title "A", trimmed from "  A  ", which "重名"
  // then collides with. The title of 201 characters in the same batch is one over the limit and is
  // refused without stopping the sequence call after it.
  const std::string blank = start("空白");
  EXPECT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + blank + "'"), "completed");
  Value a = result("a");
  const std::string theirs = a["board_id"];
  // The board id is new on every run, so it is taken out and the rest of the receipt is compared
  // as a whole, which would also show an unexpected extra field.
  a.erase("board_id");
  EXPECT_EQ(a.dump(), R"({"owned_by_task":true,"state":"draft","title":"A"})");
  EXPECT_EQ(scalar("SELECT revision||'|'||owning_task_id FROM boards WHERE id='" + theirs + "'"), "1|" + blank);
  // Three counts joined as digits: "100" is one row tying the board to its task, no draft origins
  // and no nodes. The origins are counted over the whole table, which works only because no task
  // with a source board has run yet.
  EXPECT_EQ(scalar("SELECT (SELECT count(*) FROM board_draft_tasks WHERE board_id='" + theirs + "')||(SELECT count(*) FROM board_draft_origins)||"
                   "(SELECT count(*) FROM canvas_nodes WHERE board_id='" + theirs + "')"),
            "100");
  EXPECT_EQ(result("long"), "VALIDATION_ERROR 标题须为 1–200 字符");
  const Value seq = result("seq");
  EXPECT_EQ(seq["visual_basis"], "recorded");
  EXPECT_EQ(seq["photo_count"], 3);
  const std::string draft = seq["draft_id"];
  // Each item is written as photo, position, action and rationale without separators, so
  // "ph10keep" is photo ph1 at position 0 with "keep". Positions start at 0 and follow the order
  // of the ids given.
  EXPECT_EQ(scalar("SELECT group_concat(photo_id||position||proposed_action||rationale) FROM (SELECT * FROM draft_items WHERE draft_id='" +
                   draft + "' ORDER BY position)"),
            "ph10keep序列顺序,ph21keep序列顺序,ph32keep序列顺序");
  // The script never calls evaluate_draft, so this one receipt comes from creating the sequence
  // draft itself.
  EXPECT_EQ(scalar("SELECT count(*) FROM tool_calls WHERE tool_name='evaluate_draft' AND json_extract(result_json,'$.result.draft_id')='" +
                   draft + "'"),
            "1");

  // A title the project has (refused in words the model can act on), and a photo twice in a
  // sequence (the database refuses it): nothing of the call stays, its failure is its receipt,
  // which the next round shows the model; the batch goes on and the task completes.
  const std::string boards_before = scalar("SELECT count(*) FROM boards"), drafts_before = scalar("SELECT count(*) FROM drafts");
  const struct {
    const char* goal;
    const char* call;
    const char* code;
    const char* message;  // as the receipt and the next round carry it
  } refusals[] = {
      {"重名", "dup", "CONFLICT", "画布标题“A”已被使用，请换一个标题后再创建草案"},
      {"重复", "twice", "DATABASE",
       "本地数据库操作失败：error returned from database: (code: 1555) UNIQUE constraint failed: draft_items.draft_id, "
       "draft_items.photo_id"}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.goal);
    const std::string task = start(r.goal);
    EXPECT_EQ(scalar("SELECT state||'|'||reason FROM agent_tasks WHERE id='" + task + "'"), "completed|完");
    EXPECT_EQ(result(r.call), std::string(r.code) + " " + r.message);
    EXPECT_EQ(scalar("SELECT summary FROM agent_steps WHERE kind='tool' AND task_id='" + task + "' AND json_extract(body_json,'$.call.callId')='" +
                     r.call + "'"),
              "工具校验拒绝或执行失败：" + std::string(r.message));
    // A refused call still counts towards the usage. "重名" has two calls in its batch and gives 2,
    // "重复" has one; both take two model turns, the batch and the closing round.
    EXPECT_EQ(scalar("SELECT json_extract(usage_json,'$.toolCalls')||'|'||json_extract(usage_json,'$.modelTurns') FROM agent_tasks WHERE id='" +
                     task + "'"),
              std::string(r.goal) == "重名" ? "2|2" : "1|2");
    // The second round's request carries the refusal.
    std::ifstream log(home.path() / "log.jsonl");
    std::string line, second;
    while (std::getline(log, line)) {
      const Value entry = json::parse(line);
      // The index counts a task's requests from 0, so 1 is the request sent after the batch was
      // run, the first that can carry its receipts.
      if (entry.value("taskId", "") == task && entry.value("index", -1) == 1) second = line;
    }
    EXPECT_NE(second.find(r.message), std::string::npos) << second;
  }
  EXPECT_EQ(result("next")["title"], "B");
  EXPECT_EQ(scalar("SELECT count(*) FROM boards"), std::to_string(std::stoll(boards_before) + 1));
  EXPECT_EQ(scalar("SELECT count(*) FROM drafts"), drafts_before);

  // With a frozen selection of the group, its texts and the photo.
  const std::int64_t frozen = revision(pb);
  // Only the group and the photo are selected; the two texts come along as the group's children,
  // which makes the four nodes checked below. The scripted "request_feedback" pauses the task in
  // "needs_input", leaving it and its draft open for a second script.
  const std::string task = start("副本", {{"boardId", pb}, {"revision", frozen}, {"selectedNodeIds", {group, photo}}});
  ASSERT_EQ(scalar("SELECT state FROM agent_tasks WHERE id='" + task + "'"), "needs_input");
  const std::string copy = result("copy")["board_id"];
  // Maps a node of the person's board to its copy in the draft through the recorded origins. It
  // gives "none" for a node that was not copied, and such a value would then end up as a node id
  // in the calls below.
  auto copy_of = [&](const std::string& source) {
    return scalar("SELECT node_id FROM board_draft_node_origins WHERE board_id='" + copy + "' AND source_node_id='" + source + "'");
  };
  // The blank draft above stood at revision 1 with no nodes; this one holds four copied nodes and
  // stands at 5.
  EXPECT_EQ(revision(copy), 5);
  EXPECT_EQ(scalar("SELECT count(*)||'|'||min(visible) FROM canvas_nodes WHERE board_id='" + copy + "'"), "4|1");
  EXPECT_EQ(scalar("SELECT source_board_id||'|'||source_revision FROM board_draft_origins WHERE board_id='" + copy + "'"),
            pb + "|" + std::to_string(frozen));
  // The copied group must list the copies of its texts, in the same order, and not the ids of the
  // person's nodes.
  EXPECT_EQ(scalar("SELECT children_json FROM canvas_nodes WHERE id='" + copy_of(group) + "'"),
            "[\"" + copy_of(t1) + "\",\"" + copy_of(t2) + "\"]");
  // The person moves a text after delegating.
  ASSERT_TRUE(canvas(pb, revision(pb), {{{"type", "MoveNodes"}, {"data", {{"boardId", pb}, {"nodeIds", {t1}}, {"dx", 40}, {"dy", 0}}}}})
                  .contains("resolve"));

  const std::string hidden = copy_of(photo);
  // One character over the 50 a group label may have.
  const std::string fifty_one(51, 'l');
  auto on = [&](const std::string& board, Value args) {
    args["board_id"] = board;
    return args;
  };
  // The same photo twice, which a board accepts while a sequence draft refuses it. The call has to
  // give two separate nodes.
  const Value place = {{"placements", {{{"photo_id", "ph2"}, {"x", 1}, {"y", 2}, {"width", 10}, {"height", 10}},
                                       {{"photo_id", "ph2"}, {"x", 3}, {"y", 4}, {"width", 10}, {"height", 10}}}}};
  const Value note = {{"text", "  hi  "}, {"x", 0}, {"y", 0}, {"photo_ids", Value::array()}, {"rationale", "r"}};
  // The calls run in this order and some depend on it: "hide" has to come before "hidden_member",
  // "move_hidden" and "to_hidden", which expect the photo's node to be hidden already. "outside"
  // mixes a photo of this project with one of "q" to show that the refusal names the foreign one.
  // The other bad calls are wrong in one respect each, so the message can be matched to its cause.
  Value batch = {call("source", "get_board", on(pb, Value::object())),
                 call("own", "get_board", on(copy, Value::object())),
                 call("place", "place_photos_on_board", on(copy, place)),
                 call("outside", "place_photos_on_board",
                      on(copy, {{"placements", {{{"photo_id", "ph3"}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}},
                                                {{"photo_id", "qh1"}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}}})),
                 call("group", "group_nodes", on(copy, {{"node_ids", {copy_of(t1), copy_of(t2)}}, {"label", "组"}})),
                 call("label", "group_nodes", on(copy, {{"node_ids", {copy_of(t1)}}, {"label", fifty_one}})),
                 call("hide", "remove_nodes", on(copy, {{"node_ids", {hidden}}, {"rationale", "r"}})),
                 call("hidden_member", "group_nodes", on(copy, {{"node_ids", {copy_of(t1), hidden}}, {"label", "组"}})),
                 call("move_hidden", "move_nodes", on(copy, {{"node_ids", {hidden}}, {"dx", 1}, {"dy", 1}, {"rationale", "r"}})),
                 call("self", "create_connector", on(copy, {{"from_node_id", copy_of(t1)}, {"to_node_id", copy_of(t1)}, {"rationale", "r"}})),
                 call("to_hidden", "create_connector", on(copy, {{"from_node_id", copy_of(t1)}, {"to_node_id", hidden}, {"rationale", "r"}})),
                 call("arrow", "create_connector", on(copy, {{"from_node_id", copy_of(t1)}, {"to_node_id", copy_of(t2)}, {"rationale", "呼应"}})),
                 call("note", "add_editorial_note", on(copy, note)),
                 call("blank", "add_editorial_note", on(copy, {{"text", "   "}, {"x", 0}, {"y", 0}, {"photo_ids", Value::array()}, {"rationale", "r"}}))};
  // Another task's draft, the person's board and an unknown id, for every board tool.
  const std::vector<std::pair<std::string, Value>> tools = {
      {"place_photos_on_board", place},
      {"group_nodes", {{"node_ids", {copy_of(t1)}}, {"label", "组"}}},
      {"move_nodes", {{"node_ids", {copy_of(t1)}}, {"dx", 1}, {"dy", 1}, {"rationale", "r"}}},
      {"remove_nodes", {{"node_ids", {copy_of(t1)}}, {"rationale", "r"}}},
      {"create_connector", {{"from_node_id", copy_of(t1)}, {"to_node_id", copy_of(t2)}, {"rationale", "r"}}},
      {"add_editorial_note", note}};
  // The call ids refused for their board, "x0" to "x22": eight for another task's draft, seven for
  // the person's board and eight for the unknown id. The arguments are ones that suit the task's
  // own draft, so the board is what gets them refused.
  std::vector<std::string> refused;
  for (const std::string& board : {theirs, pb, std::string("unknown")}) {
    for (const auto& [tool, args] : tools) {
      refused.push_back("x" + std::to_string(refused.size()));
      batch.push_back(call(refused.back(), tool, on(board, args)));
    }
    // Reading the person's board is left out because it is allowed: it is this task's source, and
    // the "source" call above reads it.
    if (board != pb) {
      refused.push_back("x" + std::to_string(refused.size()));
      batch.push_back(call(refused.back(), "get_board", on(board, Value::object())));
    }
    refused.push_back("x" + std::to_string(refused.size()));
    batch.push_back(call(refused.back(), "finish_canvas_task", {{"task_id", task}, {"board_ids", {board}}, {"summary", "s"}}));
  }
  batch.push_back(call("finish", "finish_canvas_task", {{"task_id", task}, {"board_ids", {copy}}, {"summary", "画布方案已准备好"}}));
  // A model round holds at most 16 calls.
  Value rounds = Value::array({Value::array({call("copy", "create_board_draft", {{"title", "副本"}}),
                                             call("ask", "request_feedback", {{"question", "继续？"}, {"options", Value::array()}})})});
  // The 38 calls go out as rounds of 16, 16 and 6. They follow the round that was already played,
  // which is repeated at the front so that the new rounds keep their places behind it when the
  // task continues.
  for (std::size_t i = 0; i < batch.size(); i += 16)
    rounds.push_back(Value(std::vector<Value>(batch.begin() + static_cast<std::ptrdiff_t>(i),
                                              batch.begin() + static_cast<std::ptrdiff_t>(std::min(i + 16, batch.size())))));
  script({{"副本", rounds}});
  // Continues the same task instead of starting another, so it still owns the draft `copy` and
  // still has the revision it was given.
  const Value answered = request("agent_request", {{"request",
                                                    {{"requestId", base::uuid_v4()},
                                                     {"projectId", "p"},
                                                     {"command", {{"type", "SubmitFeedback"}, {"taskId", task}, {"answer", "继续"}}}}}});
  ASSERT_TRUE(answered["resolve"]["ok"].get<bool>()) << answered;
  EXPECT_EQ(settle(task), "review_ready") << scalar("SELECT reason FROM agent_tasks WHERE id='" + task + "'");

  const Value source = result("source");
  EXPECT_EQ(source["source"], "task_baseline");
  EXPECT_EQ(source["revision"], frozen);
  ASSERT_EQ(source["node_count"], 4);
  for (const Value& n : source["nodes"]) {
    EXPECT_EQ(n["source_node_id"], n["id"]);
    if (n["id"] == t1) {
      EXPECT_EQ(n["x"], 0.0);  // as frozen, not as moved since
    }
  }
  EXPECT_EQ(scalar("SELECT x||'' FROM canvas_nodes WHERE id='" + t1 + "'"), "40.0");
  const Value own = result("own");
  ASSERT_EQ(own["node_count"], 4);
  // Nodes of the draft carry the id of the node they came from, and this has to agree with the
  // recorded origins.
  for (const Value& n : own["nodes"]) EXPECT_EQ(copy_of(n["source_node_id"]), n["id"]);

  const Value placed = result("place");
  EXPECT_EQ(placed["placed_count"], 2);
  // Builds a subquery for the z-order of one placed node. The expected values are taken from the
  // person's board, which works because the draft is a copy of its nodes: with a highest z of n
  // the two photos get n+1 and n+2.
  auto z_of = [&](const Value& placement) {
    return "(SELECT z_order FROM canvas_nodes WHERE id='" + placement["node_id"].get<std::string>() + "')";
  };
  // One above the draft's highest node each, in placement order.
  EXPECT_EQ(scalar("SELECT " + z_of(placed["nodes"][0]) + "||','||" + z_of(placed["nodes"][1])),
            std::to_string(std::stoll(scalar("SELECT max(z_order) FROM canvas_nodes WHERE board_id='" + pb + "'")) + 1) + "," +
                std::to_string(std::stoll(scalar("SELECT max(z_order) FROM canvas_nodes WHERE board_id='" + pb + "'")) + 2));
  EXPECT_EQ(result("outside"), "PERMISSION_DENIED 照片 qh1 不在任务授权范围内");
  const std::string gid = result("group")["group_id"];
  // The box encloses both texts: 0,0 with 100×100 and 300,50 with 100×200 reach to x 400 and y
  // 250. It starts at 0 because the copies keep the frozen position; with the person's later move
  // it would start at 40 and be 360 wide.
  EXPECT_EQ(scalar("SELECT x||' '||y||' '||width||' '||height||' '||z_order||' '||content_json FROM canvas_nodes WHERE id='" + gid + "'"),
            R"(0.0 0.0 400.0 250.0 0 {"label":"组"})");
  EXPECT_EQ(result("label"), "VALIDATION_ERROR 分组须包含 1–100 个不重复节点，标签须为 1–50 字符");
  // Removing a node from a draft hides it and keeps its row, which is why the calls that follow
  // can still name it and be refused.
  EXPECT_EQ(scalar("SELECT visible FROM canvas_nodes WHERE id='" + hidden + "'"), "0");
  EXPECT_EQ(result("hidden_member"), "PERMISSION_DENIED 分组节点必须属于当前草案且可编辑");
  EXPECT_EQ(result("move_hidden"), "PERMISSION_DENIED 只能编辑当前任务草案中未锁定的节点");
  EXPECT_EQ(result("self"), "VALIDATION_ERROR 请选择两个不同节点");
  EXPECT_EQ(result("to_hidden"), "PERMISSION_DENIED 连接只能引用当前任务草案中的节点");
  // A connector has no geometry of its own; its two ends are stored as children, from first and to
  // second.
  EXPECT_EQ(scalar("SELECT node_type||' '||x||' '||y||' '||width||' '||height||' '||children_json FROM canvas_nodes WHERE id='" +
                   result("arrow")["node_id"].get<std::string>() + "'"),
            "arrow 0.0 0.0 0.0 0.0 [\"" + copy_of(t1) + "\",\"" + copy_of(t2) + "\"]");
  // The call gave neither size nor colour, so 220×120 and the colour come from the tool, and the
  // text is stored trimmed.
  EXPECT_EQ(scalar("SELECT content_json||' '||style_json||' '||width||' '||height FROM canvas_nodes WHERE id='" +
                   result("note")["node_id"].get<std::string>() + "'"),
            R"({"photoIds":[],"rationale":"r","text":"hi"} {"color":"#d8e9ef"} 220.0 120.0)");
  // Three spaces trim to nothing, which falls below the minimum of one character.
  EXPECT_EQ(result("blank"), "VALIDATION_ERROR 便签须为 1–5000 字符");
  // An unknown board id gets the same answer as a board that exists but belongs to someone else,
  // so the model cannot tell the two apart.
  for (const std::string& id : refused) EXPECT_EQ(result(id), "PERMISSION_DENIED 只能编辑当前任务拥有的画布草案") << id;
  EXPECT_EQ(result("finish")["board_ids"], Value({copy}));
  // The person's board was never written by the task, nor through the pipeline by the tools.
  EXPECT_EQ(scalar("SELECT count(*) FROM canvas_nodes WHERE board_id='" + pb + "'"), "4");
  EXPECT_EQ(scalar("SELECT count(*) FROM canvas_command_events WHERE board_id IN ('" + copy + "','" + theirs + "')"), "0");
  harness->close_input();
  harness->rest();
  EXPECT_EQ(harness->wait_exit(), 0) << harness->error_output();
}

namespace {

// Before a canvas task starts, the estimate reads the handed board as the model would (its nodes
// in the second request, where a task without a board lists its photos instead) and writes
// nothing: no task, no draft board, the board as it was.
TEST_F(HeadlessBoardTools, AStartEstimateReadsTheHandedBoardAndWritesNothing) {
  const std::string pb = base::uuid_v4();
  ASSERT_TRUE(canvas(pb, 0, {{{"type", "CreateBoard"}, {"data", {{"title", "交出的画布"}}}}}).contains("resolve"));
  Value places = Value::array();
  for (int i = 0; i < 3; ++i)
    places.push_back({{"type", "PlacePhoto"},
                      {"data", {{"boardId", pb}, {"assetId", "a-ph" + std::to_string(i + 1)}, {"x", i * 220}, {"y", 0},
                                {"width", 200}, {"height", 150}}}});
  ASSERT_TRUE(canvas(pb, revision(pb), places).contains("resolve"));
  // Read once the photos are on the board; it is both the revision handed to the estimate and the
  // value that must be unchanged at the end.
  const std::int64_t at = revision(pb);
  // Sends the same command that would start a task, but to the estimate, so the two calls below
  // differ only in whether a board is handed over.
  const auto estimate = [&](const Value& source) {
    const Value command = {{"type", "StartCanvasTask"}, {"goal", "整理"}, {"selectedPhotoIds", Value::array()},
                           {"targetCount", 2}, {"consentId", nullptr}, {"budget", json::parse(kBudget)},
                           {"sourceBoard", source}};
    return request("estimate_agent_task", {{"request", {{"requestId", base::uuid_v4()}, {"projectId", "p"}, {"command", command}}}})
        ["resolve"];
  };
  // No nodes are selected, yet the growth checked below has to cover all three photos, so an empty
  // selection stands for the whole board.
  const Value handed = estimate({{"boardId", pb}, {"revision", at}, {"selectedNodeIds", Value::array()}});
  const Value listed = estimate(nullptr);
  ASSERT_EQ(handed["rounds"].size(), 3u) << handed;
  ASSERT_EQ(listed["rounds"].size(), 3u) << listed;
  EXPECT_EQ(handed["fits"], true);
  // The tokens the second request has on top of the first, which leaves out what both share, such
  // as the goal. Three nodes at more than 150 tokens each mean a growth above 450 for the handed
  // board.
  const auto growth = [](const Value& e) {
    return e["rounds"][1]["inputTokens"].get<std::int64_t>() - e["rounds"][0]["inputTokens"].get<std::int64_t>();
  };
  // Each node as the model sees it names its board, asset, photo and geometry.
  EXPECT_GT(growth(handed), 3 * 150) << handed;
  // Without a board the second round lists photos instead, so equal growth would mean that the
  // handed board made no difference to the estimate.
  EXPECT_NE(growth(handed), growth(listed));
  EXPECT_EQ(scalar("SELECT count(*) FROM agent_tasks"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM boards"), "1");
  EXPECT_EQ(revision(pb), at);
}

}  // namespace

}  // namespace agent_boards_test
