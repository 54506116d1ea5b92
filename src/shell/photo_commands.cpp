/*
 * Resolves a photo's recorded original to a real path, prepares the file there and passes the
 * result, with the caller's expected revision, to the import side's write.
 */
#include "shell/photo_commands.h"

#include <system_error>

#include "images/image_pipeline.h"
#include "import/importer.h"
#include "import/resource_commands.h"

namespace halvesta::shell {
namespace fs = std::filesystem;

store::Project apply_photo_change(Backend& backend, const std::string& project_id, const std::string& photo_id,
                                  std::int64_t expected_revision) {
  std::string recorded;
  {
    // The lease ends with this block, before the file is prepared.
    store::Lease db = backend.store.lease();
    auto st = db.prepare("SELECT original_path FROM photos WHERE project_id=? AND id=?");
    st.bind(1, project_id).bind(2, photo_id);
    if (!st.step()) throw AppError("NOT_FOUND", "照片不属于项目");
    recorded = st.text_at(0);
  }
  std::error_code ec;
  // Fails when the path does not exist; the error code keeps that from throwing the library's own
  // exception.
  const fs::path original = fs::canonical(fs::path(recorded), ec);
  if (ec) throw AppError("ORIGINAL_MISSING", "原图已失联，请先重新定位这张照片");
  const auto prepare = [&] { return images::prepare(original, backend.cache_dir); };
  const images::PreparedPhoto prepared = import::run_blocking(prepare);
  return import::apply_photo_change(backend.store, project_id, photo_id, expected_revision, prepared);
}

}  // namespace halvesta::shell
