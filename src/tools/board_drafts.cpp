/*
 * Runs three canvas tools inside the caller's transaction. Creating a draft inserts a board owned
 * by the task and, when the task has a frozen selection, copies its nodes under new ids and
 * records where each came from. Placing photos and showing a draft pass the ownership check first,
 * while the frozen source board is answered from the task's baseline without it. The helpers
 * outside the unnamed namespaces hold the ownership rule, the node view and the stacking rule for
 * other canvas tools to share. A refusal is thrown as an AppError, and undoing earlier writes is
 * left to whoever owns the transaction.
 */
#include "tools/board_drafts.h"

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "agent/contract_read.h"
#include "policy/task_scope.h"
#include "store/domain.h"
#include "store/json_text.h"
#include "tools/args.h"

namespace halvesta::agent::canvas_edit {
namespace {

using json::Value;

// On an empty board MAX is NULL, NULL+1 stays NULL, and COALESCE turns it into 1. An aggregate
// without GROUP BY yields one row even then, so require_row holds for a board without nodes.
constexpr const char* kNextZ = "SELECT COALESCE(MAX(z_order)+1,1) FROM canvas_nodes WHERE board_id=?";
// Limit for showing a draft in get_board. A larger board is refused rather than cut short, so the
// model does not take a part for the whole.
constexpr std::size_t kMaxShownNodes = 1000;

// JSON has no NaN or infinity, so such a coordinate has to leave as null.
Value number_or_null(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }

Value text_or_null(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }

// Asset id → the smallest photo id (byte order) of the task's scope that stands for it.
std::unordered_map<std::string, std::string> scope_photo_map(store::Lease& db, const Task& task) {
  // The scope's ids travel as one JSON array in a single parameter, so their number does not
  // change the SQL. The unary plus keeps SQLite from using an index for that term, which steers
  // the planner towards the photo list. MIN compares text: aliases "p3" and "p10" give "p10".
  auto st = db.prepare(
      "SELECT s.id, MIN(a.photo_id) FROM source_assets s JOIN asset_aliases a ON a.asset_id=s.id "
      "JOIN photos p ON p.id=a.photo_id AND +p.project_id=s.project_id "
      "WHERE +s.project_id=? AND a.photo_id IN (SELECT value FROM json_each(?)) GROUP BY s.id");
  st.bind(1, task.projectId).bind(2, store::encode(Value(task.allowedPhotoIds)));
  std::unordered_map<std::string, std::string> out;
  while (st.step()) out.emplace(st.text_at(0), st.text_at(1));
  return out;
}

// Gives none both for a node without an asset and for an asset that no photo in the task's scope
// stands for. canvas_node_view then reports can_inspect as false.
std::optional<std::string> photo_of(const std::unordered_map<std::string, std::string>& map,
                                    const std::optional<std::string>& asset) {
  if (!asset) return std::nullopt;
  const auto it = map.find(*asset);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The copied node's children through the id map; null stays null.
std::optional<std::string> mapped_children(const std::optional<std::string>& children,
                                           const std::unordered_map<std::string, std::string>& ids) {
  if (!children) return std::nullopt;
  const std::vector<std::string> list =
      contract_read([&] { return read_strings(json::parse_ordered(*children)); });
  Value mapped = Value::array();
  // Order and length of the list are kept: children ["a","b"] with a→n1 and b→n2 become
  // ["n1","n2"].
  for (const std::string& id : list) {
    const auto it = ids.find(id);
    // A child outside the copied selection stops the whole copy. Keeping its old id would make the
    // draft refer to a node of another board.
    if (it == ids.end()) throw AppError("PERMISSION_DENIED", "节点关联不完整");
    mapped.push_back(it->second);
  }
  return store::encode(mapped);
}

// Copies the task's frozen canvas selection onto the new draft, each copy with its node origin.
void clone_source(store::Lease& db, const Task& task, const std::string& draft_id) {
  const std::optional<policy::BoardBaseline> baseline = policy::task_scope::baseline(db, task);
  // A task without a frozen selection keeps the empty board that was just inserted, with no origin
  // rows.
  if (!baseline) return;
  const policy::TaskGrant grant = policy::task_scope::load(db, task);
  const canvas::Board source = contract_read([&] { return canvas::read_board(baseline->board); });
  std::vector<canvas::CanvasNode> nodes;
  nodes.reserve(baseline->nodes.size());
  // Every node is decoded before the first insert of this function, so a malformed baseline fails
  // before any origin or copy is written.
  for (const Value& v : baseline->nodes) nodes.push_back(contract_read([&] { return canvas::read_node(v); }));

  db.prepare(
        "INSERT INTO board_draft_origins(board_id,task_id,source_board_id,source_revision,snapshot_sha256,created_at) "
        "VALUES(?,?,?,?,?,?)")
      .bind(1, draft_id)
      .bind(2, task.id)
      .bind(3, source.id)
      .bind(4, source.revision)
      .bind(5, grant.sourceSha256.value_or(""))
      .bind(6, store::timestamp())
      .run();

  std::unordered_map<std::string, std::string> ids;
  ids.reserve(nodes.size());
  // All new ids are assigned before any node is copied, because a parent may come earlier in the
  // list than its children and mapped_children needs their new ids by then.
  for (const canvas::CanvasNode& n : nodes) ids.emplace(n.id, store::id());
  const std::string now = store::timestamp();
  auto insert = prepare_node_copy(db, true);
  auto origin = db.prepare("INSERT INTO board_draft_node_origins(node_id,board_id,source_node_id,base_json) VALUES(?,?,?,?)");
  for (const canvas::CanvasNode& n : nodes) {
    const std::string& id = ids.at(n.id);
    copy_node(insert, id, draft_id, n, mapped_children(n.childrenJson, ids), now);
    origin.reset();
    origin.bind(1, id).bind(2, draft_id).bind(3, n.id);
    // The base text is taken from the source node, not from the copy, so its id and child list
    // still name the source's nodes.
    origin.bind(4, canvas::written_text([&](std::string& out) { canvas::append_json(out, n); }));
    origin.run();
  }
}

}  // namespace

void insert_task_board(store::Lease& db, const Task& task, const std::string& id, const std::string& title,
                       const std::string& now) {
  // Titles are unique in a project: a taken one is refused in words the model can act on, before
  // the insert would fail on the constraint.
  auto taken = db.prepare("SELECT COUNT(*) FROM boards WHERE project_id=? AND title=?");
  // The count covers the project's boards in every state, so a title used by a board that is not a
  // draft is taken as well.
  taken.bind(1, task.projectId).bind(2, title);
  taken.require_row();
  if (taken.int64_at(0) > 0)
    throw AppError("CONFLICT", "画布标题“" + title + "”已被使用，请换一个标题后再创建草案");
  // The project, the 'draft' state and the owning task written here are what require_task_board
  // tests later. Changing one of them here would lock the task out of its own board.
  db.prepare(
        "INSERT INTO boards(id,project_id,title,state,owning_task_id,created_at,updated_at) VALUES(?,?,?,'draft',?,?,?)")
      .bind(1, id)
      .bind(2, task.projectId)
      .bind(3, title)
      .bind(4, task.id)
      .bind(5, now)
      .bind(6, now)
      .run();
  db.prepare("INSERT INTO board_draft_tasks(board_id,task_id,created_at) VALUES(?,?,?)")
      .bind(1, id)
      .bind(2, task.id)
      .bind(3, now)
      .run();
}

// Both texts take the same 17 parameters and differ only in the literal for visible. A new column
// has to go into both, and into the numbering in copy_node.
store::Statement prepare_node_copy(store::Lease& db, bool visible) {
  return db.prepare(visible ? "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,rotation,z_order,asset_id,"
                              "rendition_ref,content_json,style_json,children_json,locked,visible,created_at,updated_at) "
                              "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,1,?,?)"
                            : "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,rotation,z_order,asset_id,"
                              "rendition_ref,content_json,style_json,children_json,locked,visible,created_at,updated_at) "
                              "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,0,?,?)");
}

// The child list is a separate argument because the node's own list still holds source ids. Asset
// and rendition references are carried over unchanged, and so is the z-order, which keeps the
// copies stacked like the source.
void copy_node(store::Statement& insert, const std::string& id, const std::string& board_id,
               const canvas::CanvasNode& n, const std::optional<std::string>& children, const std::string& now) {
  // SQLite rejects new bindings on a statement that has been stepped and not reset, so the reset
  // comes first on each reuse.
  insert.reset();
  insert.bind(1, id).bind(2, board_id).bind(3, n.nodeType).bind(4, n.x).bind(5, n.y).bind(6, n.width);
  insert.bind(7, n.height).bind(8, n.rotation).bind(9, n.zOrder).bind(10, n.assetId).bind(11, n.renditionRef);
  insert.bind(12, n.contentJson).bind(13, n.styleJson).bind(14, children).bind(15, n.locked ? 1 : 0);
  insert.bind(16, now).bind(17, now);
  insert.run();
}

namespace {

Value create_board_draft(store::Lease& db, const Task& task, const Value& a) {
  // Trimming comes before the length check, so a title made only of spaces counts as 0 characters
  // and is refused.
  const std::string title = args::trimmed(args::text(a, "title", "Agent 草案"));
  if (!args::scalars_within(title, 1, 200)) throw AppError("VALIDATION_ERROR", "标题须为 1–200 字符");
  const std::string id = store::id();
  const std::string now = store::timestamp();
  // The board row goes in before clone_source runs, since the origin rows and node copies name its
  // id.
  insert_task_board(db, task, id, title, now);
  clone_source(db, task, id);
  return {{"board_id", id}, {"owned_by_task", true}, {"state", "draft"}, {"title", title}};
}

Value place_photos_on_board(store::Lease& db, const Task& task, const Value& a) {
  const std::string board_id = args::text(a, "board_id");
  require_task_board(db, task, board_id);
  static const Value kNone = Value::array();
  const Value* found = a.is_object() ? json::optional_member(a, "placements") : nullptr;
  // Missing placements, or a value that is not an array, count as an empty list: nothing is
  // written and placed_count is 0.
  const Value& placements = found && found->is_array() ? *found : kNone;

  // Every photo is checked before anything is written.
  const std::unordered_set<std::string_view> allowed(task.allowedPhotoIds.begin(), task.allowedPhotoIds.end());
  for (const Value& p : placements) {
    const std::string photo = args::text(p, "photo_id");
    if (!photo.empty() && !allowed.contains(photo))
      throw AppError("PERMISSION_DENIED", "照片 " + photo + " 不在任务授权范围内");
  }

  const std::string now = store::timestamp();
  // The given id may be an asset's own id or a photo alias of one, and either way the asset must
  // belong to the task's project. The numbered parameters let both halves share two bindings.
  auto asset = db.prepare(
      "SELECT id FROM source_assets WHERE project_id=?1 AND id=?2 UNION ALL "
      "SELECT a.asset_id FROM asset_aliases a JOIN source_assets s ON s.id=a.asset_id "
      "WHERE a.photo_id=?2 AND s.project_id=?1 LIMIT 1");
  auto next_z = db.prepare(kNextZ);
  auto insert = db.prepare(
      "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,rotation,z_order,asset_id,created_at,updated_at) "
      "VALUES(?,?,'photo',?,?,?,?,0,?,?,?,?)");
  Value nodes = Value::array();
  for (const Value& p : placements) {
    const std::string photo = args::text(p, "photo_id");
    asset.reset();
    asset.bind(1, task.projectId).bind(2, photo);
    if (!asset.step()) throw AppError("NOT_FOUND", "照片不属于当前项目");
    const std::string asset_id = asset.text_at(0);
    const double x = args::number(p, "x", 0), y = args::number(p, "y", 0);
    const double w = args::number(p, "width", 220), h = args::number(p, "height", 160);
    // The rectangle is checked item by item, when earlier placements may already be inserted. A
    // throw here relies on the transaction's owner to undo them.
    canvas::validate_rectangle(x, y, w, h);
    const std::string id = store::id();
    next_z.reset();
    // Asked again for each placement because every insert raises the maximum: three photos on an
    // empty board get 1, 2 and 3.
    next_z.bind(1, board_id);
    next_z.require_row();
    const std::int64_t z = next_z.int64_at(0);
    insert.reset();
    insert.bind(1, id).bind(2, board_id).bind(3, x).bind(4, y).bind(5, w).bind(6, h).bind(7, z).bind(8, asset_id);
    insert.bind(9, now).bind(10, now);
    insert.run();
    nodes.push_back({{"node_id", id}, {"photo_id", photo}, {"x", x}, {"y", y}});
  }
  // Counted before the return, because the braces are evaluated left to right and the list has
  // been moved away by the time placed_count is filled.
  const std::size_t placed = nodes.size();
  return {{"board_id", board_id}, {"nodes", std::move(nodes)}, {"placed_count", placed}};
}

Value get_board(store::Lease& db, const Task& task, const Value& a) {
  const std::string board_id = args::text(a, "board_id");
  const std::unordered_map<std::string, std::string> photos = scope_photo_map(db, task);
  const policy::TaskGrant grant = policy::task_scope::load(db, task);
  Value nodes = Value::array();
  // This test has to come before require_task_board: the source board is not a draft owned by the
  // task and would be refused there.
  if (grant.source && grant.source->boardId == board_id) {
    // The selection as it was frozen at delegation, under the ids the copies' origins name.
    const std::optional<policy::BoardBaseline> baseline = policy::task_scope::baseline(db, task);
    // The grant names a source board, so a missing baseline is an error here, whereas clone_source
    // takes it as nothing to copy.
    if (!baseline) throw AppError("RECOVERY_ERROR", "缺少画布来源");
    const canvas::Board board = contract_read([&] { return canvas::read_board(baseline->board); });
    for (const Value& v : baseline->nodes) {
      const canvas::CanvasNode n = contract_read([&] { return canvas::read_node(v); });
      nodes.push_back(canvas_node_view(n, photo_of(photos, n.assetId), n.id));
    }
    const std::size_t count = nodes.size();
    return {{"board_id", board_id},
            {"node_count", count},
            {"nodes", std::move(nodes)},
            {"revision", board.revision},
            {"source", "task_baseline"}};
  }
  require_task_board(db, task, board_id);
  // The left join keeps nodes that have no origin, such as placed photos, with a null
  // source_node_id. Equal z-orders fall back to rowid, so the order is stable between calls.
  auto st = db.prepare(
      "SELECT n.*, o.source_node_id FROM canvas_nodes n LEFT JOIN board_draft_node_origins o ON o.node_id=n.id "
      "WHERE n.board_id=? AND n.visible=1 ORDER BY n.z_order, n.rowid LIMIT ?");
  // One row more than the limit is requested: 1000 nodes pass, and a row 1001 shows that the board
  // is too large without reading the rest.
  st.bind(1, board_id).bind(2, static_cast<std::int64_t>(kMaxShownNodes + 1));
  std::vector<std::pair<canvas::CanvasNode, std::optional<std::string>>> rows;
  while (st.step()) {
    if (rows.size() == kMaxShownNodes) throw AppError("VALIDATION_ERROR", "请把方案拆分成较小的创作范围");
    rows.emplace_back(canvas::node_from_row(st), st.opt_text("source_node_id"));
  }
  for (const auto& [n, source] : rows) nodes.push_back(canvas_node_view(n, photo_of(photos, n.assetId), source));
  const std::size_t count = nodes.size();
  return {{"board_id", board_id}, {"node_count", count}, {"nodes", std::move(nodes)}};
}

}  // namespace

// The ownership check is left to the branches because they differ: creating has no board yet, and
// get_board may show the frozen source.
Value execute_canvas_tool(store::Lease& db, const Task& task, std::string_view name, const Value& args) {
  if (name == "create_board_draft") return create_board_draft(db, task, args);
  if (name == "place_photos_on_board") return place_photos_on_board(db, task, args);
  if (name == "get_board") return get_board(db, task, args);
  throw AppError("PERMISSION_DENIED", "未知画布工具 " + std::string(name));
}

void require_task_board(store::Lease& db, const Task& task, std::string_view board_id) {
  auto st = db.prepare(
      "SELECT COUNT(*) FROM boards WHERE id=? AND project_id=? AND state='draft' AND owning_task_id=?");
  st.bind(1, board_id).bind(2, task.projectId).bind(3, task.id);
  st.require_row();
  if (st.int64_at(0) != 1) throw AppError("PERMISSION_DENIED", "只能编辑当前任务拥有的画布草案");
}

// can_inspect depends on the photo id alone, so callers must pass an id only when the task may
// look at that photo.
Value canvas_node_view(const canvas::CanvasNode& node, const std::optional<std::string>& photo_id,
                       const std::optional<std::string>& source_node_id) {
  return {{"asset_id", text_or_null(node.assetId)},
          {"can_inspect", photo_id.has_value()},
          {"children", text_or_null(node.childrenJson)},
          {"content", text_or_null(node.contentJson)},
          {"height", number_or_null(node.height)},
          {"id", node.id},
          {"locked", node.locked},
          {"photo_id", text_or_null(photo_id)},
          {"source_node_id", text_or_null(source_node_id)},
          {"type", node.nodeType},
          {"width", number_or_null(node.width)},
          {"x", number_or_null(node.x)},
          {"y", number_or_null(node.y)},
          {"z", node.zOrder}};
}

// Nothing is reserved: two calls without an insert between them return the same number, so ask
// again after each new node.
std::int64_t next_z_order(store::Lease& db, std::string_view board_id) {
  auto st = db.prepare(kNextZ);
  st.bind(1, board_id);
  st.require_row();
  return st.int64_at(0);
}

}  // namespace halvesta::agent::canvas_edit
