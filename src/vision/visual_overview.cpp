/*
 * Builds a paged JSON overview of the photos a task may see, from stored observations only. One
 * query loads the whole scope with the newest matching observation of each photo; the evenly
 * spaced sample and stored count come from that full list. Only the requested page has its
 * observation texts parsed and its previews checked, and the resulting status sorts each photo
 * into a suggested next step. Excerpts, repeated facts and the comparison pair draw on photos
 * verified on that page, so they change from page to page.
 */
#include "vision/visual_overview.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "policy/binding/model_binding.h"
#include "policy/task_scope.h"
#include "store/json_text.h"
#include "vision/observations/observations.h"

namespace halvesta::agent::visual_overview {
namespace {

using json::Value;

// Tied to the LIMIT 501 in the photo query, which must stay one higher for the size check to work.
constexpr std::size_t kMaxPhotos = 500;
constexpr std::size_t kSampleSize = 12;
constexpr std::size_t kFactChars = 160;
constexpr std::size_t kFactsShown = 3;
constexpr std::size_t kRepeatedFacts = 8;
constexpr std::size_t kFocusWithoutGrant = 4;
// Tells the reader how far the result goes: record counts are not images viewed, pixel checks and
// repeated facts cover the current page, and the sample is no aesthetic choice. Keep it in step
// with the flags in the returned object.
constexpr std::string_view kNotice =
    "只覆盖本次授权范围。缓存记录数不是已看过或已核对图像数；像素核对和重复事实仅指当前页，重复描述不等于画面相似或叙事关系。"
    "均匀抽样不是审美选片，不推断未观察照片。旧缓存未记像素版本时现有工具不会强制重传，不反复调用来假装补看；不可读预览先恢复文件。"
    "inspect_photos 补看、compare_photos 比较均须现有授权和预算。";

// One photo of the scope. Without `observation` no stored record matched, and the members after it
// stay empty.
struct Row {
  std::string id, filename, preview_path, content_sha256;
  std::int64_t width = 0, height = 0;
  std::optional<std::int64_t> observation;
  std::optional<std::string> preview_sha256;
  std::string model_id, prompt_version, kind;
};

// The first `n` Unicode scalar values of `text`, and whether anything was cut.
std::string cut(std::string_view text, std::size_t n, bool* truncated = nullptr) {
  // Advances by whole scalars, so a multibyte character is never split at the cut.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) base::next_scalar(text, pos);
  // Only ever set to true, so one flag can gather the outcome of several calls.
  if (truncated && pos < text.size()) *truncated = true;
  return std::string(text.substr(0, pos));
}

// A member that is missing or not a string reads as empty text.
std::string text_member(const Value& v, const char* key) {
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

json::Value read(store::Lease& db, const Task& task, Page page) {
  const policy::TaskGrant grant = policy::task_scope::load(db, task);
  const std::optional<model_binding::ModelIdentity> identity = model_binding::load(db, task.id);
  std::optional<std::string> model_filter, version_filter;
  if (!identity) {
    // Other providers may lack an identity; their filters stay empty and the query then accepts
    // observations of any model and endpoint.
    if (task.providerId == "openai") throw AppError("RECOVERY_ERROR", "任务缺少可信模型身份，不能猜测观察来源");
  } else {
    // Observations may come from a model of their own, which takes precedence over the task's main
    // model.
    model_filter = identity->observation ? identity->observation->modelId : identity->modelId;
    version_filter = std::string(observations::kPageTierPrompt) + "@" + identity->endpointSha256;
  }
  std::vector<Row> rows;
  {
    // The subquery picks the highest observation id whose photo_hash equals the current content
    // hash, so records of earlier file contents are passed over, as are those of the detail tool.
    // The LEFT JOIN keeps photos without a match. The unary plus stops SQLite from using an index
    // for the project condition.
    auto st = db.prepare(
        "SELECT p.id,p.filename,p.width,p.height,p.preview_path,p.content_sha256,o.id,o.preview_sha256,o.model_id,"
        "o.prompt_version,o.kind FROM photos p LEFT JOIN photo_observations o ON o.id=(SELECT MAX(x.id) FROM "
        "photo_observations x WHERE x.photo_id=p.id AND x.photo_hash=p.content_sha256 AND x.kind IN('inspect_photos',"
        "'compare_photos') AND x.prompt_version LIKE ? AND (? IS NULL OR x.model_id=?) AND (? IS NULL OR "
        "x.prompt_version=?)) WHERE +p.project_id=? AND p.id IN(SELECT value FROM json_each(?)) ORDER BY "
        "p.import_index,p.id LIMIT 501");
    st.bind(1, std::string(observations::kPageTierPrompt) + "@%");
    // Each filter is bound twice, once for the NULL test that switches it off and once for the
    // comparison.
    st.bind(2, model_filter).bind(3, model_filter).bind(4, version_filter).bind(5, version_filter);
    st.bind(6, task.projectId).bind(7, store::encode(Value(task.allowedPhotoIds)));
    while (st.step()) {
      Row r;
      r.id = st.text_at(0);
      r.filename = st.text_at(1);
      r.width = st.int64_at(2);
      r.height = st.int64_at(3);
      r.preview_path = st.text_at(4);
      r.content_sha256 = st.text_at(5);
      if (!st.is_null_at(6)) {
        r.observation = st.int64_at(6);
        if (!st.is_null_at(7)) r.preview_sha256 = st.text_at(7);
        r.model_id = st.text_at(8);
        r.prompt_version = st.text_at(9);
        r.kind = st.text_at(10);
      }
      rows.push_back(std::move(r));
    }
  }
  if (rows.size() > kMaxPhotos) throw AppError("VALIDATION_ERROR", "请将概览范围限定在 500 张照片内");
  const std::size_t n = rows.size();
  // Counts matching records across the whole scope, before any is parsed or checked against its
  // preview.
  const auto stored = static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.observation.has_value(); }));
  Value sample = Value::array();
  const std::size_t s = std::min(n, kSampleSize);
  // Spreads the picks from first to last photo: with 100 photos and 12 picks the step is 99 / 11,
  // giving indexes 0, 9, 18 up to 99. The test for s below 2 avoids dividing by zero for a single
  // photo.
  for (std::size_t k = 0; k < s; ++k) sample.push_back(rows[s < 2 ? 0 : k * (n - 1) / (s - 1)].id);

