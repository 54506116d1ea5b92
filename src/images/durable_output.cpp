#include "images/durable_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "base/unique_fd.h"
#include "platform/private_file.h"
#include "platform/private_folders.h"
#include "store/database_files.h"
#include "store/domain.h"

namespace halvesta::images::durable {

namespace fs = std::filesystem;
using store::AppError;

namespace {

constexpr std::string_view kHiddenHead = ".halvesta-", kHiddenTail = ".partial";
constexpr std::size_t kHiddenDigits = 16;
constexpr std::size_t kBuffer = std::size_t{4} << 20;
constexpr std::size_t kAlign = 4096;
// Buffers of a file in flight at once (each written and digested beside the caller).
constexpr std::size_t kInFlight = 4;
constexpr std::string_view kRecordTail = ".record";
// The name of the output inside its hidden folder.
constexpr const char* kInside = "output";

std::mutex hook_mu;
std::function<int(Step, int)> test_hook;

int hook(Step step, int fd) {
  std::function<int(Step, int)> set;
  {
    std::lock_guard lock(hook_mu);
    set = test_hook;
  }
  return set ? set(step, fd) : 0;
}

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

std::uint64_t free_at(const fs::path& folder) { return store::free_bytes(folder).value_or(UINT64_MAX); }

AppError full_disk(const fs::path& folder, std::uint64_t needed, bool started) {
  std::string text = "导出文件夹“" + folder.string() + "”所在的磁盘空间不足：这次导出约需 " + store::size_text(needed) +
                     "，那里只剩 " + store::size_text(free_at(folder)) + " 可用";
  text += (started ? "；已写入的部分已删除（" : "，没有开始写入（") + AppError::os_error_text(ENOSPC) + "）";
  return AppError::file_io(text).with_error_number(ENOSPC);
}

// A failure of the system as the export tells it: a full disk (or quota) as one.
AppError failure(int error, const fs::path& folder, std::uint64_t needed) {
  if (error == ENOSPC || error == EDQUOT) return full_disk(folder, needed, true);
  return AppError::os_error(error);
}

// What a failed write names: at least what was asked of the disk so far, and more than what was
// free when it began (it ran out), with the rest of the estimate beside it.
std::uint64_t named_need(std::uint64_t estimated, std::uint64_t asked, std::uint64_t free_at_start) {
  const std::uint64_t rest = estimated > asked ? estimated - asked : 0;
  return std::max({estimated, asked, free_at_start == UINT64_MAX ? 0 : free_at_start + rest + 1});
}

// What a name is: the device and inode of the file or folder it holds.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
  bool known() const { return dev != 0 || ino != 0; }
};

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::optional<Identity> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

// What the name `name` in the folder open as `folder` holds now, not followed when it is a link.
std::optional<Identity> identity_at(int folder, const char* name) {
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identity_of(st);
}

// Whether the name `name` in `folder` holds the file or folder open as `fd` (not another put in
// its place).
bool holds(int folder, const char* name, int fd) {
  const std::optional<Identity> named = identity_at(folder, name), open = identity_of(fd);
  return named && open && *named == *open;
}

// "FILE_IO": another user of the folder put something else under the chosen name as soon as the
// output took it; what the name holds now is not what was written.
AppError swapped(const fs::path& target) {
  return AppError::file_io("导出没有完成：“" + target.string() +
                           "”所在的文件夹里有别人换掉了刚写好的导出，那个名字下现在的内容不是这次写入的");
}

// "FILE_IO": the hidden folder just made was found, once opened, not to be the empty folder of
// this user's that was made; nothing was written and nothing takes the chosen name.
AppError not_made_here(const fs::path& target) {
  return AppError::file_io("导出没有开始：“" + target.parent_path().string() +
                           "”里刚建好的隐藏文件夹被别人换成了别的东西，这次导出没有在里面写入任何内容，“" +
                           target.filename().string() + "”这个名字下也什么都没有放");
}
// "FILE_IO": the output is whole under its name, but the folder's entry may not survive a power
// cut (its sync failed).
AppError named_unsynced(const fs::path& target, int error) {
  return AppError::file_io("导出已完整写入“" + target.string() + "”，但未能把它所在的文件夹同步到磁盘（" +
                           AppError::os_error_text(error) + "），断电后这个名字可能不在；可以保留它，或删除后再导出一次");
}

// Starts the disk's writeback of what was just written, so that it runs while the rest is made
// and the sync at the end waits for little more than the last buffer; best effort.
void start_writeback(int fd, std::uint64_t from, std::uint64_t bytes) {
  ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE);
}

