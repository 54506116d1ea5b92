/*
 * Moves agent tasks between their SQLite rows and Task values, and changes their state under a
 * fixed transition table while logging to agent_steps. Reading goes from column text through an
 * ordered JSON value to the record reader of the wanted type, and a failure in either stage
 * surfaces as the same contract error. State changes and time charges alter the Task in memory,
 * then write both its row and a log entry. The log is also read back: settling an unanswered model
 * round looks in earlier step bodies for the attempt's start and for a previous charge.
 */
#include "agent/store.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <sqlite3.h>

#include "agent/record_reader.h"

namespace halvesta::agent {
namespace {

using reader::J;

// " at line L, column C": where a reader of the whole text stood once the value was read.
std::string end_position(std::string_view text) {
  // Trailing white space is dropped first, so the position is that of the value's last character
  // and not of the end of the column text.
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i + 1 < end; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  const std::size_t column = end == 0 ? 1 : end - line_start;
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

template <class F>
auto parse_text(std::string_view text, F&& read) {
  J value;
  try {
    value = json::parse_ordered(text);
  } catch (const json::JsonError& e) {
    throw contract_error(e.what());
  }
  try {
    return read(value);
  } catch (const ShapeError& e) {
    // Handled ahead of JsonError because only a problem of the whole value gets the end position;
    // the branch below passes a member's message on unchanged.
    throw contract_error(e.what() + end_position(text));
  } catch (const json::JsonError& e) {
    throw contract_error(e.what());
  }
}

// Moves the state machine allows, by current state.
bool allowed_targets(std::string_view from, std::string_view to) {
  struct Row {
    std::string_view from;
    std::initializer_list<std::string_view> to;
  };
  // A stopped task never resumes directly: from "paused", "needs_input" or "interrupted" it has to
  // go through "queued" and "planning" before it is "running" again.
  static const Row kTable[] = {
      {"queued", {"planning", "paused", "failed", "cancelled", "interrupted"}},
      {"planning", {"running", "paused", "failed", "cancelled", "interrupted"}},
      {"running", {"needs_input", "review_ready", "completed", "paused", "failed", "cancelled", "interrupted"}},
      {"needs_input", {"queued", "cancelled"}},
      {"paused", {"queued", "cancelled"}},
      {"interrupted", {"queued", "cancelled"}},
      {"review_ready", {"stale", "completed", "cancelled"}},
      {"stale", {"completed", "cancelled"}},
  };
  for (const Row& row : kTable)
    if (row.from == from) return std::find(row.to.begin(), row.to.end(), to) != row.to.end();
  // "completed", "failed" and "cancelled" have no row, so they end here and are final. An unknown
  // state is refused the same way.
  return false;
}

std::string encode(const J& record) {
  try {
    return json::write(record);
  } catch (const json::JsonError& e) {
    throw contract_error(e.what());
  }
}

// The reader of each record a column holds, found by the type it returns.
constexpr std::tuple kColumnReaders{&read_strings, &read_budget,      &read_usage,
                                    &read_outcome, &read_tool_result, &read_task};

}  // namespace

AppError contract_error(std::string_view reader_message) {
  return AppError("VALIDATION_ERROR", "数据契约不合法：" + std::string(reader_message));
}

std::string canonical_text(const json::Value& value) {
  try {
    return json::canonical(value);
  } catch (const json::JsonError& e) {
    throw contract_error(e.what());
  }
}

template <class T>
T parse(std::string_view text) {
  // The reader is picked by its function pointer type, so the tuple may hold just one reader per
  // result type; a second one returning the same type would not compile.
  return parse_text(text, std::get<T (*)(const J&)>(kColumnReaders));
}
// The template's body is visible only in this source, so a new column type needs an instantiation
// here, an extern declaration in the header and an entry in kColumnReaders.
template std::vector<std::string> parse(std::string_view text);
template Budget parse(std::string_view text);
template Usage parse(std::string_view text);
template ModelOutcome parse(std::string_view text);
template ToolResult parse(std::string_view text);
template Task parse(std::string_view text);
// Nothing is returned, so `read` has to store what it reads itself; what it throws is mapped as
// for the other columns.
void parse_column(std::string_view text, const std::function<void(const J&)>& read) {
  parse_text(text, read);
}
template <>
json::Value parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::JsonError& e) {
    throw contract_error(e.what());
  }
}

