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

// Reads `path` (links followed) when it is a regular file of at most `limit` bytes.
RegularRead read_regular(const std::filesystem::path& path, std::uintmax_t limit);

}  // namespace halvesta::base
