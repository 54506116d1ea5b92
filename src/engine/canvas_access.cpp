/*
 * Gives a starting task its canvas rights and, if a board is named, a fixed JSON picture of the
 * selected nodes. add_to_grant fills the grant and calls freeze, whose source and digest go into
 * the grant while the text is returned to the caller. freeze loads candidate nodes with one query,
 * works out in memory which of them are chosen, then checks and writes them in a single pass. The
 * first check that fails decides the error.
 */
#include "engine/canvas_access.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "agent/store.h"
#include "canvas/canvas.h"
#include "engine/promotion/promotion.h"
#include "policy/canvas_instructions.h"
#include "policy/tool_registry.h"
#include "store/json_text.h"

namespace halvesta::agent::engine::canvas_access {
namespace {

using json::Value;

// The visible selected nodes (all visible nodes when none is selected) and, recursively, their
// visible children, in drawing order; one row more than the limit tells that there are more.
constexpr const char* kChosenNodes =
    "WITH RECURSIVE chosen(id) AS (SELECT id FROM canvas_nodes WHERE board_id=? AND visible=1 AND (? OR id "
    "IN(SELECT value FROM json_each(?))) UNION SELECT child.value FROM canvas_nodes n JOIN chosen c ON c.id=n.id "
    "JOIN json_each(COALESCE(n.children_json,'[]')) child WHERE n.board_id=? AND n.visible=1) SELECT n.* FROM "
    "canvas_nodes n JOIN chosen c ON c.id=n.id WHERE n.board_id=? AND n.visible=1 ORDER BY n.z_order,n.rowid "
    "LIMIT 1001";

// The caller must have tested that childrenJson is set, as it is dereferenced at once. Text that
// is not a JSON list of strings ends as a contract error.
std::vector<std::string> children_of(const canvas::CanvasNode& node) {
  try {
    return json::get_strings(json::parse(*node.childrenJson));
  } catch (const json::JsonError& e) {
    throw contract_error(e.what());
  }
}

}  // namespace

// The promotion state is read only if the caller may write boards. This one answers false, where
// add_to_grant throws through require_local.
bool granted(store::Lease& db, std::string_view project_id, bool caller_may_write_boards) {
  return caller_may_write_boards && local_state(db, project_id) == PromotionState::Local;
}

Frozen freeze(store::Lease& db, std::string_view project_id, const CanvasTaskSource& selection) {
  canvas::Board board;
  {
    // An unknown board, one of another project, a task's own draft and a frozen board all miss
    // this query and share one error.
    auto st = db.prepare(
        "SELECT * FROM boards WHERE id=? AND project_id=? AND owning_task_id IS NULL AND state<>'frozen'");
    st.bind(1, selection.boardId).bind(2, project_id);
    if (!st.step()) throw AppError("PERMISSION_DENIED", "请选择本项目可编辑的画布");
    board = canvas::board_from_row(st);
  }
  if (board.revision != selection.revision)
    throw AppError("REVISION_CONFLICT", "画布已更新，请重新打开后再发送");

  std::vector<canvas::CanvasNode> returned;
  {
    Value selected = Value::array();
    for (const std::string& id : selection.selectedNodeIds) selected.push_back(id);
    auto st = db.prepare(kChosenNodes);
    // The second parameter is 1 for an empty selection, which makes every visible node of the
    // board match.
    st.bind(1, board.id)
        .bind(2, selection.selectedNodeIds.empty() ? 1 : 0)
        .bind(3, json::canonical(selected))
        .bind(4, board.id)
        .bind(5, board.id);
    returned = canvas::nodes_from(st);
  }
  // Has to precede the lookups below: in a result cut off by the LIMIT, a valid child could look
  // missing.
  if (returned.size() > kMaxNodes) throw AppError("VALIDATION_ERROR", "请缩小画布选区，每次最多处理 1000 个节点");

  // The keys are views into the ids held by `returned`, which must not change while this map is in
  // use.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(returned.size());
  for (std::size_t i = 0; i < returned.size(); ++i) index.emplace(returned[i].id, i);
  std::vector<bool> chosen(returned.size(), selection.selectedNodeIds.empty());
  {
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : selection.selectedNodeIds) {
      // A hidden or foreign node is absent from the index. An id listed twice is refused as well,
      // so ["a","a"] fails at the second entry.
      const auto at = index.find(id);
      if (at == index.end() || !seen.insert(id).second)
        throw AppError("PERMISSION_DENIED", "所选节点不属于当前画布");
      chosen[at->second] = true;
    }
  }
  // A chosen group or connector brings its children; passes repeat until nothing is added. Each
  // list is read once.
  std::vector<bool> expanded(returned.size(), false);
  // A later pass is needed when a child stands earlier in the list: if node 5 names node 2, node 2
  // is marked after the first pass has gone by it and is expanded in the second. `expanded` makes
  // groups that contain each other terminate.
  for (bool added = true; added;) {
    added = false;
    for (std::size_t i = 0; i < returned.size(); ++i) {
      if (!chosen[i] || expanded[i] || !returned[i].childrenJson) continue;
      expanded[i] = true;
      for (const std::string& child : children_of(returned[i])) {
        const auto at = index.find(child);
        if (at == index.end()) throw AppError("PERMISSION_DENIED", "画布包含失效的关联，请先修正后再发送");
        if (!chosen[at->second]) {
          chosen[at->second] = true;
          added = true;
        }
      }
    }
  }

