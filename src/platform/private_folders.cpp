#include "platform/private_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include "base/unique_fd.h"
#include "base/uuid.h"
#include "platform/paths.h"

namespace halvesta::platform {

namespace fs = std::filesystem;

namespace {

// Scratch folders live in one folder of the parent, so that a start removes what a stopped process
// left without listing the parent (a cache holds two files a photo). Earlier versions made them in
// the parent itself, named with this prefix.
constexpr std::string_view kScratchFolder = ".scratch";
constexpr std::string_view kFormerScratchPrefix = ".scratch-";

[[noreturn]] void fail(const char* what, const fs::path& level, int error) {
  throw fs::filesystem_error(what, level, std::error_code(error, std::generic_category()));
}

// Sets the mode of the folder at `level` through a descriptor of it; `follow` false refuses a link.
void set_mode(const fs::path& level, mode_t mode, bool follow) {
  const base::UniqueFd fd(::open(level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd) fail("cannot open the folder", level, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("cannot examine the folder", level, errno);
  // Only this user's own folder is tightened; another's is left as it is.
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == mode) return;
  if (::fchmod(fd.get(), mode) != 0) fail("cannot make the folder private", level, errno);
}

// True when this call made the folder (0700), false when it was there already.
bool make_level(const fs::path& level) {
  if (::mkdir(level.c_str(), 0700) == 0) {
    set_mode(level, 0700, false);
    return true;
  }
  const int error = errno;
  struct stat st {};
  if (error != EEXIST || ::stat(level.c_str(), &st) != 0) fail("cannot create the folder", level, error);
  if (!S_ISDIR(st.st_mode)) fail("cannot create the folder", level, ENOTDIR);
  return false;
}

}  // namespace

void ensure_private_directory(const fs::path& dir, std::size_t own_levels) {
  fs::path target = dir.lexically_normal();
  if (!target.has_filename() && target.has_parent_path() && target != target.root_path()) target = target.parent_path();
  // Nothing to change on levels already there: a folder that exists has every level above it.
  struct stat st {};
  if (own_levels == 0 && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  std::vector<fs::path> levels;
  for (fs::path level = target; !level.empty(); level = level.parent_path()) {
    levels.push_back(level);
    if (level == level.root_path() || !level.has_relative_path()) break;
  }
  for (std::size_t i = levels.size(); i-- > 0;) {
    const fs::path& level = levels[i];
    if (level == level.root_path()) continue;
    if (!make_level(level) && i < own_levels) {
      if (::stat(level.c_str(), &st) != 0) fail("cannot examine the folder", level, errno);
      if ((st.st_mode & 077) != 0) set_mode(level, st.st_mode & 07700, true);
    }
  }
}

void ensure_private_directory(const fs::path& dir, std::size_t own_levels, std::error_code& ec) noexcept {
  ec.clear();
  try {
    ensure_private_directory(dir, own_levels);
  } catch (const fs::filesystem_error& e) {
    ec = e.code();
  } catch (const std::bad_alloc&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
}

void ensure_private_data_root(const fs::path& root) {
  const fs::path normal = root.lexically_normal();
  const fs::path folder = normal.has_filename() ? normal : normal.parent_path();
  const bool app_folder_above = folder.parent_path().filename() == kApplicationIdentifier;
  ensure_private_directory(folder, app_folder_above ? 2 : 1);
}

void make_owner_only(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  fs::permissions(file, fs::perms::group_all | fs::perms::others_all,
                  fs::perm_options::remove | fs::perm_options::nofollow);
}

ScratchFolder::ScratchFolder(const fs::path& parent, std::string_view prefix) {
  const fs::path folder = parent / kScratchFolder;
  fs::path path = folder / (std::string(prefix) + base::uuid_v4());
  // mkdir fails on anything already there, a link included: the folder is this call's alone. The
  // folder holding it goes when its last scratch folder does, so it is made again when another
  // one's end took it between the two steps.
  for (int attempt = 0;; ++attempt) {
    ensure_private_directory(folder, 1);
    if (::mkdir(path.c_str(), 0700) == 0) break;
    if (errno != ENOENT || attempt == 2) fail("cannot create the scratch folder", path, errno);
  }
  try {
    set_mode(path, 0700, false);
  } catch (...) {
    ::rmdir(path.c_str());
    throw;
  }
  path_ = std::move(path);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  ::rmdir(path_.parent_path().c_str());  // only when no other scratch folder is in it
}

void remove_scratch_folders(const fs::path& parent) noexcept {
  // Not followed when it is a link: only the link goes.
  std::error_code ignored;
  fs::remove_all(parent / kScratchFolder, ignored);
}

void remove_former_scratch_folders(const fs::path& parent) noexcept {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kFormerScratchPrefix)) continue;
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::remove_all(it->path(), ignored);
  }
}

}  // namespace halvesta::platform
