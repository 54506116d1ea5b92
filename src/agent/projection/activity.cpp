/*
 * Builds the activity parts of a task's view from its steps, tool receipts and memory commands,
 * using the caller's lease throughout. Lists meant to show the latest entries are selected newest
 * first under a limit and then reversed, so they read oldest first. Budget issues and memory
 * events tolerate bodies that are not JSON, while the readers that use `parse` let its failure end
 * the read. Stored values pass through the small helpers at the top, which treat a wrong shape
 * like a missing member.
 */
#include "agent/projection/activity.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "agent/budget.h"
#include "agent/store.h"
#include "bridges/records/photo_judgment.h"
#include "providers/conversation/tamsel_chat.h"
#include "creative_context/binding/creative_references.h"
#include "store/json_text.h"
#include "vision/reservations/vision_recovery.h"

namespace halvesta::agent::activity {
namespace {

// The task a memory command names, in the form its index keys (a text that is not JSON is NULL).
constexpr const char* kTaskOfCommand =
    "(CASE WHEN json_valid(command_json) THEN json_extract(command_json,'$.taskId') END)";

using json::Value;

// The pointer refers into `v` and lasts only as long as `v` does. Null means no such member, while
// a member holding JSON null gives a valid pointer.
const Value* member(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Returns a copy, so calls can be nested over temporaries, and a missing level simply yields null
// further down.
Value member_or_null(const Value& v, const char* key) {
  const Value* m = member(v, key);
  return m ? *m : Value(nullptr);
}

bool is_text(const Value* v) { return v && v->is_string(); }

// A whole number from 0 to the largest signed 64-bit value.
bool whole(const Value& v) {
  // Unsigned values are tested first because reading a large one as signed would wrap:
  // 9223372036854775808 is refused here instead of turning negative.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}

// Anything but text is refused, so a judgment without a usable photo id is never matched to the
// task's scope.
bool allowed(const Task& task, const Value* photo) {
  return is_text(photo) && std::find(task.allowedPhotoIds.begin(), task.allowedPhotoIds.end(),
                                     photo->get_ref<const std::string&>()) != task.allowedPhotoIds.end();
}

std::size_t length_of(const Value& v, const char* key) {
  const Value* m = member(v, key);
  return m && m->is_array() ? m->size() : 0;
}

}  // namespace

// Reports the budget limit behind the current pause. The newest limit step counts only while its
// reason equals the task's reason; if the task was paused again for something else, the old step
// is still there but no longer explains the pause. A body or an issue that cannot be read gives no
// issue rather than an error.
std::optional<json::Ordered> budget_issue(store::Lease& db, const Task& task) {
  if (task.state != "paused") return std::nullopt;
  auto st = db.prepare("SELECT body_json FROM agent_steps WHERE task_id=? AND kind='budget_limit' ORDER BY id DESC LIMIT 1");
  st.bind(1, task.id);
  if (!st.step()) return std::nullopt;
  Value body;
  try {
    body = json::parse(st.text_at(0));
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
  const Value* reason = member(body, "reason");
  if (!is_text(reason) || *reason != task.reason) return std::nullopt;
  budget::BudgetIssue issue;
  try {
    issue = budget::read_issue(member_or_null(body, "issue"));
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
  json::Ordered out = json::ordered_object(6);
  out["kind"] = std::string(budget::name(issue.kind));
  out["used"] = issue.used;
  out["requested"] = issue.requested;
  out["limit"] = issue.limit;
  out["stage"] = issue.stage;
  out["requestNotSent"] = issue.requestNotSent;
  return out;
}

// Lists at most 40 memory events, oldest first. A memory tool step is left out when a query trace
// carries the same call id, so one query does not appear twice.
Value memory_trace(store::Lease& db, const Task& task, const MemoryReads& memory) {
  // The memory events among the task's steps: its model attempts and memory query traces, and the
  // memory tools' steps that no trace covers. Those tool steps are read through the index that
  // holds only them (migration 0041; its condition is repeated here so that the index applies) and
  // the tool steps whose body is not JSON, which fail this read as naming their tool does.
  auto st = db.prepare(
      "SELECT s.id,s.kind,CASE WHEN length(CAST(s.body_json AS BLOB))<=65536 THEN s.body_json END,s.created_at FROM "
      "agent_steps s WHERE s.task_id=? AND s.kind IN('model_attempt','memory_query_trace') UNION ALL "
      "SELECT s.id,s.kind,CASE WHEN length(CAST(s.body_json AS BLOB))<=65536 THEN s.body_json END,s.created_at FROM "
      "agent_steps s INDEXED BY agent_steps_memory_tools WHERE s.task_id=? AND s.kind='tool' AND (CASE WHEN "
      "json_valid(s.body_json) THEN json_extract(s.body_json,'$.name') IN('retrieve_preferences','retrieve_memory') "
      "ELSE 1 END) AND json_extract(s.body_json,'$.name') IN('retrieve_preferences','retrieve_memory') AND NOT "
      "EXISTS(SELECT 1 FROM agent_steps q WHERE q.task_id=s.task_id AND q.kind='memory_query_trace' AND "
      "json_extract(q.body_json,'$.callId')=json_extract(s.body_json,'$.result.callId')) ORDER BY 1 DESC LIMIT 41");
  st.bind(1, task.id).bind(2, task.id);
  struct Row {
    std::int64_t id;
    std::string kind;
    Value body;
    std::string created_at;
  };
  std::vector<Row> rows;
  while (st.step()) {
    // A body above 65536 bytes arrives as NULL and stays null here, as does one that is not JSON.
    // The event is still listed, with `recorded` false and no reads.
    Row r{st.int64_at(0), st.text_at(1), Value(nullptr), st.text_at(3)};
    if (!st.is_null_at(2)) {
      try {
        r.body = json::parse(st.text_at(2));
      } catch (const json::JsonError&) {
      }
    }
    rows.push_back(std::move(r));
  }
  // The query asks for one row more than is shown. The 41st row only proves that earlier events
  // exist; being the oldest, it is last in descending order and is dropped before the reversal.
  const bool earlier = rows.size() == 41;
  if (earlier) rows.pop_back();
  std::reverse(rows.begin(), rows.end());

  // Keyed by the whole encoded read, so a read that recurs in several events is resolved once.
  std::unordered_map<std::string, Value> resolved;
  Value events = Value::array();
  for (const Row& r : rows) {
    Value reads_source;
    bool recorded = false;
    Value call_id;
    // A tool step holds the raw tool result, so its reads are derived from the hypotheses, and
    // only if the call succeeded. The other kinds already carry their reads in `memoryReads`.
    if (r.kind == "tool") {
      const Value result = member_or_null(r.body, "result");
      call_id = member_or_null(result, "callId");
      if (const Value* ok = member(result, "ok"); ok && *ok == true) {
        const Value hypotheses = member_or_null(member_or_null(result, "result"), "hypotheses");
        reads_source = memory.read_trace(hypotheses);
        recorded = hypotheses.is_array();
      }
    } else {
      call_id = member_or_null(r.body, "callId");
      reads_source = member_or_null(r.body, "memoryReads");
      recorded = reads_source.is_array();
    }
    Value reads = Value::array();
    if (reads_source.is_array()) {
      std::vector<Value> seen;
      // The cap applies before the checks. Ids 1, 1, 2 followed by nine more entries are cut to
      // ten, and the repeated 1 is then skipped, so at most nine reads are shown.
      const std::size_t n = std::min<std::size_t>(reads_source.size(), 10);
      for (std::size_t i = 0; i < n; ++i) {
        const Value& e = reads_source[i];
        const Value* id = member(e, "memoryId");
        if (!id || !whole(*id)) continue;
        if (std::find(seen.begin(), seen.end(), *id) != seen.end()) continue;
        seen.push_back(*id);
        const std::string key = store::encode(e);
        auto it = resolved.find(key);
        if (it == resolved.end()) it = resolved.emplace(key, memory.resolve(db, task, e)).first;
        reads.push_back(it->second);
      }
    }
    const Value* round = member(r.body, "round");
    Value event = Value::object();
    event["id"] = r.id;
    event["kind"] = r.kind == "model_attempt" ? "context_attempt" : "query_result";
    event["round"] = round && round->is_number_integer() && (round->is_number_unsigned() || round->get<std::int64_t>() >= 1)
                         ? *round
                         : Value(nullptr);
    event["createdAt"] = r.created_at;
    event["callId"] = call_id;
    event["recorded"] = recorded;
    event["reads"] = std::move(reads);
    events.push_back(std::move(event));
  }
  return Value{{"events", std::move(events)}, {"hasEarlierEvents", earlier}};
}

// The limit of 20 applies to the receipts, before photos outside the task's scope are filtered
// out, so fewer judgments may come back even when older ones would qualify.
std::vector<Value> photo_judgments(store::Lease& db, const Task& task) {
  auto st = db.prepare(
      "SELECT call_id,result_json FROM tool_calls WHERE task_id=? AND tool_name='explain_photo_judgment' AND "
      "json_extract(result_json,'$.ok')=1 AND length(CAST(result_json AS BLOB))<=65536 ORDER BY rowid DESC LIMIT 20");
  st.bind(1, task.id);
  std::vector<std::pair<std::string, ToolResult>> receipts;
  while (st.step()) receipts.emplace_back(st.text_at(0), parse<ToolResult>(st.text_at(1)));
  std::reverse(receipts.begin(), receipts.end());
  std::vector<Value> out;
  for (auto& [call_id, r] : receipts) {
    if (!r.ok || !r.result || !r.result->is_object()) continue;
    // The result is moved out of the receipt, which is not used again after this.
    Value judgment = std::move(*r.result);
    if (!allowed(task, member(judgment, "photoId"))) continue;
    judgment["id"] = call_id;
    // This must come before the provenance is erased, since `pixel_state` reads the hashes and the
    // prompt version from it.
    judgment["imageStatus"] = photo_judgment::pixel_state(db, task, judgment);
    judgment.erase("provenance");
    out.push_back(std::move(judgment));
  }
  return out;
}

// Only the newest cancel result counts. No such step, or a step without a state, gives no value.
std::optional<std::string> queue_cancellation(store::Lease& db, const Task& task) {
  auto st = db.prepare(
      "SELECT json_extract(body_json,'$.state') FROM agent_steps WHERE task_id=? AND kind='vision_cancel_result' "
      "ORDER BY id DESC LIMIT 1");
  st.bind(1, task.id);
  if (!st.step() || st.is_null_at(0)) return std::nullopt;
  return st.text_at(0);
}

// Offered only for an interrupted or paused task that has a reservation. The state comes from the
// newest result query for the same request id, so answers about another request are ignored;
// without an answer it is "unknown".
std::optional<VisionRecoveryView> vision_recovery(store::Lease& db, const Task& task) {
  if (task.state != "interrupted" && task.state != "paused") return std::nullopt;
  const std::optional<Value> body = vision_recovery::reservation(db, task.id);
  if (!body) return std::nullopt;
  const vision_recovery::ReceiptView receipt = vision_recovery::read_receipt(member_or_null(*body, "hostedRequest"));
  auto st = db.prepare(
      "SELECT json_extract(body_json,'$.state') FROM agent_steps WHERE task_id=? AND kind='vision_result_query' AND "
      "json_extract(body_json,'$.requestId')=? ORDER BY id DESC LIMIT 1");
  st.bind(1, task.id).bind(2, receipt.requestId);
  VisionRecoveryView view;
  view.state = st.step() && !st.is_null_at(0) ? st.text_at(0) : "unknown";
  view.images = receipt.uploaded;
  return view;
}

// Covers the first 100 searches in the order they were stored; later ones are not listed. The four
// tools return different shapes, which are brought to one common form here.
std::vector<Value> knowledge_searches(store::Lease& db, const Task& task) {
  auto st = db.prepare(
      "SELECT call_id,tool_name,result_json FROM tool_calls WHERE task_id=? AND tool_name IN("
      "'search_photography_knowledge','search_photographers','get_photobook_structure','compare_photography_series') "
      "ORDER BY rowid LIMIT 100");
  st.bind(1, task.id);
  std::vector<Value> out;
  while (st.step()) {
    const std::string call_id = st.text_at(0);
    const std::string tool = st.text_at(1);
    const ToolResult r = parse<ToolResult>(st.text_at(2));
    const Value result = r.result.value_or(Value(nullptr));
    const bool knowledge = tool == "search_photography_knowledge";
    const std::size_t returned =
        knowledge ? length_of(result, "results") : creative::knowledge_entities(tool, result).size();
    const Value availability = member_or_null(result, knowledge ? "cloudAvailable" : "available");
    Value candidate;
    if (knowledge) {
      candidate = member_or_null(result, "cloudError");
    } else if (tool == "compare_photography_series") {
      const Value errors = member_or_null(result, "errors");
      // The comparison reports errors for each side. The first side with a coded error stands for
      // the whole search, so `seriesA` wins when both failed.
      for (const char* side : {"seriesA", "seriesB"}) {
        const Value e = member_or_null(errors, side);
        if (is_text(member(e, "code"))) {
          candidate = e;
          break;
        }
      }
    } else {
      candidate = member_or_null(result, "error");
    }
    // `matched` is used when `localMatched` is not a whole number, and null is shown when neither
    // is, so that an unknown count does not look like zero.
    Value local = member_or_null(result, "localMatched");
    if (!whole(local)) local = member_or_null(result, "matched");
    if (!whole(local)) local = nullptr;
    const Value* query = member(result, "query");
    Value search = Value::object();
    search["callId"] = call_id;
    search["tool"] = tool;
    search["query"] = is_text(query) ? *query : Value("");
    search["returned"] = returned;
    search["localMatched"] = local;
    search["cloudAvailable"] = availability.is_boolean() ? availability : Value(nullptr);
    search["cloudError"] = is_text(member(candidate, "code")) ? candidate : Value(nullptr);
    search["error"] = r.error ? Value{{"code", r.error->code}, {"message", r.error->message}} : Value(nullptr);
    // The order matters. A failed receipt is failed whatever it holds, and results count as found
    // even when the source was reported unavailable. With nothing returned, only an explicit false
    // gives "unavailable"; a null availability gives "no_match".
    search["outcome"] = !r.ok ? "failed" : returned > 0 ? "found" : availability == false ? "unavailable" : "no_match";
    out.push_back(std::move(search));
  }
  return out;
}

// Returns the lineage bodies in step order, without a limit.
std::vector<Value> draft_lineage(store::Lease& db, const Task& task) {
  auto st = db.prepare("SELECT body_json FROM agent_steps WHERE task_id=? AND kind='draft_lineage' ORDER BY id");
  st.bind(1, task.id);
  std::vector<Value> out;
  while (st.step()) out.push_back(parse<Value>(st.text_at(0)));
  return out;
}

// Takes the first 20 proposals and works out the state of each from later records: the commands
// that name it, the evidence saved from it and the hypotheses resting on that evidence. The
// proposal step itself stays as written.
std::vector<Value> preference_proposals(store::Lease& db, const Task& task) {
  std::vector<Value> bodies;
  {
    auto st = db.prepare(
        "SELECT body_json FROM agent_steps WHERE task_id=? AND kind='preference_proposal' ORDER BY id LIMIT 20");
    st.bind(1, task.id);
    while (st.step()) bodies.push_back(parse<Value>(st.text_at(0)));
  }
  auto exists = [&](const char* type, const std::optional<std::string>& proposal) {
    // The parameters are numbered because the task, ?2, comes first in the text while the binds
    // below follow the argument order.
    auto st = db.prepare(
        std::string("SELECT EXISTS(SELECT 1 FROM memory_commands WHERE ") + kTaskOfCommand + "=?2 AND "
        "json_extract(command_json,'$.type')=?1 AND json_extract(command_json,'$.proposalId')=?3)");
    st.bind(1, type).bind(2, task.id).bind(3, proposal);
    st.require_row();
    return st.int64_at(0) != 0;
  };
  std::vector<Value> out;
  for (Value& body : bodies) {
    // The writer stores objects; any other body is shown as an empty proposal.
    if (!body.is_object()) body = Value::object();
    const Value* id = member(body, "id");
    const std::optional<std::string> p = is_text(id) ? std::optional<std::string>(id->get<std::string>()) : std::nullopt;
    std::optional<std::int64_t> evidence;
    {
      auto st = db.prepare("SELECT id FROM preference_evidence WHERE dedup_key=?");
      // The key must have exactly the form used when the evidence was stored. Task t1 and proposal
      // p1 give "preference:t1:p1".
      st.bind(1, "preference:" + task.id + ":" + p.value_or(""));
      if (st.step()) evidence = st.int64_at(0);
    }
    const bool dismissed = exists("DismissPreferenceProposal", p);
    const bool remembered = exists("RememberPreference", p);
    if (remembered) {
      // The first command that took effect supplies the statement, which may differ from the
      // wording proposed. If it is not text, the proposed wording stays.
      auto st = db.prepare(
          std::string("SELECT json_extract(command_json,'$.statement') FROM memory_commands WHERE ") + kTaskOfCommand +
          "=? AND "
          "changed=1 AND json_extract(command_json,'$.type')='RememberPreference' AND "
          "json_extract(command_json,'$.proposalId')=? ORDER BY rowid LIMIT 1");
      st.bind(1, task.id).bind(2, p);
      if (st.step() && sqlite3_column_type(st.raw(), 0) == SQLITE_TEXT) body["statement"] = st.text_at(0);
    }
    bool active = false;
    // Without evidence no hypothesis can rest on the proposal, so it cannot be active. With
    // evidence, one confirmed hypothesis that is not disabled for retrieval and lists the evidence
    // id is enough.
    if (evidence) {
      auto st = db.prepare(
          "SELECT EXISTS(SELECT 1 FROM preference_hypotheses h JOIN json_each(h.evidence_ids_json) ref ON "
          "ref.value=? WHERE h.disabled_for_retrieval=0 AND h.status='confirmed')");
      st.bind(1, *evidence);
      st.require_row();
      active = st.int64_at(0) != 0;
    }
    // Active evidence outranks the commands, so a proposal dismissed at some point but now in use
    // is "saved". One that was remembered but has no active hypothesis is "removed", even if it
    // was dismissed too.
    body["state"] = active ? "saved" : remembered ? "removed" : dismissed ? "dismissed" : "pending";
    body.erase("owner");
    out.push_back(std::move(body));
  }
  return out;
}

// The conversation is given the same photos: one reading for both.
std::vector<Value> inspected_photos(store::Lease& db, const Task& task) {
  return tamsel_chat::inspected_photos(db, task);
}

}  // namespace halvesta::agent::activity
