/*
 * Merges selected draft changes into the target board in memory, and writes, undoes and redoes
 * such merges. A simulation compares the draft afresh, checks the selection and adds its
 * dependencies, applies each change to a copy of the target's nodes, settles removals, checks the
 * result and hashes it all into an id. Problems with the request itself throw, while problems with
 * the content are collected as reasons or conflicts, so that a preview can show them together.
 * Restoring projects a logged merge backwards or forwards onto the present board and writes only
 * after that projection has passed its checks.
 */
#include "review/merge.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/digest.h"
#include "base/record.h"
#include "store/json_text.h"

#include "review/merge.declarations.h"

namespace halvesta::review {

namespace {

AppError conflict(const char* message) { return AppError("CONFLICT", message); }

constexpr double kLargest = 1e9;

// NaN and infinities fail as well as values beyond 1e9 in either direction.
bool bounded(double v) { return std::isfinite(v) && std::fabs(v) <= kLargest; }

// The selection as its record writer gives it (empty optional lists left out), as a value.
json::Value selection_value(const canvas::EditorialSelection& s) {
  const json::Ordered action = canvas::to_json(canvas::CanvasAction(canvas::ApplyEditorialChanges{s, ""}));
  return json::parse(json::write(action.at("data").at("selection")));
}

// The working state of one simulation.
struct Simulation {
  store::Lease& tx;
  std::string_view project_id;
  const canvas::EditorialSelection& sel;
  // `changes` and its keys point into this comparison, so it must be in place before the index is
  // filled and stay unaltered afterwards.
  CanvasComparison comparison;
  canvas::Board target;
  std::unordered_map<std::string_view, const CanvasChange*> changes;
  std::set<std::string> selected;
  // The selected changes plus the ones they depend on; this set, not `selected`, is what gets
  // merged.
  std::set<std::string> effective;
  // The target's visible nodes as they are now. `merged` starts as a copy and takes the edits, so
  // the two can be compared when removals are settled.
  NodeMap current;
  NodeMap merged;
  // Draft node id to the id the node has, or will have, on the target board.
  std::map<std::string, std::string> id_map;
  // Findings that block adoption but let the simulation run on; one entry is enough to make
  // `canApply` false.
  std::vector<std::string> reasons;
  std::vector<AttributeConflict> attribute_conflicts;
  std::vector<StructuralConflict> restore_conflicts;
  std::vector<StructuralConflict> removal_conflicts;
  std::vector<AnchorPatch> patches;

  void reason(const char* text) { reasons.emplace_back(text); }

  const std::string* structural_choice(const std::string& change_id) const {
    for (const canvas::StructuralResolution& r : sel.structuralResolutions)
      if (r.changeId == change_id) return &r.choice;
    return nullptr;
  }
  bool resolved(const std::string& change_id, std::string_view settling) const {
    const std::string* choice = structural_choice(change_id);
    return choice && *choice == settling;
  }
  // Null means the user did not narrow the change to some attributes, so all of them are taken.
  const std::vector<std::string>* attributes_of(const std::string& change_id) const {
    const auto f = sel.fieldsByChange.find(change_id);
    return f == sel.fieldsByChange.end() ? nullptr : &f->second;
  }

