/*
 * Diagnoses the thumbnail and preview of photos and rebuilds those that no longer open. Each photo
 * travels as a job read from its row; the diagnosis gives one outcome, checking the original
 * first, then the cache directory, then each file's recorded name and header, and only
 * "needs_repair" lets a rebuild delete anything. The commands look up their jobs under a database
 * lease that ends before the file work starts through `background`. The whole-project repair runs
 * the audit first and feeds what it finds into the repair, which diagnoses each job again with the
 * original's digest.
 */
#include "images/preview_audit.h"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include "base/record.h"
#include "base/text.h"
#include "images/background.h"
#include "images/image_pipeline.h"
#include "platform/image_codecs.h"
#include "store/project_view.h"

namespace halvesta::images {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHealthy = "这两份派生文件本来就能读，没有改写";
constexpr std::string_view kNeedsRepair = "有一档派生文件现在读不出来，只读原图就能重算";
constexpr std::string_view kOriginalMissing = "原图不在这台机器上，先重新定位这张照片才能重算";
constexpr std::string_view kOriginalChanged =
    "原图内容已经和库里记录的不一致：这里不替它决定，要在照片上确认\"内容更新\"另走一步";
constexpr std::string_view kChangedDuringRepair = "重算期间原图又变了，留下的文件不作数";
constexpr std::string_view kSuspiciousPath = "库里记的缓存位置不是本应用按这份指纹命名的文件，先不覆盖";
constexpr std::string_view kCacheUnavailable = "缓存目录现在打不开，先不覆盖";
constexpr std::string_view kRepaired = "已只读原图重新算出派生文件";
constexpr std::string_view kStillUnreadable = "坏掉的派生文件没能删掉，重算没有换掉它，现在仍然读不出来";
// Bounds one listing of a project. With 6000 photos the ledger shows total 6000 and scanned 5000.
constexpr std::size_t kMaxJobs = 5000;
// A longer list of named photos is refused, while `repair_all` takes the first 200 and counts the
// rest as remaining. The refusal text spells out 200, so it has to change with this value.
constexpr std::size_t kMaxRepairs = 200;
// The header of a derived JPEG (markers, tables and an embedded profile) fits here in practice;
// a file whose header does not is read whole.
constexpr std::size_t kHeaderPrefix = 256 * 1024;

PreviewDiagnosis outcome(std::string_view name, std::string detail) { return {std::string(name), {}, std::move(detail)}; }

bool regular_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Resolves links and relative parts, so two spellings of one directory compare equal in
// `recorded_in_cache`. A path that does not exist, or is not a directory, gives nothing.
std::optional<fs::path> resolved_directory(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
  return canonical;
}

bool header_reads(std::string_view bytes, platform::ImageFormat format) {
  try {
    platform::read_info(bytes, format, platform::DecodeLimits{});
    return true;
  } catch (const platform::CodecError&) {
    return false;
  }
}

// Opens as an image of the format its extension names, reading the header only. A cache file is
// the file itself: a link at its name is not readable as it.
bool readable(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  const std::string ext = path.extension().string();
  // The guard matters because `substr(1)` on an empty string throws. ".JPG" becomes "jpg" before
  // the lookup.
  const platform::ImageFormat format = platform::format_for_extension(base::to_lower_ascii(ext.empty() ? ext : ext.substr(1)));
  if (format == platform::ImageFormat::Unknown) return false;
  std::ifstream in(path, std::ios::binary);
  std::string head(kHeaderPrefix, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // The buffer shrinks to what was really read. A 40 KiB file leaves 40 KiB, less than the prefix,
  // so a header that fails is final; from 256 KiB on, the whole file gets a second try.
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (header_reads(head, format)) return true;
  if (head.size() < kHeaderPrefix) return false;  // that was the whole file
  try {
    return header_reads(read_file_bytes(path), format);
  } catch (const AppError&) {
    return false;
  }
}

// The recorded path is the cache file this digest names: the expected name in the cache directory.
bool recorded_in_cache(const std::string& recorded, const std::string& expected_name, const fs::path& cache) {
  const fs::path path(recorded);
  const std::string name = path.filename().string();
  if (name.empty() || !base::is_valid_utf8(name) || name != expected_name) return false;
  if (path.parent_path().empty()) return false;
  // Only the directory is resolved, not the file name, so a link at the name itself passes here
  // and is judged by `readable`. The comparison needs `cache` to be canonical already, as
  // `diagnose_preview_job` hands it over.
  const std::optional<fs::path> parent = resolved_directory(path.parent_path());
  return parent && *parent == cache;
}

PreviewRepair report(const PreviewJob& job, const PreviewDiagnosis& d, std::vector<std::string> rebuilt = {}) {
  return {job.photo_id, job.filename, d.outcome, std::move(rebuilt), d.detail};
}

// Diagnoses, deletes, rebuilds, then reads back. The order is fixed: the diagnosis confirms that
// the original still has the recorded content before a file is deleted, and the files must be gone
// before `detail::prepare` runs. When the rebuild fails, the deleted files stay missing, which a
// later diagnosis reports as "needs_repair" again as long as the original still passes its checks.
PreviewRepair repair_one(const fs::path& cache_dir, const PreviewJob& job, const detail::RepairHooks& hooks) {
  const PreviewDiagnosis d = diagnose_preview_job(cache_dir, job, true);
  if (d.outcome != "needs_repair") return report(job, d);
  const std::optional<fs::path> cache = resolved_directory(cache_dir);
  if (!cache) return report(job, outcome("cache_path_suspicious", std::string(kCacheUnavailable)));
  for (const auto& [kind, path] : d.failing) {
    if (hooks.remove) {
      hooks.remove(path);
    } else {
      std::error_code ignored;
      // The error is dropped because the read-back below decides: what could not be removed is
      // still unreadable there. A link at this name is removed itself, not its target.
      fs::remove(path, ignored);
    }
  }
  if (hooks.before_prepare) hooks.before_prepare();
  PreparedPhoto prepared;
  try {
    prepared = detail::prepare(job.original_path, *cache, hooks.during_prepare);
  } catch (const AppError& e) {
    if (e.code() == "FILE_CHANGED") return report(job, outcome("original_changed", std::string(kChangedDuringRepair)));
    return report(job, outcome("original_unreadable", "原图重算失败：" + e.message()));
  }
  // The rebuild names its files by the digest it read: when the original changed after the
  // content check, it wrote another digest's files and the recorded ones are still missing.
  if (prepared.content_sha256 != job.content_sha256)
    return report(job, outcome("original_changed", std::string(kChangedDuringRepair)));
  // A file that could not be deleted is still there, and the rebuild leaves an existing file alone.
  std::vector<std::string> rebuilt;
  // Each file from the diagnosis must open again at its recorded path; one failure drops the whole
  // list, so `rebuilt` is reported only when complete.
  for (const auto& [kind, path] : d.failing) {
    if (!readable(path)) return report(job, outcome("needs_repair", std::string(kStillUnreadable)));
    rebuilt.push_back(kind);
  }
  return report(job, outcome("repaired", std::string(kRepaired)), std::move(rebuilt));
}

// The view is thrown away; the call is made for the error it raises when the project may not be
// used.
void check_project(const store::Store& store, const std::string& project_id) {
  store::snapshot(store, project_id, false, store::EventTexts::Compact);
}

PreviewJob job_from_row(const store::Statement& st, std::string photo_id) {
  return {std::move(photo_id),           st.text("filename"),       st.text("original_path"),
          st.text("content_sha256"),     st.text("thumbnail_path"), st.text("preview_path")};
}

}  // namespace

}  // namespace halvesta::images

