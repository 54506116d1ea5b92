/*
 * Reads adopted merges back from the board's operation log and works out what undoing one would
 * leave behind. The listing turns log rows into entries; the preview loads one merge record,
 * projects its inverse onto the visible nodes, gathers the reasons that block it and digests the
 * result into an id. The apply step repeats that preview inside the write transaction and goes on
 * only when the id equals the one the caller confirmed, so a board that has moved on is refused. A
 * revert is logged under the same op type as a merge, told apart by the id of the command it
 * reverts.
 */
#include "review/canvas_editorial_history.h"

#include <algorithm>

#include "agent/contract_read.h"
#include "agent/store.h"
#include "base/digest.h"
#include "base/record.h"
#include "canvas/board_reads.h"
#include "canvas/op_log.h"
#include "review/merge.h"
#include "store/domain.h"
#include "store/json_text.h"

// The records' fields, once: their text forms follow.
#include "review/canvas_editorial_history.declarations.h"

namespace halvesta::review {

namespace {

// Whether a live revert of the board names the merge `?`. The record is read only when it is
// JSON: one corrupt record elsewhere must not fail every read as a database error. The same
// guarded expression keys the index that serves this lookup (migration 0044); a column on the
// right is compared without its text affinity ("+l.command_group"), else SQLite cannot use it.
std::string reverts_of(std::string_view merge) {
  // `merge` is spliced in as SQL text, so callers pass a column expression or a placeholder, not
  // an id, and their log table must have the alias `l`. A revert that was itself undone does not
  // count, which makes its merge revertible again.
  return "EXISTS(SELECT 1 FROM canvas_op_log r WHERE r.board_id=l.board_id AND r.op_type='editorial_merge' AND "
         "(CASE WHEN json_valid(r.op_data) THEN json_extract(r.op_data,'$.revertsCommandId') END)=" +
         std::string(merge) + " AND r.undone=0)";
}

// Text that does not parse surfaces as the contract error, not as a bare parser exception.
json::Value parse_record(const std::string& text) {
  return agent::contract_read([&] { return json::parse(text); });
}

// The pointer reaches into `v`, so it must not outlive it. A key holding JSON null gives a
// non-null pointer; a missing key or a non-object gives nullptr.
const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A value of another type counts as absent, so an odd record leaves a field unset rather than
// failing the page.
const std::string* string_member(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Columns are read by position: the order must stay that of the SELECT in `history_page_tx`.
EditorialHistoryEntry entry_of(store::Statement& st) {
  EditorialHistoryEntry e;
  e.cursor = st.int64_at(0);
  e.commandId = st.text_at(1);
  const json::Value data = parse_record(st.text_at(2));
  e.createdAt = st.text_at(3);
  e.undone = st.int64_at(4) != 0;
  e.compensated = st.int64_at(5) != 0;
  if (const std::string* draft = string_member(data, "draftId")) e.draftId = *draft;
  e.isCompensation = string_member(data, "revertsCommandId") != nullptr;
  if (const json::Value* patches = member(data, "patches"); patches && patches->is_array()) {
    // Counts patches, while `nodeTypes` holds distinct types: three patches on types b, a, b give
    // a count of 3 and the list a, b.
    e.changeCount = patches->size();
    for (const json::Value& patch : *patches) {
      const json::Value* after = member(patch, "after");
      const json::Value* before = member(patch, "before");
      const std::string* type = after ? string_member(*after, "nodeType") : nullptr;
      // A patch that removes a node has a null `after`, on which the lookup above finds nothing,
      // so the type comes from `before`.
      if (!type && before) type = string_member(*before, "nodeType");
      if (type) e.nodeTypes.push_back(*type);
    }
    // `std::unique` drops only adjacent duplicates, hence the sort first.
    std::sort(e.nodeTypes.begin(), e.nodeTypes.end());
    e.nodeTypes.erase(std::unique(e.nodeTypes.begin(), e.nodeTypes.end()), e.nodeTypes.end());
  }
  return e;
}

}  // namespace

json::Ordered to_json(const EditorialHistoryEntry& e) { return record::ordered(e); }

std::vector<EditorialHistoryEntry> history_page_tx(store::Lease& tx, std::string_view project_id,
                                                   std::string_view board_id, std::optional<std::int64_t> before) {
  {
    // EXISTS yields exactly one row, so the answer is in its value and not in whether a row came
    // back. A board of another project and a board of a deleted project get the same refusal as an
    // unknown one.
    store::Statement st = tx.prepare(
        "SELECT EXISTS(SELECT 1 FROM boards b JOIN projects p ON p.id=b.project_id WHERE b.id=? AND b.project_id=? "
        "AND p.deleted_at IS NULL)");
    st.bind(1, board_id).bind(2, project_id);
    st.require_row();
    if (st.int64_at(0) == 0) throw AppError("NOT_FOUND", "画布不存在");
  }
  store::Statement st = tx.prepare(
      "SELECT l.rowid,l.command_group,l.op_data,l.created_at,l.undone," + reverts_of("+l.command_group") +
      " FROM canvas_op_log l WHERE l.project_id=? AND l.board_id=? AND l.op_type='editorial_merge' AND "
      "l.command_group IS NOT NULL AND (? IS NULL OR l.rowid<?) ORDER BY l.rowid DESC LIMIT 100");
  // `before` is bound twice: once for the test that there is none, once as the exclusive bound. A
  // page whose last entry has cursor 41 is followed by asking for rows before 41, and rows added
  // meanwhile do not shift it.
  st.bind(1, project_id).bind(2, board_id).bind(3, before).bind(4, before);
  std::vector<EditorialHistoryEntry> entries;
  while (st.step()) entries.push_back(entry_of(st));
  return entries;
}

std::string editorial_history_page(const store::Store& store, std::string_view project_id,
                                   std::string_view board_id, std::optional<std::int64_t> before) {
  store::Lease db = store.lease();
  // One transaction makes the board check and the rows come from the same state of the database.
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  const std::vector<EditorialHistoryEntry> entries = history_page_tx(db, project_id, board_id, before);
  tx.commit();
  return store::encode(record::ordered_member(entries));
}

json::Value history_data(store::Lease& tx, std::string_view project_id, std::string_view board_id,
                         std::string_view merge_command_id) {
  // The join on the command's first action leaves out reverts, which share the op type and would
  // otherwise pass for adopted merges.
  store::Statement st = tx.prepare(
      "SELECT l.op_data,l.undone," + reverts_of("?") +
      " FROM canvas_op_log l JOIN canvas_command_events e ON e.command_id=l.command_group WHERE l.command_group=? "
      "AND l.project_id=? AND l.board_id=? AND l.op_type='editorial_merge' AND json_valid(e.request_json) AND "
      "json_extract(e.request_json,'$.operations[0].action.type')='ApplyEditorialChanges'");
  // The first placeholder sits inside the EXISTS of the select list, ahead of the WHERE clause, so
  // the merge id is bound at both 1 and 2.
  st.bind(1, merge_command_id).bind(2, merge_command_id).bind(3, project_id).bind(4, board_id);
  if (!st.step()) throw AppError("NOT_FOUND", "找不到这次采纳记录");
  if (st.int64_at(1) != 0 || st.int64_at(2) != 0) throw AppError("CONFLICT", "这次采纳已撤回，无需再次撤回");
  return parse_record(st.text_at(0));
}

namespace {

std::vector<canvas::CanvasNode> current_nodes(store::Lease& tx, std::string_view board_id) {
  // The tie-break on `id` gives nodes of equal `z_order` a fixed order. The simulation id digests
  // the nodes in list order, so without it an unchanged board could yield a different id.
  store::Statement st =
      tx.prepare("SELECT * FROM canvas_nodes WHERE board_id=? AND visible=1 ORDER BY z_order,id LIMIT 5001");
  st.bind(1, board_id);
  return canvas::nodes_from(st);
}

// One entry per asset shown, fetched at once: the asset ids go in as one JSON array.
std::vector<canvas::CanvasPhotoSource> photo_sources(store::Lease& tx, std::string_view project_id,
                                                     const RevertSimulation& sim) {
  // Both sides are collected because a revert can bring back or drop a photo: a, b now and b, c
  // afterwards ask for a, b, c.
  std::vector<std::string> assets;
  for (const auto* list : {&sim.currentNodes, &sim.mergedNodes})
    for (const canvas::CanvasNode& n : *list)
      if (n.assetId) assets.push_back(*n.assetId);
  std::sort(assets.begin(), assets.end());
  assets.erase(std::unique(assets.begin(), assets.end()), assets.end());
  if (assets.empty()) return {};
  json::Value ids = json::Value::array();
  for (std::string& a : assets) ids.push_back(std::move(a));
  return canvas::asset_photo_sources(tx, project_id, ids);
}

// Shared by the digest and the logged record, so the comment patches have one JSON form in both.
json::Value pins_value(const std::vector<AnchorPatch>& patches) {
  json::Value list = json::Value::array();
  for (const AnchorPatch& p : patches) list.push_back(to_value(p));
  return list;
}

NodeMap by_id(const std::vector<canvas::CanvasNode>& nodes) {
  NodeMap map;
  for (const canvas::CanvasNode& n : nodes) map.emplace(n.id, n);
  return map;
}

}  // namespace

void append_json(std::string& out, const RevertSimulation& sim) { record::append(out, sim); }

// Refusals come in two kinds: a missing board or merge record throws, while a reason that merely
// blocks the revert goes into `conflicts`, so that the caller still gets a preview to show.
RevertSimulation simulate_revert_tx(store::Lease& tx, std::string_view project_id, std::string_view board_id,
                                    std::string_view merge_command_id) {
  canvas::Board board;
  {
    store::Statement st = tx.prepare("SELECT * FROM boards WHERE id=? AND project_id=?");
    st.bind(1, board_id).bind(2, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "画布不存在");
    board = canvas::board_from_row(st);
  }
  RevertSimulation sim;
  sim.mergeCommandId = std::string(merge_command_id);
  sim.targetRevision = board.revision;
  sim.data = history_data(tx, project_id, board_id, merge_command_id);
  sim.currentNodes = current_nodes(tx, board_id);
  // The projection still runs after this, so a locked board shows what the revert would do even
  // though it cannot be applied.
  if (board.owning_task_id || board.state == "frozen") sim.conflicts.push_back("这张画布暂时无法修改");
  NodeMap merged;
  bool projected = true;
  try {
    merged = inverse_projection(tx, board_id, sim.data, Direction::Undo, &sim.currentNodes);
  } catch (const AppError& e) {
    // These two codes say that the merge no longer fits the board, which is an answer for the
    // preview; other failures propagate. The merged side then equals the current one, so the
    // preview shows no node change.
    if (e.code() != "CONFLICT" && e.code() != "VALIDATION_ERROR") throw;
    sim.conflicts.push_back(e.message());
    sim.mergedNodes = sim.currentNodes;
    projected = false;
  }
  // With a conflict the list stays empty and the restored comment count is 0. After a failed
  // projection `merged` is empty too and must not be read here.
  if (sim.conflicts.empty()) sim.annotationPatches = history_patches(tx, board_id, sim.data, merged, Direction::Undo);
  if (projected) {
    // Moved out of the projection once the comment patches have read it.
    sim.mergedNodes.reserve(merged.size());
    for (auto& [id, n] : merged) sim.mergedNodes.push_back(std::move(n));
  }
  // Needs `mergedNodes` filled, as it looks at both sides. The sources are not part of the digest
  // below.
  sim.photoSources = photo_sources(tx, project_id, sim);

  // The digest of the canonical text of {"annotationPatches", "board", "command", "conflicts",
  // "current", "data", "merged", "project", "revision"}, the nodes written directly rather than
  // through a value of both whole boards, and the text fed to the digest as it is written.
  try {
    base::Digest digest(base::DigestKind::Sha256);
    // The keys are written by hand in alphabetical order. Changing a key, its place or a node's
    // canonical form changes the id, and previews already handed out would then be refused on
    // apply.
    std::string text = "{\"annotationPatches\":" + store::encode(pins_value(sim.annotationPatches));
    const auto nodes = [&](const std::vector<canvas::CanvasNode>& list) {
      text += '[';
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) text += ',';
        append_canonical(text, list[i]);
        // Feeding the digest in pieces gives the same result as one whole text, so this threshold
        // bounds memory and has no effect on the id. What is left over goes in with the last
        // update.
        if (text.size() >= 65536) {
          digest.update(text);
          text.clear();
        }
      }
      text += ']';
    };
    text += ",\"board\":";
    json::append_string(text, board_id);
    text += ",\"command\":";
    json::append_string(text, sim.mergeCommandId);
    text += ",\"conflicts\":" + ids_text(sim.conflicts);
    text += ",\"current\":";
    nodes(sim.currentNodes);
    text += ",\"data\":" + store::encode(sim.data);
    text += ",\"merged\":";
    nodes(sim.mergedNodes);
    text += ",\"project\":";
    json::append_string(text, project_id);
    // The revision alone is enough to change the id: a preview made at revision 7 is refused at
    // revision 8 even if the nodes are identical.
    text += ",\"revision\":" + std::to_string(board.revision) + '}';
    digest.update(text);
    sim.simulationId = digest.finish_hex();
  } catch (const json::JsonError& e) {
    throw store::serialization(e);
  }
  sim.canApply = sim.conflicts.empty();
  sim.restoredCommentCount = sim.annotationPatches.size();
  return sim;
}

