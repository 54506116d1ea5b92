#pragma once
// The vision observations kept per photo, as the draft evaluation and the draft evidence views
// read them: whether a stored observation is one the cache may serve, whether it still belongs to
// the pixels the photo's current preview would upload, and the one observation per photo that
// counts, chosen by a fixed priority of prompt tier and tool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent::observations {

inline constexpr std::string_view kPageTierPrompt = "m3-vision-5-upload512-q75";
inline constexpr std::string_view kDetailTierPrompt = "m3-vision-detail1400-q90-v1";

// The evidence contracts, by number: the smaller wins.
inline constexpr std::string_view kContractLabels[] = {"current_page_tier", "current_detail_tier",
                                                       "other_prompt_version", "other_tool"};
// The label of a contract number; a number outside 0-2 is "other_tool".
std::string_view contract_label(std::int64_t contract);

// True when the observation's "photo_id" is `photo_id` and {"observations": [observation]} is a
// valid observation answer: exactly "photo_id", "visible_facts" (at least one, all strings),
// "interpretation" and "uncertainty" (strings).
bool valid_cached_observation(const json::Value& observation, std::string_view photo_id);

// "unrecorded" without a stored digest (no file is touched), else the upload of the preview made
// now for the version's tier: "verified" when its digest is the stored one, "mismatch" when it
// differs, "unreadable" when no upload can be made. A digest made of a preview file is kept for
// the process and made again only when the file's size, time or identity changed. Blocking.
std::string current_preview_status_for_version(const std::filesystem::path& preview_path,
                                               std::string_view prompt_version,
                                               const std::optional<std::string>& stored_digest);

// One picked observation row.
struct Picked {
  std::string photo_id;
  std::int64_t contract = 3;
  // Only with `full`:
  std::string observation_json;
  std::optional<std::string> preview_sha256;
  std::string prompt_version;
  std::string kind;
  std::string preview_path;
  std::string original_path;
  std::string content_sha256;
};

// At most one row per photo of `scope` (photos of the project): observations of the photo's
// current original of at most 65,536 bytes, the smallest contract first, then the newest. Rows
// come in photo id order, so which rows are looked at first is reproducible.
std::vector<Picked> pick_observations(store::Lease& db, std::string_view project_id,
                                      const std::vector<std::string>& scope, bool full);

}  // namespace halvesta::agent::observations
