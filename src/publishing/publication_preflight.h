#pragma once
// Print preflight: the facts about files and the sequence gathered from the store and disk, and
// the pure rule set that turns a layout snapshot and those facts into a report.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json.h"
#include "publishing/publication_versions.h"
#include "store/db.h"

#include "publishing/publication_preflight.records.h"

namespace halvesta::publishing {

struct PreflightFacts {
  std::unordered_set<std::string> offline_originals;   // asset ids
  std::unordered_set<std::string> offline_renditions;  // rendition ids
  std::int64_t unplaced = 0;  // sequence assets no frame shows; photobooks only
};

json::Ordered to_json(const PreflightIssue& issue);
json::Ordered to_json(const PreflightReport& report);

namespace publication_preflight {
// The pixels delivered into a frame: the rendition's when it has both sizes of at least 1, else
// the original's (a negative size taken as 0).
std::pair<std::int64_t, std::int64_t> delivered_size(const LayoutSource& source);
// Pixels per inch across the frame at its zoom (at least 1): the larger axis for "fit", the
// smaller otherwise; nothing without a source, pixels or a positive box.
std::optional<double> effective_ppi(const LayoutFrame& frame);
// The rules in their fixed order; cannot fail.
PreflightReport check(const PublicationLayout& layout, std::int64_t min_ppi, const PreflightFacts& facts);
// The required resolution: from an exhibition's viewing distance (one pixel per minute of arc,
// between 25 and the larger of 25 and `min_ppi`), else `min_ppi`.
double required_ppi(const PublicationLayout& layout, std::int64_t min_ppi, bool* from_distance = nullptr);
}  // namespace publication_preflight

// Offline files and the unplaced count for a snapshot, on pooled connections outside a
// transaction; files are examined by metadata alone, each once.
PreflightFacts preflight_facts(const store::Store& store, std::string_view project_id,
                                     std::string_view publication_id, const PublicationLayout& layout);

// "pub_preflight": checks the range of `min_ppi` (default 300) before any database work.
PreflightReport preflight(const store::Store& store, std::string_view project_id, std::string_view publication_id,
                          std::optional<std::int64_t> min_ppi);

}  // namespace halvesta::publishing
