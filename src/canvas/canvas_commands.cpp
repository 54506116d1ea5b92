/*
 * Carries a canvas command from request to stored receipt. The request is checked and encoded
 * before the database is touched; one transaction then looks for an earlier run of the command,
 * checks project, board state and base revision, applies the operations in order and stores the
 * outcome. Failures leave by exception before the commit. Both public entry points use this path
 * and differ in whether a replay can hand back the stored text itself.
 */
#include "canvas/canvas_commands.h"

#include <array>
#include <cmath>
#include <unordered_set>

#include "base/record.h"
#include "base/text.h"
#include "base/uuid.h"
#include "canvas/canvas_executor.h"
#include "canvas/command_statements.h"
#include "engine/promotion/promotion.h"
#include "pipeline/command_audit.h"
#include "store/json_text.h"

namespace halvesta::canvas {
namespace {

// The version is a small unsigned number.
std::int64_t read_schema_version(const json::Value& v) {
  // The range 0 to 255 makes the cast lossless; which version is accepted is decided in `check`.
  return static_cast<std::int64_t>(json::get_uint(v, 255, "u8"));
}

}  // namespace

}  // namespace halvesta::canvas

// The command's fields, once: its readers and the receipt's text form follow. The request's text
// is written below from actions already written while checking them, so no action is written twice.
#include "canvas/canvas_commands.declarations.h"

namespace halvesta::canvas {

namespace {

// The largest accepted base revision: the largest signed 64-bit value less 1001.
constexpr std::int64_t kMaxBaseRevision = 9223372036854774806;


bool is_uuid(std::string_view text) { return base::parse_uuid(text).has_value(); }

// Whether a value built from a request can be written as JSON: every number finite. Texts read
// from JSON are UTF-8 already; one built in memory that is not fails when the request is encoded.
bool writable(const json::Ordered& v) {
  // Descends through arrays and objects and stops at the first non-finite number. Integers, texts,
  // booleans and null pass without a test.
  switch (v.type()) {
    case json::Ordered::value_t::number_float: return std::isfinite(v.get<double>());
    case json::Ordered::value_t::array:
    case json::Ordered::value_t::object:
      for (const json::Ordered& e : v)
        if (!writable(e)) return false;
      return true;
    default: return true;
  }
}

// `absent_passes` is the answer both for a missing member and for one that is not a string, such
// as null.
bool text_member_is(const json::Ordered& data, const char* key, const std::string& expected, bool absent_passes) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return absent_passes;
  return it->get_ref<const std::string&>() == expected;
}

// Points into the action, so the result is valid only while the action lives. Null means there is
// no list to check.
const std::vector<std::string>* node_list(const CanvasAction& action) {
  if (const auto* m = std::get_if<MoveNodesCommand>(&action)) return &m->nodeIds;
  if (const auto* g = std::get_if<GroupNodesCommand>(&action)) return &g->nodeIds;
  return nullptr;
}

bool distinct(const std::vector<std::string>& ids) {
  // The views refer to the strings in `ids`, which avoids copying them and is sound because the
  // set ends with this call.
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (const std::string& id : ids)
    if (!seen.insert(id).second) return false;
  return true;
}

// `sql` must yield a row with a number first, as SELECT EXISTS does, and have one placeholder per
// argument given. `c` needs `b`, or the second placeholder stays unbound.
bool exists(store::Lease& db, const char* sql, std::string_view a, std::optional<std::string_view> b = {},
            std::optional<std::string_view> c = {}) {
  store::Statement st = db.prepare(sql);
  st.bind(1, a);
  if (b) st.bind(2, *b);
  if (c) st.bind(3, *c);
  st.require_row();
  return st.int64_at(0) != 0;
}

std::optional<Board> board_tx(store::Lease& db, std::string_view project_id, std::string_view board_id) {
  // Matching both ids makes a board of another project look absent here; a create with such an id
  // is stopped later by the query on `id` alone.
  store::Statement st = db.prepare("SELECT * FROM boards WHERE id=? AND project_id=?");
  st.bind(1, board_id).bind(2, project_id);
  if (!st.step()) return std::nullopt;
  return board_from_row(st);
}

// The request written as JSON with each operation's action already written as `actions[i]`: the
// pipeline writes the actions once, while checking them, and stores the text made of them.
json::Ordered request_json(const CanvasCommandRequest& r, std::vector<json::Ordered> actions) {
  // `actions` must hold one entry per operation in the same order, and its entries are moved out.
  // The member order matters, since the replay lookup receives the encoded text.
  json::Ordered o = json::ordered_object(7);
  o["schemaVersion"] = r.schemaVersion;
  o["commandId"] = r.commandId;
  o["idempotencyKey"] = r.idempotencyKey;
  o["projectId"] = r.projectId;
  o["boardId"] = r.boardId;
  o["baseRevision"] = r.baseRevision;
  json::Ordered ops = json::Ordered::array();
  for (std::size_t i = 0; i < r.operations.size(); ++i) {
    json::Ordered op = json::ordered_object(2);
    op["opId"] = r.operations[i].opId;
    op["action"] = std::move(actions[i]);
    ops.push_back(std::move(op));
  }
  o["operations"] = std::move(ops);
  return o;
}

AppError not_editable() { return AppError("PERMISSION_DENIED", "此画布暂不可编辑，请先采纳草案或打开可编辑版本"); }

}  // namespace

