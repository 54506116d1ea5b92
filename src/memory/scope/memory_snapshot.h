#pragma once
// The memory scope of a task as it is now: the project's memory revision, the effective
// cross-project switch, the scope snapshot a task is bound to when it is created, and the check
// that a task's bound scope still holds. Every operation runs on the caller's connection
// (normally its open transaction) and writes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/scope/memory_scope.h"
#include "store/db.h"
#include "store/domain.h"

namespace halvesta::agent::memory_scope {

// The project's memory revision: the number of its memory journal rows that changed something.
std::int64_t revision(store::Lease& db, std::string_view project_id);

// The effective cross-project switch: on only when the settings row and the latest changed switch
// command of the journal both say on.
struct Settings {
  bool crossProjectEnabled = false;
  std::string updatedAt;
};
Settings settings(store::Lease& db);

// The other local projects (not deleted, never promoted) whose memory a cross-project task may
// read, ascending by id; empty unless the project itself is local. More than 100 is
// "MEMORY_SCOPE_LIMIT" "本地来源项目超过 100 个；请关闭跨项目记忆后重新委托".
std::vector<std::string> sources(store::Lease& db, std::string_view project_id);

// The number of changed cross-project switch commands of all projects.
std::int64_t grant_epoch(store::Lease& db);

// Whether a task of `provider_id` in `project_id` may read author memory: the mock provider only,
// with the switch on, in a local project.
bool may_use_author(store::Lease& db, std::string_view project_id, std::string_view provider_id);

// A new binding of the task's current scope: version 1, the cross-project flag and the fingerprint
// of the scope snapshot {epoch, grant, provider, sources, targetLocal}.
Binding snapshot(store::Lease& db, std::string_view project_id, std::string_view provider_id);

// "MEMORY_SCOPE_CHANGED" "作者记忆授权或来源已变化，请基于当前记忆重新委托".
AppError scope_changed();

// The task's stored binding when a fresh snapshot still equals it; none for a task without one
// that may go on (the switch off and never changed); otherwise `scope_changed`.
std::optional<Binding> validate(store::Lease& db, std::string_view task_id, std::string_view project_id,
                                std::string_view provider_id);

}  // namespace halvesta::agent::memory_scope
