/*
 * Applies one canvas operation inside a transaction the caller already holds, and returns its JSON
 * result with a flag for whether it changed anything. `apply_canvas_operation` visits the
 * operation's variant with `Executor`, whose overloads call the matching `*_tx` function or hand
 * over to the registered editorial actions. The node and annotation functions check their input
 * and the board, write the row, then append a canvas log record. `framed` derives the flag from
 * that log, so a function that finds nothing to do must return before logging. Nothing here
 * commits or rolls back: a throw can leave earlier rows written, and the caller must discard the
 * transaction.
 */
#include "canvas/canvas_executor.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/text.h"
#include "canvas/command_statements.h"
#include "canvas/op_log.h"
#include "engine/promotion/promotion.h"
#include "store/domain.h"
#include "store/json_text.h"

namespace halvesta::canvas {
namespace {

// Null until `set_editorial_actions` is called. The pointer does not own its object, which must
// outlive every operation that may load it.
std::atomic<const EditorialActions*> editorial_actions{nullptr};

// Largest absolute coordinate accepted, inclusive. `move_nodes_tx` repeats this number as a
// literal inside its SQL, so the two must be changed together.
constexpr double kLimit = 1e9;

AppError invalid(const char* message) { return AppError("VALIDATION_ERROR", message); }
AppError not_found(std::string message) { return AppError("NOT_FOUND", std::move(message)); }

// Infinity and NaN are refused as well as large values, so whatever passes can be stored and
// compared in SQL as an ordinary number.
bool within(double v) { return std::isfinite(v) && std::fabs(v) <= kLimit; }

// Marks the end of the log before an operation runs; `logged_since` later looks past this mark. An
// empty log gives 0, which lies below the row ids SQLite assigns by default, so the first record
// ever written is still found.
std::int64_t op_log_end(store::Lease& tx) {
  Prepared st(tx, "SELECT COALESCE(MAX(rowid),0) FROM canvas_op_log");
  st->require_row();
  return st->int64_at(0);
}

// The rows after `start`, found by row id: "+board_id" keeps SQLite from walking the board's whole
// log through its board index instead.
bool logged_since(store::Lease& tx, std::int64_t start, std::string_view board_id) {
  Prepared st(tx, "SELECT EXISTS(SELECT 1 FROM canvas_op_log WHERE rowid>? AND +board_id=?)");
  st->bind(1, start).bind(2, board_id);
  st->require_row();
  return st->int64_at(0) != 0;
}

// Both ids must match the same row, so a board of another project looks exactly like one that does
// not exist.
bool board_of_project(store::Lease& tx, std::string_view board_id, std::string_view project_id) {
  Prepared st(tx, "SELECT id FROM boards WHERE id=? AND project_id=?");
  st->bind(1, board_id).bind(2, project_id);
  return st->step();
}

void require_board(store::Lease& tx, std::string_view board_id, std::string_view project_id,
                   const char* message = "画布不存在") {
  if (!board_of_project(tx, board_id, project_id)) throw not_found(message);
}

// Hidden nodes count too, because there is no filter on `visible`. With z orders 1, 2 and a
// deleted 3, the next node gets 4, so the deleted one keeps its own place if it is shown again. An
// empty board starts at 1.
std::int64_t next_z(store::Lease& tx, std::string_view board_id) {
  Prepared st(tx, "SELECT COALESCE(MAX(z_order),0)+1 FROM canvas_nodes WHERE board_id=?");
  st->bind(1, board_id);
  st->require_row();
  return st->int64_at(0);
}

// `Executor` passes the operation id here, so the row a command creates carries an id the sender
// already knows. Without one, a fresh id is made.
std::string id_or_new(std::optional<std::string> id) { return id ? std::move(*id) : store::id(); }

// Must run after `insert_node` in the same transaction: this record is what makes `framed` report
// a change for a new node.
void log_added(store::Lease& tx, std::string_view project_id, const CanvasNode& node) {
  json::Value op = json::Value::object();
  op["nodeId"] = node.id;
  op["nodeType"] = node.nodeType;
  json::Value undo = json::Value::object();
  undo["nodeId"] = node.id;
  log_canvas_op(tx, project_id, node.boardId, "add_node", op, undo);
}

// A new node with the shared defaults: no rotation, unlocked, visible, created now on top.
CanvasNode new_node(store::Lease& tx, std::string id, std::string board_id, std::string type) {
  CanvasNode n;
  n.id = std::move(id);
  n.boardId = std::move(board_id);
  n.nodeType = std::move(type);
  n.zOrder = next_z(tx, n.boardId);
  n.createdAt = store::timestamp();
  n.updatedAt = n.createdAt;
  return n;
}

// Rotation is the literal 0 in the column list, so from `z_order` on, parameter numbers are one
// behind the column positions: the ninth column is parameter 8. `rendition_ref`, `locked` and
// `visible` are not named and take the table's defaults.
void insert_node(store::Lease& tx, const CanvasNode& n) {
  Prepared st(tx,
              "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,rotation,z_order,asset_id,content_json,"
              "style_json,children_json,created_at,updated_at) VALUES(?,?,?,?,?,?,?,0,?,?,?,?,?,?,?)");
  st->bind(1, n.id).bind(2, n.boardId).bind(3, n.nodeType).bind(4, n.x).bind(5, n.y).bind(6, n.width);
  st->bind(7, n.height).bind(8, n.zOrder).bind(9, n.assetId).bind(10, n.contentJson).bind(11, n.styleJson);
  st->bind(12, n.childrenJson).bind(13, n.createdAt).bind(14, n.updatedAt);
  st->run();
}

json::Value strings_value(const std::vector<std::string>& list) {
  json::Value a = json::Value::array();
  for (const std::string& s : list) a.push_back(s);
  return a;
}

// No color gives no style at all rather than an empty object, so callers can assign the result
// straight to `styleJson`.
std::optional<std::string> color_style(const std::optional<std::string>& color) {
  if (!color) return std::nullopt;
  json::Value style = json::Value::object();
  style["color"] = *color;
  return store::encode(style);
}

// The guard every node update carries: the node's board belongs to the command's project.
constexpr const char* kInProject = " AND EXISTS(SELECT 1 FROM boards WHERE id=? AND project_id=?)";

// The SQL passed in must already end inside a WHERE clause, since the guard starts with AND. It
// adds two parameters after the statement's own, board id and then project id, which is why
// callers bind the board id twice.
std::string guarded(const char* sql) { return std::string(sql) + kInProject; }

// Notes the end of the log, runs the operation, then asks whether a record for the request's board
// appeared. Example: with the mark at 40, a resize to the same size logs nothing and yields false,
// while a real resize adds row 41 and yields true. Records for another board do not count.
template <typename Result>
OperationResult framed(store::Lease& tx, const CanvasCommandRequest& request, Result&& run) {
  const std::int64_t start = op_log_end(tx);
  json::Value value = run();
  return {std::move(value), logged_since(tx, start, request.boardId)};
}

// Holds references only, so it must not outlive the `apply_canvas_operation` call that builds it.
// Operations that create a node or annotation return it as JSON; the other edits return null.
struct Executor {
  store::Lease& tx;
  const CanvasCommandRequest& request;
  const CanvasOperation& operation;