  void check_selection();
  void merge_change(const CanvasChange& c);
  bool restore_removed(const CanvasChange& c);
  void removals();
  void check_merged();
};

void Simulation::check_selection() {
  for (const std::string& id : sel.selectedChangeIds)
    if (!changes.count(id)) throw conflict("所选建议已变化，请重新查看并选择");
  if (sel.fieldsByChange.size() > 300) throw conflict("所选属性已变化，请重新查看改动");
  for (const auto& [id, names] : sel.fieldsByChange) {
    const auto c = changes.find(id);
    // Only a change of an existing node can be taken in part; additions and removals are adopted
    // whole.
    bool ok = selected.count(id) && c != changes.end() && c->second->kind == "change" && !names.empty() &&
              names.size() <= 8;
    std::set<std::string_view> seen;
    for (const std::string& n : names) {
      // Leaving here also protects the lines below, which would dereference the end iterator for
      // an unknown change id.
      if (!ok) break;
      ok = seen.insert(n).second &&
           std::find(c->second->fields.begin(), c->second->fields.end(), n) != c->second->fields.end();
    }
    if (!ok) throw conflict("所选属性已变化，请重新查看改动");
  }
  // 2400 equals 300 changes times 8 attributes, the two limits checked above.
  if (sel.resolutions.size() > 2400) throw conflict("冲突选择已变化，请重新比较后选择");
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const canvas::EditorialResolution& r : sel.resolutions)
    if (!selected.count(r.changeId) || !is_attribute(r.field) || !pairs.emplace(r.changeId, r.field).second)
      throw conflict("冲突选择已变化，请重新比较后选择");
  // The dependency closure.
  effective = selected;
  // Runs until a pass adds nothing. If A needs B and B needs C, the first pass adds B, the second
  // C, and the third ends the loop. Changes that need each other do not loop forever, because an
  // id already in the set does not count as growth.
  for (bool grew = true; grew;) {
    grew = false;
    std::vector<std::string> added;
    for (const std::string& id : effective) {
      const auto c = changes.find(id);
      if (c == changes.end()) continue;
      for (const std::string& d : c->second->requiredDependencies)
        if (!effective.count(d)) added.push_back(d);
    }
    // The insertion stands left of `||` so that it runs for every entry, even after `grew` has
    // become true.
    for (std::string& d : added) grew = effective.insert(std::move(d)).second || grew;
    if (grew && effective.size() > 300) throw conflict("关联改动过多，请拆分方案");
  }
  // A dependency the reviewer rejected or deferred must not slip in through another change; it
  // blocks the merge until it is selected explicitly.
  for (const std::string& id : effective) {
    if (selected.count(id)) continue;
    const auto c = changes.find(id);
    if (c != changes.end() && (c->second->decision == "rejected" || c->second->decision == "deferred"))
      reason("关联建议已被暂缓或拒绝，请先明确选择这些改动");
  }
  if (sel.structuralResolutions.size() > 300) throw conflict("关联处理选择已变化，请重新比较");
  std::set<std::string_view> structural;
  // Checked after the closure, because these choices may concern changes that were only pulled in
  // as dependencies. One choice per change is allowed.
  for (const canvas::StructuralResolution& r : sel.structuralResolutions)
    if (!effective.count(r.changeId) || !structural.insert(r.changeId).second)
      throw conflict("关联处理选择已变化，请重新比较");
}

// A node the target removed since the baseline and the draft changed; true when the user chose to
// bring it back.
bool Simulation::restore_removed(const CanvasChange& c) {
  const CanvasNode& before = *c.before;
  // The query does not filter on visibility, because removing a node only hides its row. If that
  // row now has another photo or type, the later upsert could not revive it, so the merge is
  // blocked here.
  store::Statement st = tx.prepare("SELECT * FROM canvas_nodes WHERE id=? AND board_id=?");
  st.bind(1, before.id).bind(2, target.id);
  if (st.step()) {
    const CanvasNode row = canvas::node_from_row(st);
    if (row.locked || row.assetId != before.assetId || row.nodeType != before.nodeType)
      reason("已移除内容的身份或锁定状态已变化，无法恢复");
  }
  // With no current node left to merge into, a partial choice has nothing to fill the other
  // attributes from, so it must cover all of them.
  if (const std::vector<std::string>* names = attributes_of(c.id); names && names->size() != c.fields.size())
    reason("恢复已移除的内容需要完整建议，请选择这项建议的全部属性");
  const bool ok = resolved(c.id, "restore_proposed");
  // The conflict is recorded even when it is already settled, so the preview and its fingerprint
  // still show the choice.
  restore_conflicts.push_back({c.id, before.id, "current_removed", false, {}, 0, ok});
  return ok;
}

// Applies one change to `merged`: an existing node gets a three-way merge, a new or restored one
// is inserted, and a removed one is erased. Where it finds an obstacle it adds a reason and leaves
// the node as it is.
void Simulation::merge_change(const CanvasChange& c) {
  const auto mapped = id_map.find(c.nodeId);
  if (mapped == id_map.end()) throw conflict("节点关联已变化");
  const std::string& t = mapped->second;
  const auto existing = merged.find(t);
  if (c.before) {
    const CanvasNode& before = *c.before;
    if (before.locked || (existing != merged.end() && existing->second.locked)) {
      reason("这项建议涉及已锁定的内容，请排除此项改动");
      return;
    }
    if (existing == merged.end()) {
      // Both sides removed the node, so nothing is left to do.
      if (!c.after) return;
      if (!restore_removed(c)) return;
    } else if (existing->second.assetId != before.assetId || existing->second.nodeType != before.nodeType) {
      reason("原照片关联已变化，请重新生成方案");
      return;
    }
    if (!c.after) {
      // Groups, arrows and comments that refer to the node are dealt with in `removals`, once all
      // changes have been applied.
      merged.erase(existing);
      return;
    }
    const CanvasNode& after = *c.after;
    if (after.assetId != before.assetId || after.nodeType != before.nodeType || after.locked != before.locked) {
      reason("建议不能替换照片身份、节点类型或更改锁定状态");
      return;
    }
  }
  CanvasNode proposed = *c.after;
  proposed.id = t;
  proposed.boardId = target.id;
  if (c.before) proposed.createdAt = c.before->createdAt;
  // Child ids are translated to the target's ids, or a group would point at nodes of the draft
  // board. An id without a mapping is kept, and the check of the merged nodes reports it if the
  // target lacks it.
  if (proposed.childrenJson) {
    std::vector<std::string> ids = child_ids(proposed);
    for (std::string& id : ids)
      if (const auto m = id_map.find(id); m != id_map.end()) id = m->second;
    proposed.childrenJson = ids_text(ids);
  }
  const auto here = merged.find(t);
  if (here == merged.end()) {
    merged.emplace(t, std::move(proposed));
    return;
  }
  // The target's timestamps are taken over, so that they are not themselves part of what the
  // proposal changes.
  proposed.createdAt = here->second.createdAt;
  proposed.updatedAt = here->second.updatedAt;
  // An addition whose mapped id is already on the target is accepted only if both agree; differing
  // content is not overwritten.
  if (!c.before) {
    if (same_geometry(here->second, proposed, {})) here->second = std::move(proposed);
    else reason("新增内容与已有内容不一致，请重新比较");
    return;
  }
  // Three sides go in: the baseline, the target's present node and the proposal. What the
  // selection has not resolved comes back as attribute conflicts.
  AttributeMerge m = merge_attributes(c.id, *c.before, here->second, proposed, sel.resolutions, attributes_of(c.id));
  here->second = std::move(m.merged);
  for (AttributeConflict& a : m.conflicts) attribute_conflicts.push_back(std::move(a));
}

// Follows each removal to the nodes that list the removed one and to the comments pinned on it. It
// runs after all changes are applied, so it sees the final child lists and reports only references
// that the selection did not already clear.
void Simulation::removals() {
  // Child lists of the merged nodes, read once, and who lists whom.
  std::unordered_map<std::string, std::vector<std::string>> kids;
  std::unordered_map<std::string, std::set<std::string>> parents;
  bool indexed = false;
  const auto index = [&] {
    for (const auto& [id, node] : merged) {
      if (!node.childrenJson) continue;
      std::vector<std::string>& list = kids[id] = child_ids(node);
      for (const std::string& k : list) parents[k].insert(id);
    }
    indexed = true;
  };
  for (const std::string& id : effective) {
    const CanvasChange& c = *changes.at(id);
    if (!c.before || c.after) continue;
    const std::string& t = c.before->id;
    const auto cur = current.find(t);
    // Skips nodes the target had already lost, and nodes still in `merged` because their removal
    // was refused with a reason.
    if (cur == current.end() || merged.count(t)) continue;
    if (!indexed) index();
    // True when the target's node was edited after the baseline was taken, so removing it would
    // discard that work.
    const bool modified = !same_geometry(*c.before, cur->second, {});
    std::map<std::string, CanvasNode> removed{{t, cur->second}};
    std::map<std::string, RelatedEffect> related;
    std::vector<std::string> work{t};
    // An arrow that loses an end is removed and queued in turn, while a group merely drops the
    // child. If P is removed, sits in group G and is an end of arrow A, which itself sits in group
    // H, then G loses P, A is removed, and H loses A.
    while (!work.empty()) {
      const std::string r = std::move(work.back());
      work.pop_back();
      const auto ps = parents.find(r);
      if (ps == parents.end()) continue;
      for (const std::string& p : std::vector<std::string>(ps->second.begin(), ps->second.end())) {
        const auto node = merged.find(p);
        if (node == merged.end()) continue;
        CanvasNode& n = node->second;
        if (n.locked || (n.nodeType != "group" && n.nodeType != "arrow")) {
          reason("关联内容已锁定或无法整理，请先处理关联内容");
        } else if (n.nodeType == "arrow") {
          related[p] = {p, n.nodeType, "remove"};
          removed.emplace(p, n);
          merged.erase(node);
          work.push_back(p);
        } else {
          std::vector<std::string>& list = kids[p];
          // `kids` is updated along with the node, so a later removal touching the same group
          // starts from the shortened list.
          std::erase_if(list, [&](const std::string& k) { return removed.count(k) > 0; });
          n.childrenJson = ids_text(list);
          related[p] = {p, n.nodeType, "detach"};
        }
      }
    }
    // Comments pinned on the removed nodes move onto the board where they are now.
    std::vector<std::string> ids;
    for (const auto& [rid, n] : removed) ids.push_back(rid);
    store::Statement st = tx.prepare(
        "SELECT id,anchor_type,node_id,x,y,nx,ny FROM board_annotations WHERE board_id=? AND visible=1 AND node_id "
        "IN(SELECT value FROM json_each(?)) ORDER BY id LIMIT 1001");
    st.bind(1, target.id).bind(2, ids_text(ids));
    std::vector<std::pair<std::string, Anchor>> comments;
    while (st.step()) {
      comments.emplace_back(st.text_at(0), anchor(st));
    }
    // The limit of 1000 holds for the whole merge, not for each removed node.
    if (patches.size() + comments.size() > 1000) throw conflict("关联评论过多，请分次处理这些内容");
    for (auto& [cid, a] : comments) {
      const CanvasNode& n = removed.at(*a.nodeId);
      // A comment on the node as a whole goes to the node's centre; a normalized one keeps its
      // relative point, where both parts must lie between 0 and 1.
      double u = 0.5, v = 0.5;
      if (a.anchorType == "normalized") {
        if (!a.nx || !a.ny) throw conflict("评论位置不完整");
        const auto unit = [](double w) { return std::isfinite(w) && w >= 0 && w <= 1; };
        if (!unit(*a.nx) || !unit(*a.ny)) throw conflict("评论位置无效，请先处理评论");
        u = *a.nx;
        v = *a.ny;
      } else if (a.anchorType != "node") {
        throw conflict("评论位置无法安全保留，请先处理评论");
      }
      // Rotates the point's offset from the centre, then adds the centre. For a node at 100,100 of
      // size 200 by 100, rotated by 90 degrees, the point 1,0.5 has offset 100,0, which turns into
      // 0,100 and lands at 200,250.
      const double theta = n.rotation * std::numbers::pi / 180;
      const double dx = (u - 0.5) * n.width, dy = (v - 0.5) * n.height;
      const double X = n.x + n.width / 2 + dx * std::cos(theta) - dy * std::sin(theta);
      const double Y = n.y + n.height / 2 + dx * std::sin(theta) + dy * std::cos(theta);
      if (!bounded(X) || !bounded(Y)) throw conflict("评论位置超出画布范围");
      // The old anchor is kept beside the new one.
      patches.push_back({cid, a, Anchor{"board", std::nullopt, X, Y, std::nullopt, std::nullopt}});
    }
    // A conflict is raised only if the removal discards later edits, affects other nodes or moves
    // comments; an untouched node that nothing refers to goes without asking.
    StructuralConflict sc{c.id, t, "remove_changed", modified, {}, comments.size(), resolved(c.id, "remove_proposed")};
    for (auto& [rid, e] : related) sc.relatedNodes.push_back(std::move(e));
    if (modified || !sc.relatedNodes.empty() || !comments.empty()) removal_conflicts.push_back(std::move(sc));
  }
}

// Checks the whole merged board rather than just the changed nodes, since a change can break a
// node it does not touch, such as an arrow whose end is gone.
void Simulation::check_merged() {
  std::unordered_set<std::string_view> baseline_ids;
  for (const CanvasNode& n : comparison.baselineNodes) baseline_ids.insert(n.id);
  // Target ids whose adoption brings in a new rendition.
  std::unordered_set<std::string> new_renditions;
  for (const std::string& id : effective) {
    const CanvasChange& c = *changes.at(id);
    if (!c.after) continue;
    if (c.before && c.before->renditionRef == c.after->renditionRef) continue;
    if (const auto m = id_map.find(c.after->id); m != id_map.end()) new_renditions.insert(m->second);
  }
  // Remembers the answer for each photo, so that several nodes showing the same one cost a single
  // query.
  std::unordered_map<std::string, bool> assets;
  store::Statement asset_st = tx.prepare("SELECT EXISTS(SELECT 1 FROM source_assets WHERE id=? AND project_id=?)");
  store::Statement rendition_st = tx.prepare(
      "SELECT EXISTS(SELECT 1 FROM renditions r JOIN edit_variants v ON v.id=r.variant_id WHERE r.id=? AND "
      "v.asset_id=?)");
  for (const auto& [id, n] : merged) {
    if (!bounded(n.x) || !bounded(n.y) || !bounded(n.width) || !bounded(n.height) || !bounded(n.rotation) ||
        n.width < 0 || n.height < 0 || std::fabs(n.rotation) > 360)
      reason("建议中的位置或尺寸无效");
    if ((n.nodeType == "photo") != n.assetId.has_value()) reason("照片关联不完整，请重新生成方案");
    if (n.locked && !baseline_ids.count(id)) reason("新建议不能锁定作品内容，请重新生成方案");
    // Unlike the checks around it, a failure here is not collected as a reason. Ink and arrows are
    // exempt from the rectangle rules.
    if (n.nodeType != "ink" && n.nodeType != "arrow") canvas::validate_rectangle(n.x, n.y, n.width, n.height);
    {
      const std::vector<std::string> kids = child_ids(n);
      std::unordered_set<std::string_view> seen;
      // An arrow needs exactly two different ends. For any node, a child must exist on the merged
      // board, differ from the node itself and be listed once.
      bool bad = n.nodeType == "arrow" && (kids.size() != 2 || kids[0] == kids[1]);
      for (const std::string& k : kids) bad = bad || k == id || !merged.count(k) || !seen.insert(k).second;
      if (bad) reason("连接或分组缺少关联节点，请同时选择关联改动");
    }
    if (n.assetId) {
      auto [it, fresh] = assets.try_emplace(*n.assetId, false);
      if (fresh) {
        asset_st.reset();
        asset_st.bind(1, *n.assetId).bind(2, project_id);
        asset_st.require_row();
        it->second = asset_st.int64_at(0) != 0;
      }
      if (!it->second) reason("照片已不在当前项目中，请重新选择");
    }
    if (n.renditionRef) {
      rendition_st.reset();
      // The rendition must come from a variant of the very photo the node shows. A change that
      // brings in a different rendition is blocked even when it matches.
      rendition_st.bind(1, *n.renditionRef).bind(2, n.assetId);
      rendition_st.require_row();
      if (rendition_st.int64_at(0) == 0) reason("调色版本与照片不匹配，无法采纳");
      if (new_renditions.count(id)) reason("此建议涉及调色版本，请在支持版本对比后采纳");
    }
  }
}

}  // namespace

