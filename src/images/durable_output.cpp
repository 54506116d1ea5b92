#include "images/durable_output.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "store/domain.h"

namespace halvesta::images::durable {

namespace fs = std::filesystem;
using store::AppError;

namespace {

constexpr std::string_view kHiddenHead = ".halvesta-", kHiddenTail = ".partial";
constexpr std::size_t kHiddenDigits = 16;
constexpr std::size_t kBuffer = std::size_t{4} << 20;

// A hidden name of a fixed length whatever the chosen one, so that a chosen name at the file
// system's limit still has one beside it.
std::string hidden_name() {
  std::string digits;
  for (char c : store::id())
    if (c != '-' && digits.size() < kHiddenDigits) digits += c;
  return std::string(kHiddenHead) + digits + std::string(kHiddenTail);
}

// The file-creation mask, read without changing it (umask(2) would, for every thread).
mode_t creation_mask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

// The mode a finished output takes: what a plain new file or folder would have under the mask.
mode_t finished_mode(bool folder) { return (folder ? 0777 : 0666) & ~creation_mask(); }

// Gives a named output that mode, synced with it; best effort (the output is whole either way).
void open_to_umask(int fd, bool folder) {
  if (::fchmod(fd, finished_mode(folder)) == 0) ::fsync(fd);
}

std::uint64_t free_bytes(const fs::path& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
}

std::string folder_text(const fs::path& folder) { return folder.string(); }

AppError full_disk(const fs::path& folder, std::uint64_t needed, bool started) {
  std::string text = "导出文件夹“" + folder_text(folder) + "”所在的磁盘空间不足：这次导出约需 " + megabytes(needed) +
                     "，那里只剩 " + megabytes(free_bytes(folder)) + " 可用";
  text += (started ? "；已写入的部分已删除（" : "，没有开始写入（") + AppError::os_error_text(ENOSPC) + "）";
  return AppError::file_io(text);
}

// A failure of the system as the export tells it: a full disk (or quota) as one.
AppError failure(int error, const fs::path& folder, std::uint64_t needed) {
  if (error == ENOSPC || error == EDQUOT) return full_disk(folder, needed, true);
  return AppError::os_error(error);
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw AppError::os_error(errno);
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) throw AppError::os_error(error);
}

bool taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Gives `from` the name `to` without replacing anything there: a rename that refuses to replace,
// or where the file system has none, a link for a file (which never replaces either) and for a
// folder a rename once nothing is there.
int rename_new(const fs::path& from, const fs::path& to, bool folder, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (!folder) {
    if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()), 0;
    if (errno != EPERM && errno != ENOTSUP) return errno;
  }
  if (taken(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kBuffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The hidden names in flight, written to the record (synced) as each begins and ends.
class InFlight {
 public:
  static InFlight& get() {
    static InFlight in_flight;
    return in_flight;
  }
  void keep_at(const fs::path& record) {
    std::lock_guard lock(mu_);
    record_ = record;
    save();
  }
  void begin(const fs::path& hidden) {
    std::lock_guard lock(mu_);
    paths_.insert(hidden.string());
    save();
  }
  void end(const fs::path& hidden) noexcept {
    try {
      std::lock_guard lock(mu_);
      paths_.erase(hidden.string());
      save();
    } catch (...) {
    }
  }

 private:
  // Best effort: an export is not refused because its record could not be kept (a full data
  // folder); only the sweep of a kill at that moment is lost.
  void save() {
    if (record_.empty()) return;
    // Nothing in flight: no record (and no syncs for it at start-up).
    if (paths_.empty()) {
      ::unlink(record_.c_str());
      return;
    }
    const fs::path temp = record_.string() + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text;
    for (const std::string& p : paths_) text += p + "\n";
    const bool ok = write_all(fd, text) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), record_.c_str()) != 0) {
      ::unlink(temp.c_str());
      return;
    }
    try {
      sync_folder(record_.parent_path());
    } catch (const AppError&) {
    }
  }

  std::mutex mu_;
  fs::path record_;
  std::set<std::string> paths_;
};

}  // namespace

bool StopSwitch::request() {
  int expected = kRunning;
  return state_.compare_exchange_strong(expected, kStopped) || expected == kStopped;
}

bool StopSwitch::begin_final() {
  int expected = kRunning;
  return state_.compare_exchange_strong(expected, kFinal) || expected == kFinal;
}

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

void require_room(const fs::path& folder, std::uint64_t needed) {
  if (needed > free_bytes(folder)) throw full_disk(folder, needed, false);
}

