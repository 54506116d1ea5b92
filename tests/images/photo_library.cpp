/*
 * Builds a temporary data root for image tests and fills it with photos by two routes. add_photo
 * writes the original and lets images::prepare supply the derived files and recorded values, while
 * record_photo fills the row from its arguments and makes no derived files. Both take import_index
 * from one counter that runs across the projects of a library, and both return the row they
 * inserted.
 */
#include "images/photo_library.h"

#include "images/fixtures.h"
#include "images/image_pipeline.h"

namespace halvesta::testing {

namespace fs = std::filesystem;

// The paths come from tmp_, so tmp_ has to stay declared before the other members; it is then also
// destroyed after the store.
PhotoLibrary::PhotoLibrary()
    : cache_(tmp_.path() / "cache"),
      originals_(tmp_.path() / "originals"),
      store_(store::Store::open(tmp_.path() / "projects.sqlite")) {
  fs::create_directories(cache_);
  fs::create_directories(originals_);
}

void PhotoLibrary::add_project(const std::string& id, bool archived) {
  store::Lease db = store_.lease();
  ProjectRow row;
  row.id = id;
  if (archived) row.deleted_at = "2024-05-02T10:00:00+00:00";
  insert_project(db, row);
}

PhotoRow PhotoLibrary::add_photo(const std::string& project_id, const std::string& photo_id, const std::string& name,
                                 const std::string& bytes) {
  const fs::path original = originals_ / name;
  write_file(original, bytes);
  const images::PreparedPhoto prepared = images::prepare(original, cache_);
  PhotoRow row;
  row.id = photo_id;
  row.project_id = project_id;
  // Incremented first, so numbering starts at 1. A throw from prepare above leaves the counter as
  // it was.
  row.import_index = ++imported_;
  row.original_path = prepared.original_path.string();
  row.filename = prepared.filename;
  row.file_size = static_cast<std::int64_t>(prepared.file_size);
  row.content_sha256 = prepared.content_sha256;
  row.width = prepared.width;
  row.height = prepared.height;
  row.thumbnail_path = prepared.thumbnail_path.string();
  row.preview_path = prepared.preview_path.string();
  // Leased only once decoding is done, so the store is held just for the insert.
  store::Lease db = store_.lease();
  insert_photo(db, row);
  return row;
}

PhotoRow PhotoLibrary::record_photo(const std::string& project_id, const std::string& photo_id,
                                    const std::string& name, const std::string& bytes, std::int64_t width,
                                    std::int64_t height, const std::string& preview_path) {
  const fs::path original = originals_ / name;
  write_file(original, bytes);
  PhotoRow row;
  row.id = photo_id;
  row.project_id = project_id;
  row.import_index = ++imported_;
  // Resolved to match what prepare records for an original.
  row.original_path = fs::canonical(original).string();
  row.filename = name;
  row.file_size = static_cast<std::int64_t>(bytes.size());
  row.content_sha256 = images::fingerprint(original);
  row.width = width;
  row.height = height;
  // The name the pipeline would use for this digest; no file is put there.
  row.thumbnail_path = (cache_ / images::thumbnail_name(row.content_sha256)).string();
  row.preview_path = preview_path;
  store::Lease db = store_.lease();
  insert_photo(db, row);
  return row;
}

// The colour repeats after 256 numbers, so the comment text is what tells 1 from 257.
std::string PhotoLibrary::distinct_jpeg(int n, std::uint32_t width, std::uint32_t height) {
  // A comment segment carrying the counter keeps the bytes (and so the digests) apart.
  const std::string note = "photo " + std::to_string(n);
  std::string comment = "\xFF\xFE";
  // A JPEG segment length is two bytes, high byte first, and counts itself: "photo 7" has 7
  // characters, so 9 is stored as 00 09.
  comment += static_cast<char>((note.size() + 2) >> 8);
  comment += static_cast<char>((note.size() + 2) & 0xFF);
  comment += note;
  return insert_after_soi(jpeg_of(solid_image(width, height, {n % 256, 120, 90}), 90), comment);
}

}  // namespace halvesta::testing
