#pragma once
// Whole-file reading of small inputs from outside (sidecars, manifests) that must never hang:
// the file is opened without blocking, so a FIFO or device is refused instead of waited on, and
// no more than one byte beyond the limit is ever read.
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

}  // namespace halvesta::base