  const std::string& project() const { return request.projectId; }

  // The board takes the request's board id as its own id. `create_board_tx` writes no canvas log
  // record, so `framed` would report false here; the flag is set directly, as a return without a
  // throw means the row was inserted.
  OperationResult operator()(const CreateBoardCommand& c) const {
    return {to_value(create_board_tx(tx, project(), c, request.boardId)), true};
  }
  OperationResult operator()(const PlacePhotoNodeCommand& c) const {
    return framed(tx, request, [&] { return to_value(place_photo_node_tx(tx, project(), c, operation.opId)); });
  }
  OperationResult operator()(const MoveNodesCommand& c) const {
    return framed(tx, request, [&] {
      move_nodes_tx(tx, project(), c);
      return json::Value(nullptr);
    });
  }
  OperationResult operator()(const AddTextNodeCommand& c) const {
    return framed(tx, request, [&] { return to_value(add_text_node_tx(tx, project(), c, operation.opId)); });
  }
  OperationResult operator()(const SetNodeTextCommand& c) const {
    return framed(tx, request, [&] {
      set_node_text_tx(tx, project(), c);
      return json::Value(nullptr);
    });
  }
  OperationResult operator()(const AddReferenceNodeCommand& c) const {
    return framed(tx, request, [&] { return to_value(add_reference_node_tx(tx, project(), c, operation.opId)); });
  }
  OperationResult operator()(const DeleteNodeCommand& c) const {
    return framed(tx, request, [&] {
      delete_node_tx(tx, project(), c);
      return json::Value(nullptr);
    });
  }
  OperationResult operator()(const AddAnnotationCommand& c) const {
    return framed(tx, request, [&] { return to_value(add_annotation_tx(tx, project(), c, operation.opId)); });
  }
  // The command is paired with `request.boardId`, because the check that the comment sits on the
  // right board needs a board id passed separately.
  OperationResult operator()(const ResolveAnnotationCommand& c) const {
    return framed(tx, request, [&] {
      resolve_annotation_tx(tx, project(), request.boardId, c);
      return json::Value(nullptr);
    });
  }
  OperationResult operator()(const AddArrowCommand& c) const {
    return framed(tx, request, [&] { return to_value(add_arrow_tx(tx, project(), c, operation.opId)); });
  }
  OperationResult operator()(const AddInkCommand& c) const {
    return framed(tx, request, [&] { return to_value(add_ink_tx(tx, project(), c, operation.opId)); });
  }
  OperationResult operator()(const GroupNodesCommand& c) const {
    return framed(tx, request, [&] { return to_value(group_nodes_cmd_tx(tx, project(), c, operation.opId)); });
  }
  OperationResult operator()(const ResizeNodesCommand& c) const {
    return framed(tx, request, [&] {
      resize_node_tx(tx, project(), c);
      return json::Value(nullptr);
    });
  }
  OperationResult operator()(const SetNodeLockedCommand& c) const {
    return framed(tx, request, [&] {
      set_node_locked_tx(tx, project(), c);
      return json::Value(nullptr);
    });
  }
  // The boolean from the history step serves both as the result value and as the change flag, so
  // an undo that reports false is a successful operation that changed nothing, not an error.
  OperationResult operator()(const UndoCanvasCommand& c) const {
    const bool done = undo_canvas_tx(tx, project(), c.boardId);
    return {json::Value(done), done};
  }
  OperationResult operator()(const RedoCanvasCommand& c) const {
    const bool done = redo_canvas_tx(tx, project(), c.boardId);
    return {json::Value(done), done};
  }
  // Adoption edits only the `boards` row and logs nothing, so the flag is set by hand. A board
  // that is not an owned draft throws before this point.
  OperationResult operator()(const AdoptBoardDraftCommand& c) const {
    adopt_board_draft_tx(tx, project(), c.boardId);
    return {json::Value(nullptr), true};
  }
  // Catches each action type that has no overload above; a non-template overload wins over this
  // one when both match exactly. A new action type added to the variant therefore compiles without
  // an overload and is silently sent to the editorial actions.
  template <typename Editorial>
  OperationResult operator()(const Editorial&) const {
    // The pointer is loaded once into a local, so the null check and the call use the same value
    // even if another thread replaces it in between.
    const EditorialActions* actions = editorial_actions.load();
    if (!actions) throw AppError("NOT_IMPLEMENTED", "此审稿操作尚不可用");
    return actions->apply(tx, request, operation);
  }
};

}  // namespace

// Passing null withdraws the actions, after which editorial operations fail with
// "NOT_IMPLEMENTED".
void set_editorial_actions(const EditorialActions* actions) { editorial_actions.store(actions); }

// Only JSON errors are translated here. An `AppError` from a `*_tx` function passes through
// unchanged, so its code and message reach the caller as they were thrown.
OperationResult apply_canvas_operation(store::Lease& tx, const CanvasCommandRequest& request,
                                       const CanvasOperation& operation) {
  try {
    return std::visit(Executor{tx, request, operation}, operation.action);
  } catch (const json::JsonError& e) {
    // A result that cannot be turned into JSON.
    throw writer_failure(e);
  }
}

// ---- creation --------------------------------------------------------------------------------

Board create_board_tx(store::Lease& tx, std::string_view project_id, const CreateBoardCommand& cmd,
                      std::optional<std::string> id) {
  // The trimmed title is the one measured and stored. The limit counts Unicode scalars, not bytes:
  // 200 Chinese characters pass although they take about 600 bytes in UTF-8, and a title of only
  // spaces is refused as empty.
  const std::string title(base::trim_unicode(cmd.title));
  if (title.empty() || base::count_scalars(title) > 200) throw invalid("画布标题须为 1–200 字符");
  agent::require_local(tx, project_id);
  Board b;
  b.id = id_or_new(std::move(id));
  b.project_id = std::string(project_id);
  b.title = title;
  b.state = "draft";
  // The INSERT below does not name `revision`, so this value agrees with the stored row only while
  // the table's default is also 1.
  b.revision = 1;
  b.created_at = store::timestamp();
  b.updated_at = b.created_at;
  store::Statement st =
      tx.prepare("INSERT INTO boards(id,project_id,title,state,created_at,updated_at) VALUES(?,?,?,'draft',?,?)");
  st.bind(1, b.id).bind(2, b.project_id).bind(3, b.title).bind(4, b.created_at).bind(5, b.updated_at);
  st.run();
  return b;
}

CanvasNode place_photo_node_tx(store::Lease& tx, std::string_view project_id, const PlacePhotoNodeCommand& cmd,
                               std::optional<std::string> id) {
  validate_rectangle(cmd.x, cmd.y, cmd.width, cmd.height);
  agent::require_local(tx, project_id);
  require_board(tx, cmd.boardId, project_id, "画布不存在或不属于此项目");
  // Filled from the row that was found, not from `cmd.assetId`. If the command names photo P whose
  // alias points to asset A, the node stores A. The project filter applies to the resolved asset,
  // so an alias leading into another project ends in "NOT_FOUND".
  std::string asset;
  {
    // A master asset of the project, or a photo of the project standing for its master asset.
    store::Statement st = tx.prepare(
        "SELECT id FROM source_assets WHERE project_id=? AND (id=? OR id=(SELECT asset_id FROM asset_aliases WHERE "
        "photo_id=?))");
    st.bind(1, project_id).bind(2, cmd.assetId).bind(3, cmd.assetId);
    if (!st.step()) throw not_found("资产不存在");
    asset = st.text_at(0);
  }
  CanvasNode n = new_node(tx, id_or_new(std::move(id)), cmd.boardId, "photo");
  n.x = cmd.x;
  n.y = cmd.y;
  n.width = cmd.width;
  n.height = cmd.height;
  n.assetId = std::move(asset);
  insert_node(tx, n);
  log_added(tx, project_id, n);
  return n;
}

CanvasNode add_text_node_tx(store::Lease& tx, std::string_view project_id, const AddTextNodeCommand& cmd,
                            std::optional<std::string> id) {
  if (cmd.nodeType != "text" && cmd.nodeType != "sticky" && cmd.nodeType != "shape")
    throw invalid("节点类型须为 text/sticky/shape");
  validate_rectangle(cmd.x, cmd.y, cmd.width, cmd.height);
  // There is only an upper limit, so a node may be created with empty text, whereas
  // `set_node_text_tx` refuses text that is blank after trimming. The text is stored untrimmed.
  if (base::count_scalars(cmd.content) > 5000) throw invalid("内容不超过 5000 字符");
  agent::require_local(tx, project_id);
  require_board(tx, cmd.boardId, project_id);
  CanvasNode n = new_node(tx, id_or_new(std::move(id)), cmd.boardId, cmd.nodeType);
  n.x = cmd.x;
  n.y = cmd.y;
  n.width = cmd.width;
  n.height = cmd.height;
  json::Value content = json::Value::object();
  content["text"] = cmd.content;
  n.contentJson = store::encode(content);
  n.styleJson = color_style(cmd.color);
  insert_node(tx, n);
  log_added(tx, project_id, n);
  return n;
}

CanvasNode add_reference_node_tx(store::Lease& tx, std::string_view project_id, const AddReferenceNodeCommand& cmd,
                                 std::optional<std::string> id) {
  if (cmd.kind != "link" && cmd.kind != "note") throw invalid("参考类型须为 link/note");
  // The URL rule applies to links only; a note may come without a URL, and one it does carry is
  // stored as given. The lengths here are bytes, unlike the title's, which are scalars.
  if (cmd.kind == "link" &&
      (!cmd.url || cmd.url->size() < 8 || cmd.url->size() > 2000 || !cmd.url->starts_with("https://")))
    throw invalid("链接参考必须携带 https URL");
  // Trimming serves only the blank check. The length is measured on the title as sent, surrounding
  // spaces included, and that same text is stored.
  if (base::trim_unicode(cmd.title).empty() || base::count_scalars(cmd.title) > 200)
    throw invalid("参考标题 1-200 字符");
  validate_rectangle(cmd.x, cmd.y, cmd.width, cmd.height);
  agent::require_local(tx, project_id);
  require_board(tx, cmd.boardId, project_id);
  CanvasNode n = new_node(tx, id_or_new(std::move(id)), cmd.boardId, "reference");
  n.x = cmd.x;
  n.y = cmd.y;
  n.width = cmd.width;
  n.height = cmd.height;
  // Writes absent fields as JSON null instead of dropping them, so the stored content has the same
  // seven keys for each reference.
  const auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  json::Value content = json::Value::object();
  content["author"] = opt(cmd.author);
  content["content"] = opt(cmd.content);
  content["kind"] = cmd.kind;
  content["license"] = opt(cmd.license);
  content["source"] = opt(cmd.source);
  content["title"] = cmd.title;
  content["url"] = opt(cmd.url);
  n.contentJson = store::encode(content);
  insert_node(tx, n);
  log_added(tx, project_id, n);
  // The returned node is built from the stored row rather than from `n`, so columns the INSERT
  // left to the table's defaults appear with their real values. The column list has to stay in
  // step with what `node_from_row` reads.
  store::Statement st = tx.prepare(
      "SELECT id,board_id,node_type,x,y,width,height,rotation,z_order,asset_id,rendition_ref,content_json,style_json,"
      "children_json,locked,visible,created_at,updated_at FROM canvas_nodes WHERE id=?");
  st.bind(1, n.id);
  if (!st.step()) throw AppError("DATABASE", "本地数据库操作失败：新建的参考节点未能读回");
  return node_from_row(st);
}

CanvasNode add_arrow_tx(store::Lease& tx, std::string_view project_id, const AddArrowCommand& cmd,
                        std::optional<std::string> id) {
  agent::require_local(tx, project_id);
  require_board(tx, cmd.boardId, project_id);
  {
    // Both ends must be visible nodes of this same board. A locked node is accepted, since an
    // arrow does not alter its ends. The statement is prepared once and reset before each bind.
    store::Statement st = tx.prepare("SELECT COUNT(*) FROM canvas_nodes WHERE id=? AND board_id=? AND visible=1");
    for (const std::string* end : {&cmd.fromNodeId, &cmd.toNodeId}) {
      st.reset();
      st.bind(1, *end).bind(2, cmd.boardId);
      st.require_row();
      if (st.int64_at(0) == 0) throw not_found("节点 " + *end + " 不存在");
    }
  }
  CanvasNode n = new_node(tx, id_or_new(std::move(id)), cmd.boardId, "arrow");
  n.styleJson = color_style(cmd.color);
  // Order carries the direction: the first child is the start and the second the end. These ids
  // are the arrow's only geometry here, as its position and size are not set.
  n.childrenJson = store::encode(strings_value({cmd.fromNodeId, cmd.toNodeId}));
  insert_node(tx, n);
  log_added(tx, project_id, n);
  return n;
}

CanvasNode add_ink_tx(store::Lease& tx, std::string_view project_id, const AddInkCommand& cmd,
                      std::optional<std::string> id) {
  // The point count is checked first, which bounds the work of the loop below to 10000 points.
  if (cmd.points.empty() || cmd.points.size() > 10000) throw invalid("笔迹须为 1–10000 个点");
  const char* bad = "笔迹的位置、压力或线宽无效";
  // Negative sizes are refused but zero is allowed, so a single dot or a perfectly straight
  // horizontal or vertical stroke can be stored.
  if (!within(cmd.x) || !within(cmd.y) || !within(cmd.width) || !within(cmd.height) || cmd.width < 0 ||
      cmd.height < 0)
    throw invalid(bad);
  if (cmd.strokeWidth && !(std::isfinite(*cmd.strokeWidth) && *cmd.strokeWidth >= 0.1 && *cmd.strokeWidth <= 1000))
    throw invalid(bad);
  for (const InkPoint& p : cmd.points) {
    if (!within(p.x) || !within(p.y)) throw invalid(bad);
    // Pressure is optional for each point; when present it must lie from 0 to 1 inclusive. One bad
    // point refuses the whole stroke before anything is written.
    if (p.pressure && !(std::isfinite(*p.pressure) && *p.pressure >= 0 && *p.pressure <= 1)) throw invalid(bad);
  }
  agent::require_local(tx, project_id);
  require_board(tx, cmd.boardId, project_id);
  CanvasNode n = new_node(tx, id_or_new(std::move(id)), cmd.boardId, "ink");
  n.x = cmd.x;
  n.y = cmd.y;
  n.width = cmd.width;
  n.height = cmd.height;
  json::Value points = json::Value::array();
  for (const InkPoint& p : cmd.points) points.push_back(to_value(p));
  json::Value content = json::Value::object();
  content["points"] = std::move(points);
  n.contentJson = store::encode(content);
  json::Value style = json::Value::object();
  // Defaults are written into the stored style, so an ink node always carries both keys and a
  // later change to these defaults would not affect strokes already saved.
  style["color"] = cmd.color.value_or("#ff6b6b");
  style["strokeWidth"] = cmd.strokeWidth.value_or(2.0);
  n.styleJson = store::encode(style);
  insert_node(tx, n);
  log_added(tx, project_id, n);
  return n;
}

CanvasNode group_nodes_cmd_tx(store::Lease& tx, std::string_view project_id, const GroupNodesCommand& cmd,
                              std::optional<std::string> id) {
  {
    // Sorting a copy brings equal ids together for `adjacent_find`: b, a, b becomes a, b, b and is
    // refused. `cmd.nodeIds` itself stays untouched, because its order is what gets stored as the
    // group's children.
    std::vector<std::string> sorted = cmd.nodeIds;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty() || sorted.size() > 100 || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
      throw invalid("分组须包含 1–100 个不重复的节点");
  }
  const std::string label(base::trim_unicode(cmd.label));
  if (label.empty() || base::count_scalars(label) > 50) throw invalid("分组标签须为 1–50 字符");
  agent::require_local(tx, project_id);
  require_board(tx, cmd.boardId, project_id);
  {
    // Each member is checked on its own so that the error can name the node at fault. Hidden and
    // locked nodes, and nodes of another board, all fail in the same way.
    store::Statement st = tx.prepare(
        "SELECT COUNT(*) FROM canvas_nodes WHERE id=? AND board_id=? AND visible=1 AND locked=0");
    for (const std::string& member : cmd.nodeIds) {
      st.reset();
      st.bind(1, member).bind(2, cmd.boardId);
      st.require_row();
      if (st.int64_at(0) == 0) throw not_found("节点 " + member + " 不存在或已锁定");
    }
  }
  const std::string members = store::encode(strings_value(cmd.nodeIds));
  // The box runs from the smallest corner to the largest far edge. Nodes at (10, 20) sized 100×50
  // and at (60, 0) sized 30×40 give x 10 to 110 and y 0 to 70, so the group is placed at (10, 0)
  // with size 100×70.
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  {
    // Arrows are stored at 0, 0, 0, 0 and follow their ends: they take no part in the box.
    store::Statement st = tx.prepare(
        "SELECT MIN(x),MIN(y),MAX(x+width),MAX(y+height) FROM canvas_nodes WHERE board_id=? AND id IN (SELECT value "
        "FROM json_each(?)) AND node_type<>'arrow'");
    st.bind(1, cmd.boardId).bind(2, members);
    const AppError no_box("VALIDATION_ERROR", "无法计算分组包围盒");
    // An aggregate query returns a row even when nothing matches, with NULL in each column. That
    // happens when the members are all arrows, so the null test is what refuses such a group.
    if (!st.step() || st.is_null_at(0)) throw no_box;
    x0 = st.real_at(0);
    y0 = st.real_at(1);
    x1 = st.real_at(2);
    y1 = st.real_at(3);
    try {
      validate_rectangle(x0, y0, x1 - x0, y1 - y0);
    } catch (const AppError&) {
      // Replaces the rectangle check's own message, which would speak of coordinates the user
      // never entered, with one about the group.
      throw no_box;
    }
  }
  CanvasNode n = new_node(tx, id_or_new(std::move(id)), cmd.boardId, "group");
  n.x = x0;
  n.y = y0;
  n.width = x1 - x0;
  n.height = y1 - y0;
  json::Value content = json::Value::object();
  content["label"] = label;
  n.contentJson = store::encode(content);
  n.childrenJson = members;
  insert_node(tx, n);
  log_added(tx, project_id, n);
  return n;
}

// ---- editing ---------------------------------------------------------------------------------

void move_nodes_tx(store::Lease& tx, std::string_view project_id, const MoveNodesCommand& cmd) {
  const std::string ids = store::encode(strings_value(cmd.nodeIds));
  {
    // Runs over the whole list before the first update, so an out-of-range move is refused as a
    // whole. A node at x 999999990 moved by 20 would reach 1000000010 and fails; landing exactly
    // on 1000000000 is accepted.
    store::Statement st = tx.prepare(
        "SELECT EXISTS(SELECT 1 FROM canvas_nodes WHERE board_id=? AND id IN (SELECT value FROM json_each(?)) AND "
        "(ABS(x+?)>1000000000 OR ABS(y+?)>1000000000))");
    st.bind(1, cmd.boardId).bind(2, ids).bind(3, cmd.dx).bind(4, cmd.dy);
    st.require_row();
    if (st.int64_at(0) != 0) throw invalid("节点位置超出画布范围");
  }
  agent::require_local(tx, project_id);
  // Taken once, so nodes moved together share one `updated_at`.
  const std::string now = store::timestamp();
  store::Statement st = tx.prepare(guarded(
      "UPDATE canvas_nodes SET x=x+?, y=y+?, updated_at=? WHERE id=? AND board_id=? AND visible=1 AND locked=0"));
  for (const std::string& node : cmd.nodeIds) {
    st.reset();
    st.bind(1, cmd.dx).bind(2, cmd.dy).bind(3, now).bind(4, node).bind(5, cmd.boardId).bind(6, cmd.boardId);
    st.bind(7, project_id);
    // Zero rows means the node is missing, hidden, locked, on another board or in another project.
    // Nodes earlier in the list are already moved by then, so the caller has to roll back.
    if (st.run() == 0) throw not_found("节点 " + node + " 不存在、已锁定或不属于此项目");
  }
  json::Value data = json::Value::object();
  data["dx"] = cmd.dx;
  data["dy"] = cmd.dy;
  data["nodeIds"] = strings_value(cmd.nodeIds);
  // One record covers the whole move, and the same object serves as operation and undo data: the
  // offsets and ids are enough to apply the move or, with the signs turned, to reverse it.
  log_canvas_op(tx, project_id, cmd.boardId, "move", data, data);
}

void resize_node_tx(store::Lease& tx, std::string_view project_id, const ResizeNodesCommand& cmd) {
  validate_rectangle(0, 0, cmd.width, cmd.height);
  const auto in_range = [](double v) { return v >= 20 && v <= 10000; };
  // Written as a positive range test, so NaN, for which each comparison is false, is refused too.
  // Both limits are inclusive.
  if (!in_range(cmd.width) || !in_range(cmd.height)) throw invalid("尺寸须在 20–10000 之间");
  agent::require_local(tx, project_id);
  double width = 0, height = 0;
  {
    store::Statement st = tx.prepare(guarded(
        "SELECT width,height FROM canvas_nodes WHERE id=? AND board_id=? AND visible=1 AND locked=0"));
    st.bind(1, cmd.nodeId).bind(2, cmd.boardId).bind(3, cmd.boardId).bind(4, project_id);
    if (!st.step()) throw not_found("节点不存在或已锁定");
    width = st.real_at(0);
    height = st.real_at(1);
  }
  // Returns without touching `updated_at` or the log, so `framed` reports no change for a resize
  // to the current size.
  if (width == cmd.width && height == cmd.height) return;
  store::Statement st = tx.prepare(guarded(
      "UPDATE canvas_nodes SET width=?, height=?, updated_at=? WHERE id=? AND board_id=? AND visible=1 AND locked=0"));
  st.bind(1, cmd.width).bind(2, cmd.height).bind(3, store::timestamp()).bind(4, cmd.nodeId).bind(5, cmd.boardId);
  st.bind(6, cmd.boardId).bind(7, project_id);
  if (st.run() == 0) throw not_found("节点不存在或已锁定");
  const auto size = [](double w, double h) {
    json::Value v = json::Value::object();
    v["height"] = h;
    v["width"] = w;
    return v;
  };
  json::Value data = json::Value::object();
  data["after"] = size(cmd.width, cmd.height);
  data["before"] = size(width, height);
  data["nodeId"] = cmd.nodeId;
  log_canvas_op(tx, project_id, cmd.boardId, "resize", data, data);
}

void set_node_text_tx(store::Lease& tx, std::string_view project_id, const SetNodeTextCommand& cmd) {
  if (base::trim_unicode(cmd.text).empty()) throw invalid("内容不能为空");
  if (base::count_scalars(cmd.text) > 5000) throw invalid("内容不超过 5000 字符");
  agent::require_local(tx, project_id);
  std::string before;
  {
    // Reads the whole stored JSON, not just the text, because it becomes the "before" value in the
    // log. A NULL column is read as an empty object, so it can still be compared and recorded.
    store::Statement st = tx.prepare(guarded(
        "SELECT COALESCE(content_json,'{}') FROM canvas_nodes WHERE id=? AND board_id=? AND node_type IN "
        "('text','sticky','shape') AND visible=1 AND locked=0"));
    st.bind(1, cmd.nodeId).bind(2, cmd.boardId).bind(3, cmd.boardId).bind(4, project_id);
    if (!st.step()) throw not_found("节点不存在、已锁定或不是文字节点");
    before = st.text_at(0);
  }
  json::Value content = json::Value::object();
  content["text"] = cmd.text;
  const std::string after = store::encode(content);
  // Compares encoded JSON, not plain text. For "Hi" the new value is {"text":"Hi"}; only an
  // identical stored string counts as unchanged. Content holding further keys differs and is
  // replaced by the single `text` key.
  if (after == before) return;
  // The node type is not tested again: the SELECT above already did so in this same transaction.
  store::Statement st = tx.prepare(guarded(
      "UPDATE canvas_nodes SET content_json=?, updated_at=? WHERE id=? AND board_id=? AND visible=1 AND locked=0"));
  st.bind(1, after).bind(2, store::timestamp()).bind(3, cmd.nodeId).bind(4, cmd.boardId).bind(5, cmd.boardId);
  st.bind(6, project_id);
  if (st.run() == 0) throw not_found("节点不存在或已锁定");
  json::Value data = json::Value::object();
  data["after"] = after;
  data["before"] = before;
  data["nodeId"] = cmd.nodeId;
  log_canvas_op(tx, project_id, cmd.boardId, "set_text", data, data);
}

void set_node_locked_tx(store::Lease& tx, std::string_view project_id, const SetNodeLockedCommand& cmd) {
  agent::require_local(tx, project_id);
  bool locked = false;
  {
    // Unlike the other edits, this does not ask for `locked=0`; with that condition a locked node
    // could never be unlocked.
    store::Statement st =
        tx.prepare(guarded("SELECT locked FROM canvas_nodes WHERE id=? AND board_id=? AND visible=1"));
    st.bind(1, cmd.nodeId).bind(2, cmd.boardId).bind(3, cmd.boardId).bind(4, project_id);
    if (!st.step()) throw not_found("节点不存在");
    locked = st.int64_at(0) != 0;
  }
  if (locked == cmd.locked) return;
  store::Statement st =
      tx.prepare(guarded("UPDATE canvas_nodes SET locked=?, updated_at=? WHERE id=? AND board_id=?"));
  st.bind(1, std::int64_t{cmd.locked ? 1 : 0}).bind(2, store::timestamp()).bind(3, cmd.nodeId).bind(4, cmd.boardId);
  st.bind(5, cmd.boardId).bind(6, project_id);
  if (st.run() == 0) throw not_found("节点不存在");
  json::Value data = json::Value::object();
  data["after"] = cmd.locked;
  data["before"] = locked;
  data["nodeId"] = cmd.nodeId;
  log_canvas_op(tx, project_id, cmd.boardId, "set_lock", data, data);
}

void delete_node_tx(store::Lease& tx, std::string_view project_id, const DeleteNodeCommand& cmd) {
  agent::require_local(tx, project_id);
  // Deleting only hides the node. The row and its content stay, which leaves something to bring
  // back, and groups or arrows listing this id in `children_json` are not changed. A locked node
  // gets the same "NOT_FOUND" as a missing one.
  store::Statement st = tx.prepare(guarded(
      "UPDATE canvas_nodes SET visible=0, updated_at=? WHERE id=? AND board_id=? AND visible=1 AND locked=0"));
  st.bind(1, store::timestamp()).bind(2, cmd.nodeId).bind(3, cmd.boardId).bind(4, cmd.boardId).bind(5, project_id);
  if (st.run() == 0) throw not_found("节点不存在");
  json::Value data = json::Value::object();
  data["nodeId"] = cmd.nodeId;
  log_canvas_op(tx, project_id, cmd.boardId, "delete_node", data, data);
}

BoardAnnotation add_annotation_tx(store::Lease& tx, std::string_view project_id, const AddAnnotationCommand& cmd,
                                  std::optional<std::string> id) {
  agent::require_local(tx, project_id);
  if (!within(cmd.x) || !within(cmd.y)) throw invalid("评论位置无效");
  // The trimmed body is both measured and stored, so a comment of only whitespace is refused.
  const std::string body(base::trim_unicode(cmd.body));
  if (body.empty() || base::count_scalars(body) > 2000) throw invalid("评论须为 1–2000 字符");
  require_board(tx, cmd.boardId, project_id);
  BoardAnnotation a;
  a.id = id_or_new(std::move(id));
  a.boardId = cmd.boardId;
  a.anchorType = "board";
  a.x = cmd.x;
  a.y = cmd.y;
  a.body = body;
  a.createdAt = store::timestamp();
  store::Statement st = tx.prepare(
      "INSERT INTO board_annotations(id,board_id,anchor_type,x,y,author,body,resolved,created_at) "
      "VALUES(?,?,'board',?,?,'',?,0,?)");
  st.bind(1, a.id).bind(2, a.boardId).bind(3, cmd.x).bind(4, cmd.y).bind(5, a.body).bind(6, a.createdAt);
  st.run();
  json::Value data = json::Value::object();
  data["annotationId"] = a.id;
  log_canvas_op(tx, project_id, cmd.boardId, "add_annotation", data, data);
  return a;
}

void resolve_annotation_tx(store::Lease& tx, std::string_view project_id, std::string_view board_id,
                           const ResolveAnnotationCommand& cmd) {
  {
    // Ties the comment to the request's board. The later query checks only the project, so without
    // this a comment on another board of the same project could be changed and logged under the
    // wrong board.
    store::Statement st = tx.prepare(
        "SELECT EXISTS(SELECT 1 FROM board_annotations WHERE id=? AND board_id=? AND visible=1)");
    st.bind(1, cmd.annotationId).bind(2, board_id);
    st.require_row();
    if (st.int64_at(0) == 0) throw not_found("评论不属于此画布");
  }
  agent::require_local(tx, project_id);
  bool resolved = false;
  {
    store::Statement st = tx.prepare(
        "SELECT a.board_id,a.resolved FROM board_annotations a JOIN boards b ON b.id=a.board_id WHERE a.id=? AND "
        "b.project_id=? AND a.visible=1");
    st.bind(1, cmd.annotationId).bind(2, project_id);
    if (!st.step()) throw not_found("评论不存在");
    resolved = st.int64_at(1) != 0;
  }
  // Setting the state it already has is a success without a log record. The command works both
  // ways: `resolved` false reopens a comment.
  if (resolved == cmd.resolved) return;
  store::Statement st = tx.prepare("UPDATE board_annotations SET resolved=? WHERE id=?");
  st.bind(1, std::int64_t{cmd.resolved ? 1 : 0}).bind(2, cmd.annotationId);
  st.run();
  json::Value data = json::Value::object();
  data["after"] = cmd.resolved;
  data["annotationId"] = cmd.annotationId;
  data["before"] = resolved;
  log_canvas_op(tx, project_id, board_id, "resolve_annotation", data, data);
}

// ---- history and adoption --------------------------------------------------------------------

namespace {
// The project check has to come first, because `restore_history_group` is given only the board id
// and cannot tell whose board it is.
bool step_history(store::Lease& tx, std::string_view project_id, std::string_view board_id, bool redo) {
  agent::require_local(tx, project_id);
  store::Statement st = tx.prepare("SELECT EXISTS(SELECT 1 FROM boards WHERE id=? AND project_id=?)");
  st.bind(1, board_id).bind(2, project_id);
  st.require_row();
  if (st.int64_at(0) == 0) throw not_found("画布不存在");
  return restore_history_group(tx, board_id, redo);
}
}  // namespace

bool undo_canvas_tx(store::Lease& tx, std::string_view project_id, std::string_view board_id) {
  return step_history(tx, project_id, board_id, false);
}

bool redo_canvas_tx(store::Lease& tx, std::string_view project_id, std::string_view board_id) {
  return step_history(tx, project_id, board_id, true);
}

void adopt_board_draft_tx(store::Lease& tx, std::string_view project_id, std::string_view board_id) {
  agent::require_local(tx, project_id);
  // The update doubles as the check: it matches only a board of this project that still has an
  // owning task. Adopting the same board twice therefore fails the second time, as the first call
  // cleared the owner.
  store::Statement st = tx.prepare(
      "UPDATE boards SET owning_task_id=NULL, updated_at=? WHERE id=? AND project_id=? AND owning_task_id IS NOT NULL");
  st.bind(1, store::timestamp()).bind(2, board_id).bind(3, project_id);
  if (st.run() == 0) throw not_found("画布不存在、不属于此项目或不是任务草案");
  // Filtering by id alone is enough here, since the update above has just proved that the board
  // belongs to the project. It must stay after that check.
  tx.prepare("UPDATE boards SET state='official' WHERE id=?").bind(1, board_id).run();
}

}  // namespace halvesta::canvas
