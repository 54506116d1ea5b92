#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <cerrno>
#include <system_error>

#include "base/unique_fd.h"
#include "base/uuid.h"
#include "platform/private_folders.h"

namespace halvesta::platform {
namespace fs = std::filesystem;

namespace {

// Why `st` is not fit to hold a secret, or empty: it must be the user's own and closed to others.
std::string unfit(const struct stat& st, const char* what) {
  if (st.st_uid != ::geteuid()) return std::string(what) + " belongs to another user";
  if ((st.st_mode & 077) != 0) return std::string(what) + " is open to other users";
  return {};
}

}  // namespace

PrivateRead read_private_file(const fs::path& file, std::size_t max_size) {
  PrivateRead out;
  const fs::path folder = file.parent_path();
  std::error_code ec;  // the levels made are the user's alone; an existing folder is checked below as it is
  ensure_private_directory(folder, 0, ec);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    out.writable = false;
    out.refused = "the folder " + folder.string() + " cannot be made";
    return out;
  }
  if (std::string why = unfit(st, "the folder"); !why.empty()) {
    // Another user could swap the file in such a folder: nothing is read from it or kept in it.
    out.existed = true;
    out.writable = false;
    out.refused = why + ": " + folder.string();
    return out;
  }
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return out;
    out.existed = true;
    out.refused = errno == ELOOP ? "it is a symbolic link" : "it cannot be read";
    return out;
  }
  out.existed = true;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.refused = "it is not a regular file";
    return out;
  }
  if (std::string why = unfit(st, "the file"); !why.empty()) {
    out.refused = why;
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_size) {
    out.refused = "it is too large";
    return out;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != text.size()) {
    out.refused = "it cannot be read";
    return out;
  }
  out.text = std::move(text);
  return out;
}

int write_all(int fd, std::string_view bytes) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;  // under the system's limit of one write
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kPiece));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync_folder(const fs::path& folder) {
  const base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

namespace {

std::mutex hook_mu;
std::function<int(PrivateStep)> test_hook;

int hook(PrivateStep step) {
  std::function<int(PrivateStep)> set;
  {
    std::lock_guard lock(hook_mu);
    set = test_hook;
  }
  return set ? set(step) : 0;
}

constexpr std::string_view kTemporaryTail = ".tmp";

}  // namespace

void set_private_file_hook(std::function<int(PrivateStep)> hook) {
  std::lock_guard lock(hook_mu);
  test_hook = std::move(hook);
}

bool put_private_file(const fs::path& file, std::string_view text, Existing existing) {
  const fs::path folder = file.parent_path();
  fs::path temporary = file;
  temporary += "." + base::uuid_v4() + std::string(kTemporaryTail);
  bool named = false;  // whether the temporary name is taken
  const auto fail = [&](int error) -> bool {
    if (named) ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), file.string());
  };
  // Unnamed until it is whole, so that a kill at any step leaves no name; where the file system
  // cannot make such a file, under the temporary name (`remove_private_leftovers` sweeps it).
  base::UniqueFd fd;
  if (const int refused = hook(PrivateStep::Unnamed))
    errno = refused;
  else
    fd.reset(::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) fail(errno);
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) fail(errno);
    named = true;
  }
  hook(PrivateStep::Opened);
  // The user's alone whatever the umask (which can only take bits away from 0600 anyway).
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (const int error = write_all(fd.get(), text)) return fail(error);
  if (::fsync(fd.get()) != 0) return fail(errno);
  hook(PrivateStep::Written);
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  bool put = true;
  if (existing == Existing::Replace) {
    // A rename needs a name: the unnamed file takes the temporary one only for that instant.
    if (!named) {
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) return fail(errno);
      named = true;
      hook(PrivateStep::Linked);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(errno);
  } else {
    // A link never replaces: a file another process put there first is kept.
    const int linked = named ? ::link(temporary.c_str(), file.c_str())
                             : ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0) {
      if (errno != EEXIST) return fail(errno);
      put = false;
    }
    if (named) ::unlink(temporary.c_str());
  }
  if (::close(fd.release()) != 0) throw std::system_error(errno, std::generic_category(), file.string());
  if (const int error = sync_folder(folder)) throw std::system_error(error, std::generic_category(), file.string());
  return put;
}

void remove_private_leftovers(const fs::path& file) noexcept {
  std::error_code ec;
  const std::string prefix = file.filename().string() + ".";
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name's own form: the file's name, a dot, an id, ".tmp".
    if (name.size() <= prefix.size() + kTemporaryTail.size() || !name.starts_with(prefix) ||
        !name.ends_with(kTemporaryTail))
      continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) fs::remove(it->path(), ignored);
  }
}

}  // namespace halvesta::platform