std::optional<std::string> tier(const json::Value& label) {
  static constexpr std::string_view kTiers[] = {"current_page_tier", "current_detail_tier", "other_prompt_version",
                                                "other_tool"};
  if (!label.is_string()) return std::nullopt;
  const std::string& text = label.get_ref<const std::string&>();
  if (std::find(std::begin(kTiers), std::end(kTiers), text) == std::end(kTiers)) return std::nullopt;
  return text;
}

// Its own mapping: the lists, budget, usage and pending outcome are stored as JSON text, and a
// canvas or conversation task keeps its full target count in a column of its own.
Task load(store::Lease& db, std::string_view task_id) {
  auto st = db.prepare("SELECT * FROM agent_tasks WHERE id=?");
  st.bind(1, task_id);
  if (!st.step()) throw AppError("NOT_FOUND", "任务不存在");
  Task t;
  t.id = st.text("id");
  t.projectId = st.text("project_id");
  t.goal = st.text("goal");
  t.baseRevision = st.int64("base_revision");
  t.memoryRevision = st.int64("memory_revision");
  t.allowedPhotoIds = parse<std::vector<std::string>>(st.text("allowed_ids_json"));
  t.selectedPhotoIds = parse<std::vector<std::string>>(st.text("selected_ids_json"));
  const std::optional<std::int64_t> canvas_target = st.opt_int64("canvas_target_count");
  // Presence decides, not the value: a stored canvas count of 0 still wins over target_count, and
  // only NULL falls back.
  t.targetCount = static_cast<std::uint32_t>(canvas_target ? *canvas_target : st.int64("target_count"));
  t.state = st.text("state");
  t.reason = st.text("reason");
  t.budget = parse<Budget>(st.text("budget_json"));
  t.usage = parse<Usage>(st.text("usage_json"));
  // The schema declares a count that is never negative; a negative one counts as none used.
  t.elapsedMs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.int64("elapsed_ms")));
  t.question = st.opt_text("question");
  t.answer = st.opt_text("answer");
  t.finalDraftIds = parse<std::vector<std::string>>(st.text("final_ids_json"));
  if (const std::optional<std::string> pending = st.opt_text("pending_json")) t.pending = parse<ModelOutcome>(*pending);
  t.providerId = st.text("provider_id");
  t.consentId = st.opt_int64("consent_id");
  t.createdAt = st.text("created_at");
  t.updatedAt = st.text("updated_at");
  return t;
}

void save(store::Lease& db, const Task& task) {
  // The JSON texts are built before the statement, so a value the writer refuses throws while the
  // row is still untouched.
  const std::string budget = encode(text(task.budget));
  const std::string usage = encode(text(task.usage));
  const std::string finals = encode(J(task.finalDraftIds));
  const std::optional<std::string> pending = task.pending ? std::optional(encode(text(*task.pending))) : std::nullopt;
  db.prepare(
        "UPDATE agent_tasks SET state=?,reason=?,budget_json=?,usage_json=?,elapsed_ms=?,question=?,answer=?,"
        "final_ids_json=?,pending_json=?,updated_at=? WHERE id=?")
      .bind_all(task.state, task.reason, budget, usage, static_cast<std::int64_t>(task.elapsedMs), task.question,
                task.answer, finals, pending, store::timestamp(), task.id)
      .run();
}

bool allowed(std::string_view from, std::string_view to) { return from != to && allowed_targets(from, to); }

void transition(store::Lease& db, Task& task, std::string_view to, std::string_view reason) {
  if (!allowed(task.state, to)) throw AppError("INVALID_TRANSITION", "任务当前状态不允许此操作");
  // Copied before the assignment below overwrites it, since the step records both ends of the
  // move.
  const std::string from = task.state;
  task.state = to;
  task.reason = reason;
  save(db, task);
  step(db, task.id, "state", json::Value{{"from", from}, {"to", to}}, reason);
}

void step(store::Lease& db, std::string_view task_id, std::string_view kind, const json::Value& body,
          std::string_view summary) {
  // Body keys are part of the stored contract: settle_waiting finds steps through `$.round` and
  // `$.startedAt`, so renaming them in a writer would hide those entries from it.
  db.prepare("INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES(?,?,?,?,?)")
      .bind_all(task_id, kind, canonical_text(body), summary, store::timestamp())
      .run();
}