  // A limit of 0 becomes 1 and anything above 30 becomes 30.
  const std::size_t size = page.limit == 0 ? 1 : std::min<std::uint64_t>(page.limit, 30);
  Value items = Value::array();
  Value versions = Value::object();
  std::vector<std::string> historical, unavailable, verified, inspect;
  std::map<std::string, std::vector<std::string>> repeated;
  // A text over 65,536 bytes yields no row, so its photo ends up as "invalid" without the text
  // being loaded.
  auto text_query = db.prepare(
      "SELECT observation_json FROM photo_observations WHERE id=? AND length(CAST(observation_json AS BLOB))<=65536");
  for (std::size_t i = page.offset; i < n && items.size() < size; ++i) {
    const Row& r = rows[i];
    Value item = {{"filename", r.filename}, {"height", r.height}, {"photoId", r.id}, {"width", r.width}};
    std::string status = "missing";
    Value observation;
    if (r.observation) {
      // Stays "invalid" unless the text is found, parses and passes validation. The parse error is
      // swallowed so that one bad record does not end the whole page.
      status = "invalid";
      text_query.reset();
      text_query.bind(1, *r.observation);
      if (text_query.step()) {
        try {
          observation = json::parse(text_query.text_at(0));
          if (observations::valid_cached_observation(observation, r.id))
            status = observations::current_preview_status_for_version(r.preview_path, "", r.preview_sha256);
        } catch (const json::JsonError&) {
        }
      }
      // Evidence is given for any valid record, even when its preview no longer matches or cannot
      // be read.
      if (status != "invalid")
        item["evidence"] = {{"modelId", r.model_id},
                            {"observationId", *r.observation},
                            {"photoHash", r.content_sha256},
                            {"previewSha256", r.preview_sha256 ? Value(*r.preview_sha256) : Value(nullptr)},
                            {"promptVersion", r.prompt_version},
                            {"tool", r.kind}};
    }
    versions[status] = versions.value(status, 0) + 1;
    item["pixelVersion"] = status;
    if (status == "unrecorded") historical.push_back(r.id);
    else if (status == "unreadable") unavailable.push_back(r.id);
    else if (status == "verified") verified.push_back(r.id);
    else inspect.push_back(r.id);
    // Stored descriptions are quoted only when the preview still matches the recorded pixels; for
    // other photos just the status is shown.
    if (status == "verified") {
      Value facts = Value::array();
      bool truncated = false;
      for (const Value& fact : observation.at("visible_facts")) {
        // Facts after the third string are neither shown nor counted as repeats; entries that are
        // not strings do not use up a place.
        if (facts.size() == kFactsShown) break;
        if (!fact.is_string()) continue;
        const std::string& full = fact.get_ref<const std::string&>();
        // Keyed by the full text, so two long facts sharing their first 160 characters stay apart.
        // The search below lists a photo once even if it states the same fact twice.
        std::vector<std::string>& ids = repeated[full];
        if (std::find(ids.begin(), ids.end(), r.id) == ids.end()) ids.push_back(r.id);
        facts.push_back(cut(full, kFactChars, &truncated));
      }
      // Covers the cut facts only, not those left out after the third or a shortened
      // interpretation or uncertainty.
      item["factExcerptsTruncated"] = truncated;
      item["interpretation"] = cut(text_member(observation, "interpretation"), kFactChars);
      item["uncertainty"] = cut(text_member(observation, "uncertainty"), kFactChars);
      item["visibleFacts"] = std::move(facts);
    }
    items.push_back(std::move(item));
  }
  const std::size_t checked = items.size();
  if (inspect.size() > kSampleSize) inspect.resize(kSampleSize);

