#include "review/canvas_editorial_history.h"

#include <algorithm>

#include "agent/store.h"
#include "store/domain.h"
#include "store/json_text.h"

namespace halvesta::review {
namespace {

// Whether a live revert of the board names the merge `?`. The record is read only when it is
// JSON: one corrupt record elsewhere must not fail every read as a database error. The same
// guarded expression keys the index that serves this lookup (migration 0044); a column on the
// right is compared without its text affinity ("+l.command_group"), else SQLite cannot use it.
std::string reverts_of(std::string_view merge) {
  return "EXISTS(SELECT 1 FROM canvas_op_log r WHERE r.board_id=l.board_id AND r.op_type='editorial_merge' AND "
         "(CASE WHEN json_valid(r.op_data) THEN json_extract(r.op_data,'$.revertsCommandId') END)=" +
         std::string(merge) + " AND r.undone=0)";
}

json::Value parse_record(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::JsonError& e) {
    throw agent::contract_error(e.what());
  }
}

const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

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
    e.changeCount = patches->size();
    for (const json::Value& patch : *patches) {
      const json::Value* after = member(patch, "after");
      const json::Value* before = member(patch, "before");
      const std::string* type = after ? string_member(*after, "nodeType") : nullptr;
      if (!type && before) type = string_member(*before, "nodeType");
      if (type) e.nodeTypes.push_back(*type);
    }
    std::sort(e.nodeTypes.begin(), e.nodeTypes.end());
    e.nodeTypes.erase(std::unique(e.nodeTypes.begin(), e.nodeTypes.end()), e.nodeTypes.end());
  }
  return e;
}

}  // namespace

json::Ordered to_json(const EditorialHistoryEntry& e) {
  json::Ordered o = json::ordered_object(9);
  o["cursor"] = e.cursor;
  o["commandId"] = e.commandId;
  o["draftId"] = e.draftId;
  o["changeCount"] = e.changeCount;
  o["createdAt"] = e.createdAt;
  o["undone"] = e.undone;
  o["compensated"] = e.compensated;
  o["isCompensation"] = e.isCompensation;
  json::Ordered types = json::Ordered::array();
  for (const std::string& t : e.nodeTypes) types.push_back(t);
  o["nodeTypes"] = std::move(types);
  return o;
}

std::vector<EditorialHistoryEntry> history_page_tx(store::Lease& tx, std::string_view project_id,
                                                   std::string_view board_id, std::optional<std::int64_t> before) {
  {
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
  st.bind(1, project_id).bind(2, board_id).bind(3, before).bind(4, before);
  std::vector<EditorialHistoryEntry> entries;
  while (st.step()) entries.push_back(entry_of(st));
  return entries;
}

std::string editorial_history_page(const store::Store& store, std::string_view project_id,
                                   std::string_view board_id, std::optional<std::int64_t> before) {
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  const std::vector<EditorialHistoryEntry> entries = history_page_tx(db, project_id, board_id, before);
  tx.commit();
  json::Ordered list = json::Ordered::array();
  for (const EditorialHistoryEntry& e : entries) list.push_back(to_json(e));
  return store::encode(list);
}

json::Value history_data(store::Lease& tx, std::string_view project_id, std::string_view board_id,
                         std::string_view merge_command_id) {
  store::Statement st = tx.prepare(
      "SELECT l.op_data,l.undone," + reverts_of("?") +
      " FROM canvas_op_log l JOIN canvas_command_events e ON e.command_id=l.command_group WHERE l.command_group=? "
      "AND l.project_id=? AND l.board_id=? AND l.op_type='editorial_merge' AND json_valid(e.request_json) AND "
      "json_extract(e.request_json,'$.operations[0].action.type')='ApplyEditorialChanges'");
  st.bind(1, merge_command_id).bind(2, merge_command_id).bind(3, project_id).bind(4, board_id);
  if (!st.step()) throw AppError("NOT_FOUND", "找不到这次采纳记录");
  if (st.int64_at(1) != 0 || st.int64_at(2) != 0) throw AppError("CONFLICT", "这次采纳已撤回，无需再次撤回");
  return parse_record(st.text_at(0));
}

}  // namespace halvesta::review
