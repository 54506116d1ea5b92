/*
 * Records which hypotheses were read and later holds each record against the database. capture
 * attaches to entries read as "confirmed" the journal command behind the confirmation; resolve
 * takes one stored entry, rereads its hypothesis and evidence rows, and gives out the statement
 * only when its fingerprint still matches. Both take evidence ids from evidence_ids, so the search
 * for a confirmation and the evidence counts work on the same list. Entry fields are read through
 * member, which turns an absent field into null.
 */
#include "memory/memory_trace.h"

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "memory/memory.h"
#include "store/json_text.h"

namespace halvesta::agent::memory_trace {
namespace {

using json::Value;

Value member(const Value& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? Value(nullptr) : *it;
}

// Unsigned values are handled first, so 9223372036854775808 gives none instead of wrapping to a
// negative id. Floats and texts give none as well.
std::optional<std::int64_t> as_i64(const Value& v) {
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::optional<std::int64_t>(static_cast<std::int64_t>(v.get<std::uint64_t>()))
               : std::nullopt;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::int64_t memory_id(const Value& entry) { return as_i64(member(entry, "memoryId")).value_or(-1); }

// Advances by whole scalars, so n counts characters and a multi-byte one is never split: "é1x"
// with n = 2 gives the three bytes of "é1".
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    base::next_scalar(text, pos);
    ++count;
  }
  return text.substr(0, pos);
}

}  // namespace

