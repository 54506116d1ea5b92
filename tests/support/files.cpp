/*
 * Whole files pass through strings in binary mode, so no byte is translated on the way; only the
 * write side reports a failure.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvesta::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace halvesta::testing
