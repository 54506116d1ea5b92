#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

bool put_private_file(const fs::path& file, std::string_view text, Existing existing) {
  fs::path temporary = file;
  temporary += "." + base::uuid_v4() + ".tmp";
  const auto fail = [&](int error) -> bool {
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), file.string());
  };
  base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), file.string());
  // The user's alone whatever the umask (which can only take bits away from 0600 anyway).
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (const int error = write_all(fd.get(), text)) return fail(error);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  bool put = true;
  if (existing == Existing::Replace) {
    if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(errno);
  } else {
    // A link never replaces: a file another process put there first is kept.
    if (::link(temporary.c_str(), file.c_str()) != 0) {
      if (errno != EEXIST) return fail(errno);
      put = false;
    }
    ::unlink(temporary.c_str());
  }
  if (const int error = sync_folder(file.parent_path())) throw std::system_error(error, std::generic_category(), file.string());
  return put;
}

}  // namespace halvesta::platform
