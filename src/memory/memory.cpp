/*
 * Learns preference hypotheses from a project's stored evidence and selects them for display and
 * for tasks. `materialize` is the core: it counts terms in the evidence, inserts hypotheses,
 * refreshes their evidence lists and syncs the search rows. The projection and retrieval functions
 * run it before they rank, so these reads also write to the database. Rows travel as
 * `HypothesisView` and leave as ordered JSON for the projection or through `summary` for tasks.
 * The semantic ranker is process-wide state behind a mutex; the rest works on the lease it is
 * given.
 */
#include "memory/memory.h"

#include <algorithm>
#include <compare>
#include <mutex>
#include <utility>

#include "base/record.h"
#include "base/text.h"
#include "bridges/preference_proposal.h"
#include "memory/memory_search.h"
#include "memory/scope/memory_snapshot.h"
#include "store/json_text.h"

namespace halvesta::agent::memory {
namespace {

using json::Ordered;
using json::Value;

// Part of the stored statements: `materialize` recognises a learnt row by comparing its text, so
// with another prefix the rows already stored would no longer match and their terms could be
// inserted again.
constexpr std::string_view kLearntPrefix = "本项目多次人工判断的说明中出现「";

// All or nothing: [3,"x"], a number beyond int64 or text that does not parse gives an empty list,
// not a partial one.
std::vector<std::int64_t> id_list(std::string_view text) {
  std::vector<std::int64_t> out;
  try {
    const Value v = json::parse(text);
    if (!v.is_array()) return {};
    for (const Value& e : v) {
      // Non-negative numbers parse as unsigned, so they take the second branch, where the range is
      // checked before the cast.
      if (e.is_number_integer() && !e.is_number_unsigned()) out.push_back(e.get<std::int64_t>());
      else if (e.is_number_unsigned() && e.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        out.push_back(static_cast<std::int64_t>(e.get<std::uint64_t>()));
      else return {};
    }
  } catch (const json::JsonError&) {
    return {};
  }
  return out;
}

std::string list_text(const std::vector<std::int64_t>& ids) { return store::encode(Value(ids)); }

HypothesisView map_hypothesis(const store::Statement& st, const std::set<std::int64_t>& stated) {
  HypothesisView h;
  h.status = st.text("status");
  h.id = st.int64("id");
  // A live statement by the user outranks confirmation: a confirmed row whose id is in `stated` is
  // still "user_stated".
  h.origin = stated.count(h.id) ? "user_stated" : h.status == "confirmed" ? "user_confirmed" : "rule_inferred";
  h.projectId = st.text("project_id");
  h.scope = st.text("scope");
  h.statement = st.text("statement");
  h.evidenceIds = id_list(st.text("evidence_ids_json"));
  h.counterexampleIds = id_list(st.text("counterexample_ids_json"));
  h.confidence = st.text("confidence");
  h.userCorrection = st.opt_text("user_correction");
  h.disabled = st.int64("disabled_for_retrieval") != 0;
  h.createdAt = st.text("created_at");
  h.updatedAt = st.text("updated_at");
  return h;
}

// Counts JSON true alone; a missing member, another type or a detail that is not an object gives
// false.
bool explicit_preference(const Value& detail) {
  if (!detail.is_object()) return false;
  auto it = detail.find("explicitPreference");
  return it != detail.end() && it->is_boolean() && it->get<bool>();
}

std::string string_member(const Value& detail, const char* key) {
  if (!detail.is_object()) return {};
  auto it = detail.find(key);
  return it != detail.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_blank(std::string_view text) { return base::trim_unicode(text).empty(); }

// Function-local statics are built on first use, so a ranker can be set even during static
// initialisation of another unit.
std::mutex& ranker_mutex() {
  static std::mutex m;
  return m;
}
SemanticRanker& ranker() {
  static SemanticRanker r;
  return r;
}

// Puts scored hypotheses first, higher score before lower, then confirmed ones, then those with
// more evidence, then the higher id. With scores 0.4 and 0.2 and a confirmed row without a score,
// the confirmed row comes last.
void sort_stable(std::vector<HypothesisView>& list, const std::map<std::int64_t, double>& score) {
  std::stable_sort(list.begin(), list.end(), [&](const HypothesisView& a, const HypothesisView& b) {
    auto sa = score.find(a.id), sb = score.find(b.id);
    const bool ha = sa != score.end(), hb = sb != score.end();
    if (ha != hb) return ha;
    if (ha && hb) {
      // The operands are swapped to sort downwards. `strong_order` ranks even NaN consistently,
      // which the sort needs for a valid comparison.
      const std::strong_ordering o = std::strong_order(sb->second, sa->second);
      if (o != 0) return o < 0;
    }
    const bool ca = a.status == "confirmed", cb = b.status == "confirmed";
    if (ca != cb) return ca;
    if (a.evidenceIds.size() != b.evidenceIds.size()) return a.evidenceIds.size() > b.evidenceIds.size();
    return a.id > b.id;
  });
}

}  // namespace

}  // namespace halvesta::agent::memory

#include "memory/memory.declarations.h"

namespace halvesta::agent::memory {

// ---------------------------------------------------------------------------------------------
// Records and loaders.

json::Ordered text(const EvidenceView& e) { return record::ordered(e); }
json::Ordered text(const HypothesisView& h) { return record::ordered(h); }

// Returns rows newest first. `materialize` builds its id lists in this order and compares them
// with the stored lists element by element, so another order would rewrite rows whose evidence has
// not changed. Evidence without a state row counts as not excluded.
std::vector<EvidenceView> load_evidence(store::Lease& db, std::string_view project_id) {
  auto st = db.prepare(
      "SELECT e.*,COALESCE(s.excluded,0) AS excluded FROM preference_evidence e LEFT JOIN memory_evidence_state s "
      "ON s.evidence_id=e.id WHERE e.project_id=? ORDER BY e.id DESC");
  st.bind(1, project_id);
  std::vector<EvidenceView> out;
  // e.* in table order: id, project_id, photo_id, kind, detail_json, dedup_key, created_at; then excluded.
  while (st.step()) {
    EvidenceView e;
    e.id = st.int64_at(0);
    e.projectId = st.text_at(1);
    if (!st.is_null_at(2)) e.photoId = st.text_at(2);
    e.kind = st.text_at(3);
    try {
      e.detail = json::parse(st.text_at(4));
    } catch (const json::JsonError&) {
      // The row is kept with a null detail: it still shows in the projection, and the detail
      // lookups here treat a non-object as having no members.
      e.detail = nullptr;
    }
    e.createdAt = st.text_at(6);
    e.excluded = st.int64_at(7) != 0;
    out.push_back(std::move(e));
  }
  return out;
}

std::set<std::int64_t> stated_ids(store::Lease& db, std::string_view project_id) {
  // A detail that does not parse marks nothing (and must not fail the load).
  auto st = db.prepare(
      "SELECT DISTINCT json_extract(e.detail_json,'$.hypothesisId') FROM preference_evidence e LEFT JOIN "
      "memory_evidence_state s ON s.evidence_id=e.id WHERE e.project_id=? AND "
      "CASE WHEN json_valid(e.detail_json) THEN json_extract(e.detail_json,'$.explicitPreference') END=1 AND "
      "COALESCE(s.excluded,0)=0");
  st.bind(1, project_id);
  std::set<std::int64_t> out;
  // Ids stored as text or as a fraction are passed over, as they do not name a hypothesis.
  while (st.step())
    if (!st.is_null_at(0) && sqlite3_column_type(st.raw(), 0) == SQLITE_INTEGER) out.insert(st.int64_at(0));
  return out;
}

namespace {
// Takes the stated ids from outside so that callers who already hold the evidence can derive them
// with `stated_of` and save a query.
std::vector<HypothesisView> hypotheses_with(store::Lease& db, std::string_view project_id,
                                            const std::set<std::int64_t>& stated) {
  auto st = db.prepare("SELECT * FROM preference_hypotheses WHERE project_id=? AND scope='project_local' ORDER BY id DESC");
  st.bind(1, project_id);
  std::vector<HypothesisView> out;
  while (st.step()) out.push_back(map_hypothesis(st, stated));
  return out;
}

// The stated hypothesis ids of `stated_ids`, taken from evidence already loaded: the values that
// json_extract reads as 1 (true, or the number 1) and an integer hypothesis id.
std::set<std::int64_t> stated_of(const std::vector<EvidenceView>& evidence) {
  std::set<std::int64_t> out;
  for (const EvidenceView& e : evidence) {
    // Excluded evidence marks nothing, so a hypothesis stops being "user_stated" once its last
    // stating evidence is excluded.
    if (e.excluded || !e.detail.is_object()) continue;
    auto mark = e.detail.find("explicitPreference");
    if (mark == e.detail.end()) continue;
    const bool one = (mark->is_boolean() && mark->get<bool>()) || (mark->is_number() && mark->get<double>() == 1.0);
    auto id = e.detail.find("hypothesisId");
    if (!one || id == e.detail.end() || !id->is_number_integer()) continue;
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
    out.insert(id->get<std::int64_t>());
  }
  return out;
}
}  // namespace

// Reads the rows as they stand, without learning first.
std::vector<HypothesisView> load_hypotheses(store::Lease& db, std::string_view project_id) {
  return hypotheses_with(db, project_id, stated_ids(db, project_id));
}

// Finds the row by id alone, whatever its scope, and takes the project for the stated ids from the
// row itself. `st` has to stay on that row until `map_hypothesis` has read it.
HypothesisView row_view(store::Lease& db, std::int64_t hypothesis_id) {
  auto st = db.prepare("SELECT * FROM preference_hypotheses WHERE id=?");
  st.bind(1, hypothesis_id);
  st.require_row();
  const std::set<std::int64_t> stated = stated_ids(db, st.text("project_id"));
  return map_hypothesis(st, stated);
}

// Drops a bracketed addition after the quoted term, so both forms of a statement share a key:
// "A「光影」（x）" gives "A「光影」". The cut removes the closing quote too, hence it is put back. Without
// such a bracket the statement is its own key.
std::string statement_key(std::string_view statement) {
  constexpr std::string_view pair = "」（";
  const std::size_t at = statement.find(pair);
  if (at == std::string_view::npos) return std::string(statement);
  return std::string(statement.substr(0, at)) + "」";
}

// Each reference repeats the project beside the evidence id, so evidence from another project
// stays attributable; `read_trace` later matches these against `source_project_id`.
json::Value summary(const HypothesisView& h) {
  Value evidence_refs = Value::array(), counter_refs = Value::array();
  for (std::int64_t id : h.evidenceIds) evidence_refs.push_back({{"evidence_id", id}, {"project_id", h.projectId}});
  for (std::int64_t id : h.counterexampleIds) counter_refs.push_back({{"evidence_id", id}, {"project_id", h.projectId}});
  return {{"confidence", h.confidence},
          {"counterexample_ids", h.counterexampleIds},
          {"counterexample_refs", counter_refs},
          {"evidence_ids", h.evidenceIds},
          {"evidence_refs", evidence_refs},
          {"memory_id", h.id},
          {"origin", h.origin},
          {"scope", h.scope},
          {"source_project_id", h.projectId},
          {"statement", h.statement},
          {"status", h.status},
          {"user_correction", h.userCorrection ? Value(*h.userCorrection) : Value(nullptr)}};
}

std::string learnt_statement(std::string_view term) { return std::string(kLearntPrefix) + std::string(term) + "」"; }

// ---------------------------------------------------------------------------------------------
// Learning.

void materialize(store::Lease& db, std::string_view project_id) {
  const std::vector<EvidenceView> evidence = load_evidence(db, project_id);
  materialize(db, project_id, evidence);
}

// Works in two passes: the first groups evidence ids by term and inserts hypotheses for the
// strongest terms, the second recalculates the evidence lists of the project's hypotheses, old and
// new. `evidence` must be the project's full list as `load_evidence` returns it, since ids missing
// from it would be dropped from the stored lists. It opens no transaction of its own.
void materialize(store::Lease& db, std::string_view project_id, const std::vector<EvidenceView>& evidence) {
  std::map<std::string, std::vector<std::int64_t>> supporting, counter;
  for (const EvidenceView& e : evidence) {
    // Explicit preferences name their hypothesis by id and are handled in the second pass;
    // counting their words here would support a term as well.
    if (e.excluded || explicit_preference(e.detail)) continue;
    // An undecided comparison speaks neither for nor against a term.
    if (e.kind == "comparison" && string_member(e.detail, "preference") == "uncertain") continue;
    std::string text;
    if (e.kind == "comparison") {
      text = string_member(e.detail, "reason");
    } else if (e.kind == "note") {
      text = string_member(e.detail, "note");
    } else if (e.detail.is_object() && e.detail.contains("notes") && e.detail["notes"].is_array()) {
      bool first = true;
      for (const Value& n : e.detail["notes"]) {
        if (!n.is_object() || !n.contains("note") || !n["note"].is_string()) continue;
        // The space keeps the end of one note from running into the start of the next.
        if (!first) text += ' ';
        text += n["note"].get<std::string>();
        first = false;
      }
    }
    // The side is decided for the whole evidence row: a rejection turns each of its terms into a
    // counterexample, whatever the text says.
    const bool against = e.kind == "reject" || string_member(e.detail, "status") == "reject";
    // Terms of exactly two characters are counted. If evidence 9 and 4 both support "光影", its list
    // is {9, 4}.
    auto& map = against ? counter : supporting;
    for (const std::string& t : memory_search::terms(text))
      if (base::count_scalars(t) == 2) map[t].push_back(e.id);
  }
  // The loaded evidence already names the stated hypotheses: no second read of every detail.
  const std::set<std::int64_t> stated = stated_of(evidence);
  const std::vector<HypothesisView> before = hypotheses_with(db, project_id, stated);
  // Two supporting rows are the minimum. Counterexamples do not prevent a hypothesis; they are
  // just listed with it.
  std::vector<std::pair<std::string, std::size_t>> candidates;
  for (const auto& [term, ids] : supporting)
    if (ids.size() >= 2) candidates.emplace_back(term, ids.size());
  // Terms with equal counts keep the map's key order, so the same evidence yields the same first
  // five.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (!candidates.empty()) {
    // A failed read of what the user deleted must not let learning bring it back.
    std::set<std::string> tombstoned;
    auto st = db.prepare("SELECT ref_key FROM memory_tombstones WHERE project_id=? AND kind='hypothesis'");
    st.bind(1, project_id);
    while (st.step()) tombstoned.insert(std::string(memory_search::keyword(st.text_at(0))));
    // Rows of any status count here, and through `statement_key` so does one with a bracketed
    // addition; a corrected or retired statement is therefore not learnt again.
    std::set<std::string> keys;
    for (const HypothesisView& h : before) keys.insert(statement_key(h.statement));
    const std::string now = store::timestamp();
    // The limit covers candidates looked at, not rows inserted: if the top five already exist, the
    // sixth is not tried.
    for (std::size_t i = 0; i < candidates.size() && i < 5; ++i) {
      const std::string& term = candidates[i].first;
      const std::string statement = learnt_statement(term);
      if (tombstoned.count(term) || keys.count(statement)) continue;
      // Status, confidence and the id lists are left to the table's defaults; the second pass
      // fills the lists.
      db.prepare(
            "INSERT INTO preference_hypotheses(project_id,scope,statement,created_at,updated_at) "
            "VALUES(?,'project_local',?,?,?)")
          .bind_all(project_id, statement, now, now)
          .run();
    }
  }
  // Read again so that the rows just inserted get their evidence lists in this same run.
  const std::vector<HypothesisView> all = hypotheses_with(db, project_id, stated);
  std::map<std::int64_t, std::vector<std::int64_t>> stated_lists;
  std::set<std::int64_t> has_stated;
  for (const EvidenceView& e : evidence) {
    if (!explicit_preference(e.detail)) continue;
    auto it = e.detail.find("hypothesisId");
    if (it == e.detail.end() || !it->is_number_integer()) continue;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
    const std::int64_t hid = it->get<std::int64_t>();
    // Recorded even for excluded evidence, while the list below takes live rows. A hypothesis
    // whose stating evidence is all excluded thus gets an empty list instead of falling back to
    // term matching.
    has_stated.insert(hid);
    if (!e.excluded) stated_lists[hid].push_back(e.id);
  }
  std::string now;
  // Reads the clock at the first change and reuses the value, so the updates of one run share a
  // timestamp.
  auto stamp = [&]() -> const std::string& {
    if (now.empty()) now = store::timestamp();
    return now;
  };
  static const std::vector<std::int64_t> kNone;
  for (const HypothesisView& h : all) {
    if (has_stated.count(h.id)) {
      auto it = stated_lists.find(h.id);
      const std::vector<std::int64_t>& list = it == stated_lists.end() ? kNone : it->second;
      // Writing on a difference alone keeps `updated_at` still when nothing changed. The
      // counterexamples of a stated hypothesis are left as they are.
      if (list != h.evidenceIds)
        db.prepare("UPDATE preference_hypotheses SET evidence_ids_json=?,updated_at=? WHERE id=? AND project_id=?")
            .bind_all(list_text(list), stamp(), h.id, project_id)
            .run();
    } else {
      // The statement's keyword is the lookup key into both maps. When no live evidence carries
      // that term any more, the lists become empty but the row stays.
      const std::string key(memory_search::keyword(h.statement));
      auto s = supporting.find(key);
      auto c = counter.find(key);
      const std::vector<std::int64_t>& sl = s == supporting.end() ? kNone : s->second;
      const std::vector<std::int64_t>& cl = c == counter.end() ? kNone : c->second;
      if (sl != h.evidenceIds || cl != h.counterexampleIds)
        db.prepare(
              "UPDATE preference_hypotheses SET evidence_ids_json=?,counterexample_ids_json=?,updated_at=? WHERE id=? "
              "AND project_id=?")
            .bind_all(list_text(sl), list_text(cl), stamp(), h.id, project_id)
            .run();
    }
  }
  // Comes after the inserts so that new rows are handed over too. The id lists in `all` are those
  // read before the updates above.
  memory_search::sync_all(db, project_id, all);
}

namespace {
// Learning, then the project's hypotheses as `load_hypotheses` reads them: learning writes no
// evidence, so the stated ids come from the rows it has just read.
std::vector<HypothesisView> learn_and_load(store::Lease& db, std::string_view project_id,
                                           const std::vector<EvidenceView>& evidence) {
  materialize(db, project_id, evidence);
  // Loaded afresh because the lists updated by `materialize` are in the table, not in the views it
  // worked with.
  return hypotheses_with(db, project_id, stated_of(evidence));
}
std::vector<HypothesisView> learn_and_load(store::Lease& db, std::string_view project_id) {
  return learn_and_load(db, project_id, load_evidence(db, project_id));
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Projection and trace view.

json::Ordered projection_for_query(const store::Store& store, std::string_view project_id, std::string_view query) {
  // Counted in characters, not bytes, so 400 Chinese characters are still accepted.
  if (base::count_scalars(query) > 400) throw AppError("VALIDATION_ERROR", "检索词过长");
  store::Lease db = store.lease();
  // One transaction spans the evidence, the learning and the hypotheses, so the projection shows a
  // single state. Deferred mode takes the write lock at the first write.
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  {
    auto st = db.prepare("SELECT COUNT(*) FROM projects WHERE id=? AND deleted_at IS NULL");
    st.bind(1, project_id);
    st.require_row();
    // Checked before learning, which would otherwise insert hypotheses for a deleted project.
    if (st.int64_at(0) == 0) throw AppError("NOT_FOUND", "项目不存在");
  }
  // Learning writes no evidence, so the rows it reads are the ones the projection shows.
  const std::vector<EvidenceView> evidence = load_evidence(db, project_id);
  std::vector<HypothesisView> hypotheses = learn_and_load(db, project_id, evidence);
  const memory_search::KeywordRanks matched =
      query.empty() ? memory_search::KeywordRanks{} : memory_search::ranks(db, project_id, query);
  const memory_scope::Settings settings = memory_scope::settings(db);
  std::string author_notice(kAuthorMemoryNotice);
  Ordered author = Ordered::array();
  if (settings.crossProjectEnabled) {
    try {
      for (const HypothesisView& h : author_hypotheses(db, project_id, query, 10)) author.push_back(text(h));
    } catch (const AppError& e) {
      if (e.code() != "MEMORY_SCOPE_LIMIT") throw;
      author = Ordered::array();
      author_notice = e.message();
    }
  }
  // The query filters but does not reorder: matches stay newest first. A query of spaces shows the
  // full list.
  if (!is_blank(query))
    std::erase_if(hypotheses, [&](const HypothesisView& h) { return !matched.count(h.id); });
  Ordered out = json::ordered_object(6);
  Ordered ev = Ordered::array();
  for (const EvidenceView& e : evidence) ev.push_back(text(e));
  Ordered hy = Ordered::array();
  for (const HypothesisView& h : hypotheses) hy.push_back(text(h));
  out["evidence"] = std::move(ev);
  out["hypotheses"] = std::move(hy);
  out["notice"] = kProjectionNotice;
  out["crossProjectEnabled"] = settings.crossProjectEnabled;
  out["authorHypotheses"] = std::move(author);
  out["authorMemoryNotice"] = author_notice;
  // Learning may have inserted or updated rows on the way, and they are kept by this commit.
  tx.commit();
  return out;
}

// Condenses items shaped like those of `summary` into a record of what was read: at most 10 items
// and 100 references each. The statement is stored as a fingerprint, not as text. Members that are
// absent become null.
json::Value read_trace(const json::Value& items) {
  Value out = Value::array();
  if (!items.is_array()) return out;
  auto get = [](const Value& o, const char* k) -> Value {
    if (!o.is_object()) return nullptr;
    auto it = o.find(k);
    return it == o.end() ? Value(nullptr) : *it;
  };
  for (std::size_t i = 0; i < items.size() && i < 10; ++i) {
    const Value& item = items[i];
    const Value refs = get(item, "evidence_refs");
    const Value source = get(item, "source_project_id");
    // Null means that the item had no reference list; an empty array means that none of its
    // references qualified.
    Value ids = nullptr;
    if (refs.is_array()) {
      ids = Value::array();
      for (std::size_t k = 0; k < refs.size() && k < 100; ++k) {
        const Value& r = refs[k];
        // References to a project other than the item's own source are dropped. The truncation
        // flag looks at the list before this filter: 101 references set it, however many remain.
        if (!json::equal(get(r, "project_id"), source)) continue;
        const Value id = get(r, "evidence_id");
        if (id.is_number_integer()) ids.push_back(id);
      }
    }
    const Value statement = get(item, "statement");
    out.push_back({{"evidenceIds", ids},
                   {"evidenceRefsTruncated", refs.is_array() && refs.size() > 100},
                   {"memoryId", get(item, "memory_id")},
                   {"origin", get(item, "origin")},
                   {"scope", get(item, "scope")},
                   {"selectionReason", get(item, "retrieval_reason")},
                   {"sourceProjectId", source},
                   {"statementSha256", statement.is_string() ? Value(store::fingerprint(statement)) : Value(nullptr)},
                   {"statusAtRead", get(item, "status")}});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Retrieval.

void set_semantic_ranker(SemanticRanker r) {
  std::lock_guard lock(ranker_mutex());
  ranker() = std::move(r);
}

// Learns, drops what may not be used, scores the rest by keyword and by meaning, and returns the
// best `limit` statements with the reason for each choice.
json::Value retrievable_for_goal(store::Lease& db, std::string_view project_id, std::string_view goal,
                                 std::size_t limit) {
  std::vector<HypothesisView> candidates = learn_and_load(db, project_id);
  // Holds statement keys, not ids: a retired "A「光影」（x）" also blocks a live "A「光影」". Corrected and
  // retired rows are removed by the same test, since their own keys are in the set.
  std::set<std::string> blocked;
  {
    auto st = db.prepare(
        "SELECT statement FROM preference_hypotheses WHERE project_id=? AND scope='project_local' AND "
        "status IN('corrected','retired')");
    st.bind(1, project_id);
    while (st.step()) blocked.insert(statement_key(st.text_at(0)));
  }
  const memory_search::KeywordRanks keyword = memory_search::ranks(db, project_id, goal);
  std::erase_if(candidates, [&](const HypothesisView& h) {
    // A confirmed hypothesis needs one piece of evidence, an unconfirmed one two; even a confirmed
    // one without evidence is left out.
    const std::size_t need = h.status == "confirmed" ? 1 : 2;
    return h.disabled || blocked.count(statement_key(h.statement)) || h.evidenceIds.size() < need;
  });
  memory_search::SemanticScores semantic;
  if (!is_blank(goal) && !candidates.empty()) {
    SemanticRanker rank;
    {
      // The ranker is copied under the lock and called outside it, so a slow ranking does not
      // block `set_semantic_ranker`, and a replacement made meanwhile cannot destroy the one in
      // use.
      std::lock_guard lock(ranker_mutex());
      rank = ranker();
    }
    if (rank) {
      std::vector<std::string> texts, keys;
      // Both lists must keep the same order: entry i of `keys` is the id of the hypothesis whose
      // text is entry i of `texts`.
      for (const HypothesisView& h : candidates) {
        texts.push_back(h.statement);
        keys.push_back(std::to_string(h.id));
      }
      for (const auto& [key, score] : rank(goal, texts, keys, 300)) {
        // Candidates without a score are not entered, because the reasons below take mere presence
        // in `semantic` as a match.
        if (!score) continue;
        try {
          semantic[std::stoll(key)] = score;
        } catch (const std::exception&) {
        }
      }
    }
  }
  const std::map<std::int64_t, double> hybrid = memory_search::hybrid_scores(keyword, semantic);
  sort_stable(candidates, hybrid);
  std::set<std::string> seen;
  Value items = Value::array();
  for (const HypothesisView& h : candidates) {
    if (items.size() >= limit) break;
    // The list is already ranked, so of several rows with the same key the best one is kept.
    // Skipped duplicates do not use up the limit.
    if (!seen.insert(statement_key(h.statement)).second) continue;
    Value item = summary(h);
    const bool k = keyword.count(h.id), s = semantic.count(h.id);
    // Names the signals that placed the item. Without a keyword or semantic match, as with a blank
    // goal, the reason falls back to the status.
    item["retrieval_reason"] = k && s   ? "keyword_and_semantic_ranked"
                               : k      ? "keyword_ranked"
                               : s      ? "semantic_ranked"
                               : h.status == "confirmed" ? "confirmed_priority"
                                                         : "evidence_priority";
    items.push_back(std::move(item));
  }
  return {{"hypotheses", items}, {"mode", "evidence_backed"}, {"notice", kEvidenceBackedNotice}};
}

// Collects confirmed hypotheses from the project's sources, then removes those that this project
// or any source has rejected. Learning runs for each project visited, so the call may write to
// other projects' rows too.
std::vector<HypothesisView> author_hypotheses(store::Lease& db, std::string_view project_id, std::string_view goal,
                                              std::size_t limit) {
  if (!memory_scope::settings(db).crossProjectEnabled) return {};
  // The current project is visited as well, though it adds exclusions and no candidates.
  std::vector<std::string> visit{std::string(project_id)};
  for (std::string& s : memory_scope::sources(db, project_id)) visit.push_back(std::move(s));
  const std::size_t n = std::min<std::size_t>(limit, 10);
  const bool blank = is_blank(goal);
  std::set<std::string> excluded;
  std::vector<std::pair<HypothesisView, double>> candidates;
  for (const std::string& p : visit) {
    std::vector<HypothesisView> loaded = learn_and_load(db, p);
    const memory_search::KeywordRanks ranks = memory_search::ranks(db, p, goal);
    for (HypothesisView& h : loaded) {
      if (h.disabled || h.status == "corrected" || h.status == "retired") {
        // Gathered across the whole visit and applied afterwards, since a later project may reject
        // a statement that an earlier one offered.
        excluded.insert(std::string(memory_search::keyword(h.statement)));
        continue;
      }
      if (p == project_id) continue;
      if (h.status != "confirmed" || h.evidenceIds.empty()) continue;
      auto it = ranks.find(h.id);
      // With a goal, a hypothesis has to match by keyword; with a blank one, confirmation and
      // evidence suffice and the scores are all 0.
      if (!blank && it == ranks.end()) continue;
      const double score = blank ? 0.0 : it->second;
      candidates.emplace_back(std::move(h), score);
    }
    auto st = db.prepare("SELECT ref_key FROM memory_tombstones WHERE project_id=? AND kind='hypothesis'");
    st.bind(1, p);
    while (st.step()) excluded.insert(std::string(memory_search::keyword(st.text_at(0))));
  }
  // Here the lower score comes first, 0.2 before 0.7, the opposite of the hybrid scores in
  // `sort_stable`. Equal scores go to the row with more evidence, then to the higher id.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    const auto o = std::strong_order(a.second, b.second);
    if (o != 0) return o < 0;
    if (a.first.evidenceIds.size() != b.first.evidenceIds.size())
      return a.first.evidenceIds.size() > b.first.evidenceIds.size();
    return a.first.id > b.first.id;
  });
  std::vector<HypothesisView> out;
  std::set<std::string> taken;
  for (auto& [h, score] : candidates) {
    if (out.size() >= n) break;
    // Changes the returned view alone; the stored row keeps its own scope.
    h.scope = "cross_project";
    const std::string key(memory_search::keyword(h.statement));
    if (excluded.count(key) || !taken.insert(key).second) continue;
    out.push_back(std::move(h));
  }
  return out;
}

// Checks permission itself and throws, so callers that want to go on without author memory have to
// ask `may_use_author` first, as `retrievable_for_task` does.
json::Value retrievable_author(store::Lease& db, const Task& task, std::size_t limit) {
  if (!memory_scope::may_use_author(db, task.projectId, task.providerId))
    throw AppError("PERMISSION_DENIED", "跨项目记忆仅供明确授权的本地离线任务使用");
  const bool blank = is_blank(task.goal);
  Value items = Value::array();
  for (const HypothesisView& h : author_hypotheses(db, task.projectId, task.goal, limit)) {
    Value item = summary(h);
    item["retrieval_reason"] = blank ? "confirmed_author_priority" : "author_keyword_ranked";
    items.push_back(std::move(item));
  }
  Value result = {{"hypotheses", items}, {"mode", "confirmed_local_author"}, {"notice", kAuthorNotice}};
  preference_proposal::filter_for_task(db, task, result);
  return result;
}

// The project's own hypotheses come first and author ones fill what is left: with a limit of 10
// and 7 local items, at most 3 are added.
json::Value retrievable_for_task(store::Lease& db, const Task& task, std::size_t limit) {
  const std::size_t n = std::min<std::size_t>(limit, 10);
  Value result = retrievable_for_goal(db, task.projectId, task.goal, n);
  if (memory_scope::may_use_author(db, task.projectId, task.providerId)) {
    const Value author = retrievable_author(db, task, limit);
    // Author items are compared by keyword, not by full statement, so one whose keyword is already
    // in the list is skipped even if its wording differs.
    std::set<std::string> seen;
    for (const Value& item : result["hypotheses"])
      if (item.contains("statement") && item["statement"].is_string())
        seen.insert(std::string(memory_search::keyword(item["statement"].get_ref<const std::string&>())));
    for (const Value& item : author["hypotheses"]) {
      if (result["hypotheses"].size() >= n) break;
      const std::string key = item.contains("statement") && item["statement"].is_string()
                                  ? std::string(memory_search::keyword(item["statement"].get_ref<const std::string&>()))
                                  : std::string();
      if (!seen.insert(key).second) continue;
      result["hypotheses"].push_back(item);
    }
  }
  // Runs on the merged list, so that the local items pass the filter too; the author items have
  // already been through it once.
  preference_proposal::filter_for_task(db, task, result);
  return result;
}

}  // namespace halvesta::agent::memory
