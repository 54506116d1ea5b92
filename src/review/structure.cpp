/*
 * Converts comment pins and conflict records between their JSON, text and row forms, judges
 * whether a pin fits a set of nodes, and carries pin changes through an undo or redo.
 * history_patches reads the patches stored with an operation, turns them to face the wanted
 * direction and compares each with its row; write_patches then stores the `after` side of that
 * result. Both work on the caller's lease, so the check and the write belong in one transaction. A
 * pin that no longer matches raises CONFLICT and is not skipped.
 */
#include "review/structure.h"

#include <cmath>
#include <unordered_set>

#include "base/record.h"

#include "store/record_rows.h"

// The records' fields, once: their value and text forms, their readers and the pin's row mapping
// follow.
#include "review/structure.declarations.h"

namespace halvesta::review {

namespace {

constexpr double kLimit = 1e9;

bool unit(const std::optional<double>& v) { return v && std::isfinite(*v) && *v >= 0 && *v <= 1; }


}  // namespace

json::Value to_value(const Anchor& a) { return record::value_form(a); }
json::Value to_value(const AnchorPatch& p) { return record::value_form(p); }
json::Value to_value(const RelatedEffect& e) { return record::value_form(e); }
json::Value to_value(const StructuralConflict& c) { return record::value_form(c); }
void append_json(std::string& out, const StructuralConflict& c) { record::append(out, c); }

Anchor read_anchor(const json::Value& value) { return record::read<Anchor>(value); }
AnchorPatch read_anchor_patch(const json::Value& value) { return record::read<AnchorPatch>(value); }

Anchor anchor(const store::Statement& row) { return store::row_of<Anchor>(row); }

bool valid_anchor(const Anchor& a, const NodeMap& nodes) {
  // An absent coordinate passes here; which ones must be present is decided per anchor type below.
  // NaN and the infinities fail.
  const auto bounded = [](const std::optional<double>& v) { return !v || (std::isfinite(*v) && std::fabs(*v) <= kLimit); };
  if (!bounded(a.x) || !bounded(a.y)) return false;
  // A board pin needs both x and y and may carry no node fields; a node pin may keep x and y, but
  // not nx or ny.
  if (a.anchorType == "board") return a.x && a.y && !a.nodeId && !a.nx && !a.ny;
  const bool pinned = a.nodeId && nodes.count(*a.nodeId);
  if (a.anchorType == "node") return pinned && !a.nx && !a.ny;
  // With nx 0.25 and ny 1 the pin passes, as both ends count; with ny 1.01 or no ny it fails.
  if (a.anchorType == "normalized") return pinned && unit(a.nx) && unit(a.ny);
  return false;
}

std::vector<AnchorPatch> history_patches(store::Lease& tx, std::string_view board_id, const json::Value& op_data,
                                         const NodeMap& nodes, Direction direction) {
  std::vector<AnchorPatch> stored;
  if (!op_data.is_object()) return stored;
  const auto found = op_data.find("annotationPatches");
  if (found == op_data.end()) return stored;
  try {
    for (const json::Value& p : record::list(*found)) stored.push_back(read_anchor_patch(p));
  } catch (const json::JsonError& e) {
    throw contract_error(e);
  }
  if (stored.size() > 1000) throw AppError("CONFLICT", "评论恢复记录过大");
  std::vector<AnchorPatch> out;
  out.reserve(stored.size());
  std::unordered_set<std::string> seen;
  store::Statement st = tx.prepare(
      "SELECT anchor_type,node_id,x,y,nx,ny FROM board_annotations WHERE board_id=? AND id=? AND visible=1");
  for (AnchorPatch& p : stored) {
    if (!seen.insert(p.id).second) throw AppError("CONFLICT", "评论恢复记录重复");
    st.reset();
    st.bind(1, board_id).bind(2, p.id);
    if (!st.step()) throw AppError("CONFLICT", "相关评论已变化，无法恢复");
    const Anchor current = anchor(st);
    const bool undo = direction == Direction::Undo;
    // For an undo the row must still hold p.after and is given p.before; a redo swaps the two.
    Anchor expected = undo ? p.after : p.before;
    Anchor target = undo ? p.before : p.after;
    if (!(current == expected) || !valid_anchor(target, nodes)) throw AppError("CONFLICT", "相关评论位置已变化，请先处理评论再恢复");
    out.push_back({std::move(p.id), std::move(expected), std::move(target)});
  }
  return out;
}

void write_patches(store::Lease& tx, std::string_view board_id, const std::vector<AnchorPatch>& patches) {
  if (patches.empty()) return;
  store::Statement st = tx.prepare(
      "UPDATE board_annotations SET anchor_type=?,node_id=?,x=?,y=?,nx=?,ny=? WHERE id=? AND board_id=? AND visible=1");
  for (const AnchorPatch& p : patches) {
    st.reset();
    const Anchor& a = p.after;
    st.bind(1, a.anchorType).bind(2, a.nodeId).bind(3, a.x).bind(4, a.y).bind(5, a.nx).bind(6, a.ny);
    st.bind(7, p.id).bind(8, board_id);
    // Zero rows means the comment is hidden, gone or on another board. Earlier updates of this
    // loop stay in the transaction until the caller rolls it back.
    if (st.run() != 1) throw AppError("CONFLICT", "评论位置已变化，无法恢复");
  }
}

}  // namespace halvesta::review
