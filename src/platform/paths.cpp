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

bool is_path_text(std::string_view text) { return text.find('\0') == std::string_view::npos; }

void ensure_private_directory(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  if (fs::create_directories(dir)) {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  } else {
    fs::permissions(dir, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove);
  }
}

void make_owner_only(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  fs::permissions(file, fs::perms::group_all | fs::perms::others_all,
                  fs::perm_options::remove | fs::perm_options::nofollow);
}

// The first folder there of "resources" beside the running executable (the build tree),
// "../share/halvesta" and "../../share/halvesta" from it (installed in <prefix>/bin or
// <prefix>/lib/halvesta), so an unpacked package runs from any folder; the first when none is.
std::filesystem::path resource_dir() {
  if (const char* dir = std::getenv("HALVESTA_RESOURCE_DIR"); dir && *dir) return dir;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "resources";
  const std::filesystem::path here = exe.parent_path();
  // The build tree's layout, then the installed one: <prefix>/bin or <prefix>/lib/halvesta
  // beside <prefix>/share/halvesta.
  for (const std::filesystem::path& dir :
       {here / "resources", here.parent_path() / "share" / "halvesta", here.parent_path().parent_path() / "share" / "halvesta"})
    if (std::filesystem::is_directory(dir, ec)) return dir;
  return here / "resources";
}

}  // namespace halvesta::platform
