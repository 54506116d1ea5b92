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

// Whether the file holds a whole SQLite database as far as its header tells: the format's magic
// and at least as many bytes as the pages the header counts. A copy cut short fails this; it
// reads 100 bytes, so it can be asked of large backups.
bool looks_whole(const std::filesystem::path& database_file);

}  // namespace halvesta::store
