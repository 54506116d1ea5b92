#pragma once
// A project with photos, their source assets and 320-pixel thumbnails on disk, and one publication
// whose pages each hold four frames in a grid and four text boxes, written into a fresh data root
// as the engine would lay them out. The harness can be started on the same data root.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::bench {

struct PublicationFixture {
  std::filesystem::path home;  // XDG_DATA_HOME of a harness started on it
  std::filesystem::path root;  // the data root: the store and "cache"
  store::Store store;
  std::string pub;    // the publication in project "p"
  std::string frame;  // the first page's first frame
  std::int64_t revision = 1;
  ~PublicationFixture();
};

// `photos` photos "ph1".. (6000 × 4000) with assets "as1".., one publication of `pages` pages.
std::unique_ptr<PublicationFixture> make_publication_fixture(int photos, int pages);

// The JPEG written as each photo's thumbnail (about 10 KiB).
std::string thumbnail_bytes();

// An UpdateFrame of the fixture's first frame to `x` at its current revision, fresh ids.
json::Value update_frame_request(const PublicationFixture& f, double x);

}  // namespace halvesta::bench
