#pragma once
// The handler behind "agent_request": checks one request, makes it idempotent by its request id
// and applies it in one "BEGIN IMMEDIATE" transaction: a new task for a start command, a move of an
// existing task for the five control commands. It never runs a model; the caller hands a task that
// comes back "queued" to the engine's background run after the commit.
#include <functional>
#include <optional>

#include "agent/types.h"
#include "policy/binding/model_binding.h"
#include "store/db.h"

namespace halvesta::agent::engine {

// Creates the task of a start command inside the handler's open transaction, after the common
// checks (schema, project, replay); returns the new task, whose checkpoint and receipt the handler
// then writes. None set: every start is refused with "NOT_IMPLEMENTED" and writes nothing.
using TaskCreator = std::function<Task(store::Lease& db, const AgentRequest& request, std::int64_t base_revision,
                                       const std::optional<model_binding::ModelIdentity>& identity, bool canvas_access)>;

// The resulting task (text form) of `request`: the new task, the task after the control command,
// or for a replay the task stored with the first request. Every failure rolls the whole request
// back.
Task request_bound_with_canvas(const store::Store& store, const AgentRequest& request,
                               const std::optional<model_binding::ModelIdentity>& identity, bool canvas_access,
                               const TaskCreator& create = nullptr);
// The same request written on the caller's open write transaction, which the caller commits (or
// rolls back, as the start estimate does).
Task write_request(store::Lease& db, const AgentRequest& request,
                   const std::optional<model_binding::ModelIdentity>& identity, bool canvas_access,
                   const TaskCreator& create = nullptr);

// "TASK_BUSY" "此项目已有正在执行的任务" when a task of the project other than `other_than` is
// queued, planning or running: a project executes one task at a time.
void require_project_idle(store::Lease& db, std::string_view project_id, std::string_view other_than = {});

// "RECOVERY_ERROR" "账户或服务已改变，请重新委托" unless the task's stored model binding exists and
// equals `identity` (nothing is checked without an identity).
void require_binding(store::Lease& db, std::string_view task_id,
                     const std::optional<model_binding::ModelIdentity>& identity);

}  // namespace halvesta::agent::engine