// Writes `bytes` at `at`. A write past the page cache takes only whole blocks from aligned
// memory: anything else (a file's last bytes, a file system that asks more) is written through it.
int write_at(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_DIRECT) && (bytes.size() % kAlign || at % kAlign)) {
      const std::size_t whole = bytes.size() / kAlign * kAlign;
      if (whole && at % kAlign == 0) {
        if (const int error = write_at(fd, bytes.substr(0, whole), at)) return error;
        bytes.remove_prefix(whole);
        at += whole;
      }
      ::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
      continue;
    }
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && flags >= 0 && (flags & O_DIRECT)) {
      ::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
      continue;
    }
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return 0;
}

bool taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Gives `from` in the folder `from_dir` the name `to` in `to_dir` without replacing anything there
// (unless `replace`): a rename that refuses to replace, or where the file system has none, a link
// for a file (which never replaces either) and for a folder a rename once nothing is there.
int rename_new(int from_dir, const char* from, int to_dir, const char* to, bool folder, bool replace) {
  if (replace) return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (!folder) {
    if (::linkat(from_dir, from, to_dir, to, 0) == 0) return ::unlinkat(from_dir, from, 0), 0;
    if (errno != EPERM && errno != ENOTSUP) return errno;
  }
  if (identity_at(to_dir, to) || errno != ENOENT) return EEXIST;
  return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

// The names in the folder open as `folder` ("." and ".." left out), read through a copy of its
// descriptor; none when it cannot be listed.
std::optional<std::vector<std::string>> names_in(int folder) noexcept {
  const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return std::nullopt;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return std::nullopt;
  }
  ::rewinddir(dir);  // the copy shares its place in the listing with `folder`
  std::optional<std::vector<std::string>> names;
  try {
    names.emplace();
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names->emplace_back(name);
    }
  } catch (...) {
    names.reset();
  }
  ::closedir(dir);
  return names;
}

// Removes everything in the folder open as `folder`, through it: a name in it is never followed
// (a link is removed, not what it names), so nothing outside the folder is reached.
void clear_folder(int folder, int depth = 0) noexcept {
  const std::optional<std::vector<std::string>> names = names_in(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM) || depth > 64) continue;
    const base::UniqueFd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    clear_folder(sub.get(), depth + 1);
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  }
}

// Whether the folder open as `fd` is an empty folder of this user's that no one else may enter:
// what `mkdir` made a moment ago, and not something another user put under its name.
bool fresh_own_folder(int fd, dev_t device) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_dev != device)
    return false;
  const std::optional<std::vector<std::string>> names = names_in(fd);
  return names && names->empty();
}

// One line of a record: the folder the hidden name is in and the hidden folder itself (device and
// inode each; the hidden folder's are 0 while it is being made), then its path.
struct RecordLine {
  Identity folder, hidden;
  std::string path;
};

std::string line_of(const RecordLine& r) {
  return std::to_string(r.folder.dev) + " " + std::to_string(r.folder.ino) + " " + std::to_string(r.hidden.dev) + " " +
         std::to_string(r.hidden.ino) + " " + r.path + "\n";
}

std::optional<RecordLine> parse_line(std::string_view line) {
  RecordLine r;
  std::uint64_t numbers[4];
  for (std::uint64_t& n : numbers) {
    const std::size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) return std::nullopt;
    n = 0;
    for (char c : line.substr(0, space)) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    line.remove_prefix(space + 1);
  }
  r.folder = {static_cast<dev_t>(numbers[0]), static_cast<ino_t>(numbers[1])};
  r.hidden = {static_cast<dev_t>(numbers[2]), static_cast<ino_t>(numbers[3])};
  r.path = std::string(line);
  return r;
}

