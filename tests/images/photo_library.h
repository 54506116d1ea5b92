#pragma once
// A data root for image tests: a store with the whole schema, an originals folder and the cache,
// with photos imported the way the import road does it (prepared, then recorded in `photos`).
#include <filesystem>
#include <string>

#include "store/db.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

namespace halvesta::testing {

class PhotoLibrary {
 public:
  PhotoLibrary();
  const std::filesystem::path& root() const { return tmp_.path(); }
  const std::filesystem::path& cache() const { return cache_; }
  const std::filesystem::path& originals() const { return originals_; }
  store::Store& store() { return store_; }

  void add_project(const std::string& id, bool archived = false);
  // Writes `bytes` as the original `name`, prepares it into the cache and records the photo as the
  // next one imported.
  PhotoRow add_photo(const std::string& project_id, const std::string& photo_id, const std::string& name,
                     const std::string& bytes);
  // Writes `bytes` as the original `name` and records it as the next photo, with the given stored
  // size and preview path, without preparing it (originals the built-in decoders cannot read).
  PhotoRow record_photo(const std::string& project_id, const std::string& photo_id, const std::string& name,
                        const std::string& bytes, std::int64_t width, std::int64_t height,
                        const std::string& preview_path);
  // A small JPEG that no other call returns (its colour follows the counter).
  static std::string distinct_jpeg(int n, std::uint32_t width = 24, std::uint32_t height = 16);

 private:
  TempDir tmp_{"halvesta-library"};
  std::filesystem::path cache_;
  std::filesystem::path originals_;
  store::Store store_;
  std::int64_t imported_ = 0;
};

}  // namespace halvesta::testing
