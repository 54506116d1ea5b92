/*
 * Turns stored grant rows into checked TaskGrant values and refuses with RECOVERY_ERROR when a row
 * disagrees with its task. The checks are layered: load_for_projection compares the row with the
 * task's scope, load adds the tool digest, the canvas prompt hash and the detail photos, and
 * require_tool, binding and baseline build on load. Nothing is cached here, so each call reads the
 * database again through the caller's lease. The output of text() is also what binding and
 * baseline fingerprint, so adding or renaming a written key changes those fingerprints.
 */
#include "policy/task_scope.h"

#include <algorithm>

#include "agent/record_declarations.h"
#include "agent/record_reader.h"
#include "agent/store.h"
#include "policy/canvas_instructions.h"
#include "policy/tool_registry.h"
#include "store/json_text.h"

namespace halvesta::agent::policy {
namespace {

AppError out_of_scope() { return AppError("RECOVERY_ERROR", "任务授权与当前范围不一致，请重新委托"); }
AppError detail_mismatch() { return AppError("RECOVERY_ERROR", "本次精查授权范围不一致"); }

template <class R, class F>
R parse_record(std::string_view text, F&& read) {
  // Parsing and reading share one try, so malformed JSON and a wrong record shape both surface as
  // a contract_error; other exceptions pass through unchanged.
  try {
    return read(json::parse_ordered(text));
  } catch (const json::JsonError& e) {
    throw contract_error(e.what());
  }
}

// Compares names exactly, so an alias has to go through ToolRegistry::canonical first, as in
// require_tool.
bool lists(const TaskGrant& g, std::string_view tool) {
  for (const std::string& t : g.tools)
    if (t == tool) return true;
  return false;
}

}  // namespace

}  // namespace halvesta::agent::policy

#include "policy/task_scope.declarations.h"

