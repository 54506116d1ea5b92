/*
 * Builds the JSON list that sums up, draft by draft, how a task's evaluation receipts are backed
 * by photo observations. full_pass runs first: it picks recent receipts within a byte budget,
 * loads their full results and lists photos row by row. summary_pass then fills in drafts still
 * absent, using the short summary stored with each receipt, so it needs the map full_pass
 * returned. Both turn a summary straight into text through `written`, and draft_evidence_text
 * joins the texts in draft id order.
 */
#include "agent/draft_evidence.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "agent/receipts.h"
#include "agent/store.h"
#include "store/json_text.h"
#include "vision/observations/observation_picker.h"

namespace halvesta::agent {
namespace {

using json::Value;
using receipts::count;

// Each of the two passes reads at most this many rows, newest first.
constexpr std::int64_t kNewestReceipts = 400;
constexpr std::size_t kSummaries = 50;
// Total size of the receipts one full_pass may take; four of the largest accepted size, 524288
// bytes, use it up.
constexpr std::int64_t kTotalBytes = 2'097'152;
constexpr std::int64_t kReceiptBytes = 524'288;
constexpr std::size_t kRows = 100;

const char* const kContractNames[] = {"current_page_tier", "current_detail_tier", "other_prompt_version", "other_tool"};

// Numbers outside 0 to 2 all read as `other_tool`; both -1 and 3 do, for example.
const char* contract_name(int number) { return number >= 0 && number < 3 ? kContractNames[number] : kContractNames[3]; }

// Returns a pointer into `v`, so `v` must outlive it. A missing member gives nullptr, but a member
// holding JSON null gives a pointer to that null.
const Value* at(const Value& v, std::initializer_list<const char*> path) {
  const Value* p = &v;
  for (const char* key : path) {
    if (!p->is_object()) return nullptr;
    const auto it = p->find(key);
    if (it == p->end()) return nullptr;
    p = &*it;
  }
  return p;
}

std::optional<std::int64_t> count_at(const Value& v, std::initializer_list<const char*> path) {
  const Value* p = at(v, path);
  return p ? count(*p) : std::nullopt;
}

const std::string* nonempty_text(const Value* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty() ? &v->get_ref<const std::string&>() : nullptr;
}

bool is_pixel_version(const Value& v) { return v == "mismatch" || v == "unreadable" || v == "unrecorded"; }
bool is_original_status(const Value& v) {
  return v == "unchecked" || v == "missing" || v == "changed" || v == "matches";
}

const Value& array_or_empty(const Value& v, const char* key) {
  // Static so that the returned reference stays valid after the call.
  static const Value empty = Value::array();
  const Value* p = at(v, {key});
  return p && p->is_array() ? *p : empty;
}

// A summary as the projection shows it. Its text is written straight from these fields, members in
// the byte order of their names (the canonical form of the same value): a project's tasks carry
// up to 50 summaries each, so no JSON value is built for them.
struct Row {
  std::string photo;
  std::optional<std::string> contract;  // null when the receipt names no known tier
  bool used = false;
  std::string pixel;     // omitted rows only
  std::string original;  // omitted rows with a known original status only
};

struct Summary {
  std::string draft;
  // Three places rely on this index order: `values` in full_summary, `keys` in summary_pass and
  // the indexes used in `written`. Change them together.
  std::int64_t n[8] = {};  // count, observed, unobserved, page, detail, other version, other tool, pairs
  std::int64_t omitted = 0;
  std::optional<std::int64_t> revision;
  std::int64_t scanned = 0;
  std::vector<Row> rows;
  bool basis = false;  // from the values SQLite extracted, without per-photo rows
};

void number(std::string& out, const char* key, std::int64_t n) {
  out += key;
  out += std::to_string(n);
}

void text(std::string& out, const char* key, const std::string& value) {
  out += key;
  json::append_string(out, value);
}

// A new member must go in at its sorted place, not at the end. That order is why the counts are
// read as n[0], n[7], n[4] and so on.
std::string written(const Summary& s) {
  std::string out;
  out.reserve(160 + s.rows.size() * 80);
  out += '{';
  if (s.basis) out += "\"basisSummary\":true,";
  number(out, "\"count\":", s.n[0]);
  number(out, ",\"crossContractPairs\":", s.n[7]);
  number(out, ",\"detailTier\":", s.n[4]);
  text(out, ",\"draftId\":", s.draft);
  if (s.revision) number(out, ",\"draftRevision\":", *s.revision);
  else out += ",\"draftRevision\":null";
  number(out, ",\"observed\":", s.n[1]);
  number(out, ",\"omitted\":", s.omitted);
  number(out, ",\"otherTool\":", s.n[6]);
  number(out, ",\"otherVersion\":", s.n[5]);
  number(out, ",\"pageTier\":", s.n[3]);
  out += ",\"perPhoto\":[";
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    const Row& r = s.rows[i];
    if (i) out += ',';
    if (r.contract) text(out, "{\"contract\":", *r.contract);
    else out += "{\"contract\":null";
    if (!r.original.empty()) text(out, ",\"originalStatus\":", r.original);
    text(out, ",\"photoId\":", r.photo);
    if (!r.pixel.empty()) text(out, ",\"pixelVersion\":", r.pixel);
    out += r.used ? ",\"used\":true}" : ",\"used\":false}";
  }
  out += ']';
  number(out, ",\"scanned\":", s.scanned);
  number(out, ",\"unobserved\":", s.n[2]);
  out += '}';
  return out;
}

// Used rows beyond the item facts: the draft's photos in scope that the observation cache still
// backs with exactly the claims of the receipt.
void further_used_rows(store::Lease& db, const Task& task, const std::string& draft, const Value& v,
                       std::int64_t observed, std::vector<Row>& rows) {
  std::vector<std::string> draft_photos;
  {
    auto st = db.prepare("SELECT photo_id FROM draft_items WHERE draft_id=? ORDER BY position");
    st.bind(1, draft);
    draft_photos = st.first_texts();
  }
  const std::unordered_set<std::string> in_draft(draft_photos.begin(), draft_photos.end());
  std::vector<std::string> scope;
  for (const std::string& id : task.allowedPhotoIds)
    if (in_draft.count(id)) scope.push_back(id);
  if (scope.empty()) return;
  const std::map<std::string, int> picked = pick_observations(db, scope, task.projectId);

  // A receipt may list fewer photos than it counted. Before more are added, its claims must match
  // the cache in full: a missing field, a photo named twice, a different total or a different
  // contract returns with `rows` unchanged.
  std::map<std::string, std::string> claims;
  std::size_t claim_count = 0;
  const Value& facts = array_or_empty(v, "item_facts");
  const Value& omitted = array_or_empty(v, "omitted_visual_evidence");
  for (const auto* list : {&facts, &omitted}) {
    const char* contract_key = list == &facts ? "evidence_contract" : "contract";
    for (const Value& e : *list) {
      const std::string* photo = nonempty_text(at(e, {"photo_id"}));
      const Value* contract = at(e, {contract_key});
      if (!photo || !contract || !contract->is_string()) return;
      claims.emplace(*photo, contract->get<std::string>());
      ++claim_count;
    }
  }
  if (claims.size() != claim_count) return;
  // With 12 observed and 3 omitted, the cache must hold 15 photos. If 10 item facts and the 3
  // omitted entries make 13 claims, the 2 unclaimed photos are the candidates added below.
  if (static_cast<std::int64_t>(omitted.size()) + observed != static_cast<std::int64_t>(picked.size())) return;
  for (const auto& [photo, contract] : claims) {
    const auto it = picked.find(photo);
    if (it == picked.end() || contract != contract_name(it->second)) return;
  }
  // The caller passes at most 99 rows, so this unsigned subtraction cannot wrap.
  const std::size_t room = kRows - rows.size();
  std::size_t added = 0;
  for (const std::string& photo : draft_photos) {
    if (added >= room) break;
    if (claims.count(photo)) continue;
    const auto it = picked.find(photo);
    if (it == picked.end()) continue;
    rows.push_back({photo, std::string(contract_name(it->second)), true, {}, {}});
    ++added;
  }
}

std::optional<Summary> full_summary(store::Lease& db, const Task& task, const Value& v) {
  const std::string* draft = nonempty_text(at(v, {"draft_id"}));
  if (!draft) return std::nullopt;
  const std::optional<std::int64_t> values[8] = {
      count_at(v, {"count"}),
      count_at(v, {"metrics", "observed"}),
      count_at(v, {"metrics", "unobserved"}),
      count_at(v, {"metrics", "evidence_contracts", "current_page_tier"}),
      count_at(v, {"metrics", "evidence_contracts", "current_detail_tier"}),
      count_at(v, {"metrics", "evidence_contracts", "other_prompt_version"}),
      count_at(v, {"metrics", "evidence_contracts", "other_tool"}),
      count_at(v, {"metrics", "cross_contract_adjacent_pairs"})};
  Summary s;
  // One missing count discards the whole summary; the draft then stays out of the map, and
  // summary_pass may still supply it.
  for (int i = 0; i < 8; ++i) {
    if (!values[i]) return std::nullopt;
    s.n[i] = *values[i];
  }
  s.draft = *draft;
  const Value& omitted = array_or_empty(v, "omitted_visual_evidence");
  if (const Value* r = at(v, {"draft_revision"}))
    if (const auto c = count(*r); c && *c >= 1) s.revision = c;

  std::vector<Row>& rows = s.rows;
  for (const Value& e : array_or_empty(v, "item_facts")) {
    const std::string* photo = nonempty_text(at(e, {"photo_id"}));
    const Value* contract = at(e, {"evidence_contract"});
    std::optional<std::string> name = contract ? tier(*contract) : std::nullopt;
    if (photo && name) rows.push_back({*photo, std::move(name), true, {}, {}});
  }
  const auto k = static_cast<std::int64_t>(rows.size());
  // Fewer usable item facts than observed photos means the receipt's list is short, so the cache
  // is asked for the rest while there is room for a row.
  if (k < s.n[1] && k <= 99) further_used_rows(db, task, *draft, v, s.n[1], rows);
  // Taken before the omitted rows are appended, so `scanned` counts used rows only.
  s.scanned = static_cast<std::int64_t>(rows.size());
  for (const Value& e : omitted) {
    // Omitted rows take only the space the used rows leave: with 98 used and 5 valid omitted
    // entries, 2 are listed while `omitted` still reports 5.
    if (rows.size() >= kRows) break;
    const std::string* photo = nonempty_text(at(e, {"photo_id"}));
    const Value* pixel = at(e, {"pixel_version"});
    if (!photo || !pixel || !is_pixel_version(*pixel)) continue;
    const Value* contract = at(e, {"contract"});
    Row row{*photo, contract ? tier(*contract) : std::nullopt, false, pixel->get<std::string>(), {}};
    if (const Value* original = at(e, {"original_status"}); original && is_original_status(*original))
      row.original = original->get<std::string>();
    rows.push_back(std::move(row));
  }
  s.omitted = static_cast<std::int64_t>(omitted.size());
  return s;
}

// Draft id -> the text of its summary.
using Summaries = std::map<std::string, std::string>;

Summaries full_pass(store::Lease& db, const Task& task) {
  std::vector<std::int64_t> taken;
  {
    auto st = db.prepare(
        "SELECT e.seq, e.size, e.draft_id FROM evaluation_receipts e WHERE e.task_id=? ORDER BY e.seq DESC LIMIT ?");
    st.bind(1, task.id).bind(2, kNewestReceipts);
    std::int64_t remaining = kTotalBytes, limit = kReceiptBytes;
    std::unordered_set<std::string> marked;
    while (st.step()) {
      const std::int64_t size = st.int64_at(1);
      // An oversized receipt is passed over before its draft is marked, so an older, smaller
      // receipt of the same draft can still be taken. Since `limit` never exceeds `remaining`, the
      // subtraction below does not go under zero.
      if (size > limit) continue;
      if (sqlite3_column_type(st.raw(), 2) != SQLITE_TEXT) continue;
      const std::string draft = st.text_at(2);
      if (draft.empty() || !marked.insert(draft).second) continue;
      taken.push_back(st.int64_at(0));
      if (taken.size() == kSummaries) break;
      remaining -= size;
      limit = std::min(remaining, kReceiptBytes);
    }
  }
  Summaries out;
  if (taken.empty()) return out;
  std::sort(taken.begin(), taken.end());
  // Collected first, so that the reading statement is closed before full_summary runs queries of
  // its own.
  std::vector<Value> evaluations;
  {
    auto st = db.prepare(
        "SELECT c.result_json FROM evaluation_receipts e JOIN tool_calls c ON c.task_id=e.task_id AND "
        "c.call_id=e.call_id WHERE e.seq IN (SELECT value FROM json_each(?)) ORDER BY e.seq");
    st.bind(1, store::encode(Value(taken)));
    while (st.step())
      if (std::optional<Value> v = receipts::evaluation(st.text_at(0))) evaluations.push_back(std::move(*v));
  }
  // The results come oldest first, so when two name the same draft the newer one replaces the
  // older.
  for (const Value& v : evaluations)
    if (std::optional<Summary> s = full_summary(db, task, v)) out.insert_or_assign(s->draft, written(*s));
  return out;
}

// Drafts already in `out` are excluded inside the query, so the row limit is spent on the others.
void summary_pass(store::Lease& db, const Task& task, Summaries& out) {
  const std::string sql =
      "SELECT e.summary_json FROM evaluation_receipts e WHERE e.task_id=? AND e.draft_id NOT IN "
      "(SELECT value FROM json_each(?)) ORDER BY e.seq DESC LIMIT ?";
  Value excluded = Value::array();
  for (const auto& entry : out) excluded.push_back(entry.first);
  auto st = db.prepare(sql);
  st.bind(1, task.id).bind(2, store::encode(excluded)).bind(3, kNewestReceipts);
  std::vector<Value> kept;
  std::set<std::string> seen;
  while (st.step()) {
    Value row;
    try {
      row = json::parse(st.text_at(0));
    } catch (const json::JsonError&) {
      continue;
    }
    const std::string* draft = nonempty_text(at(row, {"draft"}));
    // A draft is marked at its newest parsable row. If that row turns out to lack a count below,
    // the draft is left out and no older row is tried.
    if (!draft || !seen.insert(*draft).second) continue;
    kept.push_back(std::move(row));
  }
  for (const Value& row : kept) {
    if (out.size() >= kSummaries) break;
    Summary s;
    bool sound = true;
    const char* keys[8] = {"count", "observed", "unobserved", "page", "detail", "other_version", "other_tool", "pairs"};
    for (int i = 0; i < 8 && sound; ++i) {
      const std::optional<std::int64_t> c = count_at(row, {keys[i]});
      sound = c.has_value();
      s.n[i] = c.value_or(0);
    }
    const std::optional<std::int64_t> omitted = count_at(row, {"omitted"});
    if (!sound || !omitted) continue;
    const Value* kind = at(row, {"revision_kind"});
    if (const auto r = count_at(row, {"revision"}); r && *r >= 1 && kind && *kind == "integer") s.revision = r;
    s.draft = row["draft"].get<std::string>();
    s.omitted = *omitted;
    // The stored summary brings no photo rows, so perPhoto stays empty and `scanned` takes the
    // observed count.
    s.scanned = s.n[1];
    s.basis = true;
    // emplace keeps an existing entry, so a summary from full_pass is not overwritten.
    out.emplace(s.draft, written(s));
  }
}

}  // namespace

std::string draft_evidence_text(store::Lease& db, const Task& task) {
  Summaries summaries = full_pass(db, task);
  summary_pass(db, task, summaries);
  std::size_t size = 2;
  // Counts one comma per text and 2 bytes for the brackets: texts of 10 and 20 bytes reserve 34,
  // of which 33 are used.
  for (const auto& entry : summaries) size += entry.second.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& entry : summaries) {
    if (out.size() > 1) out += ',';
    out += entry.second;
  }
  out += ']';
  return out;
}

// Parsing the finished text keeps both forms in step; the array is then moved out instead of
// copied.
std::vector<Value> draft_evidence(store::Lease& db, const Task& task) {
  Value list = json::parse(draft_evidence_text(db, task));
  return std::move(list.get_ref<Value::array_t&>());
}

}  // namespace halvesta::agent
