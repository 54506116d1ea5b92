#pragma once
// The author-memory scope a task is bound to, as checkpoints store it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::memory_scope {

struct Binding {
  std::int64_t version = 0;
  bool crossProject = false;
  std::string fingerprint;
  bool operator==(const Binding&) const = default;
};

// Reads a Binding (unknown members refused) from an object or an array of its members.
Binding read(const json::Ordered& v);

// The body of the task's first "author_memory_binding" step; none without one. A body that does
// not read as a Binding (unknown members refused) is `contract_error`.
std::optional<Binding> load(store::Lease& db, std::string_view task_id);

// {"crossProject","fingerprint","version"}.
json::Value value(const Binding& binding);

}  // namespace halvesta::agent::memory_scope
