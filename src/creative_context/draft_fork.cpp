/*
 * Turns an earlier selection draft or board into a new draft of the current task. fork does its
 * checks first: the project must be local, the parent snapshot must be granted, the continuation
 * must still match and the title must not be blank. It then hands the snapshot to fork_selection
 * or fork_board, which write the copy, and records a lineage step last. The copy is made from the
 * snapshot, so what was fingerprinted is what gets copied. For boards the database is also asked
 * for the parent's origin rows and hidden nodes, which the snapshot does not carry.
 */
#include "creative_context/draft_fork.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/drafts.h"
#include "agent/contract_read.h"
#include "agent/store.h"
#include "canvas/canvas.h"
#include "creative_context/binding/creative.h"
#include "creative_context/parent_snapshot.h"
#include "engine/promotion/promotion.h"
#include "store/domain.h"
#include "store/json_text.h"
#include "tools/args.h"
#include "tools/board_drafts.h"

namespace halvesta::agent::context {
namespace {

using json::Value;

// The copied node's children through the id map. A child the parent board hides was removed
// there (a removal hides a grouped or connected node but leaves its parent's list alone), so the
// copy leaves it out; any other child outside the copy refuses the fork.
std::optional<std::string> mapped_children(const std::optional<std::string>& children,
                                           const std::unordered_map<std::string, std::string>& ids,
                                           const std::unordered_set<std::string>& hidden) {
  // A node without a children list stays without one, which differs from a node with an empty
  // list.
  if (!children) return std::nullopt;
  const std::vector<std::string> list = contract_read([&] { return read_strings(json::parse_ordered(*children)); });
  Value mapped = Value::array();
  for (const std::string& id : list) {
    // The order of the children is kept. With a mapped to x1, c mapped to x3 and b hidden, the
    // list a, b, c becomes x1, x3.
    const auto it = ids.find(id);
    if (it != ids.end()) mapped.push_back(it->second);
    else if (!hidden.contains(id)) throw out_of_scope();
  }
  return store::encode(mapped);
}

// The board state a draft is compared with: which board, at which revision, and the fingerprint of
// its content.
struct Origin {
  std::string source_board_id;
  std::int64_t source_revision = 0;
  std::string snapshot_sha256;
};

std::unordered_set<std::string> hidden_nodes(store::Lease& db, const std::string& board_id) {
  auto st = db.prepare("SELECT id FROM canvas_nodes WHERE board_id=? AND visible=0");
  st.bind(1, board_id);
  std::unordered_set<std::string> out;
  while (st.step()) out.insert(st.text_at(0));
  return out;
}

void fork_board(store::Lease& db, const Task& task, const DraftReference& parent, const Value& snapshot,
                const std::string& id, const std::string& title, const std::string& now) {
  // The board is created first because the origin and node rows below name its id.
  canvas_edit::insert_task_board(db, task, id, title, now);

  std::optional<Origin> parent_origin;
  {
    auto st = db.prepare("SELECT source_board_id,source_revision,snapshot_sha256 FROM board_draft_origins WHERE board_id=?");
    st.bind(1, parent.id);
    if (st.step()) parent_origin = Origin{st.text_at(0), st.int64_at(1), st.text_at(2)};
  }
  // An ownerless parent (an ordinary board, or a draft a person adopted) is its own source; a
  // task's draft passes its source on, so parent and fork compare with the same board.
  const bool ownerless = snapshot["board"]["owning_task_id"].is_null();
  // Stays empty when the parent is a task's draft with no origin row of its own; the fork then
  // gets neither a board origin nor node origins. The fingerprint made here covers only board and
  // nodes, so it differs from the one fork takes over the whole snapshot.
  std::optional<Origin> origin;
  if (ownerless)
    origin = Origin{parent.id, parent.revision,
                    store::fingerprint(Value{{"board", snapshot["board"]}, {"nodes", snapshot["nodes"]}})};
  else
    origin = parent_origin;
  // The values go in by position, so their order must follow the table's columns.
  if (origin)
    db.prepare("INSERT INTO board_draft_origins VALUES(?,?,?,?,?,?)")
        .bind_all(id, task.id, origin->source_board_id, origin->source_revision, origin->snapshot_sha256, now)
        .run();

  std::vector<canvas::CanvasNode> nodes;
  nodes.reserve(snapshot["nodes"].size());
  for (const Value& v : snapshot["nodes"]) nodes.push_back(contract_read([&] { return canvas::read_node(v); }));
  std::unordered_map<std::string, std::string> ids;
  ids.reserve(nodes.size());
  // The map has to be complete before the first copy, since a node may list a child that comes
  // later in z-order.
  for (const canvas::CanvasNode& n : nodes) ids.emplace(n.id, store::id());
  const std::unordered_set<std::string> hidden = hidden_nodes(db, parent.id);

  auto insert = canvas_edit::prepare_node_copy(db, true);
  auto insert_origin = db.prepare("INSERT INTO board_draft_node_origins VALUES(?,?,?,?)");
  auto read_origin = db.prepare("SELECT source_node_id,base_json FROM board_draft_node_origins WHERE node_id=? AND board_id=?");
  for (const canvas::CanvasNode& n : nodes) {
    const std::string& copy = ids.at(n.id);
    canvas_edit::copy_node(insert, copy, id, n, mapped_children(n.childrenJson, ids, hidden), now);
    if (!origin) continue;
    std::optional<std::pair<std::string, std::string>> node_origin;
    // From an ordinary board the node itself is the base. From a task's draft the recorded base is
    // carried over: if draft D1 came from board B, a fork of D1 names B's nodes and keeps the base
    // text stored for D1, not D1's edited values.
    if (ownerless) {
      node_origin.emplace(n.id, canvas::written_text([&](std::string& out) { canvas::append_json(out, n); }));
    } else {
      read_origin.reset();
      read_origin.bind(1, n.id).bind(2, parent.id);
      if (read_origin.step()) node_origin.emplace(read_origin.text_at(0), read_origin.text_at(1));
    }
    // A node without an origin row in the parent draft has no counterpart in the source board, and
    // its copy gets none either.
    if (!node_origin) continue;
    // The statement is reused for each node and must be reset before it is bound again.
    insert_origin.reset();
    insert_origin.bind(1, copy).bind(2, id).bind(3, node_origin->first).bind(4, node_origin->second);
    insert_origin.run();
  }
  if (ownerless || !origin) return;

  // The source nodes the parent draft removed stay removed in the fork.
  std::vector<std::pair<std::string, std::string>> removed;
  {
    // The rows are gathered before the loop below, so this SELECT is finished when the inserts
    // into the tables it reads begin.
    auto st = db.prepare(
        "SELECT o.source_node_id,o.base_json FROM board_draft_node_origins o JOIN canvas_nodes n ON n.id=o.node_id "
        "WHERE o.board_id=? AND n.visible=0");
    st.bind(1, parent.id);
    while (st.step()) removed.emplace_back(st.text_at(0), st.text_at(1));
  }
  auto insert_hidden = canvas_edit::prepare_node_copy(db, false);
  for (const auto& [source_node, base] : removed) {
    const std::string& base_json = base;  // a lambda may not capture a structured binding (clang 14)
    // The hidden copy is rebuilt from the recorded base text, not from the values the parent
    // draft's node has now.
    const canvas::CanvasNode n = contract_read([&] { return canvas::read_node(json::parse(base_json)); });
    const std::string copy = store::id();
    canvas_edit::copy_node(insert_hidden, copy, id, n, n.childrenJson, now);
    insert_origin.reset();
    insert_origin.bind(1, copy).bind(2, id).bind(3, source_node).bind(4, base);
    insert_origin.run();
  }
}

void fork_selection(store::Lease& db, const Task& task, const Value& snapshot, const Value& reason,
                    const std::string& id, const std::string& title, const std::string& now) {
  insert_pending(db, task, id, title,
                 reason.is_string() ? std::optional<std::string>(reason.get<std::string>()) : std::nullopt, now);
  std::vector<DraftItem> items;
  contract_read([&] {
    const json::Ordered list(snapshot.at("items"));
    if (!list.is_array()) throw json::JsonError("The draft's items are not a list.");
    for (const json::Ordered& item : list) items.push_back(read_draft_item(item));
    return 0;
  });
  replace_items(db, id, items);
}

// A non-object, a missing key and a stored null all come back as null, which lets lookups be
// nested without a check at each level.
Value member_or_null(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? Value(nullptr) : *it;
}

}  // namespace

Value fork(store::Lease& db, const Task& task, const Value& args) {
  if (local_state(db, task.projectId) != PromotionState::Local) throw authority_mismatch();
  const DraftReference parent = creative::read_reference(member_or_null(args, "parent"));
  // Access and revision are settled here, before anything is written.
  const Value snapshot = parent_snapshot(db, task, parent);
  const std::string snapshot_sha256 = store::fingerprint(snapshot);

  const Value continuation = creative::continuation(db, task.id);
  const Value bound = member_or_null(member_or_null(continuation, "reference"), "id");
  // Applies only when the task continues this very parent; without a continuation bound is null
  // and the check is skipped. The fingerprint also covers fields such as a selection's state, so a
  // change that left the revision number alone is still noticed. A record without a fingerprint
  // counts as changed.
  if (bound.is_string() && bound.get<std::string>() == parent.id &&
      member_or_null(continuation, "snapshotSha256") != Value(snapshot_sha256))
    throw AppError("REVISION_CONFLICT", "原方案已变化，请重新选择后继续");

  const Value title_arg = member_or_null(args, "title");
  // A title that is not a string becomes empty and is refused in the same way as one made of
  // blanks.
  const std::string title = canvas_edit::args::trimmed(title_arg.is_string() ? title_arg.get<std::string>() : "");
  if (title.empty()) throw AppError("VALIDATION_ERROR", "请为新方案命名");

  // This id and time are shared by the copy and the lineage step, which ties the two together.
  const std::string id = store::id();
  const std::string now = store::timestamp();
  const Value reason = member_or_null(args, "reason");
  if (parent.kind == "selection") fork_selection(db, task, snapshot, reason, id, title, now);
  else fork_board(db, task, parent, snapshot, id, title, now);

  const Value reference = creative::reference_value(parent);
  step(db, task.id, "draft_lineage",
       {{"childId", id},
        {"createdAt", now},
        {"kind", parent.kind},
        {"parent", reference},
        {"parentSnapshotSha256", snapshot_sha256},
        {"parentTaskId", member_or_null(snapshot, "parentTaskId")},
        {"reason", reason}},
       "已基于原方案创建独立修订");
  const bool board = parent.kind == "board";
  // Exactly one of board_id and draft_id is set, according to the parent's kind; the other is
  // null.
  return {{"board_id", board ? Value(id) : Value(nullptr)},
          {"draft_id", board ? Value(nullptr) : Value(id)},
          {"kind", parent.kind},
          {"originalUnchanged", true},
          {"parent", reference},
          {"revision", 1}};
}

}  // namespace halvesta::agent::context
