#pragma once
// Audit and repair of the derived files of photos: each photo's thumbnail and preview are checked
// against the cache naming of its recorded digest, unreadable ones are rebuilt from the read-only
// original, and a pass over many photos is summed up in a ledger of counts, reasons and items.
// Nothing here writes the database: a rebuilt file takes exactly the path already recorded.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "images/draft_recheck.h"
#include "store/db.h"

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

}  // namespace halvesta::images

#include "images/preview_audit.records.h"

namespace halvesta::images {

// {photoId, filename, outcome, rebuilt, detail} in this order.
json::Ordered to_json(const PreviewRepair& repair);

// The diagnosis of one job: an outcome, the derived files found unreadable (kind and recorded
// path, thumbnail first; only for "needs_repair") and a detail sentence.
struct PreviewDiagnosis {
  std::string outcome;
  std::vector<std::pair<std::string, std::string>> failing;
  std::string detail;
};

// Reads files only and never fails. The content check fingerprints the original and compares it
// with the recorded digest.
PreviewDiagnosis diagnose_preview_job(const std::filesystem::path& cache_dir, const PreviewJob& job,
                                      bool content_check);
// The diagnosis without the content check, one entry per job.
std::vector<PreviewRepair> audit_jobs(const std::filesystem::path& cache_dir, const std::vector<PreviewJob>& jobs);
// The diagnosis with the content check, and the rebuild of the unreadable files from the
// original of every job that needs it. "repaired" only when every unreadable file now reads back
// under its recorded path from the recorded content.
std::vector<PreviewRepair> repair_jobs(const std::filesystem::path& cache_dir, const std::vector<PreviewJob>& jobs);
// The diagnosis of one job with the content check; writes nothing.
PreviewRepair inspect_preview_job(const std::filesystem::path& cache_dir, const PreviewJob& job);

// The job of a photo of the project; "NOT_FOUND" "照片不在该项目中" when it is not one.
PreviewJob preview_job(const store::Store& store, const std::string& project_id, const std::string& photo_id);
// The project's photo count and its first 5000 jobs by file name, then id.
std::pair<std::int64_t, std::vector<PreviewJob>> project_jobs(const store::Store& store,
                                                              const std::string& project_id);

// The bodies of the commands; each checks that the project exists and is not archived first.
PreviewRepair inspect_photo_preview(const store::Store& store, const std::filesystem::path& cache_dir,
                                    const std::string& project_id, const std::string& photo_id);
json::Value audit_photo_previews(const store::Store& store, const std::filesystem::path& cache_dir,
                                 const std::string& project_id);
// 1 to 200 ids, each a photo of the project, repeated ids repaired as often as named.
std::vector<PreviewRepair> repair_photo_previews(const store::Store& store, const std::filesystem::path& cache_dir,
                                                 const std::string& project_id,
                                                 const std::vector<std::string>& photo_ids);
// Audits the project, repairs the first 200 photos that need it, and re-checks the agent drafts
// when at least one was repaired (then the page is told that drafts changed).
MaintenanceReply repair_all(const store::Store& store, const std::filesystem::path& cache_dir,
                            const std::string& project_id, const DraftRecheck& recheck);

namespace detail {
// Points where tests step into a repair: the deletion of an unreadable file (true when it was
// removed), and work run before the rebuild starts and inside it before its second fingerprint.
struct RepairHooks {
  std::function<bool(const std::filesystem::path&)> remove;
  std::function<void()> before_prepare;
  std::function<void()> during_prepare;
};
std::vector<PreviewRepair> repair_jobs(const std::filesystem::path& cache_dir, const std::vector<PreviewJob>& jobs,
                                       const RepairHooks& hooks);
}  // namespace detail

namespace preview_audit {

// {blocked, healthy, items, needsRepair, reasons, scanned, total}: outcome counts over `entries`,
// `reasons` for every outcome but "healthy" and "needs_repair", and the first 50 entries that are
// not "healthy" as items.
json::Value ledger(const std::vector<PreviewRepair>& entries, std::int64_t photo_count);

}  // namespace preview_audit
}  // namespace halvesta::images
