/*
 * Carries out the review actions that the canvas executor passes in, choosing the handler by the
 * action's type. Decisions, comments and thread resolutions are only checked here and report no
 * board change. Adopting changes runs the merge simulation again on the present state, insists
 * that it equals the previewed one, writes the node differences and moved comment anchors, and
 * logs one record. Undo and redo later work from that record, and the comparison reads its change
 * list to mark what was adopted.
 */
#include "review/editorial_actions.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "canvas/canvas_commands.h"
#include "review/canvas_editorial_comments.h"
#include "review/canvas_editorial_history.h"
#include "review/comparison.h"
#include "review/merge.h"
#include "store/json_text.h"

namespace halvesta::review {
namespace {


json::Value node_or_null(const CanvasNode* n) { return n ? canvas::to_value(*n) : json::Value(nullptr); }

}  // namespace

// Rebuilds the comparison and tests the decision against it, so a decision made on an outdated
// view is refused as a conflict.
void validate_decision(store::Lease& tx, const canvas::CanvasCommandRequest& request,
                       const canvas::RecordEditorialDecision& d) {
  const CanvasComparison cmp = comparison_tx(tx, request.projectId, d.draftId);
  std::unordered_map<std::string_view, const CanvasChange*> changes;
  for (const CanvasChange& c : cmp.changes) changes.emplace(c.id, &c);
  const std::set<std::string_view> ids(d.changeIds.begin(), d.changeIds.end());
  // Comparing the set's size with the list's catches repeats: three ids with one given twice leave
  // a set of two.
  bool fresh = cmp.draft.revision == d.draftRevision && cmp.sourceBoardId && *cmp.sourceBoardId == request.boardId &&
               !d.changeIds.empty() && d.changeIds.size() <= 300 && ids.size() == d.changeIds.size();
  // This must come before the loops below, whose `changes.at` would throw a plain library
  // exception for an unknown id.
  for (const std::string& id : d.changeIds) fresh = fresh && changes.count(id);
  if (!fresh) throw AppError("CONFLICT", "审稿内容已变化，请重新查看后决定");
  for (const std::string& id : d.changeIds)
    if (changes.at(id)->decision == "accepted") throw AppError("CONFLICT", "已采纳的改动请通过历史撤销，不可改写审稿决定");
  for (const std::string& id : d.changeIds) {
    const CanvasChange& c = *changes.at(id);
    if (const auto f = d.fieldsByChange.find(id); f != d.fieldsByChange.end()) {
      const std::vector<std::string>& names = f->second;
      std::set<std::string_view> seen;
      bool ok = !names.empty() && names.size() <= 8;
      // Each named attribute must be distinct, belong to the change and not be adopted yet.
      for (const std::string& n : names)
        ok = ok && seen.insert(n).second && std::count(c.fields.begin(), c.fields.end(), n) &&
             !std::count(c.acceptedFields.begin(), c.acceptedFields.end(), n);
      if (!ok) throw AppError("CONFLICT", "所选属性已变化，请重新查看后决定");
    } else if (c.decision == "partial") {
      throw AppError("CONFLICT", "请选择尚未决定的属性");
    }
  }
  // Replaying a decision walks its change ids only, so attributes filed under another id would be
  // lost without notice; they are refused instead.
  for (const auto& [id, names] : d.fieldsByChange)
    if (!ids.count(id)) throw AppError("CONFLICT", "所选属性不属于这些改动");
}

bool apply_editorial_tx(store::Lease& tx, const canvas::CanvasCommandRequest& request,
                        const canvas::ApplyEditorialChanges& apply) {
  const canvas::EditorialSelection& sel = apply.selection;
  if (sel.expectedTargetRevision != request.baseRevision)
    throw AppError("VALIDATION_ERROR", "预览与当前画布不一致，请重新比较");
  if (sel.targetBoardId != request.boardId) throw AppError("CONFLICT", "改动不属于当前画布");
  const MergeSimulation sim = simulate_tx(tx, request.projectId, sel);
  // The message names what the user can act on first: open conflicts that need a choice, then the
  // reasons that block the merge, and last an empty selection.
  if (!sim.canApply) {
    bool open = !sim.attributeConflicts.empty();
    for (const StructuralConflict& c : sim.structuralConflicts) open = open || !c.resolved;
    if (open) throw AppError("CONFLICT", "请先选择冲突处理方式");
    if (!sim.conflicts.empty()) {
      std::string joined;
      for (const std::string& r : sim.conflicts) joined += (joined.empty() ? "" : "；") + r;
      throw AppError("CONFLICT", joined);
    }
    throw AppError("CONFLICT", "请先选择要采纳的改动");
  }
  // The id is a fingerprint of the selection, the merged nodes and the conflicts, so a relevant
  // difference since the preview shows up here before anything is written.
  if (sim.simulationId != apply.simulationId) throw AppError("CONFLICT", "预览已变化，请重新查看后再采纳");
  NodeMap current;
  {
    store::Statement st = tx.prepare("SELECT * FROM canvas_nodes WHERE board_id=? AND visible=1");
    st.bind(1, request.boardId);
    for (CanvasNode& n : canvas::nodes_from(st)) current.emplace(n.id, std::move(n));
  }
  std::unordered_map<std::string_view, const CanvasNode*> merged;
  for (const CanvasNode& n : sim.mergedNodes) merged.emplace(n.id, &n);
  // The union of both sides is needed: an id only in `current` was removed by the merge and gets
  // hidden, one only in `merged` is new or brought back. The views point into `current` and `sim`,
  // which outlive the loop.
  std::set<std::string_view> ids;
  for (const auto& [id, n] : current) ids.insert(id);
  for (const CanvasNode& n : sim.mergedNodes) ids.insert(n.id);
  json::Value patches = json::Value::array();
  for (const std::string_view id : ids) {
    const auto c = current.find(std::string(id));
    const CanvasNode* before = c == current.end() ? nullptr : &c->second;
    const auto m = merged.find(id);
    const CanvasNode* after = m == merged.end() ? nullptr : m->second;
    // Compared by their canonical texts, as the merge record stores them.
    if (before && after && canonical_text(*before) == canonical_text(*after)) continue;
    write_node(tx, request.boardId, id, after);
    json::Value patch = json::Value::object();
    // Both sides are stored so that the merge can be played either way. A null `before` marks a
    // node the merge brought in, a null `after` one it took away.
    patch["id"] = std::string(id);
    patch["before"] = node_or_null(before);
    patch["after"] = node_or_null(after);
    patches.push_back(std::move(patch));
  }
  write_patches(tx, request.boardId, sim.annotationPatches);
  // When the merge leaves the board as it was, no row is logged and the caller learns that nothing
  // changed.
  if (patches.empty() && sim.annotationPatches.empty()) return false;
  json::Value record = json::Value::object();
  record["draftId"] = sel.draftId;
  record["draftRevision"] = sel.draftRevision;
  json::Value changes = json::Value::array();
  // The effective ids include the dependencies pulled in, so the next comparison shows those as
  // accepted too.
  for (const std::string& id : sim.effectiveChangeIds) changes.push_back(id);
  record["changes"] = std::move(changes);
  record["patches"] = std::move(patches);
  json::Value pins = json::Value::array();
  for (const AnchorPatch& p : sim.annotationPatches) pins.push_back(to_value(p));
  record["annotationPatches"] = std::move(pins);
  canvas::log_canvas_op(tx, request.projectId, request.boardId, "editorial_merge", record, record);
  return true;
}

namespace {

[[noreturn]] void not_available() { throw AppError("NOT_IMPLEMENTED", "此审稿操作尚不可用"); }

struct Dispatch {
  store::Lease& tx;
  const canvas::CanvasCommandRequest& request;

