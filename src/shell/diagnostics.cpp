/*
 * Builds a read-only health report: collect takes the row counts in one database transaction, then
 * measures the data root with storage, tests recent backups with check_backups and adds the
 * stored-text check. FileUsage is the tally shared by the file steps: whatever cannot be measured
 * becomes a skipped entry and clears complete, and storage folds five such tallies into one total
 * and one flag. Failing counts or a throwing storage scan abort the report, while a throwing
 * stored-text check only marks its own part incomplete.
 */
#include "shell/diagnostics.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <utility>

#include "base/text.h"
#include "shell/config.h"
#include "store/db.h"
#include "store/domain.h"
#include "store/migration_runner.h"

namespace halvesta::shell::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupPrefix = "projects.backup-before-";
constexpr std::string_view kBackupSuffix = ".sqlite";
constexpr std::string_view kNotice =
    "诊断仅含数量、文件大小与提供方就绪状态，不含照片内容、文件名、本地路径、备注或密钥；仅在主动复制后写入剪贴板，不会自动发送。";

// The tally for something that could not be looked at: no bytes, no files, one skipped entry, not
// complete.
FileUsage skipped_one() { return {0, 0, 1, false}; }

// Names on disk may hold bytes that are not UTF-8; the lossy conversion makes them fit for JSON
// text.
std::string file_name(const fs::path& p) { return base::lossy_utf8(p.filename().string()); }

std::string quick_check(const fs::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, so it is closed here too; closing
    // null does nothing.
    sqlite3_close(db);
    return "unreadable";
  }
  // The starting value is also the result for every failure not told apart below, so "ok" needs a
  // first row that says exactly that.
  std::string status = "corrupt";
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
  // Opening does not read the file header, so a file that is no database shows up only in prepare
  // or step; both leave their code in rc.
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(st, 0);
    if (text && std::string_view(reinterpret_cast<const char*>(text)) == "ok") status = "ok";
  } else if ((rc & 0xff) == SQLITE_NOTADB) {
    // Masking with 0xff reduces an extended result code to its primary one before the comparison.
    status = "unreadable";
  }
  // The statement has to go before the connection, which sqlite3_close refuses to close while one
  // is left. Finalizing null, after a failed prepare, does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return status;
}

}  // namespace

void FileUsage::file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // SQLite's -wal and -shm files come and go with its connections, so a missing one is normal
    // and the tally stays complete.
    if (errno == ENOENT) return;
    ++skipped_entries;
    complete = false;
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    ++skipped_entries;
    complete = false;
    return;
  }
  bytes += static_cast<std::uint64_t>(st.st_size);
  ++files;
}

json::Ordered FileUsage::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["bytes"] = bytes;
  o["files"] = files;
  o["skippedEntries"] = skipped_entries;
  o["complete"] = complete;
  return o;
}

json::Ordered Storage::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["database"] = database.to_json();
  o["wal"] = wal.to_json();
  o["sharedMemory"] = shared_memory.to_json();
  o["cache"] = cache.to_json();
  o["backups"] = backups.to_json();
  json::Ordered checked = json::Ordered::array();
  for (const auto& b : backups_checked) {
    json::Ordered h = json::Ordered::object();
    h["name"] = b.name;
    h["bytes"] = b.bytes;
    h["status"] = b.status;
    checked.push_back(std::move(h));
  }
  o["backupsChecked"] = std::move(checked);
  o["totalBytes"] = total_bytes;
  o["complete"] = complete;
  o["cacheLimitBytes"] = cache_limit_bytes;
  o["scanLimitEntries"] = scan_limit_entries;
  return o;
}

// The prefix has 23 characters and the suffix 7, so a name needs at least 30; at exactly 30
// nothing stands between them and it still matches.
bool is_backup_name(std::string_view name) {
  return name.size() >= kBackupPrefix.size() && name.substr(0, kBackupPrefix.size()) == kBackupPrefix &&
         name.size() >= kBackupPrefix.size() + kBackupSuffix.size() &&
         name.substr(name.size() - kBackupSuffix.size()) == kBackupSuffix;
}