void settle_waiting(store::Lease& db, Task& task, std::string_view summary, const base::Clock& clock) {
  if (task.state != "running" || task.pending || task.usage.modelTurns == 0) return;
  const std::int64_t round = task.usage.modelTurns;
  const std::string request_id = "turn-" + std::to_string(round);
  auto count = [&](const char* sql, auto second) {
    auto st = db.prepare(sql);
    st.bind(1, task.id).bind(2, second);
    st.require_row();
    return st.int64_at(0);
  };
  const std::int64_t unanswered =
      count("SELECT COUNT(*) FROM model_usage WHERE task_id=? AND request_id=? AND output_estimate=0", request_id);
  const std::int64_t settled = count(
      "SELECT COUNT(*) FROM agent_steps WHERE task_id=? AND kind='model_wait_settled' AND "
      "json_extract(body_json,'$.round')=?",
      round);
  // An earlier settlement of this round ends the call, which keeps a repeated recovery from
  // charging the same wait twice.
  if (settled > 0 || unanswered == 0) return;

  // The row's last update stands in for the start time when no attempt step exists for the round.
  std::optional<std::string> sent = task.updatedAt;
  {
    auto st = db.prepare(
        "SELECT json_extract(body_json,'$.startedAt') FROM agent_steps WHERE task_id=? AND kind='model_attempt' AND "
        "json_extract(body_json,'$.round')=? ORDER BY id DESC LIMIT 1");
    st.bind(1, task.id).bind(2, round);
    // A step that exists but lacks a text startedAt clears the fallback, so the call fails below
    // before anything is charged.
    if (st.step()) sent = st.is_null_at(0) || sqlite3_column_type(st.raw(), 0) != SQLITE_TEXT
                              ? std::nullopt
                              : std::optional(st.text_at(0));
  }
  const std::optional<base::SysTime> sent_at = sent ? base::parse_rfc3339(*sent) : std::nullopt;
  if (!sent_at) throw AppError("RECOVERY_ERROR", "尝试时间无效，不能重用预算");

  const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - *sent_at).count();
  // A clock that has moved backwards gives a negative wait, which counts as 0.
  const std::uint64_t waited = waited_ms > 0 ? static_cast<std::uint64_t>(waited_ms) : 0;
  const std::uint64_t limit = static_cast<std::uint64_t>(task.budget.maxDurationSeconds) * 1000;
  const std::uint64_t remaining = limit > task.elapsedMs ? limit - task.elapsedMs : 0;
  // With a 600 s budget and 590000 ms used, 10000 ms remain: a wait of 25000 ms is charged as
  // 10000, one of 4000 ms in full.
  const std::uint64_t charged = std::min(waited, remaining);
  task.elapsedMs += charged;
  // Written even when the charge is 0, because this entry is what marks the round as settled.
  step(db, task.id, "model_wait_settled", json::Value{{"chargedMs", charged}, {"round", round}}, summary);
  save(db, task);
}

void mark_stale(store::Lease& db, std::string_view project_id, std::int64_t revision) {
  static constexpr std::string_view kReason = "正式项目已更新，草案需重新比较基线";
  std::vector<std::string> ids;
  {
    // The ids are collected and the statement closed before any update, since the transitions
    // change the very state column this query filters on.
    auto st = db.prepare("SELECT id FROM agent_tasks WHERE project_id=? AND state='review_ready' AND base_revision<>?");
    st.bind(1, project_id).bind(2, revision);
    ids = st.first_texts();
  }
  for (const std::string& id : ids) {
    Task task = load(db, id);
    transition(db, task, "stale", kReason);
  }
}

std::vector<DraftItem> items(store::Lease& db, std::string_view draft_id) {
  auto st = db.prepare("SELECT * FROM draft_items WHERE draft_id=? ORDER BY position");
  st.bind(1, draft_id);
  std::vector<DraftItem> out;
  while (st.step())
    out.push_back({st.text("photo_id"), st.text("proposed_action"), st.int64("position"), st.text("rationale")});
  return out;
}

bool owned_by_project(store::Lease& db, const char* table, std::string_view id, std::string_view project_id) {
  // SQL parameters cannot stand for a table name, so it is joined into the text while both ids are
  // bound. A missing row and one of another project both give false.
  auto st = db.prepare(std::string("SELECT COUNT(*) FROM ") + table + " WHERE id=? AND project_id=?");
  st.bind(1, id).bind(2, project_id);
  st.require_row();
  return st.int64_at(0) == 1;
}

}  // namespace halvesta::agent
