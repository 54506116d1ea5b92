#pragma once
// Whole-file reading of small inputs from outside (sidecars, manifests) that must never hang:
// the file is opened without blocking, so a FIFO or device is refused instead of waited on, and
// no more than one byte beyond the limit is ever read. A file's stamp tells one content of it from
// another without reading it.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace halvesta::base {

struct RegularRead {
  enum Status { Ok, Failed, NotRegular, TooLarge } status = Ok;
  int error = 0;      // errno of a failed open or read
  std::string bytes;  // the content when Ok
};

// Reads `path` when it is a regular file of at most `limit` bytes. Links are followed unless
// `follow_links` is false; then a link as the last component fails the open (ELOOP).
RegularRead read_regular(const std::filesystem::path& path, std::uintmax_t limit, bool follow_links = true);

// Device, inode, size and the modification and change times in nanoseconds: a file replaced by a
// rename is a new inode, and one changed in place shows a later change time.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of what `st` describes (from stat, lstat or fstat).
FileStamp file_stamp(const struct stat& st);

}  // namespace halvesta::base