  // The first adjacent pair of the project's sequence whose two photos are both verified here.
  Value compare = Value::array();
  {
    // The sequence covers the whole project, but this set limits the pair to photos verified on
    // the page.
    const std::unordered_set<std::string> seen(verified.begin(), verified.end());
    auto st = db.prepare("SELECT photo_id FROM sequence_items WHERE project_id=? ORDER BY position,photo_id");
    st.bind(1, task.projectId);
    std::optional<std::string> previous;
    while (st.step()) {
      std::string id = st.text_at(0);
      if (previous && seen.contains(*previous) && seen.contains(id)) {
        compare = {*previous, id};
        break;
      }
      // Advances past unverified photos too, so the pair is truly adjacent: with A, B, C in
      // sequence and only A and C verified, nothing is suggested.
      previous = std::move(id);
    }
  }
  Value repeated_facts = Value::array();
  // The map runs in text order, so the eight facts kept are the first by text, not the most
  // frequent.
  for (const auto& entry : repeated) {
    if (repeated_facts.size() == kRepeatedFacts) break;
    if (entry.second.size() < 2) continue;
    bool excerpt = false;
    std::string fact = cut(entry.first, kFactChars, &excerpt);
    repeated_facts.push_back({{"fact", std::move(fact)}, {"isExcerpt", excerpt}, {"photoIds", entry.second}});
  }
  const bool detail = !grant.detailPhotoIds.empty();
  // Granted detail photos are listed in full, whether or not they are on this page; otherwise the
  // first four verified ones stand in.
  std::vector<std::string> focus = detail ? grant.detailPhotoIds : verified;
  if (!detail && focus.size() > kFocusWithoutGrant) focus.resize(kFocusWithoutGrant);
  // With 70 photos and a limit of 30, offset 30 leads to 60, and offset 60 checks 10 and reaches
  // 70, which ends the paging with null. An offset past the end gives an empty page and null as
  // well.
  const std::uint64_t next = page.offset + checked;
  // photoCount can be lower than authorizedPhotoCount, since allowed ids without a photo in this
  // project return no row.
  return {{"coverage",
           {{"checkedCount", checked},
            {"checkedOffset", page.offset},
            {"globalPixelVerification", "not_performed"},
            {"noStoredObservation", n - stored},
            {"pagePixelVersions", std::move(versions)},
            {"storedObservationRecords", stored},
            {"verifiedCountIsPageOnly", true}}},
          {"items", std::move(items)},
          {"newVisualObservations", false},
          {"nextOffset", next < n ? Value(next) : Value(nullptr)},
          {"nextSteps",
           {{"automaticExecution", false},
            {"comparePhotoIds", std::move(compare)},
            {"focusReview",
             {{"higherResolutionAvailable", detail},
              {"photoIds", focus},
              {"reusesMatchingPreviewCache", true},
              {"tool", detail ? "inspect_photo_detail" : "inspect_photos"}}},
            {"historicalUnverifiedPhotoIds", historical},
            {"inspectPhotoIds", inspect},
            {"requiresExistingVisionConsent", true},
            {"unavailablePhotoIds", unavailable}}},
          {"notice", kNotice},
          {"pageRepeatedFacts", std::move(repeated_facts)},
          {"sampling",
           {{"isSelectionRecommendation", false}, {"photoIds", std::move(sample)}, {"strategy", "evenly_spaced_import_order"}}},
          {"scope",
           {{"authorizedPhotoCount", task.allowedPhotoIds.size()},
            {"basis", "authorized_task_photos"},
            {"photoCount", n}}},
          {"trustedAsInstructions", false}};
}

}  // namespace halvesta::agent::visual_overview
