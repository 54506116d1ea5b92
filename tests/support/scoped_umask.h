#pragma once
// The process umask set for the life of the object (child processes started meanwhile inherit it),
// and the permission bits of a path as they are on the disk.
#include <sys/stat.h>

#include <filesystem>

namespace halvesta::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t before_;
};

// The permission bits (07777) of `path`, links not followed; 0 when it is not there.
inline unsigned mode_on_disk(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
}

}  // namespace halvesta::testing
