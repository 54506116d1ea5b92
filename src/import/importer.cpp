#include "import/importer.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "images/image_pipeline.h"
#include "store/domain.h"

namespace halvesta::import {
namespace fs = std::filesystem;

namespace {

bool cancelled(const CancelFlag& cancel) { return cancel.load(std::memory_order_acquire); }

fs::path canonical_or_throw(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) throw AppError::os_error(ec.value());
  return canonical;
}

// Component-wise prefix: /p/a is under /p, /p/ab is not.
bool is_under(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

bool is_photo_file(const fs::path& path) {
  const std::optional<std::string> ext = images::lower_extension(path);
  return ext && images::is_supported_extension(*ext);
}

}  // namespace

void scan(const fs::path& root, const fs::path& folder, std::vector<fs::path>& result, const CancelFlag& cancel) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw AppError::os_error(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (cancelled(cancel)) return;
    if (ec) throw AppError::os_error(ec.value());
    const fs::directory_entry& entry = *it;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) throw AppError::os_error(ec.value());
    if (fs::is_symlink(status)) continue;
    if (base::lossy_utf8(entry.path().filename().native()).starts_with('.')) continue;
    const fs::path canonical = canonical_or_throw(entry.path());
    if (!is_under(canonical, root)) continue;
    if (fs::is_directory(status)) {
      scan(root, canonical, result, cancel);
      continue;
    }
    if (is_photo_file(canonical)) result.push_back(canonical);
    if (result.size() > kMaxImportFiles) throw AppError("IMPORT_LIMIT", "单次最多导入 10000 张照片");
  }
  if (ec) throw AppError::os_error(ec.value());
}

std::vector<fs::path> expand(const std::vector<fs::path>& picked, const CancelFlag& cancel) {
  std::vector<fs::path> result;
  for (const fs::path& path : picked) {
    if (cancelled(cancel)) break;
    const fs::path canonical = canonical_or_throw(path);
    std::error_code ec;
    if (fs::is_directory(canonical, ec)) {
      scan(canonical, canonical, result, cancel);
    } else {
      result.push_back(canonical);
    }
  }
  // path's ordering compares component by component.
  std::stable_sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  if (result.size() > kMaxImportFiles) throw AppError("IMPORT_LIMIT", "单次最多导入 10000 张照片，请分批选择");
  return result;
}

std::string path_text(const fs::path& path) {
  if (!base::is_valid_utf8(path.native()))
    throw AppError("INVALID_PATH", "文件路径不是有效的 UTF-8 文本，无法记录，请重命名后再导入：" +
                                       base::lossy_utf8(path.native()));
  return path.native();
}

}  // namespace halvesta::import