  canvas::OperationResult operator()(const canvas::RecordEditorialDecision& d) const {
    validate_decision(tx, request, d);
    return {json::Value(nullptr), false};
  }
  canvas::OperationResult operator()(const canvas::ApplyEditorialChanges& a) const {
    return {json::Value(nullptr), apply_editorial_tx(tx, request, a)};
  }
  canvas::OperationResult operator()(const canvas::RevertEditorialChanges& r) const {
    return {json::Value(nullptr), revert_editorial_tx(tx, request, r)};
  }
  canvas::OperationResult operator()(const canvas::AddEditorialComment& c) const {
    validate_comment(tx, request, c);
    return {json::Value(nullptr), false};
  }
  canvas::OperationResult operator()(const canvas::ResolveEditorialThread& r) const {
    validate_resolution(tx, request, r);
    return {json::Value(nullptr), false};
  }
  // Overload resolution prefers the exact overloads above, so this one takes the remaining action
  // types and refuses them.
  template <typename Other>
  canvas::OperationResult operator()(const Other&) const {
    not_available();
  }
};

}  // namespace

canvas::OperationResult EditorialReview::apply(store::Lease& tx, const canvas::CanvasCommandRequest& request,
                                               const canvas::CanvasOperation& operation) const {
  return std::visit(Dispatch{tx, request}, operation.action);
}

void EditorialReview::restore_merge(store::Lease& tx, std::string_view board_id, const json::Value& merge_record,
                                    bool redo) const {
  // The qualifier is needed: the bare name would find this member function, not the free one.
  review::restore_merge(tx, board_id, merge_record, redo ? Direction::Redo : Direction::Undo);
}

void wire_editorial_review() {
  // The object is static because its address is handed out and must stay valid after this function
  // returns.
  static const EditorialReview review;
  canvas::set_editorial_actions(&review);
  canvas::set_merge_restorer(&review);
}

}  // namespace halvesta::review
