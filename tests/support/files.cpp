#include "support/files.h"

#include <fstream>
#include <sstream>

namespace halvesta::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace halvesta::testing
