#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace halvesta::platform {

std::filesystem::path application_data_dir() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share";
  }
  return base / std::string(kApplicationIdentifier);
}

std::filesystem::path data_root() { return application_data_dir() / "Corvalen"; }

std::filesystem::path resource_dir() {
  if (const char* dir = std::getenv("HALVESTA_RESOURCE_DIR"); dir && *dir) return dir;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "resources";
  return exe.parent_path() / "resources";
}

}  // namespace halvesta::platform