// Runs the steps in a fixed order: selection and revision checks, the dependency closure, the
// single changes, the removals, the checks of the result, and then the fingerprint. It writes
// nothing, so both the preview and the adoption can call it, each on its own transaction.
MergeSimulation simulate_tx(store::Lease& tx, std::string_view project_id, const canvas::EditorialSelection& sel) {
  Simulation s{tx, project_id, sel, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  s.selected.insert(sel.selectedChangeIds.begin(), sel.selectedChangeIds.end());
  // The set is smaller than the list as soon as one id is repeated.
  if (sel.selectedChangeIds.size() > 300 || s.selected.size() < sel.selectedChangeIds.size())
    throw AppError("VALIDATION_ERROR", "请选择不重复的改动，每次最多 300 项");
  s.comparison = comparison_tx(tx, project_id, sel.draftId);
  const CanvasComparison& cmp = s.comparison;
  if (cmp.draft.revision != sel.draftRevision) throw conflict("方案已有修订，请重新查看并选择改动");
  if (!cmp.sourceBoardId || *cmp.sourceBoardId != sel.targetBoardId)
    throw conflict("这份方案没有可合并的原画布，可另存为独立方案");
  {
    store::Statement st = tx.prepare("SELECT * FROM boards WHERE id=? AND project_id=?");
    st.bind(1, sel.targetBoardId).bind(2, project_id);
    if (!st.step()) throw conflict("原画布已不存在");
    s.target = canvas::board_from_row(st);
  }
  // An outdated target is a reason and not an exception, so the preview still shows the merge, but
  // it cannot be applied.
  if (s.target.revision != sel.expectedTargetRevision)
    s.reason("原画布已有修改，请重新比较或生成新方案，避免覆盖已有编辑");
  if (s.target.owning_task_id || s.target.state == "frozen" || !cmp.draft.owning_task_id)
    s.reason("这张画布暂时无法采纳改动");
  {
    // The draft's task must have finished, in a project that is not deleted and still has the
    // revision the task started from.
    store::Statement st = tx.prepare(
        "SELECT EXISTS(SELECT 1 FROM agent_tasks t JOIN projects p ON p.id=t.project_id WHERE t.id=? AND "
        "t.project_id=? AND p.deleted_at IS NULL AND t.base_revision=p.revision AND t.state IN "
        "('review_ready','completed'))");
    st.bind(1, cmp.draft.owning_task_id).bind(2, project_id);
    st.require_row();
    if (st.int64_at(0) == 0) s.reason("请等待方案生成完成，或重新生成已过期的方案");
  }
  for (const CanvasChange& c : cmp.changes) s.changes.emplace(c.id, &c);
  s.check_selection();
  {
    store::Statement st =
        tx.prepare("SELECT * FROM canvas_nodes WHERE board_id=? AND visible=1 ORDER BY z_order,id LIMIT 5001");
    st.bind(1, s.target.id);
    std::vector<CanvasNode> nodes = canvas::nodes_from(st);
    if (nodes.size() > 5000) throw conflict("画布内容过多，请分成较小的方案");
    for (CanvasNode& n : nodes) s.current.emplace(n.id, std::move(n));
    s.merged = s.current;
  }
  {
    store::Statement st = tx.prepare("SELECT node_id,source_node_id FROM board_draft_node_origins WHERE board_id=?");
    st.bind(1, sel.draftId);
    while (st.step()) s.id_map[st.text_at(0)] = st.text_at(1);
    // Nodes that came from the source map back to their source id; nodes created in the draft get
    // an id derived from the target board and their draft id.
    for (const CanvasNode& n : cmp.draftNodes)
      if (!s.id_map.count(n.id)) s.id_map.emplace(n.id, mapped_id(s.target.id, n.id));
  }
  for (const std::string& id : s.effective) s.merge_change(*s.changes.at(id));
  s.removals();
  // Each structural choice must settle a conflict this run really found. A choice left over from
  // an earlier preview, or one of the wrong kind, is refused instead of ignored.
  for (const canvas::StructuralResolution& r : sel.structuralResolutions) {
    bool settled = false;
    for (const auto* list : {&s.restore_conflicts, &s.removal_conflicts})
      for (const StructuralConflict& c : *list) settled = settled || (c.changeId == r.changeId && c.resolved);
    if (!settled) throw conflict("关联处理选择已失效，请重新比较后选择");
  }
  if (s.merged.size() > 5000) s.reason("采纳后画布内容过多，请拆分为较小方案");
  s.check_merged();
  if (!acyclic(s.merged)) s.reason("分组或连接形成了循环，请调整关联内容");

  MergeSimulation out;
  // Several nodes can raise the same reason; sorting and dropping repeats shows each text once and
  // gives the fingerprint a stable order.
  std::sort(s.reasons.begin(), s.reasons.end());
  s.reasons.erase(std::unique(s.reasons.begin(), s.reasons.end()), s.reasons.end());
  out.draftRevision = cmp.draft.revision;
  out.targetRevision = s.target.revision;
  out.effectiveChangeIds.assign(s.effective.begin(), s.effective.end());
  for (const std::string& id : s.effective)
    if (!s.selected.count(id)) out.autoIncludedChangeIds.push_back(id);
  out.conflicts = std::move(s.reasons);
  out.attributeConflicts = std::move(s.attribute_conflicts);
  out.structuralConflicts = std::move(s.restore_conflicts);
  for (StructuralConflict& c : s.removal_conflicts) out.structuralConflicts.push_back(std::move(c));
  out.mergedNodes.reserve(s.merged.size());
  for (auto& [id, n] : s.merged) out.mergedNodes.push_back(std::move(n));
  out.nodeIdMap = std::move(s.id_map);
  out.annotationPatches = std::move(s.patches);
  {
    // The canonical text of {"annotationPatches", "attributeConflicts", "conflicts", "effective",
    // "nodes", "project", "selection", "structuralConflicts"}, the nodes written directly.
    const auto values = [](const auto& list) {
      json::Value v = json::Value::array();
      for (const auto& e : list) v.push_back(to_value(e));
      return json::canonical(v);
    };
    // The keys must stay in sorted order for the text to be canonical. The selection within it
    // carries the expected target revision, and adoption is refused unless this hash comes out the
    // same again.
    std::string text = "{\"annotationPatches\":" + values(out.annotationPatches);
    text.reserve(400 * out.mergedNodes.size() + 4096);
    text += ",\"attributeConflicts\":" + values(out.attributeConflicts);
    text += ",\"conflicts\":" + ids_text(out.conflicts);
    text += ",\"effective\":" + ids_text(out.effectiveChangeIds);
    text += ",\"nodes\":[";
    for (std::size_t i = 0; i < out.mergedNodes.size(); ++i) {
      if (i) text += ',';
      append_canonical(text, out.mergedNodes[i]);
    }
    text += "],\"project\":";
    json::append_string(text, project_id);
    text += ",\"selection\":" + json::canonical(selection_value(sel));
    text += ",\"structuralConflicts\":" + values(out.structuralConflicts) + '}';
    out.simulationId = base::sha256_hex(text);
  }
  bool settled = true;
  for (const StructuralConflict& c : out.structuralConflicts) settled = settled && c.resolved;
  // Adoption needs at least one change, no reasons, no open attribute conflicts and every
  // structural conflict settled.
  out.canApply = !out.effectiveChangeIds.empty() && out.conflicts.empty() && out.attributeConflicts.empty() && settled;
  return out;
}

std::string canvas_simulate_merge(const store::Store& store, std::string_view project_id,
                                  const canvas::EditorialSelection& selection) {
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  // A stored number the simulation cannot write fails as the writer does.
  std::string text = canvas::written_text([&](std::string& out) {
    const MergeSimulation s = simulate_tx(db, project_id, selection);
    out.reserve(512 * s.mergedNodes.size() + 100 * s.nodeIdMap.size() + 4096);
    append_json(out, s);
  });
  tx.commit();
  return text;
}

void append_json(std::string& out, const MergeSimulation& s) { record::append(out, s); }

// ---- writes and restores ---------------------------------------------------------------------

void write_node(store::Lease& tx, std::string_view board_id, std::string_view node_id, const CanvasNode* node) {
  const std::string now = store::timestamp();
  // Removal only hides the row, which keeps it available for a later restore or undo.
  if (!node) {
    store::Statement st = tx.prepare("UPDATE canvas_nodes SET visible=0,updated_at=? WHERE id=? AND board_id=?");
    st.bind(1, now).bind(2, node_id).bind(3, board_id);
    st.run();
    return;
  }
  // Board, photo and node type are a node's identity: the update does not set them but requires
  // them to match, with IS so that two missing photos count as equal. An existing row also keeps
  // its lock and its creation time.
  store::Statement st = tx.prepare(
      "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,rotation,z_order,asset_id,rendition_ref,"
      "content_json,style_json,children_json,locked,visible,created_at,updated_at) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,1,?,?) ON CONFLICT(id) DO UPDATE SET x=excluded.x,y=excluded.y,"
      "width=excluded.width,height=excluded.height,rotation=excluded.rotation,z_order=excluded.z_order,"
      "rendition_ref=excluded.rendition_ref,content_json=excluded.content_json,style_json=excluded.style_json,"
      "children_json=excluded.children_json,visible=1,updated_at=excluded.updated_at WHERE "
      "canvas_nodes.board_id=excluded.board_id AND canvas_nodes.asset_id IS excluded.asset_id AND "
      "canvas_nodes.node_type=excluded.node_type");
  const CanvasNode& n = *node;
  st.bind(1, node_id).bind(2, board_id).bind(3, n.nodeType).bind(4, n.x).bind(5, n.y).bind(6, n.width);
  st.bind(7, n.height).bind(8, n.rotation).bind(9, n.zOrder).bind(10, n.assetId).bind(11, n.renditionRef);
  st.bind(12, n.contentJson).bind(13, n.styleJson).bind(14, n.childrenJson).bind(15, n.locked ? 1 : 0);
  st.bind(16, n.createdAt).bind(17, now);
  // An existing row with another identity fails the WHERE clause, so no row is written; this turns
  // that silent skip into a conflict.
  if (st.run() != 1) throw conflict("节点身份发生变化，请重新比较方案");
}

namespace {

std::optional<CanvasNode> patch_node(const json::Value& patch, std::string_view key) {
  const auto it = patch.find(key);
  // An absent or null side means the node was not on the board at that end of the merge.
  if (it == patch.end() || it->is_null()) return std::nullopt;
  try {
    return canvas::read_node(*it);
  } catch (const json::JsonError& e) {
    throw contract_error(e);
  }
}

const json::Value& patch_list(const json::Value& op_data) {
  if (!op_data.is_object()) throw conflict("无法恢复这次采纳");
  const auto it = op_data.find("patches");
  if (it == op_data.end() || !it->is_array()) throw conflict("无法恢复这次采纳");
  return *it;
}

const std::string& patch_id(const json::Value& patch) {
  const auto it = patch.is_object() ? patch.find("id") : patch.end();
  if (!patch.is_object() || it == patch.end() || !it->is_string()) throw conflict("节点记录不完整");
  return it->get_ref<const std::string&>();
}

}  // namespace

// Works out, without writing, how the board looks once the merge is undone or redone. It uses the
// nodes passed in `visible` when given and reads the board otherwise, and throws if later edits
// stand in the way.
NodeMap inverse_projection(store::Lease& tx, std::string_view board_id, const json::Value& op_data,
                           Direction direction, const std::vector<CanvasNode>* visible) {
  const json::Value& patches = patch_list(op_data);
  NodeMap projection;
  {
    std::vector<CanvasNode> nodes;
    if (!visible) {
      store::Statement st = tx.prepare("SELECT * FROM canvas_nodes WHERE board_id=? AND visible=1 LIMIT 5001");
      st.bind(1, board_id);
      nodes = canvas::nodes_from(st);
    }
    const std::size_t count = visible ? visible->size() : nodes.size();
    if (count > 5000 || patches.size() > 5000) throw conflict("画布内容过多，请分成较小方案");
    if (visible)
      for (const CanvasNode& n : *visible) projection.emplace(n.id, n);
    else
      for (CanvasNode& n : nodes) projection.emplace(n.id, std::move(n));
  }
  const bool undo = direction == Direction::Undo;
  const char* changed = "相关内容已变化，无法直接撤回这次采纳";
  for (const json::Value& patch : patches) {
    const std::string& id = patch_id(patch);
    // `baseline` is the state the board should be in now and `target` the one to reach, so undo
    // and redo share the code below with the sides swapped.
    const std::optional<CanvasNode> baseline = patch_node(patch, undo ? "after" : "before");
    const std::optional<CanvasNode> target = patch_node(patch, undo ? "before" : "after");
    const auto here = projection.find(id);
    if (here != projection.end()) {
      CanvasNode& current = here->second;
      if (current.locked) throw conflict("相关内容已锁定，请先解锁再撤回");
      if (!baseline) throw conflict(changed);
      if (!target) {
        // Taking a node away is allowed only while it is still as the merge left it; otherwise
        // later edits would be lost.
        if (!same_geometry(current, *baseline, {})) throw conflict(changed);
        projection.erase(here);
        continue;
      }
      if (current.assetId != baseline->assetId || current.nodeType != baseline->nodeType ||
          baseline->assetId != target->assetId || baseline->nodeType != target->nodeType)
        throw conflict(changed);
      // Merging lets later edits that do not clash survive. If the merge moved a node from x 10 to
      // x 50 and it was rotated afterwards, undo has baseline 50, current 50 and target 10 for x,
      // while the rotation differs only on the current side.
      AttributeMerge m = merge_attributes("history", *baseline, current, *target, {}, nullptr);
      if (!m.conflicts.empty()) throw conflict("相关属性已有后续修改，请先处理冲突再撤回");
      current = std::move(m.merged);
    } else {
      // A node missing from the board may only be brought back, so the record must say that it was
      // absent at this end and present at the other.
      if (baseline || !target) throw conflict(changed);
      if (target->id != id || target->boardId != board_id) throw conflict("历史记录不属于此画布");
      projection.emplace(id, *target);
    }
  }
  // Nodes added or regrouped after the merge may refer to one that has just been taken away; the
  // restore is refused rather than leaving a dangling child.
  for (const auto& [id, node] : projection) {
    for (const std::string& child : child_ids(node))
      if (!projection.count(child)) throw conflict("后续编辑引用了这些内容，请先处理关联内容");
    if (node.nodeType != "ink" && node.nodeType != "arrow")
      canvas::validate_rectangle(node.x, node.y, node.width, node.height);
  }
  if (!acyclic(projection)) throw conflict("恢复后关联内容形成循环，无法撤回");
  const std::vector<AnchorPatch> pins = history_patches(tx, board_id, op_data, projection, direction);
  {
    // Comments that the restore itself re-anchors are exempt. Any other visible comment pinned to
    // a node outside the projection blocks the restore, since it would lose its place.
    std::vector<std::string> pinned, ids;
    for (const AnchorPatch& p : pins) pinned.push_back(p.id);
    for (const auto& [id, node] : projection) ids.push_back(id);
    store::Statement st = tx.prepare(
        "SELECT EXISTS(SELECT 1 FROM board_annotations WHERE board_id=? AND visible=1 AND node_id IS NOT NULL AND id "
        "NOT IN(SELECT value FROM json_each(?)) AND node_id NOT IN (SELECT value FROM json_each(?)))");
    st.bind(1, board_id).bind(2, ids_text(pinned)).bind(3, ids_text(ids));
    st.require_row();
    if (st.int64_at(0) != 0) throw conflict("相关内容已有作品评论，请先处理评论");
  }
  return projection;
}

void restore_merge(store::Lease& tx, std::string_view board_id, const json::Value& op_data, Direction direction) {
  // The projection finishes its checks before the first write, and the comment anchors are worked
  // out on that same unmodified board.
  const NodeMap projection = inverse_projection(tx, board_id, op_data, direction);
  const std::vector<AnchorPatch> pins = history_patches(tx, board_id, op_data, projection, direction);
  // Only nodes named in the record are written. One that is missing from the projection is hidden,
  // the others take their projected state.
  for (const json::Value& patch : patch_list(op_data)) {
    const std::string& id = patch_id(patch);
    const auto node = projection.find(id);
    write_node(tx, board_id, id, node == projection.end() ? nullptr : &node->second);
  }
  write_patches(tx, board_id, pins);
}

}  // namespace halvesta::review