// ---- reading and writing ---------------------------------------------------------------------

CanvasCommandRequest read_request(const json::Value& value) { return record::read<CanvasCommandRequest>(value); }

CanvasCommandRequest read_request_text(std::string_view text) {
  return record::from_text(text, [](const json::Value& v) { return read_request(v); });
}

CanvasReceipt read_receipt(const json::Value& value) { return record::read<CanvasReceipt>(value); }

CanvasReceipt read_receipt_text(std::string_view text) {
  return record::from_text(text, [](const json::Value& v) { return read_receipt(v); });
}

json::Ordered to_json(const CanvasOperation& operation) {
  json::Ordered o = json::ordered_object(2);
  o["opId"] = operation.opId;
  o["action"] = to_json(operation.action);
  return o;
}

json::Ordered to_json(const CanvasCommandRequest& r) {
  std::vector<json::Ordered> actions;
  actions.reserve(r.operations.size());
  for (const CanvasOperation& op : r.operations) actions.push_back(to_json(op.action));
  return request_json(r, std::move(actions));
}

json::Ordered to_json(const CanvasReceipt& r) { return record::ordered(r); }

// ---- validation ------------------------------------------------------------------------------

namespace {

// The checks of `validate`; each operation's action written as JSON goes to `actions`, which the
// request's stored text is then made of, so no action is written twice.
void check(const CanvasCommandRequest& r, std::vector<json::Ordered>& actions) {
  // The project id is measured in UTF-16 units but the idempotency key in bytes: 54 Chinese
  // characters of three bytes each make 162 and are too long for a key, yet fit as a project id.
  const std::size_t units = base::count_utf16_units(r.projectId);
  // Zero is a valid base revision, the one a new board requires. The upper bound leaves room for
  // the later `base + 1`.
  if (r.schemaVersion != 3 || r.baseRevision < 0 || r.baseRevision > kMaxBaseRevision ||
      r.idempotencyKey.empty() || r.idempotencyKey.size() > 160 || units == 0 || units > 160 ||
      r.operations.empty() || r.operations.size() > 300)
    throw AppError("VALIDATION_ERROR", "画布操作内容无效");
  if (!is_uuid(r.commandId) || !is_uuid(r.boardId)) throw AppError("VALIDATION_ERROR", "画布操作标识无效");
  std::unordered_set<std::string_view> op_ids;
  op_ids.reserve(r.operations.size());
  for (const CanvasOperation& op : r.operations) {
    if (!is_uuid(op.opId)) throw AppError("VALIDATION_ERROR", "画布操作标识无效");
    if (!op_ids.insert(op.opId).second) throw AppError("VALIDATION_ERROR", "同一次操作不能重复包含相同内容");
    // The reference is good for this pass of the loop only, as a later `emplace_back` may move the
    // elements.
    const json::Ordered& value = actions.emplace_back(to_json(op.action));
    if (!writable(value))
      throw store::serialization(json::JsonError("a non-finite number cannot be written as JSON"));
    static const json::Ordered kNone;
    // Both branches are existing objects, so `data` refers to one without a copy. In a null value
    // `find` gives `end`, and members then count as absent.
    const auto found = value.find("data");
    const json::Ordered& data = found == value.end() ? kNone : *found;
    // An action that carries no board id passes, and is taken to concern the request's board.
    if (!text_member_is(data, "boardId", r.boardId, true)) throw AppError("VALIDATION_ERROR", "操作不属于当前画布");
    // `Undo` alone passes; `Undo` together with `AddText` is refused.
    if (stands_alone(op.action) && r.operations.size() != 1) throw AppError("VALIDATION_ERROR", "此操作须单独提交");
    if (const std::vector<std::string>* ids = node_list(op.action))
      if (ids->empty() || ids->size() > 300 || !distinct(*ids)) throw AppError("VALIDATION_ERROR", "请选择不同的有效节点");
    if (const auto* m = std::get_if<MoveNodesCommand>(&op.action)) {
      // The limit applies to the magnitude, so -1e9 is as acceptable as 1e9.
      const auto ok = [](double v) { return std::isfinite(v) && std::fabs(v) <= 1e9; };
      if (!ok(m->dx) || !ok(m->dy)) throw AppError("VALIDATION_ERROR", "移动距离无效");
    }
    // Here a missing draft id fails too: these actions must name the draft, and it must be the
    // request's board.
    if (std::holds_alternative<AddEditorialComment>(op.action) ||
        std::holds_alternative<ResolveEditorialThread>(op.action))
      if (!text_member_is(data, "draftId", r.boardId, false)) throw AppError("VALIDATION_ERROR", "批注不属于当前方案");
  }
}

}  // namespace