bool is_hidden_name(std::string_view name) {
  if (name.size() != kHiddenHead.size() + kHiddenDigits + kHiddenTail.size()) return false;
  if (!name.starts_with(kHiddenHead) || !name.ends_with(kHiddenTail)) return false;
  for (char c : name.substr(kHiddenHead.size(), kHiddenDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

NewFile::NewFile(const fs::path& target, Follow follow, bool replace)
    : target_(target), follow_(std::move(follow)), replace_(replace) {
  const fs::path folder = target.parent_path();
  if (!replace && taken(target)) throw AppError::os_error(EEXIST);
  require_room(folder, follow_.estimate);
  if (follow_.stop && follow_.stop->requested()) throw Stopped{};
  hidden_ = folder / hidden_name();
  InFlight::get().begin(hidden_);
  fd_ = ::open(hidden_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0 || ::fchmod(fd_, 0600) != 0) fail(errno);
  buffer_.reserve(kBuffer);
}

NewFile::~NewFile() {
  if (done_) return;
  if (fd_ >= 0) ::close(fd_);
  ::unlink(hidden_.c_str());
  InFlight::get().end(hidden_);
}

void NewFile::fail(int error, std::uint64_t needed) {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  ::unlink(hidden_.c_str());
  InFlight::get().end(hidden_);
  done_ = true;
  throw failure(error, target_.parent_path(), std::max({follow_.estimate, written_ + buffer_.size(), needed}));
}

void NewFile::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() < kBuffer) {
    buffer_ += bytes;
    return;
  }
  flush();
  if (bytes.size() < kBuffer) {
    buffer_ += bytes;
    return;
  }
  digest_.update(bytes);
  if (const int error = write_all(fd_, bytes)) fail(error, written_ + bytes.size());
  written_ += bytes.size();
  if (follow_.written) follow_.written(written_);
  if (follow_.stop && follow_.stop->requested()) throw Stopped{};
}

void NewFile::flush() {
  if (buffer_.empty()) return;
  digest_.update(buffer_);
  if (const int error = write_all(fd_, buffer_)) fail(error);
  written_ += buffer_.size();
  buffer_.clear();
  if (follow_.written) follow_.written(written_);
  if (follow_.stop && follow_.stop->requested()) throw Stopped{};
}

Written NewFile::commit() {
  flush();
  if (follow_.stop && follow_.stop->requested()) throw Stopped{};
  if (::fsync(fd_) != 0) fail(errno);
  if (follow_.stop && !follow_.stop->begin_final()) throw Stopped{};
  if (const int error = rename_new(hidden_, target_, false, replace_)) fail(error);
  done_ = true;
  InFlight::get().end(hidden_);
  // Opened to others only once every byte is on the disk under its name: no other user can write
  // into it while it is hidden. A failure here leaves the whole file, owner-only.
  open_to_umask(fd_, false);
  ::close(std::exchange(fd_, -1));
  sync_folder(target_.parent_path());
  return {digest_.finish_hex(), written_};
}

NewFolder::NewFolder(const fs::path& target, Follow follow, const std::function<void()>& exists)
    : target_(target), follow_(std::move(follow)), file_mode_(finished_mode(false)) {
  const fs::path parent = target.parent_path();
  if (taken(target)) {
    if (exists) exists();
    throw AppError::os_error(EEXIST);
  }
  require_room(parent, follow_.estimate);
  if (follow_.stop && follow_.stop->requested()) throw Stopped{};
  hidden_ = parent / hidden_name();
  InFlight::get().begin(hidden_);
  int error = 0;
  const bool made = ::mkdir(hidden_.c_str(), 0700) == 0;
  if (!made) {
    error = errno;
  } else {
    fd_ = ::open(hidden_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0 || ::fchmod(fd_, 0700) != 0) error = errno;
  }
  if (error) {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    if (made) fs::remove_all(hidden_, ec);
    InFlight::get().end(hidden_);
    done_ = true;
    throw failure(error, parent, follow_.estimate);
  }
}

NewFolder::~NewFolder() {
  if (done_) return;
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  fs::remove_all(hidden_, ec);
  InFlight::get().end(hidden_);
}

void NewFolder::fail(int error, std::uint64_t needed) {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  std::error_code ec;
  fs::remove_all(hidden_, ec);
  InFlight::get().end(hidden_);
  done_ = true;
  throw failure(error, target_.parent_path(), std::max(follow_.estimate, needed));
}

Written NewFolder::add(const std::string& name, std::string_view bytes) {
  if (follow_.stop && follow_.stop->requested()) throw Stopped{};
  // Inside the hidden folder no one else can reach, a name given twice is written again.
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  int error = fd < 0 ? errno : 0;
  if (!error && ::fchmod(fd, file_mode_) != 0) error = errno;
  if (!error) error = write_all(fd, bytes);
  // Its writeback starts now; the folder's commit waits for every file at once (one sync of the
  // file system instead of one journal commit a file: a sidecar folder holds a file a photo).
  if (!error && ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != ENOSYS && errno != EINVAL &&
      errno != ESPIPE)
    error = errno;
  if (fd >= 0 && ::close(fd) != 0 && !error) error = errno;
  if (error) fail(error, total_ + bytes.size());
  total_ += bytes.size();
  if (follow_.written) follow_.written(total_);
  return {base::sha256_hex(bytes), bytes.size()};
}

void NewFolder::commit() {
  if (follow_.stop && follow_.stop->requested()) throw Stopped{};
  int error = 0;
  // Every file written into the folder, and the folder, on stable storage before it takes its name.
  if (::syncfs(fd_) != 0 || ::fsync(fd_) != 0) error = errno;
  if (!error && follow_.stop && !follow_.stop->begin_final()) throw Stopped{};
  if (!error) error = rename_new(hidden_, target_, true, false);
  if (error) fail(error, total_);
  done_ = true;
  InFlight::get().end(hidden_);
  // Its files take their modes inside it while no other user can enter it; it opens once named.
  open_to_umask(fd_, true);
  ::close(std::exchange(fd_, -1));
  sync_folder(target_.parent_path());
}

void keep_record_at(const fs::path& record) { InFlight::get().keep_at(record); }

std::size_t sweep_leftovers(const fs::path& record) {
  std::size_t removed = 0;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    const fs::path path(line);
    if (!path.is_absolute() || !is_hidden_name(path.filename().string())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    std::error_code ec;
    if (S_ISDIR(st.st_mode))
      fs::remove_all(path, ec);
    else if (S_ISREG(st.st_mode))
      fs::remove(path, ec);
    else
      continue;
    if (!ec) ++removed;
  }
  in.close();
  ::unlink(record.c_str());
  ::unlink((record.string() + ".new").c_str());
  return removed;
}

}  // namespace halvesta::images::durable