// An evidenceIds array wins even when it is empty; evidenceRefs is looked at only when evidenceIds
// is not an array.
std::vector<std::int64_t> evidence_ids(const json::Value& entry) {
  std::vector<std::int64_t> out;
  const Value ids = member(entry, "evidenceIds");
  if (ids.is_array()) {
    // The cap counts positions looked at, not ids accepted: of 120 elements the last 20 are
    // ignored even if some earlier ones were skipped.
    for (std::size_t i = 0; i < ids.size() && i < 100; ++i)
      if (auto id = as_i64(ids[i]); id && *id >= 0) out.push_back(*id);
  } else if (const Value refs = member(entry, "evidenceRefs"); refs.is_array()) {
    const Value source = member(entry, "sourceProjectId");
    for (std::size_t i = 0; i < refs.size() && i < 100; ++i) {
      // An evidence id counts only when its reference names the same project as the entry itself.
      if (!json::equal(member(refs[i], "project_id"), source)) continue;
      if (auto id = as_i64(member(refs[i], "evidence_id"))) out.push_back(*id);
    }
  }
  // unique drops only neighbouring repeats, so the sort must come first: 7, 3, 7 becomes 3, 7.
  // resolve relies on distinct ids, since a repeat would inflate its "missing" count.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

json::Value capture(store::Lease& db, const json::Value& items) {
  Value trace = memory::read_trace(items);
  for (Value& entry : trace) {
    // Set before any test, so the key is present, as null, in entries that were not confirmed or
    // have no matching command.
    entry["confirmation"] = nullptr;
    if (member(entry, "statusAtRead") != "confirmed") continue;
    const Value source = member(entry, "sourceProjectId");
    const std::int64_t id = memory_id(entry);
    // A command counts if it confirmed this hypothesis directly, or if it is a RememberPreference
    // whose task and proposal match an explicit-preference evidence row among the entry's own ids.
    // changed=1 leaves out commands without effect, and the highest rowid wins when several match.
    auto st = db.prepare(
        "SELECT request_id,created_at,json_extract(command_json,'$.type') FROM memory_commands c WHERE project_id=? AND "
        "changed=1 AND ((json_extract(command_json,'$.type')='ConfirmHypothesis' AND "
        "json_extract(command_json,'$.hypothesisId')=?) OR (json_extract(command_json,'$.type')='RememberPreference' AND "
        "EXISTS(SELECT 1 FROM preference_evidence e WHERE e.project_id=c.project_id AND e.id IN(SELECT value FROM "
        "json_each(?)) AND json_extract(e.detail_json,'$.hypothesisId')=? AND "
        "json_extract(e.detail_json,'$.explicitPreference')=1 AND "
        "json_extract(e.detail_json,'$.taskId')=json_extract(c.command_json,'$.taskId') AND "
        "json_extract(e.detail_json,'$.proposalId')=json_extract(c.command_json,'$.proposalId')))) ORDER BY rowid DESC "
        "LIMIT 1");
    st.bind(1, source.is_string() ? source.get<std::string>() : std::string())
        .bind(2, id)
        .bind(3, store::encode(Value(evidence_ids(entry))))
        .bind(4, id);
    if (st.step())
      entry["confirmation"] = {{"action", st.text_at(2)}, {"createdAt", st.text_at(1)}, {"requestId", st.text_at(0)}};
  }
  return trace;
}

json::Value resolve(store::Lease& db, const Task& task, const json::Value& entry) {
  const std::int64_t id = memory_id(entry);
  const Value source = member(entry, "sourceProjectId");
  bool found = false;
  std::string statement, status, title;
  bool disabled = false;
  {
    auto st = db.prepare(
        "SELECT h.project_id,h.statement,h.status,h.disabled_for_retrieval,p.title FROM preference_hypotheses h JOIN "
        "projects p ON p.id=h.project_id WHERE h.id=? AND p.deleted_at IS NULL");
    st.bind(1, id);
    // The row must belong to the project the entry names; the same id under another project is
    // treated as not found.
    if (st.step() && source.is_string() && source.get<std::string>() == st.text_at(0)) {
      found = true;
      statement = st.text_at(1);
      status = st.text_at(2);
      disabled = st.int64_at(3) != 0;
      title = st.text_at(4);
    }
  }
  const Value sha = member(entry, "statementSha256");
  std::string version = "source_unavailable";
  // "unrecorded" means the entry holds no hash to compare, which is kept apart from a hash that
  // differs ("changed").
  if (found) version = !sha.is_string() ? "unrecorded" : sha == store::fingerprint(Value(statement)) ? "verified" : "changed";
  const Value truncated = member(entry, "evidenceRefsTruncated");
  Value out = {{"applicability", nullptr},
               {"confirmation", member(entry, "confirmation")},
               {"currentStatus", found ? Value(status) : Value(nullptr)},
               {"disabled", found ? Value(disabled) : Value(nullptr)},
               {"evidence", nullptr},
               {"evidenceRefsTruncated", truncated.is_boolean() && truncated.get<bool>()},
               {"memoryId", member(entry, "memoryId")},
               {"memoryTextVersion", version},
               {"origin", member(entry, "origin")},
               {"passage", version == "verified" ? Value(statement) : Value(nullptr)},
               {"scope", member(entry, "scope")},
               {"selectionReason", member(entry, "selectionReason")},
               {"sourceProjectId", source},
               {"sourceProjectTitle", found ? Value(title) : Value(nullptr)},
               {"statusAtRead", member(entry, "statusAtRead")}};
  const bool has_refs = member(entry, "evidenceIds").is_array() || member(entry, "evidenceRefs").is_array();
  // "evidence" stays null here, so an entry without references can be told from one whose counts
  // are zero.
  if (!has_refs || version == "source_unavailable") return out;
  const std::vector<std::int64_t> ids = evidence_ids(entry);
  // The left join makes evidence without a state row count as not excluded. The unary plus keeps
  // SQLite from using an index on project_id for this term.
  auto st = db.prepare(
      "SELECT e.detail_json,COALESCE(s.excluded,0) FROM preference_evidence e LEFT JOIN memory_evidence_state s ON "
      "s.evidence_id=e.id WHERE +e.project_id=? AND e.id IN(SELECT value FROM json_each(?))");
  if (source.is_string()) st.bind(1, source.get<std::string>());
  else st.bind(1, nullptr);
  st.bind(2, store::encode(Value(ids)));
  std::int64_t rows = 0, available = 0, excluded = 0;
  std::optional<Value> applicability;
  // The applicability text is looked up only for a verified, project-local memory of the task's
  // own project.
  const bool own = source.is_string() && source.get<std::string>() == task.projectId &&
                   member(entry, "scope") == "project_local" && version == "verified";
  while (st.step()) {
    ++rows;
    if (st.int64_at(1) == 0) ++available;
    else ++excluded;
    // Counting goes on over the remaining rows; only the detail search stops. A matching row
    // without an applicability text also ends it, because the optional then holds null.
    if (!own || applicability) continue;
    try {
      const Value detail = json::parse(st.text_at(0));
      if (!detail.is_object() || member(detail, "explicitPreference") != true) continue;
      if (!json::equal(member(detail, "hypothesisId"), member(entry, "memoryId"))) continue;
      const Value a = member(detail, "applicability");
      applicability = a.is_string() ? Value(first_chars(a.get<std::string>(), 500)) : Value(nullptr);
    } catch (const json::JsonError&) {
    }
  }
  // With 5 distinct ids and 3 rows found, one of them excluded, this gives recorded 5, available
  // 2, excluded 1 and missing 2.
  out["evidence"] = {{"available", available},
                     {"excluded", excluded},
                     {"missing", static_cast<std::int64_t>(ids.size()) - rows},
                     {"recorded", ids.size()}};
  if (applicability) out["applicability"] = *applicability;
  return out;
}

}  // namespace halvesta::agent::memory_trace
