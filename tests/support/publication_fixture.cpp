/*
 * Seeds a project's photos together with the asset, alias and sequence rows that tie them, all
 * through the caller's lease. The three inserts are prepared once and reset for each photo. Ids
 * and hashes follow from the project id and a counter, so a test can work them out beforehand.
 */
#include "support/publication_fixture.h"

#include "base/digest.h"
#include "support/files.h"
#include "support/plain_images.h"
#include "support/project_fixture.h"

namespace halvesta::testing {

std::vector<PublicationPhoto> seed_publication_photos(store::Lease& db, const std::string& project_id, int count,
                                                      const std::filesystem::path& cache_dir, bool thumbnails) {
  std::vector<PublicationPhoto> out;
  std::filesystem::create_directories(cache_dir);
  // Encoded once and written for each photo, so the thumbnails differ in name but not in content.
  const std::string jpeg = thumbnails ? flat_jpeg(320, 200) : std::string();
  store::Statement asset = db.prepare(
      "INSERT INTO source_assets(id,project_id,content_sha256,original_locator,file_size,width,height,created_at) "
      "VALUES(?,?,?,?,1000,4000,3000,'2024-05-01T10:00:00Z')");
  store::Statement alias = db.prepare("INSERT INTO asset_aliases(photo_id,asset_id) VALUES(?,?)");
  store::Statement seq = db.prepare(
      "INSERT INTO sequence_items(project_id,photo_id,position,updated_at) VALUES(?,?,?,'2024-05-01T10:00:00Z')");
  for (int i = 1; i <= count; ++i) {
    PublicationPhoto p;
    p.photo_id = project_id + "-ph" + std::to_string(i);
    p.asset_id = project_id + "-as" + std::to_string(i);
    // Taken over the photo id rather than any image bytes: it has to differ per photo and name the
    // thumbnail.
    p.sha = base::sha256_hex(p.photo_id);
    p.thumbnail = cache_dir / (p.sha + "-320.jpg");
    PhotoRow row;
    row.id = p.photo_id;
    row.project_id = project_id;
    row.import_index = i;
    row.content_sha256 = p.sha;
    row.thumbnail_path = p.thumbnail.string();
    row.status = "keep";
    insert_photo(db, row);
    asset.reset();
    asset.bind(1, p.asset_id).bind(2, project_id).bind(3, p.sha).bind(4, "/originals/" + p.photo_id + ".jpg");
    asset.run();
    alias.reset();
    alias.bind(1, p.photo_id).bind(2, p.asset_id);
    alias.run();
    seq.reset();
    // Positions count from 0 while ids and import_index count from 1, so ph1 sits at position 0.
    seq.bind(1, project_id).bind(2, p.photo_id).bind(3, i - 1);
    seq.run();
    if (thumbnails) write_file(p.thumbnail, jpeg);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace halvesta::testing
