#pragma once
// Photos with source assets and cached 320-pixel thumbnails, the rows the publication commands
// lay out and preview.
#include <filesystem>
#include <string>
#include <vector>

#include "store/db.h"

namespace halvesta::testing {

struct PublicationPhoto {
  std::string photo_id;
  std::string asset_id;
  std::string sha;        // content SHA-256 of the original
  std::filesystem::path thumbnail;  // cache / (sha + "-320.jpg")
};

// Photos "<project>-ph1".. with assets "<project>-as1".. (4000 × 3000), each in the project's
// sequence in order, each with a 320 × 200 JPEG thumbnail written under `cache_dir` when
// `thumbnails`. The project row must exist.
std::vector<PublicationPhoto> seed_publication_photos(store::Lease& db, const std::string& project_id, int count,
                                                      const std::filesystem::path& cache_dir, bool thumbnails = true);

}  // namespace halvesta::testing
