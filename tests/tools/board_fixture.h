#pragma once
// Canvas tasks for the board tools: task "t" of the tool fixture with a canvas grant (every canvas
// tool, optionally a frozen selection of a person's board written as the task store writes it),
// boards and nodes written straight into the canvas tables, and the master assets that photo nodes
// show (asset "as-<photo>" for each photo of "p").
#include <optional>
#include <string>
#include <vector>

#include "canvas/canvas.h"
#include "policy/canvas_instructions.h"
#include "policy/task_scope.h"
#include "policy/tool_registry.h"
#include "store/json_text.h"
#include "support/canvas_rows.h"
#include "support/store_values.h"
#include "tool_fixture.h"
#include "tools/board_drafts.h"

namespace halvesta::testing {

class BoardTest : public ToolTest {
 protected:
  BoardTest() {
    store::Lease db = db_.store().lease();
    for (const char* photo : {"a", "b", "c", "d", "e", "f"})
      insert_asset(db, std::string("as-") + photo, "p", std::string(64, photo[0]), {photo});
    insert_asset(db, "as-z", "q", std::string(64, 'z'), {"z"});
  }

  // The grant of a canvas task over the task's current scope; with `source`, the person's board
  // and the listed nodes are frozen as they are now.
  void grant(const std::optional<std::string>& source_board = std::nullopt,
             const std::vector<std::string>& selected = {},
             std::vector<std::string> tools = {}) {
    store::Lease db = db_.store().lease();
    agent::Task task = agent::load(db, "t");
    agent::policy::TaskGrant g = agent::policy::task_scope::defaults(task);
    if (tools.empty()) {
      tools = agent::policy::kDefaultTools;
      tools.insert(tools.end(), agent::policy::kCanvasTools.begin(), agent::policy::kCanvasTools.end());
    }
    g.tools = tools;
    g.toolContractSha256 = agent::policy::ToolRegistry::grant_digest(g.tools);
    g.canvas = true;
    g.canvasPromptSha256 = agent::policy::canvas_instructions::sha256();
    std::optional<std::string> snapshot;
    if (source_board) {
      agent::policy::BoardBaseline b;
      auto board = db.prepare("SELECT * FROM boards WHERE id=?");
      board.bind(1, *source_board);
      board.require_row();
      b.board = canvas::to_value(canvas::board_from_row(board));
      b.nodes = json::Value::array();
      auto node = db.prepare("SELECT * FROM canvas_nodes WHERE id=?");
      for (const std::string& id : selected) {
        node.reset();
        node.bind(1, id);
        node.require_row();
        b.nodes.push_back(canvas::to_value(canvas::node_from_row(node)));
      }
      agent::CanvasTaskSource source;
      source.boardId = *source_board;
      source.revision = b.board["revision"].get<std::int64_t>();
      source.selectedNodeIds = selected;
      g.source = source;
      g.sourceSha256 = store::fingerprint(json::Value(agent::policy::text(b)));
      snapshot = store::encode(agent::policy::text(b));
    }
    db.prepare("INSERT INTO agent_task_grants VALUES('t','p',?,?,'2026-01-01T00:00:00+00:00')")
        .bind(1, store::encode(agent::policy::text(g)))
        .bind(2, snapshot)
        .run();
  }

  void board(const std::string& id, const std::string& project = "p", const std::string& state = "draft",
             std::optional<std::string> owner = "t") {
    store::Lease db = db_.store().lease();
    insert_board(db, {.id = id, .project_id = project, .state = state, .owning_task_id = std::move(owner)});
  }
  void node(NodeRow row) {
    store::Lease db = db_.store().lease();
    insert_node(db, row);
  }
  std::int64_t revision(const std::string& board_id) {
    return db_.scalar_int("SELECT revision FROM boards WHERE id='" + board_id + "'");
  }
  // A new draft of the task, by the tool.
  std::string draft(const std::string& title = "D") {
    return call("create_board_draft", {{"project_id", "p"}, {"title", title}})["board_id"];
  }
  // The rows of a board's nodes as "type x y w h z visible" in z-order, then insertion order.
  std::string geometry(const std::string& board_id) {
    return db_.scalar(
        "SELECT group_concat(node_type||' '||x||' '||y||' '||width||' '||height||' '||z_order||' '||visible, ', ') "
        "FROM (SELECT * FROM canvas_nodes WHERE board_id='" + board_id + "' ORDER BY z_order, rowid)");
  }
};

}  // namespace halvesta::testing
