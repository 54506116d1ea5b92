#pragma once
// The pixel version of stored vision observations: which upload image an observation was made
// from, recovered only where it can be proven (the tier is a current upload pipeline, the photo's
// content is unchanged, and the upload made from the cached preview equals the one made from a
// preview rebuilt afresh from the original), and written from NULL to that digest at most once.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <filesystem>
#include <functional>

#include "base/json.h"
#include "images/draft_recheck.h"
#include "store/db.h"

namespace halvesta::images::observation_backfill {

inline constexpr std::string_view kPageTier = "m3-vision-5-upload512-q75";
inline constexpr std::string_view kDetailTier = "m3-vision-detail1400-q90-v1";

}  // namespace halvesta::images::observation_backfill

#include "images/observation_backfill.records.h"

namespace halvesta::images::observation_backfill {

// Either the proven pixel version (`version`, 64 hex digits) or one refusal reason.
struct Proof {
  std::string version;
  std::string reason;  // "pipeline_changed", "original_changed", ... when not proven
  bool proven() const { return reason.empty(); }
};

// True when `prompt_version` begins with the detail tier's text followed by "@".
bool is_detail_tier(std::string_view prompt_version);

// The SHA-256 of the upload image the vision model is shown of a preview, for the tier (the
// detail tier when true); throws an AppError when it cannot be made.
using UploadDigest = std::function<std::string(const std::filesystem::path& preview, bool detail)>;

// The project's count of observations without a pixel version, and the first 5000 of them by id.
std::pair<std::int64_t, std::vector<ObservationCandidate>> candidates(const store::Store& store,
                                                                      const std::string& project_id);
// The pixel version of one row, or why it cannot be proven. Reads files and rebuilds the preview in
// a scratch folder of its own under `scratch_parent` (the data root's cache: owner-only, removed
// afterwards); never fails and never touches the cached files or the database.
Proof prove(const ObservationCandidate& row, const UploadDigest& upload_digest,
            const std::filesystem::path& scratch_parent);

// The bodies of the commands; each checks that the project exists and is not archived first, and
// proves each row with `scratch_parent` as above.
json::Value audit_observation_pixel_versions(const store::Store& store, const std::filesystem::path& scratch_parent,
                                             const std::string& project_id, const UploadDigest& upload_digest);
// Writes the pixel version of at most 500 proven rows (each from NULL only), then has the drafts
// holding the written photos re-checked; the page is told when any draft was re-checked.
MaintenanceReply backfill_observation_pixel_versions(const store::Store& store,
                                                     const std::filesystem::path& scratch_parent,
                                                     const std::string& project_id, const UploadDigest& upload_digest,
                                                     const DraftRecheck& recheck);

// {rows, scanned, photos, ready, refused, reasons, items} and, for the backfill, `backfilled` and
// `remaining` (ready − written, at least 0). Items are the first 50 rows.
json::Value ledger(const std::vector<std::pair<ObservationCandidate, Proof>>& rows, std::int64_t row_count,
                   bool backfill, std::int64_t written);

}  // namespace halvesta::images::observation_backfill
