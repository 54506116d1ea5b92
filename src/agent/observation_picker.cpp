/*
 * Ranks the stored observations of the given photos by kind and prompt tier and returns the best
 * rank for each photo, using a single query.
 */
#include "agent/observation_picker.h"

#include "base/json.h"
#include "images/observation_backfill.h"
#include "store/json_text.h"

namespace halvesta::agent {

std::map<std::string, int> pick_observations(store::Lease& db, const std::vector<std::string>& photo_ids,
                                             const std::string& project_id) {
  std::map<std::string, int> out;
  if (photo_ids.empty()) return out;
  json::Value ids = json::Value::array();
  for (const std::string& id : photo_ids) ids.push_back(id);
  // Rank 0 is the page tier, 1 the detail tier, 2 any other inspection and 3 any other kind; a
  // photo with ranks 2 and 1 gets 1. Observations of older content, or above 65536 bytes, do not
  // count. A photo left with none is missing from the map, which callers must tell apart from rank
  // 0.
  auto st = db.prepare(
      "SELECT photo_id, contract FROM (SELECT photo_id, contract, ROW_NUMBER() OVER (PARTITION BY photo_id ORDER BY "
      "contract, id DESC) AS pick FROM (SELECT o.id, o.photo_id, CASE "
      "WHEN o.kind='inspect_photos' AND substr(o.prompt_version,1,length(?1))=?1 THEN 0 "
      "WHEN o.kind='inspect_photos' AND substr(o.prompt_version,1,length(?2))=?2 THEN 1 "
      "WHEN o.kind='inspect_photos' THEN 2 ELSE 3 END AS contract "
      "FROM photo_observations o JOIN photos p ON p.id=o.photo_id WHERE p.project_id=?3 "
      "AND p.id IN (SELECT value FROM json_each(?4)) AND o.photo_hash=p.content_sha256 "
      "AND length(CAST(o.observation_json AS BLOB))<=65536)) WHERE pick=1");
  // The "@" closes the tier name, so a longer name that merely begins with it does not match.
  st.bind(1, std::string(images::observation_backfill::kPageTier) + "@")
      .bind(2, std::string(images::observation_backfill::kDetailTier) + "@")
      .bind(3, project_id)
      .bind(4, store::encode(ids));
  while (st.step()) out[st.text_at(0)] = static_cast<int>(st.int64_at(1));
  return out;
}

}  // namespace halvesta::agent
