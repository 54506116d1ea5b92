#include "platform/serve_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/private_folders.h"

namespace halvesta::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "serve.lock";
constexpr const char* kWindowMark = "window";
constexpr off_t kMaxAddress = 4096;
constexpr std::chrono::milliseconds kPoll{50};

std::runtime_error lock_error(const fs::path& file, const std::string& why) {
  return std::runtime_error("cannot use the lock file " + file.string() + ": " + why);
}

// The file must be a regular file of the user's own; it is closed to others before anything is
// written into it.
void check_fit(int fd, const fs::path& file) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw lock_error(file, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw lock_error(file, "it is not a regular file");
  if (st.st_uid != ::geteuid()) throw lock_error(file, "it belongs to another user");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) throw lock_error(file, std::strerror(errno));
}

std::optional<LockHolder> read_holder(int fd) {
  char buf[kMaxAddress];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 1 || buf[n - 1] != '\n') return std::nullopt;
  std::string text(buf, static_cast<std::size_t>(n - 1));
  if (text.find('\n') != std::string::npos) return std::nullopt;
  if (text == kWindowMark) return LockHolder{true, {}};
  if (text.rfind("http://127.", 0) != 0) return std::nullopt;  // a loopback address
  return LockHolder{false, std::move(text)};
}

// Whether another process holds the lock on `fd` (a shared lock cannot be had beside it).
bool held_elsewhere(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

}  // namespace

ServeLock::ServeLock(const fs::path& data_root) : file_(data_root / kLockName) {
  std::error_code ec;  // a folder that cannot be made fails the open below, which says why
  ensure_private_directory(data_root, 0, ec);
  fd_ = base::UniqueFd(::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd_) throw lock_error(file_, errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
  check_fit(fd_.get(), file_);
}

bool ServeLock::try_take() {
  if (held_) return true;
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    throw lock_error(file_, std::strerror(errno));
  }
  held_ = true;
  withdraw();
  return true;
}

void ServeLock::publish(const std::string& address) { write_line(address); }

void ServeLock::publish_window() { write_line(kWindowMark); }

void ServeLock::write_line(const std::string& text) {
  const std::string line = text + "\n";
  // One write of the whole line: a reader takes only a line that ends.
  if (::ftruncate(fd_.get(), 0) != 0 || ::pwrite(fd_.get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
    throw lock_error(file_, std::strerror(errno));
}

void ServeLock::withdraw() {
  if (held_ && ::ftruncate(fd_.get(), 0) != 0) throw lock_error(file_, std::strerror(errno));
}

std::optional<LockHolder> ServeLock::published() const { return read_holder(fd_.get()); }

ServeClaim claim_or_find(ServeLock& lock, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (lock.try_take()) return {true, std::nullopt};
    // Read after the lock was found taken: a holder clears what an earlier one wrote first.
    if (std::optional<LockHolder> holder = lock.published()) return {false, holder};
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<LockHolder> lock_holder(const fs::path& data_root, std::chrono::milliseconds bound) {
  const fs::path file = data_root / kLockName;
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  check_fit(fd.get(), file);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (!held_elsewhere(fd.get())) return std::nullopt;
    if (std::optional<LockHolder> holder = read_holder(fd.get())) return holder;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace halvesta::platform
