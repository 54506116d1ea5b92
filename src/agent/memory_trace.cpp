/*
 * Reduces retrieval hypotheses to the short read records kept for a task.
 */
#include "agent/memory_trace.h"

namespace halvesta::agent::memory_trace {

json::Value read_trace(const json::Value& hypotheses) {
  json::Value out = json::Value::array();
  if (!hypotheses.is_array()) return out;
  for (const json::Value& h : hypotheses) {
    if (out.size() == 10) break;
    // A hypothesis without an id, or one that is no object, still yields a record, with a null
    // `memoryId`.
    const auto id = h.is_object() ? h.find("id") : h.end();
    out.push_back(json::Value{{"memoryId", h.is_object() && id != h.end() ? *id : json::Value(nullptr)}});
  }
  return out;
}

json::Value resolve(store::Lease&, const json::Value& read) { return read; }

}  // namespace halvesta::agent::memory_trace
