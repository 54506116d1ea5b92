#pragma once
// The files that hold a store on disk, for start-up's permissions and its report of a store that
// cannot be opened.
#include <filesystem>
#include <vector>

namespace halvesta::store {

// The files of a database beside it: the file itself, its "-wal", "-shm" and "-journal" files,
// and its pre-upgrade backups; those that exist, the backups newest first (by modification time).
struct DatabaseFiles {
  std::vector<std::filesystem::path> store;    // the database and its journal files
  std::vector<std::filesystem::path> backups;  // newest first
};
DatabaseFiles database_files(const std::filesystem::path& database_path);

}  // namespace halvesta::store
