// Editing a draft board: moving and hiding nodes (check pass before write pass), connectors between
// two visible nodes of the board, editorial notes, the tool grant and the revision each call adds.
#include "board_fixture.h"
#include "tools/canvas_edit.h"

namespace board_editing_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

// Starts each test with a granted task and its draft id_, which holds the editable nodes n1 and
// n2, a hidden one and a locked one. The node away lies on a second draft of the same task. The
// hidden node has the highest z_order, 9, so the first new node gets 10.
class BoardEditTest : public BoardTest {
 protected:
  BoardEditTest() {
    grant();
    id_ = draft();
    node({.id = "n1", .board_id = id_, .x = 10, .y = 20, .z_order = 3});
    node({.id = "n2", .board_id = id_, .x = 50, .y = 60, .z_order = 4});
    node({.id = "hidden", .board_id = id_, .z_order = 9, .visible = false});
    node({.id = "locked", .board_id = id_, .z_order = 2, .locked = true});
    board("other", "p", "draft", "t");
    node({.id = "away", .board_id = "other"});
  }
  Value on_board(Value args) {
    args["project_id"] = "p";
    args["board_id"] = id_;
    return args;
  }
  Value move(Value ids, double dx, double dy) {
    return call("move_nodes", on_board({{"node_ids", std::move(ids)}, {"dx", dx}, {"dy", dy}, {"rationale", "留白"}}));
  }
  // Like connector below, gives "answered" when the call goes through, and the note is then really
  // on the board.
  std::string note_refusal(Value text, Value photos = Value::array(), double x = 0) {
    return refusal("add_editorial_note", on_board({{"text", std::move(text)}, {"x", x}, {"y", 0}, {"photo_ids", std::move(photos)}, {"rationale", "r"}}));
  }
  std::string connector(const std::string& from, const std::string& to) {
    return refusal("create_connector", on_board({{"from_node_id", from}, {"to_node_id", to}, {"rationale", "呼应"}}));
  }
  // Covers the nodes of both boards, and updated_at with them, so a write that changes no position
  // still shows.
  std::string nodes() { return db_.scalar("SELECT group_concat(id||' '||x||' '||y||' '||visible||' '||updated_at, ', ') FROM canvas_nodes"); }
  std::string id_;
};

// Each node moves by the same offset: n1 from 10, 20 to 15, 17.5 and n2 from 50, 60 to 55, 57.5.
// changed_nodes keeps the order of the arguments.
TEST_F(BoardEditTest, MovingAddsTheOffsetAndRaisesTheRevisionPerNode) {
  const std::int64_t before = revision(id_);
  const Value out = move({"n2", "n1"}, 5, -2.5);
  EXPECT_EQ(out.dump(), R"({"board_id":")" + id_ + R"(","changed_nodes":["n2","n1"],"rationale":"留白"})");
  EXPECT_EQ(db_.scalar("SELECT group_concat(x||' '||y) FROM canvas_nodes WHERE id IN ('n1','n2') ORDER BY id"), "15.0 17.5,55.0 57.5");
  EXPECT_EQ(revision(id_), before + 2);
  // No offset still touches every listed node.
  db_.exec("UPDATE canvas_nodes SET updated_at='old'");
  // All stamps were just set to 'old', so a different one marks a row this call touched. That
  // direct write does not raise the revision: before + 3 is the two moves above plus this one.
  move({"n1"}, 0, 0);
  EXPECT_EQ(revision(id_), before + 3);
  EXPECT_EQ(db_.scalar("SELECT group_concat(id) FROM canvas_nodes WHERE updated_at!='old'"), "n1");
  // A 0 × 0 arrow moves; its size stays.
  const std::string arrow = call("create_connector", on_board({{"from_node_id", "n1"}, {"to_node_id", "n2"}, {"rationale", "r"}}))["node_id"];
  move({arrow}, 7, 8);
  EXPECT_EQ(db_.scalar("SELECT x||' '||y||' '||width||' '||height FROM canvas_nodes WHERE id='" + arrow + "'"), "7.0 8.0 0.0 0.0");
  // The rationale is passed back unchanged, or null.
  EXPECT_EQ(call("remove_nodes", on_board({{"node_ids", {"n2"}}}))["rationale"], nullptr);
}

