/*
 * Recovers, for stored observations that lack one, the digest of the upload image they were made
 * from, and writes it only where it can be proven. Audit and backfill share one path: load the
 * project's open rows, prove them one by one in the background, then summarise the outcomes as
 * JSON. The audit stops there, while the backfill first stores the proven digests and has the
 * affected drafts re-checked. A refusal is carried as a reason string in the row's proof, so one
 * bad photo does not end the run.
 */
#include "images/observation_backfill.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/record.h"
#include "images/background.h"
#include "images/image_pipeline.h"
#include "platform/private_folders.h"
#include "store/project_view.h"
#include "store/record_rows.h"

namespace halvesta::images::observation_backfill {

namespace fs = std::filesystem;

}  // namespace halvesta::images::observation_backfill

#include "images/observation_backfill.declarations.h"

namespace halvesta::images::observation_backfill {

namespace {

// Bounds the rows loaded and proven in one call, since a proof may decode a whole original; the
// reported total is counted without this limit.
constexpr std::int64_t kMaxRows = 5000;
constexpr std::size_t kMaxWrites = 500;

// `prompt_version` is the tier's version text followed by "@" and the model endpoint's digest.
bool names_tier(std::string_view prompt_version, std::string_view tier) {
  // The length test comes first so that indexing at the tier's size stays in range. Requiring "@"
  // right there refuses a longer tier name that merely shares the prefix, such as the tier text
  // followed by "-v2@".
  return prompt_version.size() > tier.size() && prompt_version.starts_with(tier) && prompt_version[tier.size()] == '@';
}

bool positive_integer(const json::Value& v) {
  // Unsigned values are compared as unsigned, so one above the signed range is not misread as
  // negative. Floating-point numbers, 1.0 included, are refused.
  return v.is_number_unsigned() ? v.get<std::uint64_t>() >= 1 : v.is_number_integer() && v.get<std::int64_t>() >= 1;
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The reason a rebuild in `folder` refuses the row, or its upload digest in `digest`.
std::string rebuilt_upload(const ObservationCandidate& row, const fs::path& folder, const UploadDigest& upload_digest,
                           std::string& digest) {
  PreparedPhoto prepared;
  try {
    prepared = prepare(row.original_path, folder);
  } catch (const AppError&) {
    return "original_unreadable";
  }
  // Compares the file as it is on disk now with the digest stored for the photo, which the earlier
  // check of two stored values cannot do.
  if (prepared.content_sha256 != row.content_sha256) return "original_changed";
  try {
    // The digest must be taken while the scratch folder still exists, because the rebuilt preview
    // lies in it.
    digest = upload_digest(prepared.preview_path, row.detail);
  } catch (const AppError&) {
    return "rebuild_failed";
  }
  return {};
}

std::vector<std::pair<ObservationCandidate, Proof>> proven_rows(const store::Store& store,
                                                                const fs::path& scratch_parent,
                                                                const std::string& project_id,
                                                                const UploadDigest& upload_digest,
                                                                std::int64_t& row_count) {
  // Called for its checks alone; its result is dropped. It runs before the rows are read, so a
  // refused project costs no proofs.
  store::snapshot(store, project_id, false, store::EventTexts::Compact);
  auto found = candidates(store, project_id);  // not a structured binding: the lambda below takes it
  row_count = found.first;
  auto& rows = found.second;
  std::vector<std::pair<ObservationCandidate, Proof>> out;
  out.reserve(rows.size());
  // The lambda works on this function's locals by reference and the result is returned straight
  // after, so the call must not return before the work is finished.
  background([&] {
    for (ObservationCandidate& row : rows) {
      Proof proof = prove(row, upload_digest, scratch_parent);
      out.emplace_back(std::move(row), std::move(proof));
    }
  });
  return out;
}

}  // namespace

bool is_detail_tier(std::string_view prompt_version) { return names_tier(prompt_version, kDetailTier); }

std::pair<std::int64_t, std::vector<ObservationCandidate>> candidates(const store::Store& store,
                                                                      const std::string& project_id) {
  // The lease covers both queries and ends on return, so the slow proofs that follow do not hold
  // it.
  store::Lease db = store.lease();
  store::Statement count = db.prepare(
      "SELECT COUNT(*) FROM photo_observations o JOIN photos p ON p.id=o.photo_id WHERE p.project_id=? AND "
      "o.preview_sha256 IS NULL");
  count.bind(1, project_id);
  count.require_row();
  const std::int64_t total = count.int64_at(0);
  store::Statement st = db.prepare(
      "SELECT o.id,o.photo_id,p.filename,o.prompt_version,o.photo_hash,p.content_sha256,p.preview_path,"
      "p.original_path FROM photo_observations o JOIN photos p ON p.id=o.photo_id WHERE p.project_id=? AND "
      "o.preview_sha256 IS NULL ORDER BY o.id LIMIT ?");
  st.bind(1, project_id).bind(2, kMaxRows);
  std::vector<ObservationCandidate> rows = store::rows_of<ObservationCandidate>(st);
  // The tier flag is not a column; it is derived here, and it later selects both the tier to check
  // and the kind of upload to digest.
  for (ObservationCandidate& c : rows) c.detail = is_detail_tier(c.prompt_version);
  return {total, std::move(rows)};
}

Proof prove(const ObservationCandidate& row, const UploadDigest& upload_digest, const fs::path& scratch_parent) {
  // The cheap checks on stored text come before any file is read. A row not marked as detail must
  // name the page tier exactly, so an observation from any other pipeline is refused.
  if (!names_tier(row.prompt_version, row.detail ? kDetailTier : kPageTier)) return {{}, "pipeline_changed"};
  if (row.photo_hash != row.content_sha256) return {{}, "original_changed"};
  if (!regular_file(row.original_path)) return {{}, "original_missing"};
  std::string current;
  try {
    current = upload_digest(row.preview_path, row.detail);
  } catch (const AppError&) {
    return {{}, "preview_unreadable"};
  }
  std::string rebuilt;
  std::string reason;
  try {
    // The rebuilt previews are the photographer's pictures: another user can neither enter nor
    // list the folder, and it goes with them.
    const platform::ScratchFolder folder(scratch_parent, "observation-backfill-");
    reason = rebuilt_upload(row, folder.path(), upload_digest, rebuilt);
  } catch (...) {
    reason = "original_unreadable";
  }
  if (!reason.empty()) return {{}, reason};
  // Equal digests show that the cached preview still yields the upload that the unchanged original
  // yields; if they differ, neither can be taken as what the observation was made from.
  if (rebuilt != current) return {{}, "cache_differs"};
  return {current, {}};
}

json::Value audit_observation_pixel_versions(const store::Store& store, const fs::path& scratch_parent,
                                             const std::string& project_id, const UploadDigest& upload_digest) {
  std::int64_t row_count = 0;
  const auto rows = proven_rows(store, scratch_parent, project_id, upload_digest, row_count);
  return ledger(rows, row_count, false, 0);
}

MaintenanceReply backfill_observation_pixel_versions(const store::Store& store, const fs::path& scratch_parent,
                                                     const std::string& project_id, const UploadDigest& upload_digest,
                                                     const DraftRecheck& recheck) {
  std::int64_t row_count = 0;
  const auto rows = proven_rows(store, scratch_parent, project_id, upload_digest, row_count);
  std::int64_t written = 0;
  std::vector<std::string> photos;
  std::size_t tried = 0;
  for (const auto& [row, proof] : rows) {
    if (!proof.proven()) continue;
    // Counts proven rows attempted, not rows written: the 501st proven row ends the loop even if
    // some earlier updates changed nothing. Refused rows do not use up the limit.
    if (tried++ == kMaxWrites) break;
    // One statement each, committed at once: the first writer of a pixel version wins.
    store::Lease db = store.lease();
    store::Statement st = db.prepare("UPDATE photo_observations SET preview_sha256=? WHERE id=? AND preview_sha256 IS NULL");
    st.bind(1, proof.version).bind(2, row.observation_id);
    // The row gained a version, or disappeared, after it was loaded; it is not counted and its
    // photo is not re-checked on its account.
    if (st.run() != 1) continue;
    ++written;
    // A photo can have several observations, but is handed to the re-check once.
    if (std::find(photos.begin(), photos.end(), row.photo_id) == photos.end()) photos.push_back(row.photo_id);
  }
  MaintenanceReply out{ledger(rows, row_count, true, written), false};
  if (written >= 1) {
    attach_recheck(out.reply, [&] { return recheck.photos(store, project_id, photos, 200, 2000); });
    // The conditional yields a copy, or a null value when no report was attached, and the
    // reference keeps it alive. A null report leaves the flag false.
    const json::Value& report = out.reply.contains("recheck") ? out.reply["recheck"] : json::Value();
    out.drafts_updated = report.is_object() && report.contains("recheckedDrafts") &&
                         positive_integer(report["recheckedDrafts"]);
  }
  return out;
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
      // Looking up a new reason inserts null, which becomes 1; later rows add to it, so three rows
      // with one reason end at 3.
      n = n.is_null() ? 1 : n.get<std::int64_t>() + 1;
    }
    // Only the listing is capped; the counts still cover the rows past the fiftieth.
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
    // Proven rows this call did not write itself, whether beyond the limit or taken by another
    // writer: 620 ready with 498 written gives 122.
    out["remaining"] = std::max<std::int64_t>(0, ready - written);
  }
  return out;
}

}  // namespace halvesta::images::observation_backfill
