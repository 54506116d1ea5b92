/*
 * Builds the comparison by loading the draft, its recorded baseline nodes and the source board's
 * visible nodes, turning each draft node that differs into one change, and folding past review
 * events into it. The order of the reads matters: the reviews need the draft's revision and the
 * source id, the kinds need the baselines and the origin map, and the dependencies need the
 * finished list of changes. One entry point runs on the caller's transaction; the other opens its
 * own and writes the JSON text before it commits.
 */
#include "review/comparison.h"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/digest.h"
#include "base/record.h"
#include "canvas/board_reads.h"
#include "canvas/canvas_commands.h"
#include "store/json_text.h"

// The comparison's records, fields once: their text forms follow.
#include "review/comparison.declarations.h"

namespace halvesta::review {

namespace {

using canvas::CanvasNode;

AppError too_many(const char* message) { return AppError("VALIDATION_ERROR", message); }

// The review state of one draft revision, keyed by change id.
struct ReviewTables {
  // Decisions on whole changes; a later event overwrites an earlier one.
  std::unordered_map<std::string, std::string> decisions;
  // Attributes adopted by merges that took only part of a change. Merges add to the set, so two
  // partial adoptions of one change count together.
  std::unordered_map<std::string, std::set<std::string>> accepted;
  // Decisions on single attributes, change id to attribute to decision; the latest one stands.
  std::unordered_map<std::string, std::map<std::string, std::string>> fields;
};

struct ReviewRow {
  std::string request;
  std::optional<std::string> op_data;
  // True when the merge's log row is undone, or when another merge that is itself still in force
  // names this command as the one it reverts.
  bool withdrawn = false;
};

// Replays the events in rowid order, which is what lets a later decision replace an earlier one.
// An event whose stored request or log record does not parse fails the whole read with the
// contract error instead of being skipped.
ReviewTables read_reviews(store::Lease& tx, std::string_view project_id, std::string_view source_id,
                          std::string_view draft_id, std::int64_t revision) {
  // The LEFT JOIN keeps decisions, which log no merge. The draft id is matched at two paths
  // because an adoption holds it inside its selection and a decision holds it directly.
  store::Statement st = tx.prepare(
      "SELECT e.request_json,l.op_data,(l.undone=1 OR EXISTS(SELECT 1 FROM canvas_op_log r WHERE "
      "r.board_id=l.board_id AND r.op_type='editorial_merge' AND "
      "json_extract(r.op_data,'$.revertsCommandId')=e.command_id AND r.undone=0)) FROM canvas_command_events e LEFT "
      "JOIN canvas_op_log l ON l.command_group=e.command_id AND l.op_type='editorial_merge' WHERE e.project_id=? AND "
      "e.board_id=? AND (json_extract(e.request_json,'$.operations[0].action.data.selection.draftId')=? OR "
      "json_extract(e.request_json,'$.operations[0].action.data.draftId')=?) ORDER BY e.rowid LIMIT 10001");
  st.bind(1, project_id).bind(2, source_id).bind(3, draft_id).bind(4, draft_id);
  std::vector<ReviewRow> rows;
  while (st.step()) {
    // Without a log row `l.undone=1` is NULL and the EXISTS is 0, so the flag comes out NULL; it
    // is read as not withdrawn.
    rows.push_back({st.text_at(0), st.is_null_at(1) ? std::nullopt : std::optional(st.text_at(1)),
                    !st.is_null_at(2) && st.int64_at(2) != 0});
    // The query fetches one row more than is allowed, so 10000 events pass and the 10001st shows
    // that there are too many without reading them all.
    if (rows.size() > 10000) throw too_many("审稿记录过多，请创建新的修订方案");
  }
  ReviewTables t;
  for (const ReviewRow& row : rows) {
    canvas::CanvasCommandRequest request;
    try {
      request = canvas::read_request_text(row.request);
    } catch (const json::JsonError& e) {
      throw contract_error(e);
    }
    if (request.operations.empty()) continue;
    const canvas::CanvasAction& action = request.operations.front().action;
    if (const auto* apply = std::get_if<canvas::ApplyEditorialChanges>(&action)) {
      const canvas::EditorialSelection& s = apply->selection;
      if (s.draftRevision != revision) continue;
      std::vector<std::string> ids = s.selectedChangeIds;
      if (row.op_data) {
        json::Value data;
        try {
          data = json::parse(*row.op_data);
        } catch (const json::JsonError& e) {
          throw contract_error(e);
        }
        // The logged list also names the changes a merge pulled in as dependencies, which the
        // selection lacks. Ids found in both lists do no harm, since the writes below give the
        // same result when repeated.
        if (const auto changes = data.is_object() ? data.find("changes") : data.end();
            data.is_object() && changes != data.end() && changes->is_array())
          for (const json::Value& c : *changes)
            if (c.is_string()) ids.push_back(c.get<std::string>());
      }
      if (row.withdrawn) continue;
      for (const std::string& id : ids) {
        if (const auto f = s.fieldsByChange.find(id); f != s.fieldsByChange.end())
          t.accepted[id].insert(f->second.begin(), f->second.end());
        else
          t.decisions[id] = "accepted";
      }
    } else if (const auto* d = std::get_if<canvas::RecordEditorialDecision>(&action)) {
      if (d->draftRevision != revision || d->changeIds.empty()) continue;
      for (const std::string& id : d->changeIds) {
        if (const auto f = d->fieldsByChange.find(id); f != d->fieldsByChange.end()) {
          for (const std::string& a : f->second) t.fields[id][a] = d->decision;
        } else {
          t.decisions[id] = d->decision;
        }
      }
    }
  }
  return t;
}

// An attribute is accepted if the whole change was accepted or a merge adopted that attribute;
// otherwise its own decision counts, then the decision on the whole change, then "pending". With
// three attributes, one adopted, one rejected and one untouched, the attribute decisions are
// accepted, rejected and pending, and the change becomes "partial".
void resolve(CanvasChange& c, const ReviewTables& t) {
  const auto d = t.decisions.find(c.id);
  const std::string base = d == t.decisions.end() ? "pending" : d->second;
  const auto acc = t.accepted.find(c.id);
  const auto fd = t.fields.find(c.id);
  std::size_t accepted = 0, rejected = 0, deferred = 0;
  for (const std::string& f : c.fields) {
    std::string decision = base;
    if (base == "accepted" || (acc != t.accepted.end() && acc->second.count(f))) {
      decision = "accepted";
    } else if (fd != t.fields.end()) {
      if (const auto it = fd->second.find(f); it != fd->second.end()) decision = it->second;
    }
    if (decision == "accepted") {
      ++accepted;
      c.acceptedFields.push_back(f);
    }
    rejected += decision == "rejected";
    deferred += decision == "deferred";
    c.fieldDecisions[f] = std::move(decision);
  }
  const std::size_t n = c.fields.size();
  // Additions carry no attributes, so they take the decision on the whole change. The last branch
  // covers mixtures without any adoption: one rejected and one untouched attribute leave the
  // change at its base, for example "pending".
  if (n == 0) c.decision = base;
  else if (accepted == n) c.decision = "accepted";
  else if (accepted > 0) c.decision = "partial";
  else if (rejected == n) c.decision = "rejected";
  else if (deferred == n) c.decision = "deferred";
  else c.decision = base;
}

// The fingerprint of the canonical {"after","before","board","node","revision"}, written directly.
std::string change_id(const canvas::Board& draft, const CanvasNode* before, const CanvasNode& after) {
  // The keys must stay in sorted order to match the canonical form. As the revision is part of the
  // text, a new draft revision gives new ids even to unchanged proposals, and earlier decisions no
  // longer match them.
  std::string text = "{\"after\":";
  text.reserve(700);
  append_canonical(text, after);
  text += ",\"before\":";
  if (before) append_canonical(text, *before);
  else text += "null";
  text += ",\"board\":";
  json::append_string(text, draft.id);
  text += ",\"node\":";
  json::append_string(text, after.id);
  text += ",\"revision\":" + std::to_string(draft.revision) + '}';
  return base::sha256_hex(text);
}

CanvasComparison compare(store::Lease& tx, std::string_view project_id, std::string_view draft_id) {
  CanvasComparison c;
  {
    // The join limits this to drafts that belong to a task; any other board is reported as not
    // found, like a missing one.
    store::Statement st = tx.prepare(
        "SELECT b.* FROM boards b JOIN board_draft_tasks t ON t.board_id=b.id WHERE b.id=? AND b.project_id=?");
    st.bind(1, draft_id).bind(2, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "画布方案不存在");
    c.draft = canvas::board_from_row(st);
  }
  {
    store::Statement st = tx.prepare("SELECT source_board_id,source_revision FROM board_draft_origins WHERE board_id=?");
    st.bind(1, draft_id);
    // A draft without an origin row has no source: the source lists stay empty, no reviews are
    // read and its changes stay pending.
    if (st.step()) {
      c.sourceBoardId = st.text_at(0);
      c.sourceRevision = st.int64_at(1);
    }
  }
  ReviewTables reviews;
  if (c.sourceBoardId) {
    {
      store::Statement st = tx.prepare("SELECT revision FROM boards WHERE id=? AND project_id=?");
      st.bind(1, *c.sourceBoardId).bind(2, project_id);
      if (st.step()) c.currentSourceRevision = st.int64_at(0);
    }
    {
      store::Statement st = tx.prepare(
          "SELECT n.* FROM canvas_nodes n JOIN boards b ON b.id=n.board_id WHERE n.board_id=? AND b.project_id=? AND "
          "n.visible=1 ORDER BY n.z_order,n.id LIMIT 5001");
      st.bind(1, *c.sourceBoardId).bind(2, project_id);
      c.currentSourceNodes = canvas::nodes_from(st);
      if (c.currentSourceNodes.size() > 5000) throw too_many("画布内容过多，请分成较小的方案");
    }
    // A source board that no longer exists also counts as changed. The first test must come first,
    // because the second one reads the optional.
    c.sourceChanged = !c.currentSourceRevision || *c.currentSourceRevision != *c.sourceRevision;
    reviews = read_reviews(tx, project_id, *c.sourceBoardId, draft_id, c.draft.revision);
  }
  std::unordered_map<std::string, CanvasNode> baselines;
  {
    store::Statement st =
        tx.prepare("SELECT node_id,source_node_id,base_json FROM board_draft_node_origins WHERE board_id=? ORDER BY rowid");
    st.bind(1, draft_id);
    // The map has no order of its own, so the ids are kept aside to return the baseline nodes in
    // rowid order. Baselines are keyed by the draft's node id, not the source's.
    std::vector<std::string> order;
    while (st.step()) {
      std::string node = st.text_at(0);
      c.origins[node] = st.text_at(1);
      baselines.insert_or_assign(node, read_node_text(st.text_at(2)));
      order.push_back(std::move(node));
    }
    c.baselineNodes.reserve(order.size());
    for (const std::string& node : order) c.baselineNodes.push_back(baselines.at(node));
  }
  {
    store::Statement st = tx.prepare("SELECT * FROM canvas_nodes WHERE board_id=? ORDER BY z_order,rowid LIMIT 5001");
    st.bind(1, draft_id);
    c.draftNodes = canvas::nodes_from(st);
    if (c.draftNodes.size() > 5000) throw too_many("画布内容过多，请分成较小的方案再比较");
  }
  const IdMap none;
  for (const CanvasNode& node : c.draftNodes) {
    const auto base = baselines.find(node.id);
    const CanvasNode* before = base == baselines.end() ? nullptr : &base->second;
    std::string kind;
    // A hidden draft node is a removal if it has a baseline; without one it was added and dropped
    // again within the draft and yields nothing. A visible node with a baseline counts only if it
    // differs, with child ids translated through the origins.
    if (before && !node.visible) kind = "remove";
    else if (before && !same_geometry(*before, node, c.origins)) kind = "change";
    else if (!before && node.visible) kind = "add";
    else continue;
    CanvasChange ch;
    ch.id = change_id(c.draft, before, node);
    ch.nodeId = node.id;
    if (const auto o = c.origins.find(node.id); o != c.origins.end()) ch.sourceNodeId = o->second;
    ch.kind = std::move(kind);
    ch.nodeType = node.nodeType;
    if (before) {
      ch.before = *before;
      ch.fields = changed_fields(*before, node, c.origins);
    }
    // A removal leaves `after` empty, and the merge recognises removals by that.
    if (node.visible) ch.after = node;
    ch.kinds = change_kinds(before, node);
    resolve(ch, reviews);
    c.changes.push_back(std::move(ch));
  }
  // Dependencies on additions: a group or arrow needs the additions it lists.
  std::unordered_map<std::string_view, std::string_view> adds;
  // The map holds views into the strings of `c.changes`, so no change may be added or moved while
  // it is in use.
  for (const CanvasChange& ch : c.changes)
    if (ch.kind == "add") adds.emplace(ch.nodeId, ch.id);
  // Each child list is read once: the draft ids of `after`, the baseline's ids of `before`.
  std::vector<std::unordered_set<std::string>> after_sources(c.changes.size());
  std::unordered_map<std::string, std::vector<std::size_t>> held_before;  // source id → changes
  for (std::size_t i = 0; i < c.changes.size(); ++i) {
    CanvasChange& ch = c.changes[i];
    if (ch.after) {
      for (const std::string& child : child_ids(*ch.after)) {
        if (const auto a = adds.find(child); a != adds.end()) ch.requiredDependencies.emplace_back(a->second);
        // Draft child ids are turned into source ids so that they can be looked up against the
        // baseline's lists, which use source ids. A child without an origin keeps its own id.
        const auto o = c.origins.find(child);
        after_sources[i].insert(o == c.origins.end() ? child : o->second);
      }
    }
    if (ch.before) {
      std::unordered_set<std::string> seen;
      for (std::string& child : child_ids(*ch.before))
        if (seen.insert(child).second) held_before[std::move(child)].push_back(i);
    }
  }
  // Removing a node needs the change of every parent that held it and no longer does.
  for (CanvasChange& r : c.changes) {
    if (r.kind != "remove" || !r.sourceNodeId) continue;
    const auto held = held_before.find(*r.sourceNodeId);
    if (held == held_before.end()) continue;
    for (const std::size_t i : held->second) {
      // A parent that is itself removed has no `after` and is therefore required too. If group G
      // held A and B, and the draft hides B and leaves G with A alone, removing B requires G's
      // change; a changed parent that still lists B is passed over.
      if (c.changes[i].after && after_sources[i].count(*r.sourceNodeId)) continue;
      r.requiredDependencies.push_back(c.changes[i].id);
    }
  }
  {
    json::Value assets = json::Value::array();
    const auto add = [&](const std::vector<CanvasNode>& nodes) {
      for (const CanvasNode& n : nodes)
        if (n.assetId) assets.push_back(*n.assetId);
    };
    add(c.baselineNodes);
    add(c.draftNodes);
    add(c.currentSourceNodes);
    c.photoSources = canvas::asset_photo_sources(tx, project_id, assets);
  }
  return c;
}

}  // namespace

CanvasComparison comparison_tx(store::Lease& tx, std::string_view project_id, std::string_view draft_id) {
  try {
    return compare(tx, project_id, draft_id);
  } catch (const json::JsonError& e) {
    // A stored number that cannot be written as JSON.
    throw canvas::writer_failure(e);
  }
}

std::string canvas_comparison(const store::Store& store, std::string_view project_id, std::string_view draft_id) {
  store::Lease db = store.lease();
  // All reads run in one transaction, so the draft, the source and the reviews come from the same
  // state of the store.
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  const CanvasComparison c = comparison_tx(db, project_id, draft_id);
  std::string text = canvas::written_text([&](std::string& out) {
    // Room for the whole reply at once: node texts run to about 400 bytes.
    out.reserve(512 * (c.baselineNodes.size() + c.draftNodes.size() + c.currentSourceNodes.size() +
                       2 * c.changes.size()) +
                4096);
    append_json(out, c);
  });
  tx.commit();
  return text;
}

void append_json(std::string& out, const CanvasChange& c) { record::append(out, c); }
void append_json(std::string& out, const std::map<std::string, std::string>& texts) {
  record::append_member(out, texts);
}
void append_json(std::string& out, const CanvasComparison& c) { record::append(out, c); }

}  // namespace halvesta::review
