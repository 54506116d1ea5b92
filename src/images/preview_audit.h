#pragma once
// Audit and repair of the derived files of photos: each photo's thumbnail and preview are checked
// against the cache naming of its recorded digest, unreadable ones are rebuilt from the read-only
// original, and a pass over many photos is summed up in a ledger of counts, reasons and items.
// Nothing here writes the database: a rebuilt file takes exactly the path already recorded.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace halvesta::images {

// One photo as the audit sees it, all taken from its `photos` row.
struct PreviewJob {
  std::string photo_id;
  std::string filename;
  std::string original_path;
  std::string content_sha256;
  std::string thumbnail_path;
  std::string preview_path;
};

// The result for one photo. `rebuilt` lists "thumbnail" and/or "preview" (in that order) and is
// empty for every outcome but "repaired".
struct PreviewRepair {
  std::string photoId;
  std::string filename;
  std::string outcome;
  std::vector<std::string> rebuilt;
  std::string detail;
};

// {photoId, filename, outcome, rebuilt, detail} in this order.
json::Ordered to_json(const PreviewRepair& repair);

namespace preview_audit {

// {blocked, healthy, items, needsRepair, reasons, scanned, total}: outcome counts over `entries`,
// `reasons` for every outcome but "healthy" and "needs_repair", and the first 50 entries that are
// not "healthy" as items.
json::Value ledger(const std::vector<PreviewRepair>& entries, std::int64_t photo_count);

}  // namespace preview_audit
}  // namespace halvesta::images