std::string simulate_editorial_revert(const store::Store& store, std::string_view project_id,
                                      std::string_view board_id, std::string_view merge_command_id) {
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  const RevertSimulation sim = simulate_revert_tx(db, project_id, board_id, merge_command_id);
  tx.commit();
  // The transaction has ended by now; `sim` owns what it holds, so a long reply does not keep the
  // read open. For 100 nodes on each side the reservation is 512 * 200 + 4096 = 106496 bytes.
  return canvas::written_text([&](std::string& out) {
    // Both boards' nodes go into the reply: room for them at once, rather than doubling the text
    // (and, for texts this large, mapping fresh memory) a dozen times.
    out.reserve(512 * (sim.currentNodes.size() + sim.mergedNodes.size()) + 4096);
    append_json(out, sim);
  });
}

bool revert_editorial_tx(store::Lease& tx, const canvas::CanvasCommandRequest& request,
                         const canvas::RevertEditorialChanges& revert) {
  const RevertSimulation sim = simulate_revert_tx(tx, request.projectId, request.boardId, revert.mergeCommandId);
  // A blocked preview has an id as well, so a matching id alone does not permit the revert.
  if (!sim.canApply || sim.simulationId != revert.simulationId)
    throw AppError("CONFLICT", "撤回预览已变化，请重新查看后确认");
  const json::Value data = history_data(tx, request.projectId, request.boardId, revert.mergeCommandId);

  // The node patches: every node whose written form differs between now and after the revert.
  const NodeMap current = by_id(sim.currentNodes);
  const NodeMap merged = by_id(sim.mergedNodes);
  // The union of both sides: with a, b now and b, c afterwards, a gets a null `after`, c a null
  // `before`, and b a patch only if its encoded text differs.
  std::vector<std::string> ids;
  for (const auto& [k, n] : current) ids.push_back(k);
  for (const auto& [k, n] : merged) ids.push_back(k);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  json::Value patches = json::Value::array();
  for (const std::string& node_id : ids) {
    const auto c = current.find(node_id);
    const auto m = merged.find(node_id);
    json::Value before = c == current.end() ? json::Value(nullptr) : canvas::to_value(c->second);
    json::Value after = m == merged.end() ? json::Value(nullptr) : canvas::to_value(m->second);
    if (store::encode(before) == store::encode(after)) continue;
    json::Value patch = json::Value::object();
    patch["id"] = node_id;
    patch["before"] = std::move(before);
    patch["after"] = std::move(after);
    patches.push_back(std::move(patch));
  }
  // Worked out before `restore_merge` runs, so that it starts from the same board state as the
  // node patches.
  const std::vector<AnchorPatch> pins = history_patches(tx, request.boardId, data, merged, Direction::Undo);
  restore_merge(tx, request.boardId, data, Direction::Undo);
  // With no difference there is nothing to compensate, and the false result tells the caller that
  // no record was logged.
  if (patches.empty() && pins.empty()) return false;

  // A key absent from the merge record is written as null, so the new record has the same keys
  // whatever the old one held.
  const auto copied = [&](const char* key) {
    const json::Value* v = member(data, key);
    return v ? *v : json::Value(nullptr);
  };
  json::Value record = json::Value::object();
  record["draftId"] = copied("draftId");
  record["draftRevision"] = copied("draftRevision");
  record["changes"] = copied("changes");
  // This key is what marks the merge as reverted: `reverts_of` searches for it, `history_data`
  // then refuses a second revert, and `entry_of` reports this row as a compensation.
  record["revertsCommandId"] = revert.mergeCommandId;
  record["patches"] = std::move(patches);
  record["annotationPatches"] = pins_value(pins);
  canvas::log_canvas_op(tx, request.projectId, request.boardId, "editorial_merge", record, record);
  return true;
}

}  // namespace halvesta::review