namespace halvesta::agent::policy {

json::Ordered text(const TaskGrant& g) { return record::ordered(g); }

json::Ordered text(const BoardBaseline& b) {
  json::Ordered o = json::ordered_object(2);
  o["board"] = json::Ordered(b.board);
  o["nodes"] = json::Ordered(b.nodes);
  return o;
}

TaskGrant read_grant(const json::Ordered& v) { return reader::read_record<TaskGrant>(v); }

BoardBaseline read_baseline(const json::Ordered& v) {
  static constexpr reader::Member kMembers[] = {{"board"}, {"nodes"}};
  BoardBaseline b;
  // i is the position in kMembers, so reordering that array without the branches below would swap
  // the two fields.
  reader::read_members(v, "BoardBaseline", kMembers, reader::Unknown::Refuse, [&](std::size_t i, const reader::J& m) {
    if (i == 0) {
      if (!m.is_object()) reader::wrong_kind(m, "struct Board");
      b.board = json::Value(m);
    } else {
      if (!m.is_array()) reader::wrong_kind(m, "a sequence");
      b.nodes = json::Value(m);
    }
  });
  return b;
}

namespace task_scope {

TaskGrant defaults(const Task& task) {
  TaskGrant g;
  g.projectId = task.projectId;
  g.photoIds = task.allowedPhotoIds;
  g.targetCount = task.targetCount;
  g.tools = kDefaultTools;
  // Computed from the contract now in the program, so a task without a row passes the digest check
  // in load.
  g.toolContractSha256 = ToolRegistry::grant_digest(g.tools);
  return g;
}

TaskGrant load_for_projection(store::Lease& db, const Task& task) {
  auto st = db.prepare("SELECT project_id,grant_json FROM agent_task_grants WHERE task_id=?");
  st.bind(1, task.id);
  if (!st.step()) return defaults(task);
  const std::string row_project = st.text_at(0);
  const TaskGrant g = parse_record<TaskGrant>(st.text_at(1), [](const json::Ordered& v) { return read_grant(v); });
  // The project is compared twice, from the row's own column and from inside the JSON, so neither
  // copy can differ from the task unnoticed.
  if (row_project != task.projectId || g.projectId != task.projectId || g.photoIds != task.allowedPhotoIds ||
      g.targetCount != task.targetCount || g.version != 1)
    throw out_of_scope();
  return g;
}

TaskGrant load(store::Lease& db, const Task& task) {
  TaskGrant g = load_for_projection(db, task);
  // The digest covers whole definitions, so a changed description or schema of a granted tool
  // refuses the grant even when the tool names are the same.
  if (ToolRegistry::grant_digest(g.tools) != g.toolContractSha256) throw out_of_scope();
  // A canvas grant has to carry the hash of the current instructions, and any other grant has to
  // carry none.
  if (g.canvas ? g.canvasPromptSha256 != canvas_instructions::sha256() : g.canvasPromptSha256.has_value())
    throw out_of_scope();
  const bool detail = lists(g, "inspect_photo_detail");
  // With the tool listed, one to four ids are required; without it, even a single id is refused.
  if (detail ? g.detailPhotoIds.empty() || g.detailPhotoIds.size() > 4 : !g.detailPhotoIds.empty())
    throw detail_mismatch();
  // At most four detail ids: looked up one by one rather than indexing the whole scope.
  for (std::size_t i = 0; i < g.detailPhotoIds.size(); ++i) {
    const std::string& id = g.detailPhotoIds[i];
    // Searches only the ids before position i: for a, b, a the repeat is found at i = 2. Each id
    // must also lie in the grant's photo scope, which already matched the task's.
    const bool repeated = std::find(g.detailPhotoIds.begin(), g.detailPhotoIds.begin() + i, id) != g.detailPhotoIds.begin() + i;
    if (repeated || std::find(g.photoIds.begin(), g.photoIds.end(), id) == g.photoIds.end()) throw detail_mismatch();
  }
  if (detail) {
    // Takes the step with the lowest id, so a permission step added later with a higher id cannot
    // widen the grant.
    auto st = db.prepare(
        "SELECT body_json FROM agent_steps WHERE task_id=? AND kind='detail_inspection_permission' ORDER BY id LIMIT 1");
    st.bind(1, task.id);
    json::Value body;  // null when missing or unreadable
    if (st.step()) {
      try {
        body = json::parse(st.text_at(0));
      } catch (const json::JsonError&) {
        // A null body fails is_object below, so an unreadable step ends in the same refusal as a
        // missing one.
        body = nullptr;
      }
    }
    json::Value expected = json::Value::array();
    for (const std::string& id : g.detailPhotoIds) expected.push_back(id);
    const bool matches = body.is_object() && body.contains("photoIds") && json::equal(body["photoIds"], expected) &&
                         body.contains("policy") && body["policy"] == kDetailPolicy;
    if (!matches) throw AppError("RECOVERY_ERROR", "精查授权不能由模型或任务记录自行扩大");
  }
  return g;
}

TaskGrant require_tool(store::Lease& db, const Task& task, std::string_view tool) {
  TaskGrant g = load(db, task);
  // The grant is verified before the tool is looked up, so an inconsistent grant gives
  // RECOVERY_ERROR even for a tool it does not list.
  if (!lists(g, ToolRegistry::canonical(tool)))
    throw AppError("PERMISSION_DENIED", "此任务没有执行这项操作的授权，请重新选择任务目标");
  return g;
}

json::Value binding(store::Lease& db, const Task& task) {
  auto st = db.prepare("SELECT grant_json FROM agent_task_grants WHERE task_id=?");
  st.bind(1, task.id);
  // The row is looked for before calling load, because load would answer with the defaults and
  // hide that there is none.
  if (!st.step()) return nullptr;
  return store::fingerprint(json::Value(text(load(db, task))));
}

std::optional<BoardBaseline> baseline(store::Lease& db, const Task& task) {
  const TaskGrant g = load(db, task);
  std::optional<BoardBaseline> b;
  auto st = db.prepare("SELECT source_snapshot_json FROM agent_task_grants WHERE task_id=?");
  st.bind(1, task.id);
  if (st.step() && !st.is_null_at(0))
    b = parse_record<BoardBaseline>(st.text_at(0), [](const json::Ordered& v) { return read_baseline(v); });
  // Snapshot and sourceSha256 must both be present and agree, or both be absent; a null snapshot
  // beside a recorded hash is refused.
  const bool ok = b ? g.sourceSha256 == store::fingerprint(json::Value(text(*b))) : !g.sourceSha256.has_value();
  if (!ok) throw AppError("RECOVERY_ERROR", "画布来源记录不一致，请重新委托");
  return b;
}

}  // namespace task_scope
}  // namespace halvesta::agent::policy
