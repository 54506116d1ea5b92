/*
 * Collects the material a task consulted into one list of at most 40 display records. `references`
 * replays the stored results of five reading tools in call order and hands each to the builder for
 * its shape; the builders write into a shared map whose keys decide what counts as the same
 * reference. The map is then emptied in key order, and memory records take the places left over.
 * Missing fields become JSON null in a record instead of failing the call.
 */
#include "creative_context/binding/creative_references.h"

#include <map>
#include <string>

#include "agent/store.h"
#include "memory/scope/memory_reads.h"
#include "store/json_text.h"

namespace halvesta::agent::creative {
namespace {

using json::Value;

constexpr std::size_t kMaxReferences = 40;

// Answers a copy, and null for an absent key or a non-object, so calls can be nested through
// several levels without checks.
Value member(const Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? Value(nullptr) : *it;
}

Value first(const Value& list) { return list.is_array() && !list.empty() ? list[0] : Value(nullptr); }

std::string text_or_empty(const Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Reference key -> record; the later record of a key replaces the earlier, and the map's order
// is the order shown.
using References = std::map<std::string, Value>;

void context_read(References& refs, const Value& result) {
  const Value section = member(result, "section");
  const Value data = member(result, "data");
  // The key leaves out the revision: reading the same section of the same board again replaces the
  // record, so the latest revision read is shown. Without a `boardId` the key ends in "null", and
  // such reads of one section share a single entry.
  refs[json::canonical(section) + ":" + json::canonical(member(data, "boardId"))] =
      Value{{"kind", "context"},
            {"label", section},
            {"section", section},
            {"version", member(data, "revision")},
            {"visualEvidence", false}};
}

void knowledge_search(References& refs, const Value& result) {
  const Value results = member(result, "results");
  if (!results.is_array()) return;
  for (const Value& item : results) {
    const Value citation = member(item, "citationId");
    const Value id = member(item, "id");
    // A text `citationId` takes precedence over `id`, and an item with neither is skipped. As the
    // content hash is part of the key, one citation read with two different contents stays as two
    // records.
    if (citation.is_string()) {
      const Value sha = member(item, "contentSha256");
      refs[json::canonical(citation) + ":" + json::canonical(sha)] = Value{{"citationId", citation},
                                                                           {"kind", "knowledge"},
                                                                           {"label", member(item, "title")},
                                                                           {"license", member(item, "license")},
                                                                           {"matchReason", member(item, "matchReason")},
                                                                           {"passage", member(item, "passage")},
                                                                           {"sha256", sha},
                                                                           {"source", member(item, "source")},
                                                                           {"version", member(item, "version")}};
    } else if (id.is_string()) {
      // Has no content hash in its key, so a later summary of the same id replaces the earlier
      // one.
      refs["cloud-summary:" + json::canonical(id)] = Value{{"citationId", id},
                                                           {"kind", "knowledge"},
                                                           {"label", member(item, "title")},
                                                           {"matchReason", member(item, "matchReason")},
                                                           {"reviewStatus", member(item, "reviewStatus")},
                                                           {"summaryOnly", true},
                                                           {"visualEvidence", false}};
    }
  }
}

void knowledge_entity(References& refs, const Value& entity) {
  const Value name = member(entity, "name");
  const Value title = member(entity, "title");
  // A text `name` wins over `title`; with neither, the label is empty.
  const std::string label = name.is_string() ? name.get<std::string>() : text_or_empty(title);
  const std::string id = text_or_empty(member(entity, "id"));
  const Value citations = member(entity, "citations");
  const Value claims = member(citations, "claims");
  // Each claim gets its own record because dispute and review status belong to the claim, not to
  // the entity.
  if (claims.is_array() && !claims.empty()) {
    for (std::size_t i = 0; i < claims.size(); ++i) {
      const Value& claim = claims[i];
      // Only the first source is shown; a claim without sources gets null for institution and
      // source.
      const Value source = first(member(claim, "sources"));
      // For id "a1" the first claim's key is "cloud:a1:0:" plus its fingerprint. Reading it again
      // unchanged hits the same key, while a changed claim at that position is kept beside the
      // earlier one. The position is compared as text, so 10 sorts before 2.
      refs["cloud:" + id + ":" + std::to_string(i) + ":" + store::fingerprint(claim)] =
          Value{{"citationId", id},
                {"disputed", member(claim, "disputed")},
                {"institution", member(source, "institution")},
                {"kind", "knowledge"},
                {"label", label},
                {"matchReason", member(entity, "matchReason")},
                {"passage", member(claim, "text")},
                {"reviewStatus", member(claim, "reviewStatus")},
                {"source", member(source, "url")},
                {"visualEvidence", false}};
    }
    return;
  }
  // Keeps an entity without claims visible, together with its `detailError`. The fixed ending
  // "none" means a later read without claims replaces this record, but one with claims is added
  // beside it.
  refs["cloud:" + id + ":none"] = Value{{"citationId", id},
                                        {"detailError", member(entity, "detailError")},
                                        {"kind", "knowledge"},
                                        {"label", label},
                                        {"matchReason", member(entity, "matchReason")},
                                        {"reviewStatus", member(entity, "reviewStatus")},
                                        {"source", member(first(member(citations, "entitySources")), "url")},
                                        {"visualEvidence", false}};
}

}  // namespace

std::vector<json::Value> references(store::Lease& db, std::string_view task_id) {
  References refs;
  // Row order is what makes a later result replace an earlier one in the map. The limit takes the
  // first 100 matching calls and counts failed ones too, since those are dropped only after the
  // query.
  auto st = db.prepare(
      "SELECT tool_name,result_json FROM tool_calls WHERE task_id=? AND tool_name IN('search_photography_knowledge',"
      "'search_photographers','get_photobook_structure','compare_photography_series','read_creative_context') ORDER "
      "BY rowid LIMIT 100");
  st.bind(1, task_id);
  while (st.step()) {
    const std::string tool = st.text_at(0);
    // A stored result that does not parse fails the whole call; only failed or empty results are
    // passed over.
    const ToolResult receipt = parse<ToolResult>(st.text_at(1));
    if (!receipt.ok || !receipt.result) continue;
    const Value& result = *receipt.result;
    if (tool == "read_creative_context") context_read(refs, result);
    else if (tool == "search_photography_knowledge") knowledge_search(refs, result);
    else
      for (const Value& entity : knowledge_entities(tool, result)) knowledge_entity(refs, entity);
  }
  std::vector<Value> out;
  out.reserve(kMaxReferences);
  // Key order also decides what is cut at the cap. Keys starting with a JSON quote sort before
  // those starting with "cloud", and "cloud-summary:" sorts before "cloud:", so detailed cloud
  // entries are among the first to be dropped.
  for (auto& entry : refs) {
    if (out.size() == kMaxReferences) break;
    out.push_back(std::move(entry.second));
  }
  // Read even when the list is full: a failure of the memory reads still fails the call.
  std::vector<Value> memories = memory_reads(db, task_id);
  // Memories only fill free places: with 38 references and 5 memories, the first 2 memories are
  // shown.
  for (Value& memory : memories) {
    if (out.size() == kMaxReferences) break;
    out.push_back(std::move(memory));
  }
  return out;
}

std::vector<json::Value> knowledge_entities(std::string_view tool, const json::Value& result) {
  std::vector<json::Value> out;
  if (!result.is_object()) return out;
  // Copies the elements unchecked; one that is not an object still gives a record later, with an
  // empty id and label.
  auto list = [&](const char* key) {
    const auto it = result.find(key);
    if (it != result.end() && it->is_array())
      for (const json::Value& e : *it) out.push_back(e);
  };
  if (tool == "get_photobook_structure") list("photobooks");
  else if (tool == "search_photographers") list("photographers");
  else if (tool == "compare_photography_series")
    for (const char* key : {"seriesA", "seriesB"}) {
      // This tool answers two single objects, not a list. Series A stays before B, and a side that
      // is missing or not an object is left out.
      const auto it = result.find(key);
      if (it != result.end() && it->is_object()) out.push_back(*it);
    }
  return out;
}

}  // namespace halvesta::agent::creative