// This process's record of the hidden folders in flight: a file of its own in the records folder,
// locked (flock) from its first entry until the process ends, rewritten in place and synced as
// each output begins, makes its folder and ends. A sweep takes only records it can lock: their
// process has ended.
class InFlight {
 public:
  static InFlight& get() {
    static InFlight in_flight;
    return in_flight;
  }
  ~InFlight() {
    std::lock_guard lock(mu_);
    if (fd_ && lines_.empty()) ::unlink(file_.c_str());
  }
  void keep_at(const fs::path& records) {
    std::lock_guard lock(mu_);
    // An earlier version's single record under that name: its lines name no device and inode, so
    // there is nothing it could sweep soundly, and it makes way for the folder.
    struct stat st {};
    if (::lstat(records.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ::unlink(records.c_str());
      ::unlink((records.string() + ".new").c_str());
    }
    // The owner's alone whatever the umask, like every folder the program makes.
    std::error_code ec;
    platform::ensure_private_directory(records, 1, ec);
    records_ = records;
    file_.clear();
    fd_.reset();
    save();
  }
  void begin(const fs::path& hidden, Identity folder) {
    std::lock_guard lock(mu_);
    lines_[hidden.string()] = {folder, {}, hidden.string()};
    save();
  }
  void made(const fs::path& hidden, Identity identity) {
    std::lock_guard lock(mu_);
    if (auto it = lines_.find(hidden.string()); it != lines_.end()) it->second.hidden = identity;
    save();
  }
  void end(const fs::path& hidden) noexcept {
    try {
      std::lock_guard lock(mu_);
      lines_.erase(hidden.string());
      save();
    } catch (...) {
    }
  }

 private:
  // Best effort: an export is not refused because its record could not be kept (a full data
  // folder); only the sweep of a kill at that moment is lost.
  void save() {
    if (records_.empty() || (lines_.empty() && !fd_)) return;
    if (!fd_ && !open_own()) return;
    std::string text;
    for (const auto& [path, line] : lines_) text += line_of(line);
    hook(Step::Record, fd_.get());
    if (::pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
    hook(Step::Record, fd_.get());
    if (::ftruncate(fd_.get(), static_cast<off_t>(text.size())) == 0) ::fdatasync(fd_.get());
  }
  // A record made, then locked, then found still under its name: a sweep of another start that
  // took it in between (it was not locked yet) leaves this process a new one.
  bool open_own() {
    std::error_code ec;
    platform::ensure_private_directory(records_, 1, ec);  // again, when it was removed meanwhile
    for (int attempt = 0; attempt < 3; ++attempt) {
      const fs::path file = records_ / (store::id() + std::string(kRecordTail));
      base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!fd) return false;
      hook(Step::RecordMade, fd.get());
      if (::flock(fd.get(), LOCK_EX) != 0) return false;
      struct stat open {}, named {};
      if (::fstat(fd.get(), &open) != 0 || ::lstat(file.c_str(), &named) != 0 || open.st_nlink == 0 ||
          identity_of(open) != identity_of(named))
        continue;
      platform::sync_folder(records_);
      file_ = file;
      fd_ = std::move(fd);
      return true;
    }
    return false;
  }

  std::mutex mu_;
  fs::path records_, file_;
  base::UniqueFd fd_;
  std::map<std::string, RecordLine> lines_;
};

// The hidden folder an output is made in, beside its chosen name: made, then opened and found to
// be the empty folder of this user's that was made (another user of the folder may have put
// something else under its name in between), recorded in flight until it is gone.
}  // namespace

class HiddenFolder {
 public:
  HiddenFolder() = default;
  HiddenFolder(const HiddenFolder&) = delete;
  HiddenFolder& operator=(const HiddenFolder&) = delete;
  ~HiddenFolder() { remove(); }

