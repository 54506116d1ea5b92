#include "import/seed_demo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/file_copy.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "images/image_pipeline.h"
#include "import/resource_commands.h"
#include "platform/private_folders.h"

namespace halvesta::import {
namespace fs = std::filesystem;
using store::AppError;
using store::Lease;
using store::Store;
using store::timestamp;

namespace {

constexpr std::string_view kDemoTitle = "第一次散步 · 演示项目";
constexpr std::string_view kDemoBrief =
    "从这些冬日影像中选出 8 张照片，突出雪地的光线变化与动物的自然状态，编排一组节奏舒缓的漫游影像。";

bool is_jpg(const fs::path& path) {
  const std::optional<std::string> ext = images::lower_extension(path);
  return ext && *ext == "jpg";
}

// Lies beside the working copies from before the project row is written until every source has
// been looked at: a start that finds the row and this file finishes what a stopped one began.
constexpr std::string_view kSeedingMarker = ".seeding";

// The marker, made and written through to the disk with its folder's entry (so that it is there
// whenever the row is), and locked for as long as this start seeds. Another start seeding right
// now holds it: this one waits for it (the lock goes with a process that dies), and gets nothing
// when that start finished the seeding meanwhile and removed the marker.
base::UniqueFd claim_marker(const fs::path& marker) {
  base::UniqueFd fd(::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw AppError::os_error(errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw AppError::os_error(errno);
  }
  struct stat held{}, named{};
  if (::fstat(fd.get(), &held) != 0) throw AppError::os_error(errno);
  if (::stat(marker.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    return base::UniqueFd();
  if (::fsync(fd.get()) != 0) throw AppError::os_error(errno);
  const base::UniqueFd folder(::open(marker.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return fd;
}

}  // namespace

std::vector<fs::path> demo_photos(const fs::path& demo_folder) {
  std::vector<fs::path> photos;
  std::error_code ec;
  fs::directory_iterator it(demo_folder, ec);
  if (ec) return photos;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_jpg(it->path())) photos.push_back(it->path());
  }
  std::stable_sort(photos.begin(), photos.end());
  return photos;
}

void ensure_demo(const Store& store, const fs::path& demo_folder, const fs::path& cache_dir) {
  const fs::path originals = cache_dir / "demo-originals";
  const fs::path marker = originals / kSeedingMarker;
  std::error_code ec;
  bool exists = false;
  {
    Lease db = store.lease();
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?)");
    st.bind(1, kDemoProjectId).require_row();
    exists = st.int64_at(0) != 0;
  }
  // A project row without the marker is a demo seeded to its end (or the user's own row).
  if (exists && !fs::exists(fs::symlink_status(marker, ec))) return;
  const std::vector<fs::path> sources = demo_photos(demo_folder);
  if (sources.empty() && !exists) return;
  platform::ensure_private_directory(originals, 0, ec);
  if (ec) throw AppError::os_error(ec.value());
  // Another process starting on the same folder at the same moment may be seeding: it holds the
  // marker, and this start waits until it is done. A row that went in meanwhile by a start that
  // stopped is finished here.
  const base::UniqueFd held = claim_marker(marker);
  if (!held) return;
  if (!exists) {
    const std::string now = timestamp();
    Lease db = store.lease();
    db.prepare("INSERT OR IGNORE INTO projects(id,title,brief,created_at,updated_at) VALUES(?,?,?,?,?)")
        .bind_all(kDemoProjectId, kDemoTitle, kDemoBrief, now, now)
        .run();
  }
  // Sources imported by an earlier start are found present with the same content and pass by.
  for (const fs::path& source : sources) {
    const fs::path copy = originals / source.filename();
    if (!fs::exists(fs::symlink_status(copy, ec))) {
      // Copied under another name and renamed when whole: a copy cut short by a kill is never
      // taken for the photo by the start that finishes the seeding.
      fs::path part = copy;
      part += ".part";
      if (const int err = base::copy_file_bytes(source, part)) throw AppError::os_error(err);
      fs::rename(part, copy, ec);
      if (ec) throw AppError::os_error(ec.value());
    }
    try {
      const images::PreparedPhoto photo = images::prepare(copy, cache_dir);
      import_photo(store, kDemoProjectId, photo);
    } catch (const AppError&) {
      // A demo photo that cannot be prepared or imported is left out.
    }
  }
  std::int64_t photos = 0;
  {
    Lease db = store.lease();
    auto st = db.prepare("SELECT COUNT(*) FROM photos WHERE project_id=?");
    st.bind(1, kDemoProjectId).require_row();
    photos = st.int64_at(0);
  }
  if (photos == 0) {
    try {
      Lease db = store.lease();
      db.prepare("DELETE FROM projects WHERE id=?").bind(1, kDemoProjectId).run();
    } catch (const AppError&) {
    }
  }
  fs::remove(marker, ec);
}

}  // namespace halvesta::import
