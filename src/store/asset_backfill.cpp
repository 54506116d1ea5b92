#include "store/asset_backfill.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "platform/image_header.h"
#include "store/record_rows.h"

// The photo row this file reads, with its declaration (asset_backfill.records.json).
#include "store/asset_backfill.records.h"
#include "store/asset_backfill.declarations.h"

namespace halvesta::store {

namespace {

using asset_rows::PhotoRow;

std::vector<PhotoRow> read_photo_rows(Lease& db) {
  Statement st = db.prepare(
      "SELECT id, project_id, content_sha256, original_path, file_size, width, height, thumbnail_path, "
      "preview_path, created_at FROM photos");
  return rows_of<PhotoRow>(st);
}

// A photo whose alias cannot be counted is treated as lacking one.
bool has_alias(Lease& db, const std::string& photo_id) {
  try {
    Statement st = db.prepare("SELECT COUNT(*) FROM asset_aliases WHERE photo_id = ?");
    st.bind(1, photo_id).require_row();
    return st.int64_at(0) > 0;
  } catch (const AppError&) {
    return false;
  }
}

// The text after the last "." (the whole path without one), lower case; "unknown" beyond 10 bytes.
std::string asset_format(std::string_view original_path) {
  const auto dot = original_path.rfind('.');
  std::string format = base::to_lower_ascii(dot == std::string_view::npos ? original_path : original_path.substr(dot + 1));
  return format.size() > 10 ? "unknown" : format;
}

// The asset of the project with the photo's content: another photo's, or the photo's own when only
// its alias was lost (a project holds one asset per content, so a second could never be inserted).
std::optional<std::string> shared_asset(Lease& db, const PhotoRow& photo) {
  Statement st = db.prepare("SELECT id FROM source_assets WHERE project_id = ? AND content_sha256 = ?");
  st.bind(1, photo.project_id).bind(2, photo.content_sha256);
  if (!st.step()) return std::nullopt;
  return st.text("id");
}

void insert_alias(Lease& db, const std::string& photo_id, const std::string& asset_id) {
  db.prepare("INSERT INTO asset_aliases (photo_id, asset_id) VALUES (?, ?)").bind(1, photo_id).bind(2, asset_id).run();
}

// A missing or unreadable file gives size 0 and the photo's own pixel size.
void insert_representation(Lease& db, const PhotoRow& photo, std::string_view kind, const std::string& file,
                           const std::string& now) {
  const DerivedFileFacts facts = derived_file_facts(file, photo.width, photo.height);
  db.prepare(
        "INSERT INTO asset_representations (id, asset_id, kind, algorithm, width, height, file_path, file_size, "
        "profile_digest, created_at) VALUES (?, ?, ?, 'image_pipeline_v1', ?, ?, ?, ?, NULL, ?)")
      .bind_all(id(), photo.id, kind, facts.width, facts.height, file, facts.file_size, now)
      .run();
}

void create_own_asset(Lease& db, const PhotoRow& photo, const std::string& now) {
  const std::string locator = original_locator(photo.original_path);
  const std::string format = asset_format(photo.original_path);
  Transaction tx(db);
  db.prepare(
        "INSERT INTO source_assets (id, project_id, content_sha256, original_locator, file_size, width, height, "
        "format, source_profile_digest, source_hash_verified_at, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, ?)")
      .bind_all(photo.id, photo.project_id, photo.content_sha256, locator, photo.file_size, photo.width, photo.height,
                format, photo.created_at)
      .run();
  insert_alias(db, photo.id, photo.id);
  db.prepare(
        "INSERT INTO edit_variants (id, asset_id, name, external_software, external_variant_id, is_current, "
        "created_at) VALUES (?, ?, 'original', NULL, NULL, 1, ?)")
      .bind_all(id(), photo.id, now)
      .run();
  insert_representation(db, photo, "thumbnail", photo.thumbnail_path, now);
  insert_representation(db, photo, "display_proxy", photo.preview_path, now);
  tx.commit();
}

}  // namespace

std::string original_locator(std::string_view path) {
  json::Ordered entry = json::Ordered::object();
  entry["path"] = base::lossy_utf8(path);  // JSON text holds UTF-8 only
  entry["kind"] = "file";
  json::Ordered locator = json::Ordered::array();
  locator.push_back(std::move(entry));
  return json::write(locator);
}

DerivedFileFacts derived_file_facts(const std::filesystem::path& file, std::int64_t original_width,
                                    std::int64_t original_height) {
  struct stat info {};
  const std::int64_t size = ::stat(file.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
  const auto dims = platform::read_image_size(file);
  return {dims ? dims->width : original_width, dims ? dims->height : original_height, size};
}

void backfill_asset_domain(const Store& store) {
  Lease db = store.lease();
  try {
    Statement st = db.prepare(
        "SELECT COUNT(*) FROM photos WHERE NOT EXISTS "
        "(SELECT 1 FROM asset_aliases WHERE asset_aliases.photo_id = photos.id)");
    st.require_row();
    if (st.int64_at(0) == 0) return;
  } catch (const AppError&) {
    return;  // nothing to go on: the open goes ahead
  }
  const std::vector<PhotoRow> photos = read_photo_rows(db);
  const std::string now = timestamp();
  for (const PhotoRow& photo : photos) {
    if (has_alias(db, photo.id)) continue;
    if (const auto asset_id = shared_asset(db, photo)) {
      insert_alias(db, photo.id, *asset_id);  // at once, outside a transaction
      continue;
    }
    create_own_asset(db, photo, now);
  }
}

}  // namespace halvesta::store
