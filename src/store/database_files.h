#pragma once
// The files that hold a store on disk, for start-up's permissions and its report of a store that
// cannot be opened.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/domain.h"

namespace halvesta::store {

// The files of a database beside it: the file itself, its "-wal", "-shm" and "-journal" files,
// and its pre-upgrade backups; those that exist, the backups newest first (by modification time).
struct DatabaseFiles {
  std::vector<std::filesystem::path> store;    // the database and its journal files
  std::vector<std::filesystem::path> backups;  // newest first
};
DatabaseFiles database_files(const std::filesystem::path& database_path);

// Whether the file holds a whole SQLite database as far as its header tells: the format's magic
// and at least as many bytes as the pages the header counts. A copy cut short fails this; it
// reads 100 bytes, so it can be asked of large backups.
bool looks_whole(const std::filesystem::path& database_file);

// Whether the failure is a full disk (or a full quota), by the error number it carries: SQLite's
// "database or disk is full" carries ENOSPC, as the system's own failures do.
bool is_full_disk(const AppError& error);

// The sentence that names a full disk beside a refusal: what the refused step needs (left out when
// 0), what the disk of the database's folder has left and, when pre-upgrade backups lie there,
// which ones and how much they hold (the program never removes them; the user may move them).
std::string full_disk_text(const std::filesystem::path& database_path, std::uintmax_t needed);

// The failure text of a store operation a full disk stopped (SQLite's code 13): that the disk is
// full, which one (the folder of the database) and what it has left, that nothing of the operation
// was kept and that it can be tried again once there is room, then SQLite's own text (`cause`).
std::string full_disk_failure_text(const std::filesystem::path& database_path, std::string_view cause);

// Bytes with one decimal in the unit that shows them: megabytes from one ("6.4 MB"), kilobytes
// below ("12.3 kB"), the units a user compares with the disk's.
std::string size_text(std::uintmax_t bytes);

// What the disk of `folder` has left for this user, when the system tells it.
std::optional<std::uintmax_t> free_bytes(const std::filesystem::path& folder);

}  // namespace halvesta::store
