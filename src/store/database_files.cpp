/*
 * Finds the files a database has on disk, judges by its header whether a database file was cut
 * short, and words the messages for a full disk. The backups are found by name in the database's
 * folder, and full_disk_text joins that list with the free space and readable sizes. Nothing here
 * writes or removes a file, and a size the system does not tell is left out of the text.
 */
#include "store/database_files.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdint>
#include <cstdio>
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
    // The status is that of the entry itself, so a symbolic link is not listed.
    if (fs::is_regular_file(fs::symlink_status(p, ec))) files.store.push_back(std::move(p));
  }
  // Must match the names backup_path builds: "a.sqlite" gives "a.backup-before-". The ending
  // tested below keeps out copies still named ".sqlite.partial", which are not verified yet.
  const std::string prefix = database_path.stem().string() + ".backup-before-";
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (fs::directory_iterator it(database_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".sqlite") || !it->is_regular_file(ec)) continue;
    found.emplace_back(it->last_write_time(ec), it->path());
  }
  // Pairs compare by time first, then by path, so backups of the same time still come in a fixed
  // order.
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
  // The 16 bytes are the 15 characters of the text and its terminating zero, which belongs to the
  // format's magic. A file shorter than 100 bytes fails here too.
  if (got != static_cast<ssize_t>(header.size()) || std::memcmp(header.data(), "SQLite format 3", 16) != 0)
    return false;
  // The header's page size (1 meaning 65,536) and its count of pages, both big-endian.
  std::uint64_t page_size = (std::uint64_t{header[16]} << 8) | header[17];
  if (page_size == 1) page_size = 65536;
  const std::uint64_t pages = (std::uint64_t{header[28]} << 24) | (std::uint64_t{header[29]} << 16) |
                              (std::uint64_t{header[30]} << 8) | header[31];
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(database_file, ec);
  // Without the test for 0 pages the product would be 0 and a file of any size would pass. With
  // 4,096-byte pages and a count of 25, the file needs at least 102,400 bytes; a longer one passes
  // as well.
  return !ec && page_size >= 512 && pages > 0 && size >= pages * page_size;
}

bool is_full_disk(const AppError& error) { return error.error_number() == ENOSPC || error.error_number() == EDQUOT; }

std::string size_text(std::uintmax_t bytes) {
  char text[32];
  if (bytes >= 999'950)  // what would read "1000.0 kB" reads "1.0 MB"
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  else
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  return text;
}

std::optional<std::uintmax_t> free_bytes(const fs::path& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return std::nullopt;
  // Counts the blocks open to ordinary users, in units of f_frsize. The cast comes first so that
  // the product is computed in the wide type.
  return static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize;
}

std::string full_disk_failure_text(const fs::path& database_path, std::string_view cause) {
  const fs::path folder = database_path.parent_path();
  std::string out = "磁盘空间不足（No space left on device）：数据文件夹 " + folder.string() + " 所在的磁盘";
  if (const auto left = free_bytes(folder)) out += "只剩 " + size_text(*left) + " 可用";
  return out + "，这次操作没有执行，什么也没有保存；腾出空间后可以再试一次（" + std::string(cause) + "）";
}

std::string full_disk_text(const fs::path& database_path, std::uintmax_t needed) {
  std::string out = "磁盘空间不足（No space left on device）：";
  if (needed > 0) out += "这一步需要约 " + size_text(needed) + "，";
  if (const auto left = free_bytes(database_path.parent_path()))
    out += "数据文件夹所在的磁盘只剩 " + size_text(*left) + " 可用";
  const std::vector<fs::path> backups = database_files(database_path).backups;
  if (backups.empty()) return out + "。";
  std::uintmax_t held = 0;
  std::string names;
  std::error_code ec;
  for (const fs::path& backup : backups) {
    const std::uintmax_t size = fs::file_size(backup, ec);
    if (!ec) held += size;
    // A backup whose size cannot be read is still named and counted, but adds nothing to the
    // total.
    names += (names.empty() ? "" : "、") + backup.string();
  }
  return out + "；其中 " + std::to_string(backups.size()) + " 个升级前备份占用 " + size_text(held) +
         "（程序不会删除它们，可以移到别的磁盘后再启动）：" + names;
}

}  // namespace halvesta::store