// Most lists put a good node before the bad one, so a move or removal that wrote as it went would
// leave a changed n1 behind.
TEST_F(BoardEditTest, AListWithAnyNodeThatCannotBeEditedChangesNothing) {
  Value three_hundred = Value::array(), too_many = Value::array();
  // Puts x0 to x299 into three_hundred and x300 into too_many; the next loop adds the other 300,
  // which makes 301 distinct ids. The longer list fails on its length, the shorter one only on its
  // nodes.
  for (int i = 0; i < 301; ++i) (i < 300 ? three_hundred : too_many).push_back("x" + std::to_string(i));
  for (const Value& id : three_hundred) too_many.push_back(id);
  const std::string distinct = "VALIDATION_ERROR 请选择不同的有效节点";
  const std::string editable = "PERMISSION_DENIED 只能编辑当前任务草案中未锁定的节点";
  const std::string rectangle = "VALIDATION_ERROR 节点位置须为有限数值，尺寸须大于零";
  // The message tells which rule stopped the call: the list itself, a node that cannot be edited,
  // or the resulting rectangle. away is refused although its board is the task's too, because it
  // is not on the board named. Moving n1 from 10 by 1e9 gives 1000000010, just out of range, and
  // n2 ends at -1000000050.
  const struct {
    const char* tool;
    Value ids;
    double dx;
    std::string refusal;
  } cases[] = {
      {"move_nodes", Value::array(), 0, distinct},
      {"move_nodes", too_many, 0, distinct},
      {"remove_nodes", {"n1", "n1"}, 0, distinct},
      {"move_nodes", {"n1", "hidden"}, 1, editable},
      {"move_nodes", {"n1", "n2", "locked"}, 1, editable},
      {"remove_nodes", {"n1", "locked"}, 0, editable},
      {"remove_nodes", {"n1", "away"}, 0, editable},
      {"remove_nodes", {"missing"}, 0, editable},
      {"move_nodes", three_hundred, 1, editable},  // 300 ids are read; the first is not on the board
      {"move_nodes", {"n1", "n2"}, 1e9, rectangle},
      {"move_nodes", {"n2"}, -1e9 - 100, rectangle},
      {"move_nodes", "n1", 0, "VALIDATION_ERROR 数据契约不合法："},
      {"remove_nodes", {"n1", 2}, 0, "VALIDATION_ERROR 数据契约不合法："},
  };
  const std::string before = nodes();
  const std::int64_t revision_before = revision(id_);
  for (const auto& c : cases) {
    const std::string out = refusal(c.tool, on_board({{"node_ids", c.ids}, {"dx", c.dx}, {"dy", 0}, {"rationale", "r"}}));
    // Only the start is compared, because the contract message goes on after the colon.
    EXPECT_EQ(out.substr(0, c.refusal.size()), c.refusal) << c.tool << " " << c.ids.dump().substr(0, 40);
  }
  // 41 is a length in bytes: 17 for the ASCII part with its space, and 8 characters of 3 bytes
  // each.
  EXPECT_EQ(refusal("move_nodes", on_board({{"dx", 1}, {"dy", 1}, {"rationale", "r"}})).substr(0, 41), "VALIDATION_ERROR 数据契约不合法：");
  EXPECT_EQ(nodes(), before);
  EXPECT_EQ(revision(id_), revision_before);
}

