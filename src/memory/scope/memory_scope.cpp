/*
 * Converts a task's memory-scope binding between its stored step and a struct: load takes the body
 * of the earliest binding step and passes it to read, and value writes the same three members back
 * as JSON.
 */
#include "memory/scope/memory_scope.h"

#include "agent/record_reader.h"
#include "agent/store.h"

namespace halvesta::agent::memory_scope {

Binding read(const reader::J& v) {
  static constexpr reader::Member kMembers[] = {{"version"}, {"crossProject"}, {"fingerprint"}};
  Binding b;
  // The index is the member's position in kMembers, so the table and these branches must be
  // changed together.
  reader::read_members(v, "Binding", kMembers, reader::Unknown::Refuse, [&](std::size_t i, const reader::J& m) {
    if (i == 0) b.version = reader::i64_of(m);
    else if (i == 1) b.crossProject = reader::bool_of(m);
    else b.fingerprint = reader::text_of(m);
  });
  return b;
}

std::optional<Binding> load(store::Lease& db, std::string_view task_id) {
  auto st = db.prepare(
      "SELECT body_json FROM agent_steps WHERE task_id=? AND kind='author_memory_binding' ORDER BY id LIMIT 1");
  st.bind(1, task_id);
  if (!st.step()) return std::nullopt;
  Binding out;
  parse_column(st.text_at(0), [&](const json::Ordered& v) { out = read(v); });
  return out;
}

json::Value value(const Binding& binding) {
  return json::Value{
      {"crossProject", binding.crossProject}, {"fingerprint", binding.fingerprint}, {"version", binding.version}};
}

}  // namespace halvesta::agent::memory_scope