FileUsage directory(const fs::path& folder, bool backups_mode, std::uint64_t limit) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    // A cache folder not yet created counts as empty, but in backups mode the folder is the data
    // root itself, whose absence is a problem to show.
    if (errno == ENOENT && !backups_mode) return {};
    return skipped_one();
  }
  if (!S_ISDIR(st.st_mode)) return skipped_one();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return skipped_one();
  FileUsage usage;
  std::uint64_t read = 0;
  for (fs::directory_iterator end; it != end;) {
    // The limit counts every entry read, including names that backups mode passes over. With a
    // limit of 3 and five entries, three are read and the rest show as one skipped entry; with
    // exactly three entries the loop ends first and the tally stays complete.
    if (read >= limit) {
      ++usage.skipped_entries;
      usage.complete = false;
      break;
    }
    ++read;
    const fs::path entry = it->path();
    if (!backups_mode || is_backup_name(file_name(entry))) {
      struct stat es {};
      // lstat does not follow links, so a link or a subfolder counts as skipped and makes the
      // tally incomplete.
      if (::lstat(entry.c_str(), &es) != 0 || !S_ISREG(es.st_mode)) {
        ++usage.skipped_entries;
        usage.complete = false;
      } else {
        usage.bytes += static_cast<std::uint64_t>(es.st_size);
        ++usage.files;
      }
    }
    // The error-code form is used because ++ would throw on a failed read.
    it.increment(ec);
    if (ec) {  // an entry that cannot be read ends the listing
      ++usage.skipped_entries;
      usage.complete = false;
      break;
    }
  }
  return usage;
}

Storage storage(const fs::path& root, std::uint64_t limit, std::uint64_t cache_budget) {
  Storage s;
  s.cache_limit_bytes = cache_budget;
  s.scan_limit_entries = limit;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    s.database = s.wal = s.shared_memory = s.cache = s.backups = skipped_one();
    s.total_bytes = 0;
    s.complete = false;
    return s;
  }
  const fs::path database = root / store::kDatabaseFileName;
  struct stat db {};
  // Unlike its two side files, the main database has to be there, so its absence is a skipped
  // entry.
  if (::lstat(database.c_str(), &db) == 0 && S_ISREG(db.st_mode)) {
    s.database = {static_cast<std::uint64_t>(db.st_size), 1, 0, true};
  } else {
    s.database = skipped_one();
  }
  // += appends to the file name without a separator, where / would look for a child of the
  // database file. It works on a temporary copy, so database stays unchanged for the next line.
  s.wal.file(fs::path(database) += "-wal");
  s.shared_memory.file(fs::path(database) += "-shm");
  s.cache = directory(root / "cache", false, limit);
  s.backups = directory(root, true, limit);
  s.total_bytes = 0;
  s.complete = true;
  // One incomplete tally makes the whole incomplete, and total_bytes is then the sum of what could
  // be measured.
  for (const FileUsage* u : {&s.database, &s.wal, &s.shared_memory, &s.cache, &s.backups}) {
    s.total_bytes += u->bytes;
    s.complete = s.complete && u->complete;
  }
  return s;
}

std::vector<BackupHealth> check_backups(const fs::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return {};
  struct Candidate {
    fs::path path;
    std::string name;
    std::optional<std::pair<std::int64_t, std::int64_t>> mtime;  // seconds, nanoseconds
  };
  std::vector<Candidate> found;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = file_name(it->path());
    if (!is_backup_name(name)) continue;
    Candidate c{it->path(), name, std::nullopt};
    struct stat es {};
    // A failed lstat leaves the time empty but keeps the candidate, so it can still be reported.
    if (::lstat(c.path.c_str(), &es) == 0) c.mtime = std::pair<std::int64_t, std::int64_t>(es.st_mtim.tv_sec, es.st_mtim.tv_nsec);
    found.push_back(std::move(c));
  }
  // Newest first; an unreadable time sorts last.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    // Two candidates without a time compare as equal, which keeps the ordering valid for the sort
    // and leaves them in listing order.
    if (!b.mtime) return a.mtime.has_value();
    if (!a.mtime) return false;
    return *a.mtime > *b.mtime;
  });
  std::vector<BackupHealth> out;
  // quick_check reads through a database's pages, so that work is held to five files; of eight
  // backups, the last three in this order are left out.
  for (std::size_t i = 0; i < found.size() && i < 5; ++i) {
    // A candidate that is not a regular file stays in the result with 0 bytes and this status.
    BackupHealth h{found[i].name, 0, "unreadable"};
    struct stat es {};
    if (::lstat(found[i].path.c_str(), &es) == 0 && S_ISREG(es.st_mode)) {
      h.bytes = static_cast<std::uint64_t>(es.st_size);
      h.status = quick_check(found[i].path);
    }
    out.push_back(std::move(h));
  }
  return out;
}

