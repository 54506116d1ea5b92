/*
 * Searches photos by text and by cached model observations, with an optional similarity ranking
 * made beforehand. prepare reads the candidates in a short transaction, closes it and ranks them;
 * search later reads the rows again inside the tool call's transaction and accepts a score only if
 * the document key still matches. Both use cache_rows, parse_observation and document_key, so a
 * candidate is chosen and named the same way in each. The ranking, the cache path and the
 * publisher come from one shared services object, which must be filled in before prepare can rank.
 */
#include "bridges/photo_search.h"

#include <algorithm>
#include <compare>
#include <unordered_map>

#include "agent/store.h"
#include "base/text.h"
#include "policy/binding/model_binding.h"
#include "policy/policy_gate.h"
#include "policy/tool_registry.h"
#include "store/json_text.h"
#include "vision/observations/observations.h"

namespace halvesta::agent::photo_search {
namespace {

using json::Value;

// Rows looked at per search; cache_rows asks for one more, only to tell that the scan was cut
// short.
constexpr std::size_t kScanLimit = 500;
constexpr std::int64_t kPayloadLimit = 65'536;
// Facts above this length are left out of keyword matching altogether, not shortened.
constexpr std::size_t kKeywordFactChars = 1000;
constexpr std::size_t kSemanticFactChars = 400;
constexpr std::uint32_t kRankBudgetMs = 3000;

constexpr const char* kKeywordNotice =
    "本地关键词匹配；缓存事实是模型观察，可能有误，不是人工偏好证据。未命中不代表照片未包含该内容；未重新读图，未观察全图库。";
constexpr const char* kSemanticNotice =
    "本地缓存描述的语义候选排序，关键词命中优先；每照片至多两条各400字事实。相似度不是内容置信度或审美评分，无相关性"
    "通过阈值，结果可能不相关；仅覆盖已生成向量的同语言描述，不读图、不上传、不新增偏好证据。请核对来源并按授权补充视觉"
    "观察。";

std::string upload_prefix() { return std::string(kUploadPrompt) + "@"; }

// Compares the canonical name, so another name that maps to the semantic tool counts too. A name
// refused with an AppError is treated as the keyword tool.
bool is_semantic_tool(const std::string& name) {
  try {
    return policy::ToolRegistry::canonical(name) == "search_photos_semantic";
  } catch (const AppError&) {
    return false;
  }
}

std::string lowered_query(const std::string& query) {
  return base::to_lower_unicode(base::trim_unicode(query));
}

// semantic_only marks evidence found by similarity alone, which search labels differently and uses
// when ordering.
struct Evidence {
  Value record;
  bool semantic_only = false;
};

Value evidence_record(const CacheRow& row, const Value& entry, std::vector<std::string> facts) {
  std::string uncertainty;
  if (auto u = entry.find("uncertainty"); u != entry.end() && u->is_string()) {
    const std::string& text = u->get_ref<const std::string&>();
    // Cuts after at most 300 Unicode scalars, advancing one scalar at a time so that a multi-byte
    // character is not split.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 300 && pos < text.size(); ++i) base::next_scalar(text, pos);
    uncertainty = text.substr(0, pos);
  }
  return {{"source", "cached_model_observation"},
          {"observation_id", row.id},
          {"model_id", row.model_id},
          {"cache_version", row.prompt_version},
          {"kind", row.kind},
          {"visible_facts", std::move(facts)},
          {"uncertainty", std::move(uncertainty)},
          {"human_preference_evidence", false}};
}

// A prefetch is tied to one task and to the fingerprint of the whole call, arguments included. On
// a mismatch search carries on as if none had been given, with keyword matching alone.
bool applies(const SemanticPrefetch* prefetch, const Task& task, const ToolCall& call) {
  return prefetch && prefetch->task_id == task.id && prefetch->call_fingerprint == store::fingerprint(value(call));
}

}  // namespace

// Returned by mutable reference and without a lock, so the fields should be set before searches
// run on several threads.
SemanticServices& semantic_services() {
  static SemanticServices services;
  return services;
}

Value default_report() {
  const std::string& provider = semantic_services().provider;
  return {{"status", "not_prepared"},
          {"provider", provider.empty() ? std::string("local_hashed_ngrams") : provider},
          {"language", nullptr},
          {"revision", nullptr},
          {"dimensions", nullptr},
          {"candidates", 0},
          {"embedded", 0},
          {"limited", false},
          {"quality", "unmeasured"},
          {"cache_hits", 0},
          {"generated", 0},
          {"index_read", "not_requested"}};
}

// The inner query takes the highest observation id for each photo, counting only rows whose hash
// equals the photo's current content hash, so observations of replaced content drop out. The size
// limit applies after that choice: an oversized newest row still comes back, with a null payload,
// and does not give way to an older one.
std::vector<CacheRow> cache_rows(store::Lease& db, const Task& task) {
  const std::optional<model_binding::ModelIdentity> identity = model_binding::load(db, task.id);
  // Without an identity the model and version filters below are off. An openai task is refused
  // instead, because its rows could then come from another model or endpoint.
  if (task.providerId == "openai" && !identity)
    throw AppError("RECOVERY_ERROR", "云任务缺少模型身份，不能猜测缓存来源；请重新委托");
  std::optional<std::string> model, version;
  if (identity) {
    // A separate observation model, when the identity has one, is the model whose rows are wanted.
    model = identity->observation ? identity->observation->modelId : identity->modelId;
    version = upload_prefix() + identity->endpointSha256;
  }
  auto st = db.prepare(
      "SELECT id,photo_id,photo_hash,model_id,prompt_version,kind,CASE WHEN length(CAST(observation_json AS BLOB))<=? "
      "THEN observation_json END FROM photo_observations WHERE id IN (SELECT MAX(o.id) FROM photo_observations o "
      "JOIN photos p ON p.id=o.photo_id AND p.content_sha256=o.photo_hash JOIN json_each(?) s ON s.value=o.photo_id "
      "WHERE p.project_id=? AND o.prompt_version LIKE ? AND (? IS NULL OR o.model_id=?) AND (? IS NULL OR "
      "o.prompt_version=?) GROUP BY o.photo_id ORDER BY MAX(o.id) DESC LIMIT ?) ORDER BY id DESC");
  st.bind(1, kPayloadLimit).bind(2, store::encode(Value(task.allowedPhotoIds))).bind(3, task.projectId);
  st.bind(4, upload_prefix() + "%");
  // Each value is bound twice, for the IS NULL test and for the comparison; binding null switches
  // that filter off.
  for (int i : {5, 6}) model ? st.bind(i, *model) : st.bind(i, nullptr);
  for (int i : {7, 8}) version ? st.bind(i, *version) : st.bind(i, nullptr);
  // With 501 rows returned, the caller knows that more than 500 photos qualified.
  st.bind(9, static_cast<std::int64_t>(kScanLimit + 1));
  std::vector<CacheRow> rows;
  while (st.step())
    rows.push_back({st.int64_at(0), st.text_at(1), st.text_at(2), st.text_at(3), st.text_at(4), st.text_at(5),
                    st.is_null_at(6) ? std::nullopt : std::optional<std::string>(st.text_at(6))});
  return rows;
}

std::optional<Value> parse_observation(const CacheRow& row) {
  const std::string prefix = upload_prefix();
  // The version must be the exact prefix followed by 64 lower-case hex digits. The LIKE in the
  // query is looser: it accepts any ending and ignores ASCII case.
  if (row.prompt_version.size() != prefix.size() + 64 || row.prompt_version.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  for (std::size_t i = prefix.size(); i < row.prompt_version.size(); ++i) {
    const char c = row.prompt_version[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  if (!row.payload) return std::nullopt;
  Value entry;
  try {
    entry = json::parse(*row.payload);
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
  if (!observations::valid_cached_observation(entry, row.photo_id)) return std::nullopt;
  return entry;
}

// Takes the first two facts that qualify, in stored order. An overlong fact is skipped and the
// next one considered, so what is embedded is always a whole fact.
std::vector<std::string> semantic_facts(const Value& entry) {
  std::vector<std::string> out;
  auto facts = entry.find("visible_facts");
  if (facts == entry.end() || !facts->is_array()) return out;
  for (const Value& f : *facts) {
    if (out.size() == 2) break;
    if (!f.is_string()) continue;
    const std::string& text = f.get_ref<const std::string&>();
    if (base::trim_unicode(text).empty() || base::count_scalars(text) > kSemanticFactChars ||
        text.find('\0') != std::string::npos)
      continue;
    out.push_back(text);
  }
  return out;
}

// Covers the row id, the photo's content hash, the model, the version and the parsed entry. A
// change in one of them gives another key, which keeps an old score or vector from being attached
// to new content.
std::string document_key(const CacheRow& row, const Value& entry) {
  return store::fingerprint(Value{{"hash", row.photo_hash},
                                  {"id", row.id},
                                  {"kind", row.kind},
                                  {"model", row.model_id},
                                  {"photo", row.photo_id},
                                  {"value", entry},
                                  {"version", row.prompt_version}});
}

Value search(store::Lease& db, const Task& task, const ToolCall& call, const std::string& query_arg,
             std::uint64_t limit, const std::vector<tools::PhotoSummary>& photos, const SemanticPrefetch* given) {
  const std::string query = lowered_query(query_arg);
  if (query.empty()) throw AppError("VALIDATION_ERROR", "检索关键词不能为空白");
  // From here on a null prefetch means keyword search only, whichever tool was called.
  const SemanticPrefetch* prefetch = applies(given, task, call) ? given : nullptr;
  const bool semantic_tool = is_semantic_tool(call.name);

  std::uint64_t examined = 0, valid = 0, revalidated = 0;
  bool limited = false;
  std::vector<std::string> revalidated_keys;
  Value listed = Value::array();
  // A reserved query, not a text match: it lists photos rated above 3, so 5 counts as well as 4.
  // The cache is not read, and the coverage counters stay at 0.
  if (query == "rating:4") {
    for (const auto& photo : photos)
      if (photo.rating > 3) listed.push_back(tools::to_json(photo));
  } else {
    const std::vector<CacheRow> rows = cache_rows(db, task);
    // 501 rows set this flag while the loop below still examines only 500.
    limited = rows.size() > kScanLimit;
    std::unordered_map<std::string, Evidence> evidence;
    for (std::size_t i = 0; i < rows.size() && i < kScanLimit; ++i) {
      const CacheRow& row = rows[i];
      ++examined;
      const auto entry = parse_observation(row);
      if (!entry) continue;
      ++valid;
      std::vector<std::string> keyword_facts;
      for (const Value& f : entry->at("visible_facts")) {
        if (keyword_facts.size() == 2) break;
        if (!f.is_string()) continue;
        const std::string& text = f.get_ref<const std::string&>();
        if (base::count_scalars(text) > kKeywordFactChars) continue;
        // Matching uses a lowered copy, but the fact is kept in its original spelling.
        if (base::to_lower_unicode(text).find(query) != std::string::npos) keyword_facts.push_back(text);
      }
      std::optional<double> score;
      if (prefetch) {
        // The key is computed from the row as it is now. If the observation changed after the
        // ranking, the lookup misses and the old score is ignored.
        const std::string key = document_key(row, *entry);
        if (auto s = prefetch->scores.find(key); s != prefetch->scores.end()) {
          score = s->second;
          // Counted even when a keyword also matches, so this is the number of scores still valid,
          // not of photos found by similarity.
          ++revalidated;
          revalidated_keys.push_back(key);
        }
      }
      if (keyword_facts.empty() && !score) continue;
      Evidence e;
      // Keyword evidence wins: the record then shows the matching facts and carries no similarity,
      // even if a score exists.
      if (!keyword_facts.empty()) {
        e.record = evidence_record(row, *entry, std::move(keyword_facts));
      } else {
        e.record = evidence_record(row, *entry, semantic_facts(*entry));
        e.record["semantic_similarity"] = *score;
        e.semantic_only = true;
      }
      // cache_rows returns at most one row per photo, so nothing is overwritten here.
      evidence[row.photo_id] = std::move(e);
    }
    // Results follow the order of photos, and evidence for a photo outside that list is left out.
    for (const auto& photo : photos) {
      // Name and note are joined by a space, so a query can match across the two: name sea and
      // note dawn match the query sea dawn.
      const std::string haystack = base::to_lower_unicode(photo.name + " " + photo.note);
      const bool metadata = haystack.find(query) != std::string::npos;
      const auto found = evidence.find(photo.photo_id);
      if (found == evidence.end() && !metadata) continue;
      Value entry = tools::to_json(photo);
      Value sources = Value::array();
      if (metadata) sources.push_back("metadata");
      if (found != evidence.end()) {
        sources.push_back(found->second.semantic_only ? "semantic_cached_visual_fact" : "cached_visual_fact");
        entry["visual_evidence"] = found->second.record;
      }
      entry["match_sources"] = std::move(sources);
      listed.push_back(std::move(entry));
    }
    if (prefetch) {
      // True when similarity is the sole source. Entries reach the list with at least one source,
      // so all_of does not meet an empty array here.
      const auto semantic_only = [](const Value& p) {
        const Value& s = p.at("match_sources");
        return std::all_of(s.begin(), s.end(), [](const Value& v) { return v == "semantic_cached_visual_fact"; });
      };
      const auto similarity = [](const Value& p) {
        auto e = p.find("visual_evidence");
        // -1.0 stands for no similarity and places such entries after those with a score above it
        // in the same group.
        if (e == p.end()) return -1.0;
        auto s = e->find("semantic_similarity");
        return s == e->end() ? -1.0 : s->get<double>();
      };
      std::vector<Value> sorted(listed.begin(), listed.end());
      // Text matches come first, then photos found by similarity alone, each group by falling
      // similarity. A name match with similarity 0.4, a keyword fact without one and a
      // similarity-only photo at 0.9 come out in that order. Ties keep the order of photos.
      std::stable_sort(sorted.begin(), sorted.end(), [&](const Value& a, const Value& b) {
        const bool sa = semantic_only(a), sb = semantic_only(b);
        if (sa != sb) return !sa;
        // strong_order gives a total order over doubles, NaN included; a plain comparison would
        // break the ordering that stable_sort requires.
        return std::strong_order(similarity(a), similarity(b)) > 0;
      });
      listed = Value(sorted);
    }
  }

  // Taken before the cut, so 12 matches with a limit of 5 report 7 remaining.
  const std::uint64_t count = listed.size();
  Value kept = Value::array();
  for (std::size_t i = 0; i < listed.size() && i < limit; ++i) kept.push_back(std::move(listed[i]));
  Value result = {{"photos", std::move(kept)},
                  {"remaining", count > limit ? count - limit : 0},
                  {"mode", "local_metadata_and_cached_facts"},
                  {"new_uploads", 0},
                  {"cache_coverage",
                   {{"examined", examined}, {"valid", valid}, {"scan_limit", kScanLimit}, {"limited", limited}}},
                  {"notice", kKeywordNotice}};
  // The keyword tool ends here, without a semantic report and without touching the vector cache.
  if (!semantic_tool) return result;

  std::string index_write = "not_written";
  std::size_t index_entries = 0;
  if (prefetch && prefetch->index_path && prefetch->profile) {
    std::vector<PreparedVector> publish;
    // Publishes only vectors whose observation was confirmed in this transaction; one prepared
    // from a row that has since changed is dropped.
    for (const auto& e : prefetch->entries)
      if (std::find(revalidated_keys.begin(), revalidated_keys.end(), e.key) != revalidated_keys.end())
        publish.push_back(e);
    if (!publish.empty()) {
      const auto& services = semantic_services();
      // The cache is optional for the answer: a failed write is recorded in the report and the
      // search still returns its photos.
      try {
        if (!services.publish) throw AppError("UNAVAILABLE", "no vector cache");
        index_entries = services.publish(*prefetch->index_path, *prefetch->profile, std::move(publish));
        index_write = "stored";
      } catch (const std::exception&) {
        index_write = "unavailable";
        index_entries = 0;
      }
    }
  }
  Value report = prefetch ? prefetch->report : default_report();
  std::uint64_t embedded = 0;
  // The count may be stored as a signed or an unsigned number; a missing, negative or non-integer
  // value counts as 0.
  if (auto e = report.find("embedded"); e != report.end() && e->is_number_unsigned()) embedded = e->get<std::uint64_t>();
  else if (e != report.end() && e->is_number_integer() && e->get<std::int64_t>() > 0) embedded = e->get<std::int64_t>();
  report["revalidated"] = revalidated;
  report["index_write"] = index_write;
  report["index_entries"] = index_entries;
  // Embedded texts whose score was not confirmed: 40 embedded and 37 revalidated give 3. The
  // comparison keeps the unsigned subtraction from wrapping.
  report["discarded_prepared"] = prefetch && embedded > revalidated ? embedded - revalidated : 0;
  // A semantic call in which no score was confirmed is reported as keyword fallback, even if a
  // ranking ran.
  result["mode"] = revalidated > 0 ? "local_hybrid_sentence_embeddings" : "local_keyword_fallback";
  result["semantic_retrieval"] = std::move(report);
  result["semantic_facts_per_photo_limit"] = 2;
  result["notice"] = kSemanticNotice;
  return result;
}

std::optional<SemanticPrefetch> prepare(const store::Store& store, std::string_view task_id, const ToolCall& call) {
  const SemanticServices& services = semantic_services();
  std::vector<std::string> texts, keys, photos;
  Task task;
  std::string query;
  std::uint32_t budget_ms = 0;
  {
    // The enclosing block ends the transaction and gives back the lease before ranking, which may
    // take seconds. The single transaction lets the checks and the candidate rows come from one
    // view of the database.
    store::Lease db = store.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    task = load(db, task_id);
    {
      auto st = db.prepare("SELECT COUNT(*) FROM tool_calls WHERE task_id=? AND call_id=?");
      st.bind(1, task.id).bind(2, call.callId);
      st.require_row();
      if (st.int64_at(0) > 0) return std::nullopt;  // a replay answers its stored result
    }
    if (task.state != "running") throw AppError("CANCELLED", "任务已暂停或停止");
    policy::PolicyGate::validate_scope(db, task, call);
    if (task.usage.toolCalls >= task.budget.maxToolCalls) return std::nullopt;
    const Value* raw = call.args.is_object() ? json::optional_member(call.args, "query") : nullptr;
    // Trimmed but not lowered, so the ranking sees the original case. A missing or non-string
    // query counts as blank.
    query = std::string(base::trim_unicode(raw && raw->is_string() ? raw->get_ref<const std::string&>() : ""));
    if (query.empty() || base::to_lower_unicode(query) == "rating:4") return std::nullopt;
    // Time left in milliseconds, held between 0 and 3000: a 60 s limit with 58500 ms used leaves
    // 1500. The clamping also makes the narrowing cast lossless.
    const std::int64_t left = static_cast<std::int64_t>(task.budget.maxDurationSeconds) * 1000 -
                              static_cast<std::int64_t>(task.elapsedMs);
    budget_ms = static_cast<std::uint32_t>(std::min<std::int64_t>(kRankBudgetMs, std::max<std::int64_t>(0, left)));
    const std::vector<CacheRow> rows = cache_rows(db, task);
    for (std::size_t i = 0; i < rows.size() && i < kScanLimit; ++i) {
      const auto entry = parse_observation(rows[i]);
      if (!entry) continue;
      const std::vector<std::string> facts = semantic_facts(*entry);
      // Rows without a usable fact are skipped, so positions in the three lists match each other
      // but not those in rows.
      if (facts.empty()) continue;
      std::string text;
      for (const auto& f : facts) text += (text.empty() ? "" : "\n") + f;
      texts.push_back(std::move(text));
      keys.push_back(document_key(rows[i], *entry));
      photos.push_back(store::fingerprint(Value(rows[i].photo_id)));
    }
    tx.commit();
  }
  // The ranking runs with no transaction open.
  if (!services.rank) return std::nullopt;
  const std::optional<std::filesystem::path> path =
      services.index_path ? services.index_path(store, task.projectId) : std::nullopt;
  // Scores and vectors are matched to keys by position, so the ranking must keep the order of
  // texts.
  Ranked ranked = services.rank(query, texts, keys, path, budget_ms);
  SemanticPrefetch out;
  out.report = std::move(ranked.report);
  out.profile = ranked.profile;
  out.task_id = task.id;
  // This is the value applies compares, so a call with other arguments cannot use this ranking.
  out.call_fingerprint = store::fingerprint(value(call));
  out.index_path = path;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Scores and vectors are optional separately: a candidate may have a score and no new vector.
    // The size checks let the ranking return shorter lists, and what is missing is left out.
    if (i < ranked.scores.size() && ranked.scores[i]) out.scores[keys[i]] = *ranked.scores[i];
    if (i < ranked.vectors.size() && ranked.vectors[i]) out.entries.push_back({keys[i], photos[i], *ranked.vectors[i]});
  }
  return out;
}

}  // namespace halvesta::agent::photo_search
