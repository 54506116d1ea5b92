#pragma once
// "get_diagnostics": a privacy-safe health report of the local installation — row counts, the
// model provider's readiness, disk usage of the data root, a quick check of the newest
// pre-upgrade backups, and the kept audit texts found damaged, by project and stream. It only
// reads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "policy/ai_settings.h"
#include "store/db.h"
#include "store/stored_text.h"

namespace halvesta::shell::diagnostics {

inline constexpr std::uint64_t kScanLimitEntries = 100000;
// The check of the kept audit texts reads at most this many bytes of their decoded bodies, in
// leases of at most kStoredTextsBatch each (writers wait for one batch at most).
inline constexpr std::uint64_t kStoredTextsBudget = 256u << 20;
inline constexpr std::uint64_t kStoredTextsBatch = 8u << 20;

struct FileUsage {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t skipped_entries = 0;
  bool complete = true;

  // Counts one file (metadata read without following links): a missing file changes nothing;
  // anything but a regular file, or an unreadable entry, is skipped.
  void file(const std::filesystem::path& path);
  json::Ordered to_json() const;
};

struct BackupHealth {
  std::string name;
  std::uint64_t bytes = 0;
  std::string status;  // "ok", "corrupt" or "unreadable"
};

struct Storage {
  FileUsage database, wal, shared_memory, cache, backups;
  std::vector<BackupHealth> backups_checked;
  std::uint64_t total_bytes = 0;
  bool complete = false;
  std::uint64_t cache_limit_bytes = 0;
  std::uint64_t scan_limit_entries = 0;
  json::Ordered to_json() const;
};

// A name of a pre-upgrade backup: "projects.backup-before-" + anything + ".sqlite".
bool is_backup_name(std::string_view name);
// The regular files directly inside `folder` (not below); in backups mode only backup names.
FileUsage directory(const std::filesystem::path& folder, bool backups_mode, std::uint64_t limit);
// Disk usage of the data root; never fails (problems show as skipped entries).
Storage storage(const std::filesystem::path& data_root, std::uint64_t limit, std::uint64_t cache_budget);
// "PRAGMA quick_check" of the five newest backups, newest first; never fails.
std::vector<BackupHealth> check_backups(const std::filesystem::path& data_root);
// The report's `storedTexts`: {"checked","complete","damaged":[{"projectId","stream","texts",
// "firstPosition"}]}.
json::Ordered stored_texts_json(const store::StoredTextsCheck& check);

// The whole report. Throws AppError "DIAGNOSTICS_UNAVAILABLE" when the counts or the storage
// scan cannot be taken.
// `provider` is the AI settings view of the engine.
json::Ordered collect(const store::Store& store, const std::filesystem::path& cache_dir,
                      const agent::AiConfig& provider, std::uint64_t cache_budget);

}  // namespace halvesta::shell::diagnostics
