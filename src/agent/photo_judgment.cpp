/*
 * Compares what a judgment recorded about its photo with the photo as it is now. The cheap checks
 * come first: the row, then the content hash, then whether a preview digest was recorded. Only
 * when these pass is the preview compressed again and its digest compared.
 */
#include "agent/photo_judgment.h"

#include "agent/upload_compress.h"
#include "images/observation_backfill.h"

namespace halvesta::agent::photo_judgment {

namespace {
const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
}  // namespace

std::string pixel_state(store::Lease& db, const Task& task, const json::Value& judgment) {
  const json::Value* photo = member(judgment, "photoId");
  if (!photo || !photo->is_string()) return "unavailable";
  auto st = db.prepare("SELECT content_sha256,preview_path FROM photos WHERE project_id=? AND id=?");
  st.bind(1, task.projectId).bind(2, photo->get<std::string>());
  if (!st.step()) return "unavailable";
  const std::string content = st.text_at(0);
  const std::string preview = st.is_null_at(1) ? std::string() : st.text_at(1);
  static const json::Value none;
  const json::Value* p = member(judgment, "provenance");
  const json::Value& provenance = p ? *p : none;
  const json::Value* hash = member(provenance, "photo_hash");
  // A missing hash, or one that is not text, also counts as a mismatch.
  if (!hash || *hash != content) return "mismatch";
  const json::Value* recorded = member(provenance, "preview_sha256");
  if (!recorded || !recorded->is_string()) return "unrecorded";
  const json::Value* prompt = member(provenance, "prompt_version");
  // The detail flag must follow the recorded prompt version, because the digest is that of the
  // image compressed under the matching profile. Without a prompt version in text form the flag is
  // false.
  const bool detail = prompt && prompt->is_string() &&
                      images::observation_backfill::is_detail_tier(prompt->get_ref<const std::string&>());
  // A preview that cannot be compressed becomes a state of this one judgment, so that it does not
  // fail the caller's whole list.
  try {
    if (preview.empty()) return "unreadable";
    return compress_profile(preview, detail).sha256 == recorded->get<std::string>() ? "verified" : "mismatch";
  } catch (const AppError&) {
    return "unreadable";
  } catch (const std::exception&) {
    return "unreadable";
  }
}

}  // namespace halvesta::agent::photo_judgment
