#pragma once
// Judgements carried in XMP sidecars beside the originals: finding and reading the sidecar, the
// plain-text scan of its rating, pick flag and colour label, the proposals that compare it with a
// photo's local decision, and the two writes that adopt it (one photo, or the safe part of all).
// Sidecars are only ever read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/db.h"
#include "store/domain.h"

namespace halvesta::import {

// Largest sidecar read; a larger one is not taken as this photo's judgement.
inline constexpr std::uintmax_t kMaxSidecarBytes = 2'097'152;

struct XmpJudgement {
  std::optional<std::int64_t> rating;        // 0-5, absent when none or several different ones
  std::optional<std::int64_t> color_label;   // 0-8
  bool ambiguous_rating = false;
  std::optional<bool> pick;
  bool rejected = false;  // a rating of -1 (another application's reject), which is never applied
};

struct XmpSidecar {
  XmpJudgement judgement;
  std::string sidecar_path;  // the file read, invalid UTF-8 replaced
};

// The integer values of one qualified property: attribute values (name="v" inside a tag, after
// white space) first, then element contents (<name>v</name>), each in text order. Prefixes are
// matched literally; single quotes, spaces around "=", empty elements and nested markup give
// nothing.
std::vector<std::int64_t> read_ints(std::string_view text, std::string_view name);

// The judgement stated by a sidecar text; never fails (a non-XMP text gives an empty judgement).
XmpJudgement parse_xmp(std::string_view text);

// The sidecar of an original: "<stem>.xmp", else "<name>.xmp", in the original's folder, each
// also found when its name differs only in ASCII case (an exact name wins). Nothing when neither
// exists. Fails with "SIDECAR_TOO_LARGE" above 2 MiB and "SIDECAR_UNREADABLE" when it cannot be
// examined or read or is not a regular file (a FIFO or device never blocks the read). Blocking.
std::optional<XmpSidecar> read_sidecar(const std::filesystem::path& original);

// One photo as the proposal rules see it.
struct SidecarRow {
  std::string photo_id;
  std::string filename;
  std::string original_path;
  std::string status;  // "undecided", "keep" or "reject"
  std::int64_t rating = 0;
};

}  // namespace halvesta::import

#include "import/sidecar.records.h"

namespace halvesta::import {

json::Ordered to_json(const SidecarProposal& proposal);

// The photos of an active project with their decisions, in import order; none for an unknown or
// archived project. Reads outside any transaction.
std::vector<SidecarRow> sidecar_rows(const store::Store& store, std::string_view project_id);

// What a reading of the sidecars found, told while it reads: the sidecars found beside the
// originals and read so far, and of those read, how many gave a proposal, agreed with the local
// decision already, stated only a reject (a rating of -1, never applied) or stated nothing usable.
struct SidecarScan {
  std::uint64_t found = 0;
  std::uint64_t read = 0;
  std::uint64_t proposed = 0;
  std::uint64_t agreeing = 0;
  std::uint64_t rejected = 0;
  std::uint64_t silent = 0;
};
json::Value to_value(const SidecarScan& scan);
using SidecarProgress = std::function<void(const SidecarScan&)>;

// The proposals of the rows that have a sidecar stating something the local decision lacks (or an
// ambiguous rating), in row order; the first sidecar error fails the whole list. Each folder is
// listed once, so only the sidecars found are examined and read: the cost follows them, not the
// photos. `progress`, when given, hears the scan once the sidecars are found, as they are read
// (at most about a hundred times) and at the end. Blocking.
std::vector<SidecarProposal> proposals_for(const std::vector<SidecarRow>& rows, const SidecarProgress& progress = {});

// Adopts the sidecar judgement of one photo: its rating, and "keep" for a pick. Raises the
// revision the interface saw and records a "sidecar_apply" audit event; answers the project view.
store::Project apply_sidecar_judgement(const store::Store& store, const std::string& project_id,
                                       const std::string& photo_id, std::int64_t expected_revision);

json::Ordered to_json(const BackfillResult& result);

// One safe change of the batch, with the decision it was planned on.
struct BackfillCandidate {
  std::string photo_id;
  std::string new_status;
  std::int64_t new_rating = 0;
  std::int64_t old_rating = 0;
  std::string old_status;
};

// The batch-safe part of each proposal, in order: the sidecar rating where the local one is 0,
// "keep" where the photo is undecided.
std::vector<BackfillCandidate> backfill_candidates(const std::vector<SidecarProposal>& proposals);

// Writes the candidates in one transaction, each only while the photo's decision is still the one
// it was planned on (otherwise counted as skipped); fails when none was written.
BackfillResult apply_backfill(const store::Store& store, const std::string& project_id,
                              std::int64_t expected_revision, const std::vector<BackfillCandidate>& candidates);

// Adopts, in one transaction, the batch-safe part of every proposal: ratings where the local one
// is 0, "keep" where the photo is undecided. A decision changed since the sidecars were read is
// left alone and counted as skipped.
BackfillResult backfill_sidecar_judgements(const store::Store& store, const std::string& project_id,
                                           std::int64_t expected_revision);

}  // namespace halvesta::import