  Frozen frozen;
  frozen.source.boardId = board.id;
  frozen.source.revision = board.revision;
  Value nodes = Value::array();
  // A reference, so the JSON grows directly inside the result.
  std::string& text = frozen.baseline_text;
  text = R"({"board":)";
  canvas::append_json(text, board);
  text += R"(,"nodes":[)";
  auto asset = db.prepare("SELECT EXISTS(SELECT 1 FROM source_assets WHERE id=? AND project_id=?)");
  bool first = true;
  for (std::size_t i = 0; i < returned.size(); ++i) {
    if (!chosen[i]) continue;
    const canvas::CanvasNode& n = returned[i];
    // Negative sizes must be caught before std::max, which would turn -5 into 1. A size of 0 is
    // checked as 1 but written unchanged.
    if (n.width < 0 || n.height < 0) throw AppError("VALIDATION_ERROR", "画布包含无效尺寸，请先修正后再发送");
    canvas::validate_rectangle(n.x, n.y, std::max(n.width, 1.0), std::max(n.height, 1.0));
    if (n.assetId) {
      asset.reset();
      asset.bind(1, *n.assetId).bind(2, project_id);
      asset.require_row();
      if (asset.int64_at(0) == 0) throw AppError("PERMISSION_DENIED", "画布中的照片不属于当前项目");
    }
    frozen.source.selectedNodeIds.push_back(n.id);
    if (!first) text += ',';
    first = false;
    try {
      canvas::append_json(text, n);
    } catch (const json::JsonError& e) {
      throw canvas::writer_failure(e);
    }
    nodes.push_back(canvas::to_value(n));
  }
  text += "]}";
  // Sorting makes the id list independent of drawing order; the nodes in the text keep that order.
  std::sort(frozen.source.selectedNodeIds.begin(), frozen.source.selectedNodeIds.end());
  if (text.size() > kMaxBaselineBytes) throw AppError("VALIDATION_ERROR", "画布内容过多，请缩小选区后再发送");
  // The value of the written text, as the baseline's reader will fingerprint it again.
  frozen.sha256 = store::fingerprint(Value{{"board", canvas::to_value(board)}, {"nodes", std::move(nodes)}});
  return frozen;
}

std::optional<std::string> add_to_grant(store::Lease& db, policy::TaskGrant& grant, std::string_view project_id,
                                        const std::optional<CanvasTaskSource>& source_board) {
  // The digest and flag are set before the gate is asked, so a grant is complete only if this
  // returns normally. Tools are appended, so a second call would list them twice.
  grant.canvasPromptSha256 = policy::canvas_instructions::sha256();
  grant.canvas = true;
  require_local(db, project_id);
  grant.tools.insert(grant.tools.end(), policy::kCanvasTools.begin(), policy::kCanvasTools.end());
  if (!source_board) return std::nullopt;
  Frozen frozen = freeze(db, project_id, *source_board);
  grant.source = std::move(frozen.source);
  grant.sourceSha256 = std::move(frozen.sha256);
  return std::move(frozen.baseline_text);
}

}  // namespace halvesta::agent::engine::canvas_access
