/*
 * Reads a whole regular file into memory under a byte limit, and reduces a `stat` result to a
 * comparable stamp. Type and size are asked of the opened descriptor, so they belong to the very
 * file that is read, even if the path is replaced meanwhile.
 */
#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace halvesta::base {

RegularRead read_regular(const std::filesystem::path& path, std::uintmax_t limit, bool follow_links) {
  RegularRead out;
  auto fail = [&](RegularRead::Status status) {
    out.status = status;
    // Taken while the descriptor is still open, since closing it could change `errno`.
    out.error = status == RegularRead::Failed ? errno : 0;
    out.bytes.clear();
    return out;
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
  if (!fd) return fail(RegularRead::Failed);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(RegularRead::Failed);
  if (!S_ISREG(st.st_mode)) return fail(RegularRead::NotRegular);
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return fail(RegularRead::TooLarge);
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    // Never more than one byte past the limit: that byte alone shows the file grew beyond it.
    const std::uintmax_t room = limit - out.bytes.size();
    // With a limit of 10 and 10 bytes read, one byte is asked for: none means the end, one means
    // too large. `room` cannot wrap, as a larger content has already returned.
    const ssize_t n = ::read(fd.get(), buf, room < sizeof buf ? static_cast<std::size_t>(room) + 1 : sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(RegularRead::Failed);
    }
    if (n == 0) return out;
    out.bytes.append(buf, static_cast<std::size_t>(n));
    if (out.bytes.size() > limit) return fail(RegularRead::TooLarge);  // grew since the check
  }
}

FileStamp file_stamp(const struct stat& st) {
  // Widened before the multiplication, so the product has 64 bits: 2 s and 5 ns give 2000000005.
  return {st.st_dev, st.st_ino, st.st_size, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace halvesta::base
