#include "review/structure.h"

#include <cmath>
#include <unordered_set>

#include "base/record.h"

namespace halvesta::review {
namespace {

constexpr double kLimit = 1e9;

json::Value opt(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

void append_text(std::string& out, std::string_view key, std::string_view text, bool first = false) {
  if (!first) out += ',';
  json::append_string(out, key);
  out += ':';
  json::append_string(out, text);
}

std::optional<double> opt_real(const store::Statement& row, int column) {
  if (row.is_null_at(column)) return std::nullopt;
  return row.real_at(column);
}

bool unit(const std::optional<double>& v) { return v && std::isfinite(*v) && *v >= 0 && *v <= 1; }

AppError conflict(const char* message) { return AppError("CONFLICT", message); }

constexpr std::string_view kAnchorKeys[] = {"anchorType", "nodeId", "x", "y", "nx", "ny"};
constexpr std::string_view kPatchKeys[] = {"id", "before", "after"};
const record::Shape kAnchor{"Anchor", kAnchorKeys};
const record::Shape kPatch{"AnchorPatch", kPatchKeys};

}  // namespace

json::Value to_value(const Anchor& a) {
  json::Value v = json::Value::object();
  v["anchorType"] = a.anchorType;
  v["nodeId"] = opt(a.nodeId);
  v["x"] = opt(a.x);
  v["y"] = opt(a.y);
  v["nx"] = opt(a.nx);
  v["ny"] = opt(a.ny);
  return v;
}

json::Value to_value(const AnchorPatch& p) {
  json::Value v = json::Value::object();
  v["id"] = p.id;
  v["before"] = to_value(p.before);
  v["after"] = to_value(p.after);
  return v;
}

json::Value to_value(const RelatedEffect& e) {
  json::Value v = json::Value::object();
  v["nodeId"] = e.nodeId;
  v["nodeType"] = e.nodeType;
  v["effect"] = e.effect;
  return v;
}

json::Value to_value(const StructuralConflict& c) {
  json::Value v = json::Value::object();
  v["changeId"] = c.changeId;
  v["nodeId"] = c.nodeId;
  v["kind"] = c.kind;
  v["currentModified"] = c.currentModified;
  json::Value related = json::Value::array();
  for (const RelatedEffect& e : c.relatedNodes) related.push_back(to_value(e));
  v["relatedNodes"] = std::move(related);
  v["preservedCommentCount"] = c.preservedCommentCount;
  v["resolved"] = c.resolved;
  return v;
}

void append_json(std::string& out, const StructuralConflict& c) {
  out += '{';
  append_text(out, "changeId", c.changeId, true);
  append_text(out, "nodeId", c.nodeId);
  append_text(out, "kind", c.kind);
  out += std::string(",\"currentModified\":") + (c.currentModified ? "true" : "false") + ",\"relatedNodes\":[";
  for (std::size_t i = 0; i < c.relatedNodes.size(); ++i) {
    if (i) out += ',';
    out += '{';
    append_text(out, "nodeId", c.relatedNodes[i].nodeId, true);
    append_text(out, "nodeType", c.relatedNodes[i].nodeType);
    append_text(out, "effect", c.relatedNodes[i].effect);
    out += '}';
  }
  out += "],\"preservedCommentCount\":" + std::to_string(c.preservedCommentCount);
  out += std::string(",\"resolved\":") + (c.resolved ? "true" : "false") + '}';
}

Anchor read_anchor(const json::Value& value) {
  const record::Fields f(value, kAnchor);
  return {f.text(0), f.opt_text(1), f.opt_real(2), f.opt_real(3), f.opt_real(4), f.opt_real(5)};
}

AnchorPatch read_anchor_patch(const json::Value& value) {
  const record::Fields f(value, kPatch);
  return {f.text(0), read_anchor(f.required(1)), read_anchor(f.required(2))};
}

Anchor anchor(const store::Statement& row) {
  return {row.text_at(0), row.is_null_at(1) ? std::nullopt : std::optional(row.text_at(1)), opt_real(row, 2),
          opt_real(row, 3), opt_real(row, 4), opt_real(row, 5)};
}

bool valid_anchor(const Anchor& a, const NodeMap& nodes) {
  const auto bounded = [](const std::optional<double>& v) { return !v || (std::isfinite(*v) && std::fabs(*v) <= kLimit); };
  if (!bounded(a.x) || !bounded(a.y)) return false;
  if (a.anchorType == "board") return a.x && a.y && !a.nodeId && !a.nx && !a.ny;
  const bool pinned = a.nodeId && nodes.count(*a.nodeId);
  if (a.anchorType == "node") return pinned && !a.nx && !a.ny;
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
  if (stored.size() > 1000) throw conflict("评论恢复记录过大");
  std::vector<AnchorPatch> out;
  out.reserve(stored.size());
  std::unordered_set<std::string> seen;
  store::Statement st = tx.prepare(
      "SELECT anchor_type,node_id,x,y,nx,ny FROM board_annotations WHERE board_id=? AND id=? AND visible=1");
  for (AnchorPatch& p : stored) {
    if (!seen.insert(p.id).second) throw conflict("评论恢复记录重复");
    st.reset();
    st.bind(1, board_id).bind(2, p.id);
    if (!st.step()) throw conflict("相关评论已变化，无法恢复");
    const Anchor current = anchor(st);
    const bool undo = direction == Direction::Undo;
    Anchor expected = undo ? p.after : p.before;
    Anchor target = undo ? p.before : p.after;
    if (!(current == expected) || !valid_anchor(target, nodes)) throw conflict("相关评论位置已变化，请先处理评论再恢复");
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
    if (st.run() != 1) throw conflict("评论位置已变化，无法恢复");
  }
}

}  // namespace halvesta::review
