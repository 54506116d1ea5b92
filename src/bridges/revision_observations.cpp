/*
 * Builds and shows the record of what a model saw in each photo when a revision is delegated.
 * Inherited observations are laid down first, those in the parent task's receipts replace them
 * photo by photo, and the survivors are stamped against the photos as stored at that moment.
 * Paging later repeats the comparison with current rows and adds the outcome beside the frozen
 * stamps, leaving those untouched. Both comparisons use the same preview check, so their status
 * words can be compared.
 */
#include "bridges/revision_observations.h"

#include <map>
#include <unordered_map>

#include "agent/record_reader.h"
#include "agent/store.h"
#include "store/json_text.h"
#include "vision/observations/observations.h"

namespace halvesta::agent::revision_observations {
namespace {

using json::Value;
using reader::J;

// Spliced into the SQL as text, parentheses included. The size check and the load both use it, so
// the rows measured are of the same kinds as the rows read.
constexpr std::string_view kVisionTools = "('inspect_photos','compare_photos','inspect_photo_detail')";

// A non-object, a missing key and a value that is not text all read as empty, so optional texts
// need no check at the call.
std::string text_member(const Value& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool hex64(const Value& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

struct PhotoNow {
  std::string content_sha256;
  std::string preview_path;
  std::string filename;
};

std::string preview_status(const std::string& preview_path, const RevisionObservation& o) {
  return observations::current_preview_status_for_version(preview_path, o.promptVersion, o.previewSha256);
}

}  // namespace

Value to_json(const RevisionObservation& o) { return record::value_form(o); }

RevisionObservation from_json(const J& value) {
  try {
    return reader::read_record<RevisionObservation>(value);
  } catch (const std::exception& e) {
    throw contract_error(e.what());
  }
}

// One element that does not read fails the whole list; an empty array gives an empty list.
std::vector<RevisionObservation> list_from_json(const J& value) {
  if (!value.is_array()) throw contract_error("invalid type: " + reader::describe(value) + ", expected a sequence");
  std::vector<RevisionObservation> out;
  out.reserve(value.size());
  for (const J& element : value) out.push_back(from_json(element));
  return out;
}

std::vector<RevisionObservation> collect(const std::vector<RevisionObservation>& inherited, store::Lease& db,
                                         const Task& task, const std::optional<std::string>& parent_task_id) {
  // The keys are views into `task.allowedPhotoIds`, so that list must stay unchanged while the set
  // is in use.
  const std::unordered_map<std::string_view, bool> scope = [&] {
    std::unordered_map<std::string_view, bool> s;
    for (const auto& id : task.allowedPhotoIds) s.emplace(id, true);
    return s;
  }();
  std::map<std::string, RevisionObservation> by_photo;
  // Observations of photos outside the new scope are dropped; if a photo is listed twice, the
  // later one stays.
  for (const auto& o : inherited)
    if (scope.count(o.photoId)) by_photo[o.photoId] = o;

  if (parent_task_id) {
    {
      // Measured in SQL before any receipt is loaded.
      auto st = db.prepare(
          std::string("SELECT count(*),COALESCE(sum(size),0),COALESCE(max(size),0) FROM (SELECT "
                      "length(CAST(result_json AS BLOB)) AS size FROM tool_calls WHERE task_id=? AND tool_name IN") +
          std::string(kVisionTools) + " ORDER BY rowid LIMIT 1001)");
      st.bind(1, *parent_task_id);
      st.require_row();
      // The inner query stops at 1001 rows, enough to tell 1000, which passes, from more. Sizes
      // are taken on a BLOB cast because SQLite's `length` counts characters in text but bytes in
      // a BLOB.
      if (st.int64_at(0) > 1000 || st.int64_at(1) > 8'388'608 || st.int64_at(2) > 2'097'152)
        throw AppError("VALIDATION_ERROR", "这份方案的观察记录较多，请缩小修改范围");
    }
    // Oldest first, so that later assignments in `by_photo` replace earlier ones; reversing the
    // order would keep the oldest observation.
    auto st = db.prepare(std::string("SELECT call_id,result_json FROM tool_calls WHERE task_id=? AND tool_name IN") +
                         std::string(kVisionTools) + " ORDER BY rowid LIMIT 1000");
    st.bind(1, *parent_task_id);
    while (st.step()) {
      const std::string call_id = st.text_at(0);
      const ToolResult receipt = parse<ToolResult>(st.text_at(1));
      // Unusable receipts are skipped rather than failing the delegation, and whatever was already
      // gathered for their photos stays.
      if (!receipt.ok || !receipt.result || !receipt.result->is_object()) continue;
      const Value& result = *receipt.result;
      if (text_member(result, "mode") != "vision_observed") continue;
      const auto provenance = result.find("provenance");
      if (provenance == result.end() || !provenance->is_array()) continue;
      const auto entries = result.find("observations");
      for (const Value& p : *provenance) {
        if (!p.is_object()) continue;
        const auto photo = p.find("photo_id");
        if (photo == p.end() || !photo->is_string()) continue;
        const std::string photo_id = photo->get<std::string>();
        if (!scope.count(photo_id)) continue;
        const auto hash = p.find("photo_hash");
        // Without a well-formed hash the observation could not be compared with the stored photo,
        // so it is passed over.
        if (hash == p.end() || !hex64(*hash)) continue;
        if (entries == result.end() || !entries->is_array()) continue;
        // The provenance item says which pixels were seen, the observation entry what was seen;
        // they are joined on photo id, and the first matching entry is taken. The pointer refers
        // into this receipt.
        const Value* entry = nullptr;
        for (const Value& e : *entries)
          if (e.is_object() && e.contains("photo_id") && e.at("photo_id") == photo_id) {
            entry = &e;
            break;
          }
        if (!entry || !observations::valid_cached_observation(*entry, photo_id)) continue;
        RevisionObservation o;
        o.photoId = photo_id;
        o.photoHash = hash->get<std::string>();
        if (auto preview = p.find("preview_sha256"); preview != p.end() && preview->is_string())
          o.previewSha256 = preview->get<std::string>();
        o.modelId = text_member(p, "model_id");
        o.promptVersion = text_member(p, "prompt_version");
        o.taskId = *parent_task_id;
        o.callId = call_id;
        try {
          // The record reader works on the ordered JSON type, hence the conversion; its failures
          // are turned into `contract_error`.
          o.visibleFacts = reader::strings_of(J(entry->at("visible_facts")));
        } catch (const std::exception& e) {
          throw contract_error(e.what());
        }
        o.interpretation = text_member(*entry, "interpretation");
        o.uncertainty = text_member(*entry, "uncertainty");
        by_photo[photo_id] = std::move(o);  // the newest receipt wins
      }
    }
  }

  std::unordered_map<std::string, PhotoNow> now;
  {
    auto st = db.prepare(
        "SELECT id,content_sha256,preview_path FROM photos WHERE project_id=? AND id IN(SELECT value FROM "
        "json_each(?))");
    // The ids travel as one JSON array that `json_each` unpacks, so a single parameter serves a
    // scope of any size. Photos of another project are not returned and count as missing below.
    st.bind(1, task.projectId).bind(2, store::encode(Value(task.allowedPhotoIds)));
    while (st.step())
      now[st.text_at(0)] = {st.is_null_at(1) ? std::string() : st.text_at(1),
                            st.is_null_at(2) ? std::string() : st.text_at(2), {}};
  }
  std::vector<RevisionObservation> out;
  out.reserve(by_photo.size());
  // Inherited observations are stamped again here, replacing the stamps of their earlier
  // delegation. The map gives ascending photo ids.
  for (auto& [photo_id, o] : by_photo) {
    const auto found = now.find(photo_id);
    if (found == now.end()) {
      o.matchedAtDelegation = false;
      o.pixelVersionAtDelegation = "unreadable";
    } else {
      // The two stamps are independent: one compares the content hash, the other judges the
      // preview, so one can hold while the other does not.
      o.matchedAtDelegation = found->second.content_sha256 == o.photoHash;
      o.pixelVersionAtDelegation = preview_status(found->second.preview_path, o);
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<Value> project(store::Lease& db, std::string_view project_id,
                           const std::vector<RevisionObservation>& list, std::size_t offset, std::size_t limit) {
  std::vector<Value> page;
  auto st = db.prepare("SELECT content_sha256,filename,preview_path FROM photos WHERE project_id=? AND id=?");
  // Subtracting keeps a very large `limit` from overflowing `offset + limit`. With offset 40 and
  // limit 20, items 40 to 59 are shown; an offset past the end gives an empty page.
  for (std::size_t i = offset; i < list.size() && i - offset < limit; ++i) {
    const RevisionObservation& o = list[i];
    Value item = to_json(o);
    st.reset();
    st.bind(1, project_id).bind(2, o.photoId);
    if (!st.step()) {
      item["currentPixelVersion"] = "unreadable";
      item["currentHashMatches"] = false;
      item["photoName"] = "";
      item["thumbnailPath"] = nullptr;
    } else {
      const std::string content = st.is_null_at(0) ? std::string() : st.text_at(0);
      const std::string preview = st.is_null_at(2) ? std::string() : st.text_at(2);
      const bool matches = content == o.photoHash;
      const std::string status = preview_status(preview, o);
      item["currentPixelVersion"] = status;
      item["currentHashMatches"] = matches;
      item["photoName"] = st.is_null_at(1) ? std::string() : st.text_at(1);
      // A thumbnail is offered only when preview and content both still match, so a changed
      // picture is not shown beside facts observed in the earlier one.
      item["thumbnailPath"] = status == "verified" && matches ? Value(preview) : Value(nullptr);
    }
    page.push_back(std::move(item));
  }
  return page;
}

Value project_json(store::Lease& db, std::string_view project_id, const Value& observations, std::size_t offset,
                   std::size_t limit) {
  // The whole list is parsed before paging, so a bad record outside the requested page fails the
  // call as well.
  const std::vector<RevisionObservation> list = list_from_json(J(observations));
  Value out = Value::array();
  for (auto& item : project(db, project_id, list, offset, limit)) out.push_back(std::move(item));
  return out;
}

}  // namespace halvesta::agent::revision_observations
