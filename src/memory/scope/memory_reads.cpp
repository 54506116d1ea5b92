/*
 * Merges two records of what a task read into one map keyed by memory id, then checks each id
 * against its current hypothesis row. Model attempts must be handled first: they overwrite the
 * fields, while retrieval results only fill those still null. The map's ordering gives the
 * ascending ids of the result.
 */
#include "memory/scope/memory_reads.h"

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>

#include "store/json_text.h"

namespace halvesta::agent::creative {
namespace {

using json::Value;

Value member(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? Value(nullptr) : *it;
}

// A JSON integer that fits a signed 64-bit value; floats, texts and larger numbers are not ids.
std::optional<std::int64_t> integer_id(const Value& v) {
  try {
    return json::get_int64(v);
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

// A memory that was only retrieved keeps rounds at 0. retrievals stays empty until a tool call
// returned the memory, which later decides whether the record has that key at all.
struct Read {
  Value origin, scope, sourceProjectId, statementSha256;
  std::int64_t rounds = 0;
  std::optional<std::int64_t> retrievals;
};

// The arrays one column holds, row by row; a null or unreadable text is passed over.
template <typename F>
void each_array(store::Statement& st, F&& f) {
  // The callback runs once per row, so a set declared inside it starts empty for each attempt or
  // tool call.
  while (st.step()) {
    if (st.is_null_at(0)) continue;
    Value list;
    try {
      list = json::parse(st.text_at(0));
    } catch (const json::JsonError&) {
      continue;
    }
    if (list.is_array()) f(list);
  }
}

// Null means "not known yet", which is also what member gives for an absent field, so a later
// retrieval can still supply the value.
void fill(Value& slot, Value value) {
  if (slot.is_null()) slot = std::move(value);
}

}  // namespace

std::vector<json::Value> memory_reads(store::Lease& db, std::string_view task_id) {
  std::map<std::int64_t, Read> reads;
  {
    // The order by id is what makes the last assignment below the latest attempt's.
    auto st = db.prepare(
        "SELECT json_extract(body_json,'$.memoryReads') FROM agent_steps WHERE task_id=? AND kind='model_attempt' AND "
        "json_type(body_json,'$.memoryReads')='array' ORDER BY id");
    st.bind(1, task_id);
    each_array(st, [&](const Value& list) {
      std::unordered_set<std::int64_t> seen;
      for (const Value& element : list) {
        const std::optional<std::int64_t> id = integer_id(member(element, "memoryId"));
        // A memory listed twice in one attempt counts as one round; listed in two attempts, it
        // counts as two.
        if (!id || !seen.insert(*id).second) continue;
        // A new id starts from a zeroed Read. The old rounds and retrievals are read while the
        // replacement is built, before the assignment overwrites them.
        Read& read = reads[*id];
        // The latest attempt's values win; the count accumulates.
        read = Read{member(element, "origin"), member(element, "scope"), member(element, "sourceProjectId"),
                    member(element, "statementSha256"), read.rounds + 1, read.retrievals};
      }
    });
  }
  {
    // Only calls whose result says ok are used, and only the first 100 of them by rowid, so
    // retrievals cannot exceed 100.
    auto st = db.prepare(
        "SELECT json_extract(result_json,'$.result.hypotheses') FROM tool_calls WHERE task_id=? AND tool_name "
        "IN('retrieve_preferences','retrieve_memory') AND json_extract(result_json,'$.ok')=1 AND "
        "json_type(result_json,'$.result.hypotheses')='array' ORDER BY rowid LIMIT 100");
    st.bind(1, task_id);
    each_array(st, [&](const Value& list) {
      std::unordered_set<std::int64_t> seen;
      for (const Value& hypothesis : list) {
        const std::optional<std::int64_t> id = integer_id(member(hypothesis, "memory_id"));
        if (!id || !seen.insert(*id).second) continue;
        Read& read = reads[*id];
        // What a model round recorded stays; a retrieval only fills what is still unknown.
        fill(read.origin, member(hypothesis, "origin"));
        fill(read.scope, member(hypothesis, "scope"));
        fill(read.sourceProjectId, member(hypothesis, "source_project_id"));
        const Value statement = member(hypothesis, "statement");
        // The hash is computed from the statement the tool returned. The first known hash stays,
        // so if a later retrieval returned an edited text, the comparison below still uses the
        // earlier one.
        if (read.statementSha256.is_null() && statement.is_string()) read.statementSha256 = store::fingerprint(statement);
        read.retrievals = read.retrievals.value_or(0) + 1;
      }
    });
  }
  std::vector<Value> out;
  out.reserve(reads.size());
  auto st = db.prepare(
      "SELECT project_id, statement, status, disabled_for_retrieval FROM preference_hypotheses WHERE id=?");
  for (const auto& entry : reads) {
    const std::int64_t id = entry.first;
    const Read& read = entry.second;
    // The statement is shared by all ids and must be reset before it is bound and stepped again.
    st.reset();
    st.bind(1, id);
    // The step comes first because the project column can be read only from a row. A row under
    // another project than the recorded one counts as unavailable, and its status and text stay
    // null.
    const bool available = st.step() && read.sourceProjectId.is_string() &&
                           read.sourceProjectId.get_ref<const std::string&>() == st.text_at(0);
    std::string version = "source_unavailable";
    Value passage = nullptr, status = nullptr, disabled = nullptr;
    if (available) {
      const Value statement = st.text_at(1);
      version = !read.statementSha256.is_string()                    ? "unrecorded"
                : read.statementSha256 == store::fingerprint(statement) ? "verified"
                                                                        : "changed";
      // The current text is given only while it equals what was read; after an edit the record
      // says "changed" and the passage stays null.
      if (version == "verified") passage = statement;
      status = st.text_at(2);
      disabled = st.int64_at(3) != 0;
    }
    Value record = {{"kind", "memory"},
                    {"label", "creative_memory"},
                    {"memoryDisabled", disabled},
                    {"memoryId", id},
                    {"memoryStatus", status},
                    {"memoryTextVersion", version},
                    {"origin", read.origin},
                    {"passage", passage},
                    {"rounds", read.rounds},
                    {"scope", read.scope},
                    {"sourceProjectId", read.sourceProjectId},
                    {"visualEvidence", false}};
    if (read.retrievals) record["retrievals"] = *read.retrievals;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace halvesta::agent::creative