// Removing sets visible to 0 and deletes nothing, so the arrow keeps n1 among its children. From
// then on n1 cannot be moved, removed again or connected.
TEST_F(BoardEditTest, HidingKeepsTheRowAndEndsEveryUseOfTheNode) {
  const std::string arrow = call("create_connector", on_board({{"from_node_id", "n1"}, {"to_node_id", "n2"}, {"rationale", "r"}}))["node_id"];
  const std::int64_t before = revision(id_);
  EXPECT_EQ(call("remove_nodes", on_board({{"node_ids", {"n1"}}, {"rationale", "多余"}}))["changed_nodes"], Value({"n1"}));
  EXPECT_EQ(revision(id_), before + 1);
  EXPECT_EQ(db_.scalar("SELECT visible FROM canvas_nodes WHERE id='n1'"), "0");
  EXPECT_EQ(db_.scalar("SELECT children_json FROM canvas_nodes WHERE id='" + arrow + "'"), R"(["n1","n2"])");
  EXPECT_EQ(refusal("move_nodes", on_board({{"node_ids", {"n1"}}, {"dx", 1}, {"dy", 1}, {"rationale", "r"}})),
            "PERMISSION_DENIED 只能编辑当前任务草案中未锁定的节点");
  EXPECT_EQ(refusal("remove_nodes", on_board({{"node_ids", {"n1"}}, {"rationale", "r"}})), "PERMISSION_DENIED 只能编辑当前任务草案中未锁定的节点");
  EXPECT_EQ(connector("n2", "n1"), "PERMISSION_DENIED 连接只能引用当前任务草案中的节点");
  // Any size can be hidden, an arrow too.
  EXPECT_EQ(refusal("remove_nodes", on_board({{"node_ids", {arrow}}, {"rationale", "r"}})), "answered");
}

// The ends must be two different visible nodes of this board. A lock does not matter here: n2 is
// joined to the locked node below.
TEST_F(BoardEditTest, AConnectorIsAZeroSizedArrowNamingBothEnds) {
  EXPECT_EQ(connector("n1", "n1"), "VALIDATION_ERROR 请选择两个不同节点");
  EXPECT_EQ(connector("n1", "hidden"), "PERMISSION_DENIED 连接只能引用当前任务草案中的节点");
  EXPECT_EQ(connector("away", "n1"), "PERMISSION_DENIED 连接只能引用当前任务草案中的节点");
  EXPECT_EQ(connector("n1", "missing"), "PERMISSION_DENIED 连接只能引用当前任务草案中的节点");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM canvas_nodes WHERE node_type='arrow'"), "0");
  const std::int64_t before = revision(id_);
  const Value out = call("create_connector", on_board({{"from_node_id", "n2"}, {"to_node_id", "locked"}, {"rationale", "呼应"}}));
  EXPECT_EQ(out.dump(), R"({"board_id":")" + id_ + R"(","node_id":")" + out["node_id"].get<std::string>() + R"(","rationale":"呼应"})");
  // z_order is 10, one above the hidden node. The closing --0.001 is several columns run together:
  // no style, no asset, rotation 0.0, locked 0, visible 1.
  EXPECT_EQ(db_.scalar("SELECT node_type||' '||x||' '||y||' '||width||' '||height||' '||z_order||' '||children_json||' '||content_json||' '||"
                       "ifnull(style_json,'-')||ifnull(asset_id,'-')||rotation||locked||visible FROM canvas_nodes WHERE id='" +
                       out["node_id"].get<std::string>() + "'"),
            R"(arrow 0.0 0.0 0.0 0.0 10 ["n2","locked"] {"rationale":"呼应"} --0.001)");
  EXPECT_EQ(revision(id_), before + 1);
}

