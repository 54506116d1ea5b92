#include "base/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.h"

namespace halvesta::base {

int copy_file_bytes(const std::filesystem::path& from, const std::filesystem::path& to) {
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return errno;
  if (::fchmod(out.get(), 0600) != 0) return errno;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    // A short write is followed by another, which tells why the first stopped (ENOSPC).
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      done += n;
    }
  }
  // Closed here, where its failure (a late ENOSPC of some file systems) is told.
  return ::close(out.release()) == 0 ? 0 : errno;
}

}  // namespace halvesta::base
