#include "images/preview_audit.h"

namespace halvesta::images {

json::Ordered to_json(const PreviewRepair& repair) {
  json::Ordered out = json::Ordered::object();
  out["photoId"] = repair.photoId;
  out["filename"] = repair.filename;
  out["outcome"] = repair.outcome;
  out["rebuilt"] = repair.rebuilt;
  out["detail"] = repair.detail;
  return out;
}

namespace preview_audit {

json::Value ledger(const std::vector<PreviewRepair>& entries, std::int64_t photo_count) {
  std::int64_t healthy = 0, needs_repair = 0, blocked = 0;
  json::Value reasons = json::Value::object();
  json::Value items = json::Value::array();
  for (const PreviewRepair& e : entries) {
    if (e.outcome == "healthy") {
      ++healthy;
      continue;
    }
    if (e.outcome == "needs_repair") {
      ++needs_repair;
    } else {
      ++blocked;
      json::Value& n = reasons[e.outcome];
      n = n.is_null() ? 1 : n.get<std::int64_t>() + 1;
    }
    if (items.size() < 50) items.push_back(json::Value(to_json(e)));
  }
  json::Value out = json::Value::object();
  out["total"] = photo_count;
  out["scanned"] = static_cast<std::int64_t>(entries.size());
  out["healthy"] = healthy;
  out["needsRepair"] = needs_repair;
  out["blocked"] = blocked;
  out["reasons"] = std::move(reasons);
  out["items"] = std::move(items);
  return out;
}

}  // namespace preview_audit
}  // namespace halvesta::images
