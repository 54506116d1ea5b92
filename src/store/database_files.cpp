#include "store/database_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

bool looks_whole(const fs::path& database_file) {
  const int fd = ::open(database_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::array<unsigned char, 100> header{};
  const ssize_t got = ::pread(fd, header.data(), header.size(), 0);
  ::close(fd);
  if (got != static_cast<ssize_t>(header.size()) || std::memcmp(header.data(), "SQLite format 3", 16) != 0)
    return false;
  // The header's page size (1 meaning 65,536) and its count of pages, both big-endian.
  std::uint64_t page_size = (std::uint64_t{header[16]} << 8) | header[17];
  if (page_size == 1) page_size = 65536;
  const std::uint64_t pages = (std::uint64_t{header[28]} << 24) | (std::uint64_t{header[29]} << 16) |
                              (std::uint64_t{header[30]} << 8) | header[31];
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(database_file, ec);
  return !ec && page_size >= 512 && pages > 0 && size >= pages * page_size;
}

}  // namespace halvesta::store
