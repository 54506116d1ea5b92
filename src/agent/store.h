#pragma once
// The agent task store: the task row and its JSON columns, the state machine and the append-only
// step log, model-wait settlement, stale marking after a formal project edit, the
// reading of a selection draft's items and the ownership check of a row an agent write refers to.
// Every operation runs on the caller's open transaction and never commits or rolls back.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "base/time.h"
#include "store/db.h"

namespace halvesta::agent {

// The error of stored or received JSON that does not read as its record: "VALIDATION_ERROR"
// "数据契约不合法：" followed by the reader's text, not retriable.
AppError contract_error(std::string_view reader_message);

// Column parsers: the text of a stored JSON column (exactly one value, white space around it
// allowed) as its record. Available for std::vector<std::string>, Budget, Usage, ModelOutcome,
// ToolResult, Task and json::Value. A failure is `contract_error`; a problem of the text itself
// (malformed JSON, text after the value, the outer kind, a tag) carries its line and column, a
// problem in the record's members none.
template <class T>
T parse(std::string_view text);
extern template std::vector<std::string> parse(std::string_view text);
extern template Budget parse(std::string_view text);
extern template Usage parse(std::string_view text);
extern template ModelOutcome parse(std::string_view text);
extern template ToolResult parse(std::string_view text);
extern template Task parse(std::string_view text);
template <> json::Value parse(std::string_view text);
// The same column parsing for a record read by `read` from the column's value: the records that
// the subsystems above this store keep in task steps.
void parse_column(std::string_view text, const std::function<void(const json::Ordered&)>& read);
// The canonical text of a value; a value the canonical writer refuses is `contract_error`.
std::string canonical_text(const json::Value& value);

// The evidence-contract label when `label` is one of the four texts the draft evaluation writes.
std::optional<std::string> tier(const json::Value& label);

// "SELECT * FROM agent_tasks WHERE id=?" as a Task; "NOT_FOUND" "任务不存在" without a row.
Task load(store::Lease& db, std::string_view task_id);
// Writes the ten changeable columns (and a new `updated_at`); `task` itself is not changed.
void save(store::Lease& db, const Task& task);

inline constexpr std::string_view kTaskStates[] = {"queued",       "planning",  "running", "needs_input",
                                                   "review_ready", "completed", "paused",  "stale",
                                                   "failed",       "cancelled", "interrupted"};
// Whether the state machine allows the move (never to the same state).
bool allowed(std::string_view from, std::string_view to);

// Moves the task to `to` with `reason` and saves it, recording a "state" step {from, to} with the
// reason as summary. A move outside the table is "INVALID_TRANSITION" "任务当前状态不允许此操作"
// and changes nothing.
void transition(store::Lease& db, Task& task, std::string_view to, std::string_view reason);

// Appends one entry to `agent_steps`: the body as canonical JSON text, the current time.
void step(store::Lease& db, std::string_view task_id, std::string_view kind, const json::Value& body,
          std::string_view summary);

// Charges a running task's last model round that was sent and never answered (nor settled) to its
// duration budget, capped at what is left of it, and records a "model_wait_settled" step
// {chargedMs, round} with `summary`. Any other task is left as it is. The state does not change.
void settle_waiting(store::Lease& db, Task& task, std::string_view summary,
                    const base::Clock& clock = base::current_clock());

// Moves every "review_ready" task of the project whose base revision differs from `revision` to
// "stale" through `transition`.
void mark_stale(store::Lease& db, std::string_view project_id, std::int64_t revision);


// The draft's items in ascending position.
std::vector<DraftItem> items(store::Lease& db, std::string_view draft_id);

// Whether the row `id` of `table` (a fixed table name with `id` and `project_id` columns, never
// outside input) belongs to the project.
bool owned_by_project(store::Lease& db, const char* table, std::string_view id, std::string_view project_id);

}  // namespace halvesta::agent