json::Ordered stored_texts_json(const store::StoredTextsCheck& check) {
  json::Ordered damaged = json::Ordered::array();
  for (const store::DamagedStream& d : check.damaged) {
    json::Ordered entry = json::Ordered::object();
    entry["projectId"] = d.project_id;
    entry["stream"] = d.stream;
    entry["texts"] = d.texts;
    entry["firstPosition"] = d.first_position;
    damaged.push_back(std::move(entry));
  }
  json::Ordered out = json::Ordered::object();
  out["checked"] = check.checked;
  out["complete"] = check.complete;
  out["damaged"] = std::move(damaged);
  return out;
}

json::Ordered collect(const store::Store& store, const fs::path& cache_dir, const agent::AiConfig& provider,
                      std::uint64_t cache_budget) {
  // storage measures root / "cache", so its cache tally describes cache_dir only if that is the
  // folder's name. A bare relative name has no parent and is refused below.
  fs::path root = cache_dir.parent_path();
  if (root.empty()) throw AppError("DIAGNOSTICS_UNAVAILABLE", "存储统计暂不可用");

  // The nine counts, taken in this order, reported under keys in ascending order.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kCounts = {{
      {"projects", "projects"},
      {"photos", "photos"},
      {"decisions", "photo_decisions"},
      {"agentTasks", "agent_tasks"},
      {"drafts", "drafts"},
      {"toolCalls", "tool_calls"},
      {"observations", "photo_observations"},
      {"evidence", "preference_evidence"},
      {"hypotheses", "preference_hypotheses"},
  }};
  std::map<std::string, std::int64_t> counts;
  std::int64_t failed_tasks = 0;
  std::int64_t migrations = 0;
  try {
    // The lease lasts only for this block, so it is not held during the file scans that follow.
    store::Lease db = store.lease();
    // One transaction makes all eleven counts describe the same state, so failed tasks cannot
    // outnumber agent tasks.
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    auto count = [&db](const std::string& sql) {
      store::Statement st = db.prepare(sql);
      if (!st.step()) throw AppError::database("no count");
      return st.int64_at(0);
    };
    // SQL cannot bind a table name as a parameter, so it is joined into the text; the names come
    // from the constant list above.
    for (const auto& [key, table] : kCounts) counts[std::string(key)] = count("SELECT COUNT(*) FROM " + std::string(table));
    failed_tasks = count("SELECT COUNT(*) FROM agent_tasks WHERE state='failed'");
    migrations = count("SELECT COUNT(*) FROM " + std::string(store::kLedgerTable) + " WHERE success = 1");
    tx.commit();
  } catch (const std::exception&) {
    throw AppError("DIAGNOSTICS_UNAVAILABLE", "无法读取诊断计数，请重试；项目数据未修改");
  }

  Storage usage;
  try {
    usage = storage(root, kScanLimitEntries, cache_budget);
  } catch (const std::exception&) {
    throw AppError("DIAGNOSTICS_UNAVAILABLE", "存储统计暂不可用，请重试");
  }
  // Set only after the scan, since assigning the result of storage replaces the whole struct.
  usage.backups_checked = check_backups(root);
  // A store that cannot be read through here is told as a check that did not finish.
  store::StoredTextsCheck texts;
  try {
    texts = store::check_stored_texts(store, kStoredTextsBudget, kStoredTextsBatch);
  } catch (const std::exception&) {
    texts.complete = false;
  }

  json::Ordered report = json::Ordered::object();
  report["schemaVersion"] = 1u;
  report["collectedAt"] = store::timestamp();
  report["appVersion"] = std::string(config::kVersion);
  // Only these three provider fields are copied, as the notice tells the user that no key is
  // included.
  json::Ordered p = json::Ordered::object();
  p["providerId"] = provider.providerId;
  p["ready"] = provider.ready;
  // Both arms are wrapped to give the conditional one type; without a source the key stays in the
  // report as null.
  p["keySource"] = provider.keySource ? json::Ordered(*provider.keySource) : json::Ordered(nullptr);
  report["provider"] = std::move(p);
  json::Ordered database = json::Ordered::object();
  for (const auto& [key, n] : counts) database[key] = n;  // ascending key order
  report["database"] = std::move(database);
  report["failedAgentTasks"] = failed_tasks;
  report["migrationsApplied"] = migrations;
  report["storage"] = usage.to_json();
  report["storedTexts"] = stored_texts_json(texts);
  report["notice"] = kNotice;
  return report;
}

}  // namespace halvesta::shell::diagnostics
