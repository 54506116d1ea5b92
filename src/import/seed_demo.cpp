#include "import/seed_demo.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "images/image_pipeline.h"
#include "import/resource_commands.h"

namespace halvesta::import {
namespace fs = std::filesystem;
using store::AppError;
using store::Imported;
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
  {
    Lease db = store.lease();
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?)");
    st.bind(1, kDemoProjectId).require_row();
    if (st.int64_at(0) != 0) return;
  }
  const std::vector<fs::path> sources = demo_photos(demo_folder);
  if (sources.empty()) return;
  const fs::path originals = cache_dir / "demo-originals";
  std::error_code ec;
  fs::create_directories(originals, ec);
  if (ec) throw AppError::os_error(ec.value());
  {
    // Another process starting on the same folder at the same moment may have claimed it first:
    // the one whose row went in imports the photographs.
    const std::string now = timestamp();
    Lease db = store.lease();
    if (db.prepare("INSERT OR IGNORE INTO projects(id,title,brief,created_at,updated_at) VALUES(?,?,?,?,?)")
            .bind_all(kDemoProjectId, kDemoTitle, kDemoBrief, now, now)
            .run() == 0)
      return;
  }
  int imported = 0;
  for (const fs::path& source : sources) {
    const fs::path copy = originals / source.filename();
    if (!fs::exists(fs::symlink_status(copy, ec))) {
      fs::copy_file(source, copy, ec);
      if (ec) throw AppError::os_error(ec.value());
    }
    try {
      const images::PreparedPhoto photo = images::prepare(copy, cache_dir);
      if (std::holds_alternative<Imported>(import_photo(store, kDemoProjectId, photo))) ++imported;
    } catch (const AppError&) {
      // A demo photo that cannot be prepared or imported is left out.
    }
  }
  if (imported == 0) {
    try {
      Lease db = store.lease();
      db.prepare("DELETE FROM projects WHERE id=?").bind(1, kDemoProjectId).run();
    } catch (const AppError&) {
    }
  }
}

}  // namespace halvesta::import
