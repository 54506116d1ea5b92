#include "images/observation_backfill.h"

#include <algorithm>
#include <set>

namespace halvesta::images::observation_backfill {

bool is_detail_tier(std::string_view prompt_version) {
  return prompt_version.size() > kDetailTier.size() && prompt_version.starts_with(kDetailTier) &&
         prompt_version[kDetailTier.size()] == '@';
}

json::Value ledger(const std::vector<std::pair<ObservationCandidate, Proof>>& rows, std::int64_t row_count,
                   bool backfill, std::int64_t written) {
  std::int64_t ready = 0;
  std::set<std::string> photos;
  json::Value reasons = json::Value::object();
  json::Value items = json::Value::array();
  for (const auto& [row, proof] : rows) {
    photos.insert(row.photo_id);
    if (proof.proven()) {
      ++ready;
    } else {
      json::Value& n = reasons[proof.reason];
      n = n.is_null() ? 1 : n.get<std::int64_t>() + 1;
    }
    if (items.size() < 50) {
      json::Value item = json::Value::object();
      item["observationId"] = row.observation_id;
      item["photoId"] = row.photo_id;
      item["filename"] = row.filename;
      item["outcome"] = proof.proven() ? std::string("ready") : proof.reason;
      items.push_back(std::move(item));
    }
  }
  const auto scanned = static_cast<std::int64_t>(rows.size());
  json::Value out = json::Value::object();
  out["rows"] = row_count;
  out["scanned"] = scanned;
  out["photos"] = static_cast<std::int64_t>(photos.size());
  out["ready"] = ready;
  out["refused"] = scanned - ready;
  out["reasons"] = std::move(reasons);
  out["items"] = std::move(items);
  if (backfill) {
    out["backfilled"] = written;
    out["remaining"] = std::max<std::int64_t>(0, ready - written);
  }
  return out;
}

}  // namespace halvesta::images::observation_backfill