  // 0, the system's error, or -1 when what was opened is not the folder made.
  int make(int parent, const fs::path& parent_path) {
    struct stat st {};
    if (::fstat(parent, &st) != 0) return errno;
    parent_ = parent;
    name_ = hidden_name();
    std::error_code ec;
    const fs::path absolute = fs::absolute(parent_path, ec);
    path_ = (ec ? parent_path : absolute) / name_;  // a sweep takes only absolute paths
    InFlight::get().begin(path_, identity_of(st));
    recorded_ = true;
    if (::mkdirat(parent, name_.c_str(), 0700) != 0) return errno;
    if (const int error = hook(Step::Made, -1)) return error;
    fd_.reset(::openat(parent, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_) return errno == ELOOP || errno == ENOTDIR ? -1 : errno;
    if (!fresh_own_folder(fd_.get(), st.st_dev)) {
      fd_.reset();
      return -1;
    }
    InFlight::get().made(path_, *identity_of(fd_.get()));
    return ::fchmod(fd_.get(), 0700) == 0 ? 0 : errno;
  }
  int fd() const { return fd_.get(); }

  // Removes what is in it (through its descriptor: it is this folder, whatever its name holds
  // now), then the folder while its name still holds it, and its line of the record.
  void remove() noexcept {
    if (fd_) {
      clear_folder(fd_.get());
      if (holds(parent_, name_.c_str(), fd_.get())) ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
      fd_.reset();
    }
    if (recorded_) InFlight::get().end(path_);
    recorded_ = false;
  }

 private:
  int parent_ = -1;
  std::string name_;
  fs::path path_;
  base::UniqueFd fd_;
  bool recorded_ = false;
};

namespace {

enum class Swept { Removed, Gone, Unreachable };

// Whether the folder `folder`, not there, is gone for good from the device `device` it was on: the
// nearest folder above it that is there is on that device (a drive not mounted leaves the path on
// another one).
bool gone_from(const fs::path& folder, dev_t device) {
  struct stat st {};
  for (fs::path above = folder.parent_path(); !above.empty(); above = above.parent_path()) {
    if (::stat(above.c_str(), &st) == 0) return st.st_dev == device;
    if (above == above.root_path()) break;
  }
  return false;
}

// One recorded hidden folder: removed (what is in it, then it) only when its name still holds the
// folder recorded, in the folder recorded; kept (Unreachable) while that folder cannot be reached
// (a drive not mounted), dropped when it is gone for good or holds something else.
Swept sweep_one(std::string_view text) {
  const std::optional<RecordLine> line = parse_line(text);
  // A line of an earlier version names no device and inode: what its name holds now cannot be
  // told from what that version made, so it is left alone.
  if (!line) return Swept::Gone;
  const fs::path path(line->path);
  const std::string name = path.filename().string();
  if (!path.is_absolute() || !is_hidden_name(name)) return Swept::Gone;
  const fs::path folder = path.parent_path();
  const base::UniqueFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    if (errno == ENOENT || errno == ENOTDIR) return gone_from(folder, line->folder.dev) ? Swept::Gone : Swept::Unreachable;
    return Swept::Unreachable;
  }
  struct stat st {};
  if (::fstat(parent.get(), &st) != 0) return Swept::Unreachable;
  // Another folder under that path: on the same device the recorded one is gone; on another
  // (a drive not mounted, its mount point's folder there) it may come back.
  if (identity_of(st) != line->folder) return st.st_dev == line->folder.dev ? Swept::Gone : Swept::Unreachable;
  const base::UniqueFd hidden(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!hidden) return errno == EIO || errno == ENOMEM || errno == EMFILE ? Swept::Unreachable : Swept::Gone;
  if (::fstat(hidden.get(), &st) != 0) return Swept::Unreachable;
  if (st.st_uid != ::geteuid()) return Swept::Gone;
  // Killed before it was recorded as made: only the empty folder of this user's mkdir left.
  if (line->hidden.known() ? identity_of(st) != line->hidden : !fresh_own_folder(hidden.get(), line->folder.dev))
    return Swept::Gone;
  clear_folder(hidden.get());
  if (holds(parent.get(), name.c_str(), hidden.get()) && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 &&
      errno != ENOENT)
    return Swept::Unreachable;
  return Swept::Removed;
}

// Sweeps the names of one record; the lines kept for a later sweep.
std::string sweep_lines(const std::string& text, std::size_t& removed) {
  std::string kept;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line = std::string_view(text).substr(from, nl - from);
    from = nl + 1;
    if (line.empty()) continue;
    const Swept s = sweep_one(line);
    if (s == Swept::Removed) ++removed;
    if (s == Swept::Unreachable) (kept += line) += "\n";
  }
  return kept;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Whether the recorded path's last component may be `name` once resolved: it is `name`, or "."
// or "..", or there is none (a trailing "/"). Only the path's end is compared.
bool may_end_in(std::string_view path, std::string_view name) {
  // Most paths of a large project differ from the name in their last byte already.
  if (!path.empty() && !name.empty() && path.back() != name.back() && path.back() != '.' && path.back() != '/')
    return false;
  const auto ends_in = [&](std::string_view last) {
    return path.ends_with(last) && (path.size() == last.size() || path[path.size() - last.size() - 1] == '/');
  };
  return ends_in(name) || ends_in(".") || ends_in("..") || path.ends_with('/');
}

// A folder of the program's own, by its path and by what it is.
struct ProtectedFolder {
  fs::path path;
  bool deep = false;
  std::optional<Identity> identity;
};

std::mutex protected_mu;
std::vector<ProtectedFolder> protected_folders;
RecordedEverywhere recorded_everywhere;

AppError protected_name() { return AppError("ORIGINAL_PROTECTED", "不能覆盖原图或图像缓存"); }

// Whether `target` lies in `folder`, directly or (`deep`) at any depth.
bool inside(const fs::path& target, const fs::path& folder, bool deep) {
  const std::vector<std::string> t = components(target), f = components(folder);
  return (deep ? t.size() >= f.size() : t.size() == f.size() + 1) && std::equal(f.begin(), f.end(), t.begin());
}

// What the folder `folder` is, and every folder above it as the system reaches it (through links,
// "..", and from a second mount of a folder up to that mount's own parent), nearest first; empty
// when it cannot be opened.
std::vector<Identity> folders_up_from(const fs::path& folder) {
  std::vector<Identity> out;
  base::UniqueFd at(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; at && depth < 4096; ++depth) {
    const std::optional<Identity> here = identity_of(at.get());
    if (!here || (!out.empty() && out.back() == *here)) break;  // the root is its own parent
    out.push_back(*here);
    at.reset(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return out;
}

std::optional<Identity> identity_at_path(const fs::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return identity_of(st);
}

}  // namespace

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& c : path) {
    const std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

bool StopSwitch::request() {
  int expected = kRunning;
  return state_.compare_exchange_strong(expected, kStopped) || expected == kStopped;
}

bool StopSwitch::begin_final() {
  int expected = kRunning;
  return state_.compare_exchange_strong(expected, kFinal) || expected == kFinal;
}

void require_room(const fs::path& folder, std::uint64_t needed) {
  if (needed > free_at(folder)) throw full_disk(folder, needed, false);
}

std::uint64_t room_for(const fs::path& folder, std::uint64_t bytes, std::uint64_t files) {
  struct statvfs disk {};
  const std::uint64_t block = ::statvfs(folder.c_str(), &disk) == 0 && disk.f_frsize ? disk.f_frsize : 4096;
  // An entry of a name of a few dozen bytes, its share of the folder's blocks, with room to spare.
  constexpr std::uint64_t kEntry = 256;
  return bytes + files * (block + kEntry) + block;
}

void protect_folder(const fs::path& folder, bool with_subfolders) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(folder, ec);
  std::lock_guard lock(protected_mu);
  ProtectedFolder added{ec ? folder : canonical, with_subfolders, identity_at_path(folder, true)};
  for (ProtectedFolder& kept : protected_folders)
    if (kept.path == added.path) {
      kept.deep = kept.deep || added.deep;
      kept.identity = added.identity;
      return;
    }
  protected_folders.push_back(std::move(added));
}

void protect_recorded(RecordedEverywhere recorded) {
  std::lock_guard lock(protected_mu);
  recorded_everywhere = std::move(recorded);
}

void refuse_protected(const fs::path& target,
                      const std::function<void(const std::function<void(const std::string&)>&)>& recorded) {
  std::error_code resolving;
  fs::path resolved = fs::weakly_canonical(target, resolving);
  if (resolving) resolved = target;
  for (const fs::path* path : {&target, static_cast<const fs::path*>(&resolved)}) {
    std::string extension = path->extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".xmp") throw protected_name();
  }
  // The folders that will hold it, by what they are: the same folder reached through a link, "..",
  // or a second mount of it is the same device and inode.
  const std::vector<Identity> holding = folders_up_from(target.parent_path());
  std::vector<Identity> holding_resolved;
  if (resolved.parent_path() != target.parent_path()) holding_resolved = folders_up_from(resolved.parent_path());
  const std::optional<Identity> itself = identity_at_path(target, false), reached = identity_at_path(target, true);
  RecordedEverywhere everywhere;
  {
    std::lock_guard lock(protected_mu);
    for (const ProtectedFolder& folder : protected_folders) {
      if (inside(target, folder.path, folder.deep) || inside(resolved, folder.path, folder.deep)) throw protected_name();
      // A folder no longer at its path (a data root of an earlier start, gone) protects nothing:
      // its inode may be another folder's by now.
      if (!folder.identity || identity_at_path(folder.path, true) != folder.identity) continue;
      const Identity& id = *folder.identity;
      if ((itself && *itself == id) || (reached && *reached == id)) throw protected_name();
      for (const std::vector<Identity>* chain : {&holding, static_cast<const std::vector<Identity>*>(&holding_resolved)}) {
        if (chain->empty()) continue;
        if (folder.deep ? std::find(chain->begin(), chain->end(), id) != chain->end() : chain->front() == id)
          throw protected_name();
      }
    }
    everywhere = recorded_everywhere;
  }
  // A recorded file is the target when the paths are the same, as written or resolved; when it is
  // the same name in the same folder (by what the folder is); or when the target, there already,
  // is that file (by what it is). A target not there yet, or not a file of several names (hard
  // links), is the end of a recorded path only when that path ends in the same name, or in "." or
  // ".." (which its resolution takes away): the others are passed over without resolving them,
  // three per photo of a large project.
  const std::string name = target.filename().string();
  struct stat st {};
  const bool several_names = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
  const auto check = [&](const std::string& path) {
    if (path.empty()) return;
    const fs::path recorded_path(path);
    if (!may_end_in(path, name)) {
      // Another name of the same file is found only by what it is.
      if (several_names && identity_at_path(recorded_path, true) == reached) throw protected_name();
      return;
    }
    std::error_code ec;
    fs::path recorded_resolved = fs::weakly_canonical(path, ec);
    if (ec) recorded_resolved = path;
    if (same_path(target, path) || same_path(resolved, path) || same_path(target, recorded_resolved) ||
        same_path(resolved, recorded_resolved))
      throw protected_name();
    if (reached && identity_at_path(recorded_path, true) == reached) throw protected_name();
    if (!holding.empty() && recorded_path.filename() == target.filename() &&
        identity_at_path(recorded_path.parent_path(), true) == holding.front())
      throw protected_name();
  };
  if (recorded) recorded(check);
  if (everywhere) everywhere(several_names ? std::string() : name, check);
}

