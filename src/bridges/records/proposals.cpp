/*
 * Turns a proposal payload into rows and back: the JSON operations are parsed for shape, checked
 * for kind and count, then stored beside their proposal and read again for the caller. Creation
 * and submission share the caller's transaction and end in the same two-query read, so what they
 * return is the stored state. Submission takes a draft at a known revision, which guards against
 * acting on a stale copy. Listing picks the ids first and then reads each proposal by itself, so a
 * page is not one snapshot.
 */
#include "bridges/records/proposals.h"

#include "agent/store.h"
#include "base/text.h"
#include "local_domain.h"
#include "store/domain.h"

namespace halvesta::agent {
namespace {

using json::Value;


// A missing key and a value that is not text both give nullopt, so callers cannot tell them apart;
// an empty string is returned as present.
std::optional<std::string> text_of(const Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One malformed element refuses the whole list. An empty array parses to an empty vector, which
// `validate_operations` then refuses.
std::optional<std::vector<Operation>> operations_from_json(const Value& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<Operation> out;
  for (const auto& element : list) {
    auto op = Operation::from_json(element);
    if (!op) return std::nullopt;
    out.push_back(std::move(*op));
  }
  return out;
}

}  // namespace

// Checks shape alone: an `op` of "swap" parses here and is refused later by `validate_operations`.
std::optional<Operation> Operation::from_json(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto operation_id = text_of(value, "operation_id");
  auto photo_id = text_of(value, "photo_id");
  auto op = text_of(value, "op");
  if (!operation_id || !photo_id || !op) return std::nullopt;
  Operation out{std::move(*operation_id), std::move(*photo_id), std::move(*op), std::nullopt, ""};
  if (auto it = value.find("to_index"); it != value.end() && !it->is_null()) {
    try {
      out.to_index = json::get_int64(*it);
    } catch (const json::JsonError&) {
      return std::nullopt;
    }
  }
  // Unlike `to_index`, a null `reason` is refused, because null is not a string; leaving the key
  // out gives the empty text.
  if (auto it = value.find("reason"); it != value.end()) {
    if (!it->is_string()) return std::nullopt;
    out.reason = it->get<std::string>();
  }
  return out;
}

void validate_operations(const std::vector<Operation>& operations) {
  if (operations.empty() || operations.size() > 200) throw AppError("VALIDATION_ERROR", "提案须含 1–200 个操作");
  for (const auto& op : operations) {
    if (op.op != "add" && op.op != "move" && op.op != "remove") throw AppError("VALIDATION_ERROR", "操作类型不合法");
    // A "remove" may still carry a `to_index`; it is accepted and stored with the operation.
    if (op.op != "remove" && !op.to_index) throw AppError("VALIDATION_ERROR", "add/move 操作必须带 to_index");
  }
}

Proposal view_tx(store::Lease& db, std::string_view proposal_id) {
  Proposal p;
  {
    auto st = db.prepare("SELECT * FROM proposals WHERE id=?");
    st.bind(1, proposal_id);
    st.require_row();
    p.id = st.text("id");
    p.project_id = st.text("project_id");
    p.task_id = st.opt_text("task_id");
    p.author = st.text("author");
    p.title = st.text("title");
    p.base_revision = st.int64("base_revision");
    p.revision = st.int64("revision");
    p.state = st.text("state");
    p.approval_nonce = st.text("approval_nonce");
    p.created_at = st.text("created_at");
    p.updated_at = st.text("updated_at");
  }
  // `create_tx` inserts the operations in payload order, so sorting by rowid gives that order
  // back.
  auto st = db.prepare("SELECT * FROM proposal_operations WHERE proposal_id=? ORDER BY rowid");
  st.bind(1, proposal_id);
  while (st.step())
    p.operations.push_back(
        {st.text("operation_id"), st.text("photo_id"), st.text("op"), st.opt_int64("to_index"), st.text("reason")});
  return p;
}

Proposal view(const store::Store& store, std::string_view proposal_id) {
  store::Lease db = store.lease();
  // The proposal and its operations come from two queries; one transaction makes both see the same
  // database state.
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  Proposal p = view_tx(db, proposal_id);
  tx.commit();
  return p;
}

// The project id is not part of this object, so a reader has to know it from the request.
Value to_json(const Proposal& p) {
  Value operations = Value::array();
  for (const auto& op : p.operations)
    operations.push_back({{"op", op.op},
                          {"operationId", op.operation_id},
                          {"photoId", op.photo_id},
                          {"reason", op.reason},
                          {"toIndex", op.to_index ? Value(*op.to_index) : Value(nullptr)}});
  return {{"approvalNonce", p.approval_nonce},
          {"author", p.author},
          {"baseRevision", p.base_revision},
          {"createdAt", p.created_at},
          {"id", p.id},
          {"operations", std::move(operations)},
          {"revision", p.revision},
          {"state", p.state},
          {"taskId", p.task_id ? Value(*p.task_id) : Value(nullptr)},
          {"title", p.title},
          {"updatedAt", p.updated_at}};
}

Value list(const store::Store& store, std::string_view project_id, std::int64_t limit) {
  std::vector<std::string> ids;
  {
    // The listing reads on the pool outside a transaction; each proposal is then read on its own.
    store::Lease db = store.lease();
    // The rowid breaks ties between proposals with the same `updated_at`, newest row first. The
    // block ends the lease before `view` takes its own.
    auto st = db.prepare("SELECT id,state FROM proposals WHERE project_id=? ORDER BY updated_at DESC, rowid DESC LIMIT ?");
    st.bind(1, project_id).bind(2, limit);
    ids = st.first_texts();
  }
  Value proposals = Value::array();
  for (const auto& id : ids) proposals.push_back(to_json(view(store, id)));
  return {{"proposals", std::move(proposals)}};
}

// The checks come before the first insert, so a refused payload leaves no rows. A failure between
// the inserts is undone only if the caller rolls its transaction back.
Proposal create_tx(store::Lease& db, std::string_view project_id, std::string_view author, const Value& payload) {
  auto listed = payload.find("operations");
  // A payload without `operations` is passed on as a null value, which is refused in the same way
  // as any other non-array.
  auto operations = operations_from_json(listed != payload.end() ? *listed : Value());
  if (!operations) throw AppError("VALIDATION_ERROR", "操作列表结构不合法");
  validate_operations(*operations);
  const std::string title = local_domain::payload_text(payload, "title");
  const std::string_view trimmed_title = base::trim_unicode(title);
  // Emptiness is judged on the trimmed title but length on the untrimmed one: 199 characters with
  // two spaces around them count 201 and are refused.
  if (trimmed_title.empty() || base::count_scalars(title) > 200) throw AppError("VALIDATION_ERROR", "提案标题不合法");
  for (const auto& op : *operations)
    if (!owned_by_project(db, "photos", op.photo_id, project_id))
      throw AppError("PERMISSION_DENIED", "操作引用了不属于此项目的照片");
  const std::int64_t base_revision = local_domain::payload_int(payload, "base_revision");
  {
    // An unknown project is refused; an archived one is not.
    auto st = db.prepare("SELECT revision FROM projects WHERE id=?");
    st.bind(1, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "项目不存在");
    // The match is exact: with the project at revision 7, a payload based on 6 or on 8 is a
    // conflict.
    if (st.int64_at(0) != base_revision) throw AppError("REVISION_CONFLICT", "提案必须基于当前项目版本");
  }

  const std::string now = store::timestamp();
  const std::string id = store::id();
  const std::string nonce = store::id();
  // The insert names no `revision`, so the table supplies it; the final `view_tx` picks that value
  // up. The task id is bound null.
  auto insert = db.prepare(
      "INSERT INTO proposals(id,project_id,task_id,author,title,base_revision,state,approval_nonce,created_at,"
      "updated_at) VALUES(?,?,?,?,?,?,'draft',?,?,?)");
  insert.bind(1, id).bind(2, project_id).bind(3, nullptr).bind(4, base::trim_unicode(author)).bind(5, trimmed_title);
  insert.bind(6, base_revision).bind(7, nonce).bind(8, now).bind(9, now);
  insert.run();
  auto op_insert = db.prepare(
      "INSERT INTO proposal_operations(proposal_id,operation_id,photo_id,op,to_index,reason) VALUES(?,?,?,?,?,?)");
  for (const auto& op : *operations) {
    // The statement is reused for each row, and SQLite refuses new bindings on one that has run
    // until it is reset.
    op_insert.reset();
    op_insert.bind(1, id).bind(2, op.operation_id).bind(3, op.photo_id).bind(4, op.op).bind(5, op.to_index);
    op_insert.bind(6, op.reason);
    op_insert.run();
  }
  return view_tx(db, id);
}

Proposal transition(store::Lease& db, std::string_view project_id, std::string_view proposal_id,
                    std::int64_t expected_proposal_revision) {
  {
    auto st = db.prepare("SELECT revision,state FROM proposals WHERE id=? AND project_id=?");
    st.bind(1, proposal_id).bind(2, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "提案不属于此项目");
    // State is tested before revision, so a proposal already submitted reports its state even when
    // the expected revision is stale too.
    const std::string state = st.text_at(1);
    if (state != "draft") throw AppError("INVALID_TRANSITION", "提案状态为 " + state + "，不能执行此操作");
    if (st.int64_at(0) != expected_proposal_revision) throw AppError("REVISION_CONFLICT", "提案版本不匹配");
  }
  // The update matches on id alone and relies on the checks above holding, which is why both
  // belong in one transaction. A draft at revision 3 becomes submitted at 4, and repeating the
  // call is then refused by its state.
  auto st = db.prepare("UPDATE proposals SET state=?,revision=revision+1,updated_at=? WHERE id=?");
  st.bind(1, "submitted").bind(2, store::timestamp()).bind(3, proposal_id);
  st.run();
  return view_tx(db, proposal_id);
}

}  // namespace halvesta::agent
