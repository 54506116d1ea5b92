// Canvas tasks through halvesta-headless with the scripted model: the board selection frozen at
// delegation (grant, source and stored baseline), what the model is given, and the refusals that
// leave nothing behind.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/promotion/promotion.h"
#include "engine/prompts.h"
#include "policy/canvas_instructions.h"
#include "policy/tool_registry.h"
#include "scripted_harness.h"
#include "store/json_text.h"
#include "support/canvas_rows.h"

namespace agent_canvas_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// Goes unquoted into the request line built by start(), so it has to stay a complete JSON object.
// Its 8 model turns leave room for the scripts here, which use one or two outcomes.
constexpr const char* kAgentCanvasBudget =
    R"({"maxModelTurns":8,"maxToolCalls":60,"maxDurationSeconds":600,"maxCloudImages":0,"maxCostMinorUsd":0,)"
    R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";

// The rows are written once per test, before a harness process runs. Board "b" of project "p" is
// the one that can be delegated with success; the other boards of "p" each carry one reason for a
// refusal, and "qb" belongs to "q". A change to a row can therefore turn a refusal test into one
// for a different check.
class HeadlessCanvasTasks : public ScriptedHarness {
 protected:
  // The project rows must exist before begin() names "pr", so the order of these calls matters.
  HeadlessCanvasTasks() : ScriptedHarness("halvesta-agent-canvas") {
    store::Store s = store::Store::open(database());
    write_rows(s);
    agent::begin(s, "pr", "u-1");  // "pr" is being promoted into the shared workspace
  }
  void write_rows(store::Store& s) {
    store::Lease db = s.lease();
    for (const char* id : {"p", "q", "pr"}) {
      ProjectRow project;
      project.id = id;
      insert_project(db, project);
    }
    int index = 0;
    for (const char* id : {"ph1", "ph2", "ph3", "qh1", "pr1"}) {
      PhotoRow photo;
      photo.id = id;
      // The project follows from the id's letters: "qh1" starts with q and goes to "q", "pr1" has
      // r second and goes to "pr", and "ph1" falls through to "p". A new id has to fit this
      // pattern.
      photo.project_id = id[0] == 'q' ? "q" : id[1] == 'r' ? "pr" : "p";
      photo.import_index = ++index;
      insert_photo(db, photo);
    }
    // "a1" is the asset shown on the good board. "aq" belongs to "q" and is placed on a board of
    // "p" further down, which is what the foreign photo case needs.
    insert_asset(db, "a1", "p", std::string(64, '1'), {"ph1"});
    insert_asset(db, "aq", "q", std::string(64, '2'), {"qh1"});
    // Board "owned" needs a task to name as its owner. The task is already completed, so the
    // refusal of that board shows that a finished task's board is still not editable by a new
    // request.
    db.exec(
        "INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
        "state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t0','p','goal',1,'[]','[]',1,'completed',"
        "'r','{}','{}','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
    // Naming std::tuple in the first element fixes the list's element type; the bare braces after
    // it convert to that type.
    for (const auto& [id, project, state] : {std::tuple{"b", "p", "draft"}, {"hid", "p", "draft"}, {"neg", "p", "draft"},
                                            {"alien", "p", "draft"}, {"frozen", "p", "frozen"}, {"owned", "p", "draft"},
                                            {"qb", "q", "draft"}}) {
      BoardRow board;
      board.id = id;
      board.project_id = project;
      board.state = state;
      if (std::string(id) == "owned") board.owning_task_id = "t0";
      insert_board(db, board);
    }
    // A group of a photo and a text, a loose text above, a hidden note that nothing lists.
    insert_node(db, {.id = "g", .board_id = "b", .node_type = "group", .z_order = 0, .children_json = R"(["n1","n2"])"});
    // Listed in the group's children_json, so selecting "g" alone brings in this photo and the
    // text "n2", while "n3" stays out.
    insert_node(db, {.id = "n1", .board_id = "b", .node_type = "photo", .z_order = 1, .asset_id = "a1"});
    insert_node(db, {.id = "n2", .board_id = "b", .z_order = 2});
    insert_node(db, {.id = "n3", .board_id = "b", .z_order = 3});
    // Being hidden keeps this node out of an empty selection, and naming it directly is refused
    // like a node of a different board.
    insert_node(db, {.id = "n4", .board_id = "b", .z_order = 4, .visible = false});
    // The group itself is visible and may be selected; its child "k1" is hidden, so the refusal
    // comes from following children_json and not from the selected id.
    insert_node(db, {.id = "gh", .board_id = "hid", .node_type = "group", .children_json = R"(["k1"])"});
    insert_node(db, {.id = "k1", .board_id = "hid", .z_order = 1, .visible = false});
    insert_node(db, {.id = "c", .board_id = "neg", .node_type = "arrow", .width = 0, .height = 0});
    // The negative width is what the size refusal of board "neg" rests on.
    insert_node(db, {.id = "m", .board_id = "neg", .width = -1, .z_order = 1});
    insert_node(db, {.id = "ax", .board_id = "alien", .node_type = "photo", .asset_id = "aq"});
    // A real node on a different board: naming it together with "g" tests membership of the board,
    // not mere existence.
    insert_node(db, {.id = "x", .board_id = "qb"});
  }
  // Reads the stored number instead of assuming a first revision, so requests agree with what
  // insert_board wrote and a stale one can be made by subtracting 1.
  std::int64_t revision(const std::string& board) { return std::stoll(scalar("SELECT revision FROM boards WHERE id='" + board + "'")); }
  // Hides the two-argument run() of the base class, so a test with its own script has to call
  // ScriptedHarness::run by its full name. The reason given here becomes the reason of the
  // finished task.
  std::map<std::int64_t, Value> run(const std::vector<std::string>& lines) {
    return ScriptedHarness::run(lines, R"({"*": [{"outcome": {"kind": "no_action", "reason": "看过了"}}]})");
  }
  // The id serves as command id and, with an "r" before it, as request id; replies are looked up
  // by the same number. source_board is raw JSON, either "null" or the result of board(). The goal
  // is put between quotes without escaping, so it must not contain a quote or a backslash.
  static std::string start(int id, const std::string& project, const std::string& source_board, int target = 2,
                           const std::string& goal = "排一版") {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"agent_request","args":{"request":{"requestId":"r)" +
           std::to_string(id) + R"(","projectId":")" + project +
           R"(","command":{"type":"StartCanvasTask","goal":")" + goal + R"(","selectedPhotoIds":[],"targetCount":)" +
           std::to_string(target) + R"(,"consentId":null,"budget":)" + kAgentCanvasBudget + R"(,"sourceBoard":)" + source_board +
           "}}}}";
  }
  // nodes is the text of a JSON array; "[]" stands for a board with nothing selected.
  static std::string board(const std::string& id, std::int64_t revision, const std::string& nodes) {
    return R"({"boardId":")" + id + R"(","revision":)" + std::to_string(revision) + R"(,"selectedNodeIds":)" + nodes + "}";
  }
};

std::vector<std::string> names(const Value& specs) {
  std::vector<std::string> out;
  for (const Value& s : specs) out.push_back(s["name"]);
  return out;
}

}  // namespace

TEST_F(HeadlessCanvasTasks, AGroupIsFrozenWithItsDescendantsAndTheModelWorksOnIt) {
  const Value reply = run({start(1, "p", board("b", revision("b"), R"(["g"])"), 300)}).at(1)["resolve"];
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply;
  const std::string task = reply["data"]["taskId"];
  // A target of 300 is stored as 100 in the general column and in full in the canvas column. The
  // receipt and the grant below report 300 as well, so a reader of target_count alone would see
  // the smaller number.
  EXPECT_EQ(scalar("SELECT target_count||'|'||canvas_target_count FROM agent_tasks WHERE id='" + task + "'"), "100|300");
  EXPECT_EQ(scalar("SELECT json_extract(result_json,'$.targetCount') FROM agent_request_receipts"), "300");

  const Value grant = json::parse(scalar("SELECT grant_json FROM agent_task_grants WHERE task_id='" + task + "'"));
  EXPECT_EQ(grant["canvas"], true);
  EXPECT_EQ(grant["canvasPromptSha256"], agent::policy::canvas_instructions::sha256());
  // JSON arrays compare in order, so the default tools have to come first and the canvas tools
  // after them.
  std::vector<std::string> tools = agent::policy::kDefaultTools;
  tools.insert(tools.end(), agent::policy::kCanvasTools.begin(), agent::policy::kCanvasTools.end());
  EXPECT_EQ(grant["tools"], Value(tools));
  EXPECT_EQ(grant["targetCount"], 300);
  // The request named just "g"; the grant holds the widened list. dump() makes this a comparison
  // of exact text, including key order.
  EXPECT_EQ(grant["source"].dump(),
            R"({"boardId":"b","revision":)" + std::to_string(revision("b")) + R"(,"selectedNodeIds":["g","n1","n2"]})");
  const std::string baseline = scalar("SELECT source_snapshot_json FROM agent_task_grants WHERE task_id='" + task + "'");
  // The digest is recomputed from the stored baseline, which ties the two columns together:
  // changing the content of one without the other breaks this.
  EXPECT_EQ(grant["sourceSha256"], store::fingerprint(json::parse(baseline)));
  const Value frozen = json::parse(baseline);
  EXPECT_EQ(frozen["board"]["id"], "b");
  // Stops here on a wrong count, because the lines below index into the list. The order is that of
  // the selection: "g" first, then "n1".
  ASSERT_EQ(frozen["nodes"].size(), 3u);
  EXPECT_EQ(frozen["nodes"][0]["childrenJson"], R"(["n1","n2"])");
  EXPECT_EQ(frozen["nodes"][1]["assetId"], "a1");
  // The 16 characters run up to the opening quote of the board's id. They are checked on the raw
  // text because comparing parsed values would not show the order of the keys.
  EXPECT_EQ(baseline.substr(0, 16), R"({"board":{"id":")");

  // The run read the frozen grant back (its digests verify) and ended as scripted.
  EXPECT_EQ(scalar("SELECT state||'|'||reason FROM agent_tasks WHERE id='" + task + "'"), "completed|看过了");
  std::ifstream log(home.path() / "log.jsonl");
  std::string line;
  // The first line of the log holds the first model request, which is the one examined below.
  ASSERT_TRUE(std::getline(log, line));
  const Value request = json::parse(line)["request"];
  EXPECT_EQ(request["prompt_version"], "m2-mock-2+canvas-2");
  EXPECT_EQ(request["layers"]["system"], std::string(agent::engine::system_prompt("mock")) + "\n\n" +
                                             std::string(agent::policy::canvas_instructions::text()));
  const Value& canvas = request["layers"]["task"]["canvas"];
  EXPECT_EQ(canvas["draft_only"], true);
  EXPECT_EQ(canvas["finish_tool"], "finish_canvas_task");
  EXPECT_EQ(canvas["source"], grant["source"]);
  EXPECT_EQ(canvas["workflow"],
            "read source on demand; create independent board drafts; get_board returns new node ids after cloning; "
            "never modify the source; explain visual evidence and uncertainty in editorial notes");
  EXPECT_EQ(names(request["tool_specs"]).size(), 24u);
  // The tool specs the model received hash to the digest stored at delegation, so the contract did
  // not change between the grant and the run.
  EXPECT_EQ(store::fingerprint(request["tool_specs"]), grant["toolContractSha256"]);
}

TEST_F(HeadlessCanvasTasks, NoBoardNoSelectionAndAnArrowOfNoSize) {
  // Without a board: canvas tools and the instructions' digest, no source and no baseline.
  // Selecting nothing freezes every visible node; an arrow of size 0 counts as 1 by 1.
  const auto replies = run({start(1, "q", "null"), start(2, "p", board("b", revision("b"), "[]"))});
  ASSERT_TRUE(replies.at(1)["resolve"]["ok"].get<bool>()) << replies.at(1);
  ASSERT_TRUE(replies.at(2)["resolve"]["ok"].get<bool>()) << replies.at(2);
  // SQLite yields NULL for a whole || chain if one part is NULL. json_type gives the word "null"
  // for a key that is present with a JSON null, so this also proves that both source keys exist; a
  // missing key would lose the entire string. IFNULL does the same service for the baseline
  // column. The leading 1 is how json_extract returns true.
  EXPECT_EQ(scalar("SELECT json_extract(grant_json,'$.canvas')||'|'||json_extract(grant_json,'$.canvasPromptSha256')||'|'||"
                   "json_array_length(json_extract(grant_json,'$.tools'))||'|'||json_type(grant_json,'$.source')||'|'||"
                   "json_type(grant_json,'$.sourceSha256')||'|'||IFNULL(source_snapshot_json,'none') FROM agent_task_grants "
                   "WHERE project_id='q'"),
            "1|" + agent::policy::canvas_instructions::sha256() + "|24|null|null|none");
  EXPECT_EQ(scalar("SELECT canvas_target_count FROM agent_tasks WHERE project_id='q'"), "2");
  // The hidden "n4" is left out, and the rest stand in z order, 0 to 3.
  EXPECT_EQ(scalar("SELECT json_extract(grant_json,'$.source.selectedNodeIds') FROM agent_task_grants WHERE project_id='p'"),
            R"(["g","n1","n2","n3"])");
}

TEST_F(HeadlessCanvasTasks, ATakenTitleIsRefusedInWordsAndNoDraftIsClaimed) {
  // The model names its draft after a board of the project ("qb"), then says the draft is done.
  const std::string script =
      R"({"*": [{"outcome": {"kind": "tool_calls", "calls": [{"callId": "c1", "name": "create_board_draft", )"
      R"("args": {"project_id": "q", "title": " qb "}}]}}, {"outcome": {"kind": "no_action", "reason": "画布草案已完成"}}]})";
  // The outcomes are used in turn: the refused tool call first, then the claim of success.
  const auto replies = ScriptedHarness::run({start(1, "q", "null")}, script);
  ASSERT_TRUE(replies.at(1)["resolve"]["ok"].get<bool>()) << replies.at(1);
  // The title was sent as " qb " and the message quotes it without the blanks, so it is trimmed
  // before the comparison. The leading 0 is JSON false.
  EXPECT_EQ(scalar("SELECT json_extract(result_json,'$.ok')||'|'||json_extract(result_json,'$.error.code')||'|'||"
                   "json_extract(result_json,'$.error.message') FROM tool_calls WHERE call_id='c1'"),
            "0|CONFLICT|画布标题“qb”已被使用，请换一个标题后再创建草案");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM boards WHERE project_id='q'"), "1");
  // no draft was saved: the task does not end "completed" with the model's claim
  EXPECT_EQ(scalar("SELECT state||'|'||reason FROM agent_tasks WHERE project_id='q'"),
            "failed|DRAFT_MISSING：模型称已完成草案，但没有保存任何草案");
}

TEST_F(HeadlessCanvasTasks, RefusalsInTheirOrderWriteNothing) {
  // Taken before the run and compared once after all twelve requests, so a row left by one of them
  // fails the test without telling which.
  const std::string before = written();
  const std::int64_t b = revision("b");
  struct Case {
    std::string what, line, refusal;
  };
  const std::string no_canvas = "PERMISSION_DENIED 这个项目当前不能写画布，请改用讨论或在可编辑的设备上继续";
  const std::string not_editable = "PERMISSION_DENIED 请选择本项目可编辑的画布";
  // A case's position must match its command id, since replies are fetched by index plus 1.
  // Several cases break two rules to fix the order of the checks: the blank goal in "pr" gets the
  // project refusal, and "qb" with revision 99 gets the permission refusal and not the revision
  // conflict. A missing board is answered in the same words as a foreign one.
  const std::vector<Case> cases = {
      {"a project being promoted", start(1, "pr", "null"), no_canvas},
      {"canvas access before the goal", start(2, "pr", "null", 2, " "), no_canvas},
      {"a board changed since", start(3, "p", board("b", b - 1, R"(["g"])")), "REVISION_CONFLICT 画布已更新，请重新打开后再发送"},
      {"a node of another board", start(4, "p", board("b", b, R"(["g","x"])")), "PERMISSION_DENIED 所选节点不属于当前画布"},
      {"a hidden node", start(5, "p", board("b", b, R"(["n4"])")), "PERMISSION_DENIED 所选节点不属于当前画布"},
      {"a hidden child", start(6, "p", board("hid", revision("hid"), R"(["gh"])")),
       "PERMISSION_DENIED 画布包含失效的关联，请先修正后再发送"},
      {"a negative size", start(7, "p", board("neg", revision("neg"), "[]")),
       "VALIDATION_ERROR 画布包含无效尺寸，请先修正后再发送"},
      {"a photo of another project", start(8, "p", board("alien", revision("alien"), "[]")),
       "PERMISSION_DENIED 画布中的照片不属于当前项目"},
      {"a frozen board", start(9, "p", board("frozen", revision("frozen"), "[]")), not_editable},
      {"a task's board", start(10, "p", board("owned", revision("owned"), "[]")), not_editable},
      {"a board of another project, stale too", start(11, "p", board("qb", 99, "[]")), not_editable},
      {"a missing board", start(12, "p", board("none", 1, "[]")), not_editable},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(c.line);
  const auto replies = run(lines);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Value& error = replies.at(static_cast<std::int64_t>(i + 1))["resolve"]["error"];
    // Refusals arrive inside "resolve" with an error object, not as a rejected command, so a
    // delegation that went through would have no such object and stops the test here.
    ASSERT_TRUE(error.is_object()) << cases[i].what << replies.at(static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(error["code"].get<std::string>() + " " + error["message"].get<std::string>(), cases[i].refusal)
        << cases[i].what;
  }
  EXPECT_EQ(written(), before);
}

}  // namespace agent_canvas_test