#include "images/preview_audit.declarations.h"

namespace halvesta::images {

json::Ordered to_json(const PreviewRepair& r) { return record::ordered(r); }

// The first failed check decides the outcome. Without `content_check` the original only has to
// exist, so an audit may say "needs_repair" for a photo whose original has changed; the repair
// then answers "original_changed" and deletes nothing.
PreviewDiagnosis diagnose_preview_job(const fs::path& cache_dir, const PreviewJob& job, bool content_check) {
  if (!regular_file(job.original_path)) return outcome("original_missing", std::string(kOriginalMissing));
  if (content_check) {
    std::string digest;
    try {
      digest = fingerprint(job.original_path);
    } catch (const AppError& e) {
      return outcome("original_unreadable", "原图现在也读不出来：" + e.message());
    }
    if (digest != job.content_sha256) return outcome("original_changed", std::string(kOriginalChanged));
  }
  const std::optional<fs::path> cache = resolved_directory(cache_dir);
  if (!cache)
    return outcome("cache_path_suspicious", "缓存目录 " + base::lossy_utf8(cache_dir.string()) + " 现在打不开，先不覆盖");
  PreviewDiagnosis d{"healthy", {}, std::string(kHealthy)};
  const std::pair<std::string, std::pair<const std::string*, std::string>> kinds[] = {
      {"thumbnail", {&job.thumbnail_path, thumbnail_name(job.content_sha256)}},
      {"preview", {&job.preview_path, preview_name(job.content_sha256)}}};
  for (const auto& [kind, recorded] : kinds) {
    // One path out of place returns at once and drops what the loop has already gathered, so a
    // broken thumbnail beside a misplaced preview is not deleted either.
    if (!recorded_in_cache(*recorded.first, recorded.second, *cache))
      return outcome("cache_path_suspicious", std::string(kSuspiciousPath));
    if (!readable(*recorded.first)) d.failing.emplace_back(kind, *recorded.first);
  }
  if (!d.failing.empty()) {
    d.outcome = "needs_repair";
    d.detail = kNeedsRepair;
  }
  return d;
}

std::vector<PreviewRepair> audit_jobs(const fs::path& cache_dir, const std::vector<PreviewJob>& jobs) {
  std::vector<PreviewRepair> out;
  out.reserve(jobs.size());
  for (const PreviewJob& job : jobs) out.push_back(report(job, diagnose_preview_job(cache_dir, job, false)));
  return out;
}

std::vector<PreviewRepair> repair_jobs(const fs::path& cache_dir, const std::vector<PreviewJob>& jobs) {
  return detail::repair_jobs(cache_dir, jobs, {});
}

std::vector<PreviewRepair> detail::repair_jobs(const fs::path& cache_dir, const std::vector<PreviewJob>& jobs,
                                               const RepairHooks& hooks) {
  std::vector<PreviewRepair> out;
  out.reserve(jobs.size());
  // Jobs run one after another, each with a fresh diagnosis. A photo named twice is normally
  // "healthy" the second time, once the first turn has repaired it.
  for (const PreviewJob& job : jobs) out.push_back(repair_one(cache_dir, job, hooks));
  return out;
}

PreviewRepair inspect_preview_job(const fs::path& cache_dir, const PreviewJob& job) {
  return report(job, diagnose_preview_job(cache_dir, job, true));
}

PreviewJob preview_job(const store::Store& store, const std::string& project_id, const std::string& photo_id) {
  store::Lease db = store.lease();
  store::Statement st = db.prepare(
      "SELECT filename,original_path,content_sha256,thumbnail_path,preview_path FROM photos WHERE project_id=? AND "
      "id=?");
  st.bind(1, project_id).bind(2, photo_id);
  if (!st.step()) throw AppError("NOT_FOUND", "照片不在该项目中");
  return job_from_row(st, photo_id);
}

std::pair<std::int64_t, std::vector<PreviewJob>> project_jobs(const store::Store& store,
                                                              const std::string& project_id) {
  store::Lease db = store.lease();
  store::Statement count = db.prepare("SELECT COUNT(*) FROM photos WHERE project_id=?");
  count.bind(1, project_id);
  count.require_row();
  const std::int64_t total = count.int64_at(0);
  store::Statement st = db.prepare(
      "SELECT id,filename,original_path,content_sha256,thumbnail_path,preview_path FROM photos WHERE project_id=? "
      "ORDER BY filename,id LIMIT ?");
  st.bind(1, project_id).bind(2, static_cast<std::int64_t>(kMaxJobs));
  std::vector<PreviewJob> jobs;
  while (st.step()) jobs.push_back(job_from_row(st, st.text("id")));
  return {total, std::move(jobs)};
}

PreviewRepair inspect_photo_preview(const store::Store& store, const fs::path& cache_dir,
                                    const std::string& project_id, const std::string& photo_id) {
  check_project(store, project_id);
  const PreviewJob job = preview_job(store, project_id, photo_id);
  // The lambda borrows `job` and `cache_dir` from this frame, so `background` has to finish before
  // the function returns.
  return background([&] { return inspect_preview_job(cache_dir, job); });
}

json::Value audit_photo_previews(const store::Store& store, const fs::path& cache_dir,
                                 const std::string& project_id) {
  check_project(store, project_id);
  // Not a structured binding: the lambda below takes the jobs (clang before 16 cannot).
  const auto listed = project_jobs(store, project_id);
  const auto& jobs = listed.second;
  return preview_audit::ledger(background([&] { return audit_jobs(cache_dir, jobs); }), listed.first);
}

std::vector<PreviewRepair> repair_photo_previews(const store::Store& store, const fs::path& cache_dir,
                                                 const std::string& project_id,
                                                 const std::vector<std::string>& photo_ids) {
  if (photo_ids.empty()) throw AppError("INVALID_INPUT", "没有要点名的照片");
  if (photo_ids.size() > kMaxRepairs) throw AppError("INVALID_INPUT", "一次最多修复 200 张");
  check_project(store, project_id);
  std::vector<PreviewJob> jobs;
  // Every id is looked up before the first repair, so one unknown id throws while no file has been
  // touched.
  for (const std::string& id : photo_ids) jobs.push_back(preview_job(store, project_id, id));
  return background([&] { return repair_jobs(cache_dir, jobs); });
}

// Audits, selects, repairs, then sums up. The ledger comes from the audit before the repair, so
// its counts show the state that was found; only its `items` are replaced by the repair results.
MaintenanceReply repair_all(const store::Store& store, const fs::path& cache_dir, const std::string& project_id,
                            const DraftRecheck& recheck) {
  check_project(store, project_id);
  const auto listed = project_jobs(store, project_id);
  const std::int64_t total = listed.first;
  const auto& jobs = listed.second;  // named apart for the lambda below
  const std::vector<PreviewRepair> first = background([&] { return audit_jobs(cache_dir, jobs); });
  std::vector<PreviewJob> selected;
  std::int64_t broken = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // `audit_jobs` returns one entry per job in the same order, so index `i` joins a result to its
    // job.
    if (first[i].outcome != "needs_repair") continue;
    ++broken;
    if (selected.size() < kMaxRepairs) selected.push_back(jobs[i]);
  }
  const std::vector<PreviewRepair> repairs =
      selected.empty() ? std::vector<PreviewRepair>{} : background([&] { return repair_jobs(cache_dir, selected); });
  std::int64_t repaired = 0, refused = 0;
  json::Value items = json::Value::array();
  for (const PreviewRepair& r : repairs) {
    // A photo found healthy by now, mended since the audit, counts as neither; a file still
    // unreadable counts as refused.
    if (r.outcome == "repaired")
      ++repaired;
    else if (r.outcome != "healthy")
      ++refused;
    if (items.size() < 50) items.push_back(json::Value(to_json(r)));
  }
  MaintenanceReply out{preview_audit::ledger(first, total), false};
  out.reply["repaired"] = repaired;
  out.reply["refused"] = refused;
  // Counts only what the limit left out: 250 broken photos give 50 here, however many of the 200
  // were refused.
  out.reply["remaining"] = std::max<std::int64_t>(0, broken - static_cast<std::int64_t>(kMaxRepairs));
  out.reply["items"] = std::move(items);
  if (repaired >= 1) {
    attach_recheck(out.reply, [&] { return recheck.project(store, project_id, 200); });
    out.drafts_updated = true;
  }
  return out;
}

namespace preview_audit {

// Every entry lands in exactly one of three counts, so they add up to `scanned`. One "healthy",
// one "needs_repair" and two "original_missing" entries give 1, 1 and blocked 2, with `reasons`
// holding 2 for "original_missing".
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