TEST_F(BoardEditTest, NotesKeepTheirTrimmedTextPhotosAndRationale) {
  const Value out = call("add_editorial_note", on_board({{"text", "  hi  "}, {"x", 5}, {"y", -7.5}, {"photo_ids", Value::array()}, {"rationale", "r"}}));
  const std::string note = out["node_id"];
  // Size and colour are not among the arguments, so each note gets 220 × 120 and the same colour.
  // The closing -0.001 stands for no children, rotation 0.0, locked 0 and visible 1.
  EXPECT_EQ(db_.scalar("SELECT node_type||' '||x||' '||y||' '||width||' '||height||' '||z_order||' '||content_json||' '||style_json||' '||"
                       "ifnull(children_json,'-')||rotation||locked||visible FROM canvas_nodes WHERE id='" + note + "'"),
            R"(sticky 5.0 -7.5 220.0 120.0 10 {"photoIds":[],"rationale":"r","text":"hi"} {"color":"#d8e9ef"} -0.001)");
  // The next note lands right above; photos in argument order, repeats kept.
  const std::string next = call("add_editorial_note", on_board({{"text", "b"}, {"x", 0}, {"y", 0}, {"photo_ids", {"c", "a", "c"}}, {"rationale", "r"}}))["node_id"];
  // 11, because the first note took 10.
  EXPECT_EQ(db_.scalar("SELECT z_order||' '||json_extract(content_json,'$.photoIds') FROM canvas_nodes WHERE id='" + next + "'"), R"(11 ["c","a","c"])");
  std::string five_thousand;
  for (int i = 0; i < 5000; ++i) five_thousand += "字";
  // The length is taken after trimming, so 5000 characters with blanks around them pass, while
  // 5001 are refused below.
  EXPECT_EQ(note_refusal("\n " + five_thousand + " \t"), "answered");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM canvas_nodes WHERE json_extract(content_json,'$.text')='" + five_thousand + "'"), "1");

  const std::string before = nodes();
  const std::string length = "VALIDATION_ERROR 便签须为 1–5000 字符";
  EXPECT_EQ(note_refusal("  \n "), length);
  EXPECT_EQ(note_refusal(five_thousand + "字"), length);
  // A number gets the length message here, whereas a draft title that is not a string falls back
  // to a default.
  EXPECT_EQ(note_refusal(5), length);
  EXPECT_EQ(note_refusal("x", Value::array(), 2e9), "VALIDATION_ERROR 节点位置须为有限数值，尺寸须大于零");
  // a is in the scope and z is not; one such photo refuses the whole note.
  EXPECT_EQ(note_refusal("x", {"a", "z"}), "PERMISSION_DENIED 便签引用的照片不在任务范围内");
  EXPECT_EQ(note_refusal("x", "a").substr(0, 41), "VALIDATION_ERROR 数据契约不合法：");
  EXPECT_EQ(nodes(), before);
}

TEST_F(BoardEditTest, TheTasksGrantMustListTheTool) {
  db_.add_task("p", "bare", "paused", 3);
  // bare receives the same allowed ids as t, and the next statement gives it a draft of its own,
  // so the missing tool grant is what remains to refuse it.
  db_.exec("UPDATE agent_tasks SET allowed_ids_json=(SELECT allowed_ids_json FROM agent_tasks WHERE id='t') WHERE id='bare'");
  db_.exec("UPDATE boards SET owning_task_id='bare' WHERE id='other'");
  store::Lease lease = db_.store().lease();
  const agent::Task bare = agent::load(lease, "bare");  // no grant row: the default tools only
  for (const char* tool : {"move_nodes", "remove_nodes", "create_connector", "add_editorial_note", "unknown_tool"}) {
    try {
      // The arguments name no nodes or text, and the answer is still about the grant, so that
      // check comes before they are read.
      agent::canvas_edit::execute(lease, bare, tool, {{"project_id", "p"}, {"board_id", "other"}});
      // Does not leave the loop, so the remaining tools are still tried.
      ADD_FAILURE() << tool;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code() + " " + e.message(), "PERMISSION_DENIED 此任务没有执行这项操作的授权，请重新选择任务目标") << tool;
    }
  }
  // A granted name this handler does not run.
  const agent::Task t = agent::load(lease, "t");
  // t's grant lists get_board, so the call passes the grant check and is refused by the handler
  // itself, in different words.
  try {
    agent::canvas_edit::execute(lease, t, "get_board", {{"project_id", "p"}, {"board_id", id_}});
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code() + " " + e.message(), "PERMISSION_DENIED 此任务不能执行该操作");
  }
}

}  // namespace board_editing_test
