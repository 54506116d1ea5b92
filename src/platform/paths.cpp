#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace halvesta::platform {

namespace {

// $HOME, else the user's entry in the password database: never a shared folder such as /tmp.
std::filesystem::path home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home && std::filesystem::path(home).is_absolute()) return home;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      std::filesystem::path(found->pw_dir).is_absolute())
    return found->pw_dir;
  throw std::runtime_error("the home folder is not known: set HOME or XDG_DATA_HOME");
}

}  // namespace

std::filesystem::path application_data_dir() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    base = home_folder() / ".local" / "share";
  }
  return base / std::string(kApplicationIdentifier);
}

std::filesystem::path data_root() { return application_data_dir() / "Corvalen"; }

bool is_path_text(std::string_view text) { return text.find('\0') == std::string_view::npos; }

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
