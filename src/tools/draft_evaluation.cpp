// The local, deterministic look at one selection draft: byte-identical photos, neighbours whose
// observed facts overlap, the human's duplicate-group notes, the human ratings and decisions, and
// which photos have visual evidence that still matches their current preview. Uploads nothing,
// calls no model, writes nothing.
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "agent/store.h"
#include "base/text.h"
#include "images/image_pipeline.h"
#include "store/json_text.h"
#include "tools/branches.h"
#include "vision/observations/observations.h"

namespace halvesta::agent::tools {
namespace {

using json::Value;

constexpr const char* kPolicy =
    "Only observations matching the current preview pixels are used; no images were uploaded. Per photo one row is "
    "chosen by a fixed priority (current page tier, then current detail tier, then the same tool under another prompt "
    "version, then other tools), and each row states which one was used.";
// Shown to the model as "uncertainty". It quotes numbers that are literals in evaluate_draft, the
// first 12 photos and 3 facts each, so a change there has to be made here too.
constexpr const char* kUncertainty =
    "重复性与结构指标为本地确定性计算（内容哈希与观察事实比对）；每张观察取的口径写在 evidence_contracts "
    "里，同一张照片只留一条，优先当前页面档，跨口径的相邻相似对在 same_contract=false "
    "里点明并带上两边口径，不能当成同一把尺子的比较；相邻相似对按方案顺序完整列出、不截断，但每对只报共用几条事实（"
    "shared_fact_count）而不抄文字，文字只在 item_facts 里，那里只带前 12 张、每张最多 3 条，第 12 "
    "张之后要看正文得回逐张口径或重新问；未观察照片不参与相似性比对；叙事判断由策展模型结合 item_facts "
    "进行，人工评审保留最终决定。";
// Caps how many original files one evaluation hashes. With ten outdated rows whose originals
// exist, the first eight are compared and the last two stay "unchecked".
constexpr std::size_t kMaxFingerprints = 8;
constexpr std::string_view kHintMarker = "重复组:";

// One photo's observation as the evaluation uses it. Values built by evidence_of hold at least one
// fact, and contract is the label that decides whether two neighbours were judged by the same
// measure.
struct Evidence {
  std::vector<std::string> facts;
  std::string interpretation;
  std::string prompt_version;
  std::string contract;
  std::string tool;
};

// Groups of two or more ids under one key, each sorted, the groups sorted.
Value groups_of(const std::unordered_map<std::string, std::vector<std::string>>& by_key) {
  std::vector<std::vector<std::string>> groups;
  for (const auto& [key, ids] : by_key) {
    // A single id is no duplicate of anything, so {h1: [b, a], h2: [c]} gives [[a, b]].
    if (ids.size() < 2) continue;
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    groups.push_back(std::move(sorted));
  }
  // The map is unordered; sorting the ids and then the groups is what makes equal drafts give
  // equal output.
  std::sort(groups.begin(), groups.end());
  return groups;
}

// The first word after the first marker of the note, up to the next marker; none without one.
std::optional<std::string> hint_word(std::string_view note) {
  const std::size_t at = note.find(kHintMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = note.substr(at + kHintMarker.size());
  // Cutting at the next marker comes before the word is read, so a doubled marker followed by "B"
  // gives no word instead of taking the second marker as part of one.
  if (const std::size_t next = rest.find(kHintMarker); next != std::string_view::npos) rest = rest.substr(0, next);
  // Moves `pos` past the scalar it tests, so callers pass a copy when they may have to stay where
  // they are.
  auto white = [&](std::size_t& pos) { return base::is_unicode_white_space(base::next_scalar(rest, pos)); };
  // Steps over scalars while they are (or are not) white space.
  auto skip = [&](std::size_t pos, bool over_white) {
    while (pos < rest.size()) {
      std::size_t next = pos;
      // Breaks before `next` is taken over, so the returned offset sits at the start of the first
      // scalar that does not fit and a multi-byte character is never split.
      if (white(next) != over_white) break;
      pos = next;
    }
    return pos;
  };
  // For " A1 x" after the marker, start is 1 and end is 3, which gives "A1". Text of white space
  // alone leaves end equal to start.
  const std::size_t start = skip(0, true);
  const std::size_t end = skip(start, false);
  if (end <= start) return std::nullopt;
  return std::string(rest.substr(start, end - start));
}

std::optional<Evidence> evidence_of(const observations::Picked& row) {
  Value observation;
  try {
    // Stored text that does not parse costs only this row: the photo ends up unobserved and the
    // rest of the evaluation goes on.
    observation = json::parse(row.observation_json);
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
  if (!observations::valid_cached_observation(observation, row.photo_id)) return std::nullopt;
  Evidence e;
  for (const Value& fact : observation["visible_facts"])
    if (fact.is_string()) e.facts.push_back(fact.get<std::string>());
  // Facts that are not strings were skipped above. A row left with none is refused, so a photo
  // with evidence always has something to compare.
  if (e.facts.empty()) return std::nullopt;
  const Value& interpretation = observation["interpretation"];
  e.interpretation = interpretation.is_string() ? first_chars(interpretation.get_ref<const std::string&>(), 160) : "";
  e.prompt_version = row.prompt_version;
  e.contract = std::string(observations::contract_label(row.contract));
  e.tool = row.kind;
  return e;
}

}  // namespace

// Gathers evidence per photo first, then walks the draft twice in its order: once over
// neighbouring pairs, once per item for ratings, decisions, hints and facts. A photo without
// evidence still counts toward the totals of the second walk.
Value evaluate_draft(store::Lease& db, const Task& task, const Value& args) {
  const std::string draft_id = text_arg(args, "draft_id");
  const std::vector<DraftItem> draft = items(db, draft_id);
  // Stays null in the result when no draft row has this id.
  Value revision = nullptr;
  {
    auto st = db.prepare("SELECT revision FROM drafts WHERE id=?");
    st.bind(1, draft_id);
    if (st.step()) revision = st.int64_at(0);
  }
  const std::vector<PhotoSummary> list = photos(db, task);
  // Keys and pointers refer into `list`, as the views of in_draft refer into `draft`; neither
  // vector may change while these are in use.
  std::unordered_map<std::string_view, const PhotoSummary*> listed;
  for (const PhotoSummary& p : list) listed.emplace(p.photo_id, &p);
  std::unordered_set<std::string_view> in_draft;
  for (const DraftItem& item : draft) in_draft.insert(item.photo_id);

  // Identical content.
  std::unordered_map<std::string, std::vector<std::string>> by_hash;
  {
    // The draft's photos, found by their ids, in import order.
    Value ids = Value::array();
    for (const DraftItem& item : draft) ids.push_back(item.photo_id);
    // The ids travel as one JSON array, so the statement keeps two parameters whatever the draft's
    // size. The unary plus keeps SQLite from using an index on project_id, which leaves the id
    // lookup to drive the read.
    auto st = db.prepare(
        "SELECT id,content_sha256 FROM photos WHERE +project_id=? AND id IN(SELECT value FROM json_each(?)) "
        "ORDER BY import_index");
    st.bind(1, task.projectId).bind(2, store::encode(ids));
    while (st.step()) by_hash[st.text_at(1)].push_back(st.text_at(0));
  }

  // Visual evidence of the draft's photos inside the task's scope.
  std::vector<std::string> scope;
  // A draft photo outside the task's grant gets no evidence here and is counted as unobserved.
  for (const std::string& id : task.allowedPhotoIds)
    if (in_draft.contains(id)) scope.push_back(id);
  std::unordered_map<std::string, Evidence> evidence;
  Value omitted = Value::array();
  if (!scope.empty()) {
    std::size_t fingerprints = 0;
    for (const observations::Picked& row : observations::pick_observations(db, task.projectId, scope, true)) {
      const std::string status =
          observations::current_preview_status_for_version(row.preview_path, row.prompt_version, row.preview_sha256);
      const std::string contract(observations::contract_label(row.contract));
      if (status == "verified") {
        // A verified row that evidence_of refuses leaves no entry in `omitted` either; the photo
        // then shows only in the unobserved count.
        if (std::optional<Evidence> e = evidence_of(row)) evidence[row.photo_id] = std::move(*e);
        continue;
      }
      Value entry = {{"contract", contract}, {"photo_id", row.photo_id}, {"pixel_version", status}};
      // An "unrecorded" row carries no original_status and uses none of the hashing budget.
      if (status != "unrecorded") {
        std::error_code ec;
        std::string original = "missing";
        // With the error_code overload a file system error reads as false, so an unreachable path
        // is reported as "missing" and does not throw.
        if (std::filesystem::is_regular_file(row.original_path, ec)) {
          original = "unchecked";
          if (fingerprints < kMaxFingerprints) {
            // Counted before the hash is taken, so a failed attempt uses up budget as well.
            ++fingerprints;
            try {
              original = images::fingerprint(row.original_path) == row.content_sha256 ? "matches" : "changed";
            } catch (...) {
              // A file that could not be hashed proves neither a match nor a change.
              original = "unchecked";
            }
          }
        }
        entry["original_status"] = original;
      }
      omitted.push_back(std::move(entry));
    }
  }

  // Similar neighbours.
  Value similar = Value::array();
  std::int64_t cross = 0;
  // Written as i + 1 < size because size() is unsigned: size() - 1 would wrap to a huge number for
  // an empty draft.
  for (std::size_t i = 0; i + 1 < draft.size(); ++i) {
    auto a = evidence.find(draft[i].photo_id);
    auto b = evidence.find(draft[i + 1].photo_id);
    if (a == evidence.end() || b == evidence.end()) continue;
    // Sets drop a fact repeated within one photo, which would otherwise inflate the shared and
    // total counts.
    const std::set<std::string> fa(a->second.facts.begin(), a->second.facts.end());
    const std::set<std::string> fb(b->second.facts.begin(), b->second.facts.end());
    std::size_t shared = 0;
    for (const std::string& f : fa) shared += fb.contains(f) ? 1 : 0;
    // Distinct facts of both photos together. With 4 facts each and 3 shared this is 4 + 4 - 3 =
    // 5, and 3 / 5 = 0.6 just keeps the pair; with 4 and 5 facts it is 6, and 0.5 drops it.
    const std::size_t all = fa.size() + fb.size() - shared;
    if (all == 0 || static_cast<double>(shared) / static_cast<double>(all) < 0.6) continue;
    const bool same = a->second.contract == b->second.contract;
    Value pair = {{"photo_ids", {draft[i].photo_id, draft[i + 1].photo_id}},
                  {"positions", {draft[i].position, draft[i + 1].position}},
                  {"same_contract", same},
                  {"shared_fact_count", shared}};
    // Pairs seen under different contracts are still reported, but name both labels and are
    // counted apart, since their facts were not gathered in the same way.
    if (!same) {
      pair["contracts"] = {a->second.contract, b->second.contract};
      ++cross;
    }
    similar.push_back(std::move(pair));
  }

  // Human duplicate hints, ratings and decisions.
  std::unordered_map<std::string, std::vector<std::string>> by_hint;
  std::int64_t rated = 0, rating_sum = 0, observed = 0;
  // The preset keys make zero counts appear in the result, and they are also the filter: a status
  // other than these three is not counted.
  std::map<std::string, std::int64_t> status_mix = {{"keep", 0}, {"reject", 0}, {"undecided", 0}};
  std::map<std::string, std::int64_t> contracts;
  for (std::string_view label : observations::kContractLabels) contracts[std::string(label)] = 0;
  Value item_facts = Value::array();
  for (std::size_t i = 0; i < draft.size(); ++i) {
    const DraftItem& item = draft[i];
    auto found = listed.find(item.photo_id);
    // Null when photos() did not return this draft photo. It then adds no rating, status or hint,
    // so status_mix can sum to less than count.
    const PhotoSummary* photo = found == listed.end() ? nullptr : found->second;
    if (photo) {
      if (std::optional<std::string> word = hint_word(photo->note)) by_hint[*word].push_back(item.photo_id);
      // An unrated photo (0) is not a rating.
      if (photo->rating >= 1 && photo->rating <= 5) {
        ++rated;
        rating_sum += photo->rating;
      }
      if (auto s = status_mix.find(photo->status); s != status_mix.end()) ++s->second;
    }
    auto e = evidence.find(item.photo_id);
    if (e == evidence.end()) continue;
    ++observed;
    ++contracts[e->second.contract];
    // `i` is the place in the draft, not a count of observed photos: if 5 of the first 12 have no
    // evidence, item_facts holds 7 rows.
    if (i < 12) {
      const std::vector<std::string>& facts = e->second.facts;
      item_facts.push_back({{"evidence_contract", e->second.contract},
                            {"evidence_prompt_version", e->second.prompt_version},
                            {"evidence_tool", e->second.tool},
                            {"interpretation", e->second.interpretation},
                            {"photo_id", item.photo_id},
                            {"position", item.position},
                            {"top_facts", std::vector<std::string>(facts.begin(), facts.begin() + std::min<std::ptrdiff_t>(3, static_cast<std::ptrdiff_t>(facts.size())))}});
    }
  }
  // Rounded to one decimal: ratings 4, 4 and 5 give 13 / 3 = 4.33, then 43 / 10 = 4.3. No rating
  // at all gives 0.0 and avoids dividing by zero.
  const double average =
      rated == 0 ? 0.0 : std::round(static_cast<double>(rating_sum) / static_cast<double>(rated) * 10.0) / 10.0;
  const std::int64_t count = static_cast<std::int64_t>(draft.size());
  return {{"count", count},
          {"draft_id", draft_id},
          {"draft_revision", revision},
          {"human_hint_groups", groups_of(by_hint)},
          {"identical_groups", groups_of(by_hash)},
          {"item_facts", item_facts},
          {"metrics",
           {{"avg_rating", average},
            {"cross_contract_adjacent_pairs", cross},
            {"evidence_contracts", contracts},
            {"observed", observed},
            {"rated", rated},
            {"status_mix", status_mix},
            {"unobserved", count - observed}}},
          {"mode", "structured_local_evaluation"},
          {"omitted_visual_evidence", omitted},
          {"similar_adjacent", similar},
          {"uncertainty", kUncertainty},
          {"valid", true},
          {"visual_evidence_policy", kPolicy}};
}

}  // namespace halvesta::agent::tools
