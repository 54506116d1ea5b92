#include "store/database_files.h"

#include <algorithm>
#include <string>
#include <utility>

namespace halvesta::store {
namespace fs = std::filesystem;

DatabaseFiles database_files(const fs::path& database_path) {
  DatabaseFiles files;
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path p = database_path;
    p += suffix;
    if (fs::is_regular_file(fs::symlink_status(p, ec))) files.store.push_back(std::move(p));
  }
  const std::string prefix = database_path.stem().string() + ".backup-before-";
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (fs::directory_iterator it(database_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".sqlite") || !it->is_regular_file(ec)) continue;
    found.emplace_back(it->last_write_time(ec), it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
  for (auto& [time, path] : found) files.backups.push_back(std::move(path));
  return files;
}

}  // namespace halvesta::store
