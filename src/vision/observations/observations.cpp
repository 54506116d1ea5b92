/*
 * Answers three questions about stored photo observations: whether one has the exact expected
 * shape, whether its recorded digest still matches what the preview would upload now, and which
 * single row per photo counts. The digest check goes through a process-wide map guarded by a
 * mutex, so an unchanged preview is not compressed again. The choice of row is made in SQL, from a
 * contract number computed out of kind and prompt version, and the C++ side only copies columns
 * out.
 */
#include "vision/observations/observations.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "base/file_read.h"
#include "store/json_text.h"
#include "vision/observations/upload_compress.h"

namespace halvesta::agent::observations {
namespace {

using json::Value;

// The tier name must be followed directly by '@': "m3-vision-detail1400-q90-v1@x" is detail, while
// the bare name or one ending in "-v10@x" is not and is measured at the page tier.
bool is_detail(std::string_view prompt_version) {
  return prompt_version.size() > kDetailTierPrompt.size() && prompt_version.starts_with(kDetailTierPrompt) &&
         prompt_version[kDetailTierPrompt.size()] == '@';
}

using base::FileStamp;

// Upload digests of preview files already made in this process, by path and tier.
struct Kept {
  FileStamp stamp;
  std::string digest;
};

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat s {};
  // lstat does not follow links, so a symbolic link has no stamp, just like a folder or a missing
  // file.
  if (::lstat(path.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return std::nullopt;
  return base::file_stamp(s);
}

std::mutex kept_mutex;
std::map<std::pair<std::string, bool>, Kept> kept;
constexpr std::size_t kKeptLimit = 100'000;

std::optional<std::string> upload_digest(const std::filesystem::path& preview, bool detail) {
  const std::optional<FileStamp> before = stamp_of(preview);
  if (!before) return std::nullopt;
  const std::pair<std::string, bool> key{preview.string(), detail};
  {
    // The lock covers the lookup but not the compression, so a slow file does not hold up other
    // threads; two threads may compress the same preview twice.
    std::lock_guard lock(kept_mutex);
    auto it = kept.find(key);
    if (it != kept.end() && it->second.stamp == *before) return it->second.digest;
  }
  std::string digest;
  try {
    digest = compress_profile(preview, detail).sha256;
  } catch (...) {
    // A failure is not remembered, so the next call tries the file again.
    return std::nullopt;
  }
  // Kept only when the file did not change while it was read.
  if (stamp_of(preview) == before) {
    std::lock_guard lock(kept_mutex);
    // A full map is emptied as a whole; a lost entry only costs another compression.
    if (kept.size() >= kKeptLimit) kept.clear();
    kept[key] = Kept{*before, digest};
  }
  return digest;
}

bool is_string_array(const Value& v, bool non_empty) {
  if (!v.is_array() || (non_empty && v.empty())) return false;
  for (const Value& e : v)
    if (!e.is_string()) return false;
  return true;
}

}  // namespace

std::string_view contract_label(std::int64_t contract) {
  // A negative number or one above 2 takes index 3, so the array is not read out of bounds.
  return contract >= 0 && contract <= 2 ? kContractLabels[contract] : kContractLabels[3];
}

bool valid_cached_observation(const Value& observation, std::string_view photo_id) {
  // Four members, together with the four names required below, rule out any additional key.
  if (!observation.is_object() || observation.size() != 4) return false;
  auto member = [&](const char* key) -> const Value* {
    auto it = observation.find(key);
    return it == observation.end() ? nullptr : &*it;
  };
  const Value* id = member("photo_id");
  const Value* facts = member("visible_facts");
  const Value* interpretation = member("interpretation");
  const Value* uncertainty = member("uncertainty");
  return id && id->is_string() && id->get_ref<const std::string&>() == photo_id && facts &&
         is_string_array(*facts, true) && interpretation && interpretation->is_string() && uncertainty &&
         uncertainty->is_string();
}

std::string current_preview_status_for_version(const std::filesystem::path& preview_path,
                                               std::string_view prompt_version,
                                               const std::optional<std::string>& stored_digest) {
  if (!stored_digest) return "unrecorded";
  const std::optional<std::string> digest = upload_digest(preview_path, is_detail(prompt_version));
  if (!digest) return "unreadable";
  return *digest == *stored_digest ? "verified" : "mismatch";
}

std::vector<Picked> pick_observations(store::Lease& db, std::string_view project_id,
                                      const std::vector<std::string>& scope, bool full) {
  const std::string columns = full ? "photo_id,contract,observation_json,preview_sha256,prompt_version,kind,preview_path,"
                                     "original_path,content_sha256"
                                   : "photo_id,contract";
  // The join on `photo_hash` drops observations of an earlier original, and the cast to BLOB makes
  // the size limit count bytes, not characters. Contract is ranked before id: a page-tier row with
  // id 5 beats a detail-tier row with id 9, but of two page-tier rows with ids 5 and 9 the second
  // wins.
  auto st = db.prepare(
      "WITH c AS (SELECT o.id,o.photo_id,o.observation_json,o.preview_sha256,o.prompt_version,o.kind,p.preview_path,"
      "p.original_path,p.content_sha256,CASE WHEN o.kind='inspect_photos' AND substr(o.prompt_version,1,length(?))=? "
      "THEN 0 WHEN o.kind='inspect_photos' AND substr(o.prompt_version,1,length(?))=? THEN 1 WHEN "
      "o.kind='inspect_photos' THEN 2 ELSE 3 END AS contract FROM photo_observations o JOIN photos p ON "
      "p.id=o.photo_id AND p.content_sha256=o.photo_hash WHERE p.id IN (SELECT value FROM json_each(?)) AND "
      "p.project_id=? AND length(CAST(o.observation_json AS BLOB))<=65536), r AS (SELECT *,ROW_NUMBER() OVER "
      "(PARTITION BY photo_id ORDER BY contract,id DESC) AS n FROM c) SELECT " +
      columns + " FROM r WHERE n=1 ORDER BY photo_id");
  const std::string page = std::string(kPageTierPrompt) + "@";
  const std::string detail = std::string(kDetailTierPrompt) + "@";
  // Each prefix is bound twice, once to give the length to cut and once to compare with the cut
  // text.
  st.bind(1, page).bind(2, page).bind(3, detail).bind(4, detail).bind(5, store::encode(Value(scope))).bind(6, project_id);
  std::vector<Picked> out;
  while (st.step()) {
    Picked row;
    row.photo_id = st.text_at(0);
    row.contract = st.int64_at(1);
    // The indexes follow the order of the long column list above, so the two must change together.
    if (full) {
      row.observation_json = st.text_at(2);
      if (!st.is_null_at(3)) row.preview_sha256 = st.text_at(3);
      row.prompt_version = st.text_at(4);
      row.kind = st.text_at(5);
      row.preview_path = st.text_at(6);
      row.original_path = st.text_at(7);
      row.content_sha256 = st.text_at(8);
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace halvesta::agent::observations