// Runs the pipeline's own checks and discards the written actions, so both accept the same
// requests.
void validate(const CanvasCommandRequest& r) {
  std::vector<json::Ordered> actions;
  check(r, actions);
}

AppError collision() { return AppError("IDEMPOTENCY_CONFLICT", "无法确认这次操作，请重新打开画布后重试"); }

// ---- the pipeline ----------------------------------------------------------------------------

namespace {

const pipeline::CommandLedger& ledger() {
  // Built on first use and shared by later calls; C++ makes this initialisation thread-safe.
  // `collision` is handed over as a function, so the error is made only when needed.
  static const pipeline::CommandLedger l("canvas_command_events", "canvas_operation_ids", collision);
  return l;
}

// The pipeline; on a replay whose stored receipt holds exactly its seven keys, `stored` (when
// given) takes the stored text, which is what writing the receipt again would give.
CanvasReceipt run_pipeline(const store::Store& store, const CommandScope& scope, const CanvasCommandRequest& request,
                           std::string* stored) {
  if (!scope.write || scope.project_id != request.projectId)
    throw AppError("PERMISSION_DENIED", "没有修改此画布的权限");
  std::vector<json::Ordered> actions;
  actions.reserve(request.operations.size());
  // Leaves exactly one written action per operation, which `request_json` relies on when it
  // indexes the list.
  check(request, actions);
  const std::string request_text = store::encode(request_json(request, std::move(actions)));
  if (request_text.size() > kMaxRequestBytes) throw AppError("VALIDATION_ERROR", "本次画布操作过大，请分次完成");

  store::Lease db = store.lease();
  store::Transaction tx(db);
  const CommandStatements statements(db);
  const std::vector<std::string_view> op_ids = pipeline::operation_ids(request.operations, &CanvasOperation::opId);
  // Looked up before the checks of project, board and revision, so a repeated command gets its
  // receipt even when the board has since moved on or been frozen.
  if (std::optional<std::string> text =
          ledger().replay(db, request.commandId, request.idempotencyKey, request_text)) {
    CanvasReceipt receipt;
    try {
      const json::Value value = json::parse(*text);
      try {
        receipt = read_receipt(value);
      } catch (const json::JsonError& e) {
        record::rethrow_at_end(e, *text);
      }
      // The number of members must equal the declared fields; with extra keys `stored` stays empty
      // and the receipt is encoded anew. The text is moved last because the error path above still
      // needs it.
      if (stored && value.size() == record::declared<CanvasReceipt>().size) *stored = std::move(*text);
    } catch (const json::JsonError& e) {
      throw store::serialization(e);
    }
    tx.commit();
    return receipt;
  }
  // Comes after the replay lookup, as a repeated command naturally brings operation ids that are
  // already recorded.
  ledger().require_unused(db, op_ids);
  agent::require_local(db, request.projectId);
  if (!exists(db, "SELECT EXISTS(SELECT 1 FROM projects WHERE id=? AND deleted_at IS NULL)", request.projectId))
    throw AppError("NOT_FOUND", "项目不存在或已归档");
  const std::optional<Board> board = board_tx(db, request.projectId, request.boardId);
  // The first operation is enough to recognise creating, adopting and discussing, because `check`
  // accepts those actions only as the sole operation.
  const CanvasAction& first = request.operations.front().action;
  const auto* create = std::get_if<CreateBoardCommand>(&first);
  const bool adopts = std::holds_alternative<AdoptBoardDraftCommand>(first);
  const bool discusses =
      std::holds_alternative<AddEditorialComment>(first) || std::holds_alternative<ResolveEditorialThread>(first);
  // Stays 0 for a board that does not exist yet, so a create request must state base revision 0.
  std::int64_t base = 0;
  if (!board) {
    if (!create) throw AppError("NOT_FOUND", "画布不存在");
    // Compared without surrounding whitespace, so " Plan " conflicts with an existing "Plan".
    const std::string title(base::trim_unicode(create->title));
    if (exists(db, "SELECT EXISTS(SELECT 1 FROM boards WHERE id=? OR (project_id=? AND title=?))", request.boardId,
               request.projectId, title))
      throw AppError("CONFLICT", "已有同名画布，请使用其他名称");
  } else {
    // A repeat of the original create was answered above, so this is a different command using a
    // taken board id.
    if (create) throw collision();
    base = board->revision;
  }
  // The request must be built on the board's present state. The current revision goes with the
  // error, so the caller can tell how far it is behind.
  if (request.baseRevision != base)
    throw AppError("REVISION_CONFLICT", "画布已更新，请刷新后重新操作").with_current_revision(base);
  if (board) {
    // A frozen board refuses every new command. One owned by a task accepts only adoption, a new
    // editorial comment or the resolving of a thread.
    if (board->state == "frozen") throw not_editable();
    if (board->owning_task_id && !adopts && !discusses) throw not_editable();
    if (adopts) {
      // The owning task must belong to this project, have finished or be ready for review, and
      // still rest on the project's current revision: a task based on 4 cannot be adopted once the
      // project is at 5.
      store::Statement st = db.prepare(
          "SELECT EXISTS(SELECT 1 FROM agent_tasks t JOIN projects p ON p.id=t.project_id WHERE t.id=? AND "
          "t.project_id=? AND t.base_revision=p.revision AND t.state IN ('review_ready','completed'))");
      st.bind(1, board->owning_task_id).bind(2, request.projectId);
      st.require_row();
      if (st.int64_at(0) == 0 || board->state != "draft")
        throw AppError("CONFLICT", "请等待选片任务完成后再采纳此画布");
    }
  }
  std::int64_t start = 0;
  {
    // Remembers the end of the log before any operation runs. An empty log gives 0, so its first
    // row, with row id 1, still counts as new.
    store::Statement st = db.prepare("SELECT COALESCE(MAX(rowid),0) FROM canvas_op_log");
    st.require_row();
    start = st.int64_at(0);
  }
  CanvasReceipt receipt{request.commandId, request.projectId, request.boardId, base, base, false, {}};
  receipt.results.reserve(request.operations.size());
  // Operations run in request order on one connection, so each sees the effects of those before
  // it, and `results` lines up with the request.
  for (const CanvasOperation& op : request.operations) {
    OperationResult result = apply_canvas_operation(db, request, op);
    receipt.results.push_back(std::move(result.value));
    receipt.changed = receipt.changed || result.changed;
  }
  const std::string now = store::timestamp();
  // A new board gets 1. Otherwise the whole command counts as one step: three moves on revision 7
  // give 8, and a command that changed nothing stays at 7.
  receipt.revision = create ? 1 : (receipt.changed ? base + 1 : base);
  // Without a change the board row is left alone, its `updated_at` included.
  if (receipt.changed) {
    store::Statement st = db.prepare("UPDATE boards SET revision=?,updated_at=? WHERE id=? AND project_id=?");
    st.bind(1, receipt.revision).bind(2, now).bind(3, request.boardId).bind(4, request.projectId);
    st.run();
  }
  {
    // By row id, not through the board index ("+board_id"): only this command's rows are visited.
    store::Statement st = db.prepare("UPDATE canvas_op_log SET command_group=? WHERE rowid>? AND +board_id=?");
    // `start` was taken before the first operation, so log rows of earlier commands keep their
    // group.
    st.bind(1, request.commandId).bind(2, start).bind(3, request.boardId);
    st.run();
  }
  // Encoded only now that revision and results are final, because a replay reads this text back.
  const std::string receipt_text = store::encode(to_json(receipt));
  // Stored even when nothing changed, so repeating such a command is also answered as a replay.
  db.prepare("INSERT INTO canvas_command_events(command_id,idempotency_key,project_id,board_id,actor,base_revision,"
             "revision,request_json,receipt_json,created_at) VALUES(?,?,?,?,'human',?,?,?,?,?)")
      .bind_all(request.commandId, request.idempotencyKey, request.projectId, request.boardId, base, receipt.revision,
                request_text, receipt_text, store::timestamp())
      .run();
  // In the same transaction as the changes, so the ids count as used exactly when the command took
  // effect.
  ledger().record_used(db, request.commandId, op_ids);
  tx.commit();
  return receipt;
}

}  // namespace

CanvasReceipt execute_canvas(const store::Store& store, const CommandScope& scope, const CanvasCommandRequest& request) {
  return run_pipeline(store, scope, request, nullptr);
}

std::string canvas_execute(const store::Store& store, const CanvasCommandRequest& request) {
  const CommandScope scope{request.projectId, true};
  std::string stored;
  const CanvasReceipt receipt = run_pipeline(store, scope, request, &stored);
  // `stored` is empty after a fresh command, and after a replay whose text had other members; the
  // receipt is then encoded here.
  return stored.empty() ? store::encode(to_json(receipt)) : stored;
}

}  // namespace halvesta::canvas