bool is_hidden_name(std::string_view name) {
  if (name.size() != kHiddenHead.size() + kHiddenDigits + kHiddenTail.size()) return false;
  if (!name.starts_with(kHiddenHead) || !name.ends_with(kHiddenTail)) return false;
  for (char c : name.substr(kHiddenHead.size(), kHiddenDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void set_test_hook(std::function<int(Step, int)> hook) {
  std::lock_guard lock(hook_mu);
  test_hook = std::move(hook);
}

struct NewFile::Piece {
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  // Aligned to a page, as a write past the page cache asks.
  std::unique_ptr<char, Free> data{static_cast<char*>(std::aligned_alloc(kAlign, kBuffer))};
  std::size_t size = 0;
  std::uint64_t at = 0, turn = 0;
  int error = 0;
  std::optional<base::WorkBeside> work;
};

NewFile::NewFile(const fs::path& target, Follow follow, bool replace)
    : target_(target), follow_(std::move(follow)), replace_(replace) {
  const fs::path folder = target.parent_path();
  refuse_protected(target, follow_.recorded);
  if (replace) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw AppError::os_error(EEXIST);
  } else if (taken(target)) {
    throw AppError::os_error(EEXIST);
  }
  free_at_start_ = free_at(folder);
  const std::uint64_t need = room_for(folder, follow_.estimate, 0);
  if (need > free_at_start_) throw full_disk(folder, need, false);
  if (follow_.stop && follow_.stop->requested()) throw Stopped{};
  // The folder it goes in, held open: every later step takes place in this folder, whatever its
  // path names meanwhile.
  parent_.reset(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_) fail(errno);
  // Unnamed, no one else can reach it or put anything in its place; a replace needs a name to
  // rename, as does a file system that cannot make a file without one: that name is in a hidden
  // folder of this output's own, where no one else can reach it either.
  if (!replace) {
    const int refused = hook(Step::Unnamed, -1);
    fd_ = refused ? -1 : ::openat(parent_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  }
  if (fd_ < 0) {
    hidden_ = std::make_unique<HiddenFolder>();
    if (const int made = hidden_->make(parent_.get(), folder); made < 0) {
      hidden_.reset();
      done_ = true;
      throw not_made_here(target_);
    } else if (made) {
      fail(made);
    }
    fd_ = ::openat(hidden_->fd(), kInside, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  // The owner's alone at once, whatever the umask gave it.
  if (fd_ < 0 || ::fchmod(fd_, 0600) != 0) fail(errno);
  // Past the page cache where the file system can: a page of it taken for every 4 KiB written is
  // what a long file's writes cost most, and the sync at the end then has little left to do.
  if (const int flags = ::fcntl(fd_, F_GETFL); flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_DIRECT);
  pieces_.push_back(std::make_unique<Piece>());
  if (!pieces_.back()->data) fail(ENOMEM);
}

NewFile::~NewFile() {
  wait_writing();
  if (done_) return;
  if (fd_ >= 0) ::close(fd_);
  hidden_.reset();
}

void NewFile::fail(int error, std::uint64_t needed) {
  wait_writing();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  hidden_.reset();
  done_ = true;
  const fs::path folder = target_.parent_path();
  const std::uint64_t asked = room_for(folder, std::max({bytes(), needed, asked_}), 0);
  throw failure(error, folder, named_need(room_for(folder, follow_.estimate, 0), asked, free_at_start_));
}

std::uint64_t NewFile::bytes() const {
  const Piece* filling = pieces_.empty() ? nullptr : pieces_[filling_].get();
  return written_ + (filling && !filling->work ? filling->size : 0);
}

void NewFile::write(std::string_view bytes) {
  asked_ = std::max(asked_, this->bytes() + bytes.size());
  while (!bytes.empty()) {
    Piece& piece = *pieces_[filling_];
    const std::size_t n = std::min(kBuffer - piece.size, bytes.size());
    std::memcpy(piece.data.get() + piece.size, bytes.data(), n);
    piece.size += n;
    bytes.remove_prefix(n);
    if (piece.size == kBuffer) send();
  }
}

// A full buffer is written and digested beside the caller, who fills the next one meanwhile: the
// file's bytes reach the disk while the rest of them is made, and the digest (in order, on a chain
// of its own turns) runs beside the writes instead of before each.
void NewFile::send() {
  Piece& piece = *pieces_[filling_];
  piece.at = written_;
  piece.turn = sent_++;
  piece.error = 0;
  written_ += piece.size;
  piece.work.emplace([this, &piece] { run(piece); });
  // The first buffer reaches the file before the next one is filled: the first report (and a stop
  // asked meanwhile) comes as soon as the file holds bytes, as with one buffer at a time.
  if (piece.turn == 0) settle(piece);
  filling_ = (filling_ + 1) % kInFlight;
  if (pieces_.size() < kInFlight) {
    pieces_.push_back(std::make_unique<Piece>());
    if (!pieces_.back()->data) fail(ENOMEM);
    filling_ = pieces_.size() - 1;
  } else {
    settle(*pieces_[filling_]);
  }
}

void NewFile::run(Piece& piece) noexcept {
  int error = hook(Step::Write, fd_);
  if (!error) error = write_at(fd_, {piece.data.get(), piece.size}, piece.at);
  if (!error) start_writeback(fd_, piece.at, piece.size);
  std::unique_lock lock(turn_mu_);
  turn_.wait(lock, [&] { return digested_ == piece.turn; });
  lock.unlock();
  try {
    digest_.update({piece.data.get(), piece.size});
  } catch (...) {
    if (!error) error = EIO;
  }
  piece.error = error;
  lock.lock();
  ++digested_;
  turn_.notify_all();
}

int NewFile::wait_writing() noexcept {
  int first = 0;
  for (std::size_t i = 1; i <= pieces_.size(); ++i) {
    // In the order they were handed over, from the oldest.
    Piece& piece = *pieces_[(filling_ + i) % pieces_.size()];
    if (!piece.work) continue;
    piece.work.reset();  // waits for it
    if (!first) first = piece.error;
  }
  return first;
}

void NewFile::settle(Piece& piece) {
  if (!piece.work) return;
  piece.work.reset();
  const std::uint64_t end = piece.at + std::exchange(piece.size, 0);
  if (piece.error) fail(piece.error);
  reached(end);
}

void NewFile::reached(std::uint64_t bytes) {
  if (follow_.written) follow_.written(bytes);
  if (follow_.stop && follow_.stop->requested()) throw Stopped{};
}

Written NewFile::commit() {
  // The buffers in flight, oldest first, then the last one on the caller's thread.
  Piece& last = *pieces_[filling_];
  for (std::size_t i = 1; i < pieces_.size(); ++i) settle(*pieces_[(filling_ + i) % pieces_.size()]);
  if (last.size) {
    int error = hook(Step::Write, fd_);
    if (!error) error = write_at(fd_, {last.data.get(), last.size}, written_);
    if (error) fail(error);
    digest_.update({last.data.get(), last.size});
    written_ += std::exchange(last.size, 0);
    reached(written_);
  }
  if (follow_.stop && follow_.stop->requested()) throw Stopped{};
  if (const int error = hook(Step::Sync, fd_)) fail(error);
  if (::fsync(fd_) != 0) fail(errno);
  if (follow_.stop && !follow_.stop->begin_final()) throw Stopped{};
  if (const int error = hook(Step::Name, fd_)) fail(error);
  const std::string name = target_.filename().string();
  int error = 0;
  if (!hidden_) {
    // The unnamed file linked to its name: a link never replaces.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), parent_.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) error = errno;
  } else {
    // Out of the hidden folder no one else can reach: it is this file that takes the name.
    error = rename_new(hidden_->fd(), kInside, parent_.get(), name.c_str(), false, replace_);
  }
  if (error) fail(error);
  hook(Step::Renamed, fd_);
  done_ = true;
  // Anyone who may write the folder can put something else under the name at once: the answer
  // names only this file.
  if (!holds(parent_.get(), name.c_str(), fd_)) {
    ::close(std::exchange(fd_, -1));
    hidden_.reset();
    throw swapped(target_);
  }
  hidden_.reset();
  // Opened to others only once every byte is on the disk under its name: no other user can write
  // into it while it is hidden. A failure here leaves the whole file, owner-only.
  open_to_umask(fd_, false);
  ::close(std::exchange(fd_, -1));
  error = hook(Step::FolderSync, -1);
  if (!error && ::fsync(parent_.get()) != 0) error = errno;
  if (error) throw named_unsynced(target_, error);
  return {digest_.finish_hex(), written_};
}

NewFolder::NewFolder(const fs::path& target, Follow follow, const std::function<void()>& exists)
    : target_(target), follow_(std::move(follow)) {
  const fs::path parent = target.parent_path();
  refuse_protected(target, follow_.recorded);
  if (taken(target)) {
    if (exists) exists();
    throw AppError::os_error(EEXIST);
  }
  free_at_start_ = free_at(parent);
  const std::uint64_t need = room_for(parent, follow_.estimate, follow_.files);
  if (need > free_at_start_) throw full_disk(parent, need, false);
  if (follow_.stop && follow_.stop->requested()) throw Stopped{};
  // The folder it goes in, held open (as for a file); the output is made in a hidden folder of its
  // own there, found on its open descriptor to be the one made, and written only through that.
  parent_.reset(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int error = parent_ ? 0 : errno;
  if (!error) {
    hidden_ = std::make_unique<HiddenFolder>();
    error = hidden_->make(parent_.get(), parent);
  }
  if (error < 0) {
    hidden_.reset();
    done_ = true;
    throw not_made_here(target_);
  }
  if (!error && ::mkdirat(hidden_->fd(), kInside, 0700) != 0) error = errno;
  if (!error) {
    fd_ = ::openat(hidden_->fd(), kInside, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0 || ::fchmod(fd_, 0700) != 0) error = errno;
  }
  if (error) {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    hidden_.reset();
    done_ = true;
    throw failure(error, parent, need);
  }
}

namespace {
// Files a folder's writer makes between two syncs started beside it.
constexpr std::uint64_t kFlushEvery = 4096;
}  // namespace

int NewFolder::flushed() {
  if (!flushing_.valid()) return 0;
  return flushing_.get();
}

NewFolder::~NewFolder() {
  flushed();
  if (done_) return;
  if (fd_ >= 0) ::close(fd_);
  hidden_.reset();
}

void NewFolder::fail(int error, std::uint64_t needed) {
  flushed();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  hidden_.reset();
  done_ = true;
  const fs::path parent = target_.parent_path();
  throw failure(error, parent,
                named_need(room_for(parent, follow_.estimate, follow_.files),
                           room_for(parent, needed, std::max(follow_.files, added_)), free_at_start_));
}

Written NewFolder::add(const std::string& name, std::string_view bytes) {
  if (follow_.stop && follow_.stop->requested()) throw Stopped{};
  // Inside the hidden folder no one else can reach, a name given twice is written again, and a
  // file takes at once the mode the creation mask gives it. The folder's commit syncs every file
  // at once (one sync of the file system instead of a journal commit a file: a sidecar folder
  // holds a file a photo).
  if (const int refused = hook(Step::Write, fd_)) fail(refused, total_ + bytes.size());
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  int error = fd < 0 ? errno : 0;
  if (!error) error = platform::write_all(fd, bytes);
  if (fd >= 0 && ::close(fd) != 0 && !error) error = errno;
  ++added_;
  if (error) fail(error, total_ + bytes.size());
  total_ += bytes.size();
  if (added_ % kFlushEvery == 0 &&
      (!flushing_.valid() || flushing_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
    if (const int failed = flushed()) fail(failed, total_);
    const int fd = fd_;
    try {
      flushing_ = std::async(std::launch::async, [fd] { return ::syncfs(fd) == 0 ? 0 : errno; });
    } catch (const std::system_error&) {
      // no thread to be had: the closing sync does it all
    }
  }
  if (follow_.written) follow_.written(total_);
  return {base::sha256_hex(bytes), bytes.size()};
}

void NewFolder::commit() {
  if (follow_.stop && follow_.stop->requested()) throw Stopped{};
  int error = flushed();
  if (!error) error = hook(Step::Sync, fd_);
  // Every file written into the folder, and the folder, on stable storage before it takes its name.
  if (!error && (::syncfs(fd_) != 0 || ::fsync(fd_) != 0)) error = errno;
  if (!error && follow_.stop && !follow_.stop->begin_final()) throw Stopped{};
  if (!error) error = hook(Step::Name, fd_);
  // Out of the hidden folder no one else can reach: it is this folder that takes the name.
  const std::string name = target_.filename().string();
  if (!error) error = rename_new(hidden_->fd(), kInside, parent_.get(), name.c_str(), true, false);
  if (error) fail(error, total_);
  hook(Step::Renamed, fd_);
  done_ = true;
  // Anyone who may write the folder can put something else under the name at once: the answer
  // names only this folder.
  if (!holds(parent_.get(), name.c_str(), fd_)) {
    ::close(std::exchange(fd_, -1));
    hidden_.reset();
    throw swapped(target_);
  }
  hidden_.reset();
  // Its files take their modes inside it while no other user can enter it; it opens once named.
  open_to_umask(fd_, true);
  ::close(std::exchange(fd_, -1));
  error = hook(Step::FolderSync, -1);
  if (!error && ::fsync(parent_.get()) != 0) error = errno;
  if (error) throw named_unsynced(target_, error);
}

void keep_record_at(const fs::path& records) { InFlight::get().keep_at(records); }

std::size_t sweep_leftovers(const fs::path& records) {
  std::size_t removed = 0;
  struct stat st {};
  bool changed = false;
  std::error_code ec;
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path file = it->path();
    if (!file.filename().string().ends_with(kRecordTail)) continue;
    base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    // Locked: its process still runs. Unlinked once locked: another sweep took it first.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0 || !S_ISREG(st.st_mode)) continue;
    const std::string text = read_all(fd.get());
    const std::string kept = sweep_lines(text, removed);
    // A record that keeps what it held (a drive still not mounted) is not written again.
    if (!kept.empty() && kept == text) continue;
    changed = true;
    if (kept.empty()) {
      ::unlink(file.c_str());
    } else if (::pwrite(fd.get(), kept.data(), kept.size(), 0) == static_cast<ssize_t>(kept.size()) &&
               ::ftruncate(fd.get(), static_cast<off_t>(kept.size())) == 0) {
      ::fdatasync(fd.get());
    }
  }
  if (changed) platform::sync_folder(records);
  return removed;
}

}  // namespace halvesta::images::durable
