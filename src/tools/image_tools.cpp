/*
 * Answers the tool calls that look at photos and records what was seen. The pixels were read
 * before this code runs: observations arrive in a VisionPrefetch, and image_tool turns them into
 * the reply and into photo_observations rows. Without a prefetch made for the called tool it falls
 * back to the photos' metadata and says so. Otherwise each observation is paired with the photo's
 * content hash and the preview version it was made from. The reply keeps photos that were
 * observed, dropped, unreadable or rebuilt in separate lists, so that none passes for seen when it
 * was not.
 */
#include <algorithm>
#include <limits>

#include "agent/store.h"
#include "tools/branches.h"
#include "vision/records.h"

namespace halvesta::agent::tools {
namespace {

using json::Value;

// Explains the reply's members and the reason codes by name to the model, so renaming a key in
// image_tool means changing this text as well.
constexpr std::string_view kCoverageNotice =
    "只有 observed_photo_ids 里的照片实际读过画面；unobserved_photo_ids 已经上传但没有得到观察，不能当成看过，也不要为它写单张判断依据；"
    "unreadable_photo_ids 是本地预览读不出来、一个字节都没送出去的，既没占额度也没被看过，每张的原因见 unreadable_photos（"
    "original_missing=原图不在这台机器上，original_unreadable=原图也解不开，original_changed=原图内容与库里记录不一致因此不用它重算，"
    "rebuild_failed=重算失败，rebuild_over_limit=这张没排上重算）。preview_rebuilt_photo_ids "
    "是本地预览坏了但已按原图只读重算出像素并真的看过的那些张，可以照常引用；图库里那份缓存文件本轮没有改写。";

// Tests before indexing because `o` is const and a lookup cannot add an absent member; an
// observation lacking a field is reported with null.
Value member_or_null(const Value& o, const char* key) {
  return o.is_object() && o.contains(key) ? o[key] : Value(nullptr);
}

}  // namespace

Value image_tool(store::Lease& db, Task& task, const ToolCall& call, const VisionPrefetch* vision) {
  const std::vector<std::string> requested = strings_arg(call.args, "photo_ids");
  Value photos_out = Value::array();
  // Walks photos(), not the request, so the output runs from the highest rating down and a
  // requested id outside the task's scope simply does not appear.
  for (const PhotoSummary& p : photos(db, task))
    if (std::find(requested.begin(), requested.end(), p.photo_id) != requested.end()) photos_out.push_back(to_json(p));
  // A prefetch made for another tool counts as none, so its observations are never reported under
  // this call's name.
  if (!vision || vision->kind != call.name)
    return {{"mode", "mock_metadata_only"},
            {"photos", std::move(photos_out)},
            {"uncertainty", "缺少图像授权或提供方不支持视觉；仅对照人工评分/备注，未读取像素"}};
  // Detail views are stored under the same kind as ordinary inspections. The kind column therefore
  // cannot tell them apart; the reply does so through resolutionPolicy.
  const std::string stored_kind = call.name == "inspect_photo_detail" ? "inspect_photos" : call.name;
  Value observations = Value::array(), provenance = Value::array(), observed = Value::array();
  for (const auto& entry : vision->observations) {
    // Named members rather than a structured binding: the lambda below captures `photo_id`.
    const auto& photo_id = entry.first;
    const auto& observation = entry.second;
    // Added before the hash lookup, so a photo that has left the project is still listed as
    // observed though it gets no provenance and no row.
    observed.push_back(photo_id);
    observations.push_back({{"photo_id", photo_id},
                            {"visible_facts", member_or_null(observation, "visible_facts")},
                            {"interpretation", member_or_null(observation, "interpretation")},
                            {"uncertainty", member_or_null(observation, "uncertainty")}});
    auto st = db.prepare("SELECT content_sha256 FROM photos WHERE id=? AND project_id=? LIMIT 1");
    st.bind(1, photo_id).bind(2, task.projectId);
    if (!st.step()) continue;  // the photo left the project: reported, not recorded
    const std::string hash = st.text_at(0);
    const auto version = std::find_if(vision->image_versions.begin(), vision->image_versions.end(),
                                      [&](const ObservationVersion& v) { return v.photo_id == photo_id; });
    // No version entry for the photo, or one without a hash, gives a null preview hash; without an
    // entry the status below is "unrecorded".
    const std::optional<std::string> preview =
        version != vision->image_versions.end() ? version->preview_sha256 : std::nullopt;
    const std::string pixel = version != vision->image_versions.end() ? version->status : "unrecorded";
    provenance.push_back({{"photo_id", photo_id},
                          {"photo_hash", hash},
                          {"model_id", vision->model_id},
                          {"prompt_version", vision->cache_version},
                          {"preview_sha256", preview ? Value(*preview) : Value(nullptr)},
                          {"pixelVersion", pixel}});
    // Runs for every observation whose photo is found, including those that came from the cache.
    auto insert = db.prepare(
        "INSERT INTO photo_observations(photo_id,photo_hash,model_id,prompt_version,kind,observation_json,"
        "preview_sha256,created_at) VALUES(?,?,?,?,?,?,?,?)");
    insert.bind(1, photo_id).bind(2, hash).bind(3, vision->model_id).bind(4, vision->cache_version).bind(5, stored_kind);
    // Stores the whole observation, not only the three members copied into the reply.
    insert.bind(6, json::canonical(observation));
    insert.bind(7, preview);
    insert.bind(8, store::timestamp());
    insert.run();
  }
  Value unreadable = Value::array();
  for (const auto& [id, reason] : vision->unreadable_reasons) unreadable.push_back({{"photo_id", id}, {"reason", reason}});
  const std::uint32_t dropped = static_cast<std::uint32_t>(vision->dropped.size());
  // Uploads that brought an observation. The test keeps the unsigned subtraction from wrapping.
  // With 6 uploaded, 1 dropped and 8 observations, fresh is 5 and the reply reports 8 - 5 = 3
  // cache hits.
  const std::uint32_t fresh = vision->uploaded > dropped ? vision->uploaded - dropped : 0;
  const auto count = static_cast<std::uint32_t>(vision->observations.size());
  return {{"photos", std::move(photos_out)},
          {"mode", "vision_observed"},
          {"uploaded_images", vision->uploaded},
          {"cache_hits", count > fresh ? count - fresh : 0},
          {"observations", std::move(observations)},
          {"provenance", std::move(provenance)},
          {"requested_photo_ids", requested},
          {"observed_photo_ids", std::move(observed)},
          {"unobserved_photo_ids", vision->dropped},
          {"unreadable_photo_ids", vision->unreadable},
          {"unreadable_photos", std::move(unreadable)},
          {"preview_rebuilt_photo_ids", vision->rebuilt},
          {"coverageNotice", std::string(kCoverageNotice)},
          {"resolutionPolicy", call.name == "inspect_photo_detail" ? "preview1400-high-v1" : "preview512"},
          {"uncertainty", "主观解读与不确定性由模型标注；服务端已校验 photo_id 均属请求集合"},
          {"ladderHint", "顺序判断只认这份 requested_photo_ids 的先后；画面细节按概览→抽样检查→按顺序比较逐级收窄，别一次传整批。"}};
}

}  // namespace halvesta::agent::tools
