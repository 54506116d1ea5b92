#pragma once
// Helpers shared by the fuzz targets: the input as text, and as a file for readers that take a
// path (one file per process, rewritten for every input).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "store/domain.h"

namespace halvesta::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Runs `read`; true when it read, false when it refused with a JsonError or an AppError (any other
// exception escapes and is a finding).
template <class Read>
bool reads(Read&& read) {
  try {
    read();
    return true;
  } catch (const json::JsonError&) {
  } catch (const AppError&) {
  }
  return false;
}

// `bytes` written to a file named "<temp>/halvesta-fuzz-<pid><suffix>"; aborts when it cannot be
// written, since every later input would then test nothing.
inline std::filesystem::path as_file(std::string_view bytes, std::string_view suffix) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("halvesta-fuzz-" + std::to_string(::getpid()) + std::string(suffix));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace halvesta::fuzz
