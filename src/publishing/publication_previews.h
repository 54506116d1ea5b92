#pragma once
// Frame previews: the 320-pixel cached preview of exactly the image a frame's source names,
// checked on disk (regular file, size, JPEG, pixel size) and hashed.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "store/db.h"

namespace halvesta::publishing {

struct PublicationLayout;
class SourceResolver;

}  // namespace halvesta::publishing

#include "publishing/publication_previews.records.h"
#include "publishing/publication_previews.declarations.h"

namespace halvesta::publishing {

json::Ordered to_json(const FramePreview& preview);

struct CheckedPreview {
  std::string path;    // the path as text, invalid UTF-8 replaced
  std::string sha256;  // of the bytes read
};
using CheckedPreviews = std::map<std::string, CheckedPreview>;  // by preview key

// The files one command has examined already, by path and the metadata they had then: the engine
// builds its snapshot before and after the operations moments apart, and a file whose metadata is
// unchanged is not read a second time.
class SeenPreviews {
 public:
  struct Entry {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    std::optional<std::string> sha256;  // nothing when the file was dropped
  };
  std::map<std::filesystem::path, Entry> files;
};

// Examines the candidate files in key order: metadata first (links not followed), then one bounded
// read each through a descriptor opened without following links or blocking, so a file swapped
// for a link or a FIFO meanwhile is dropped, never waited on. Fails only when the kept files
// together exceed 64 MiB.
CheckedPreviews read(const std::map<std::string, std::filesystem::path>& candidates, SeenPreviews* seen = nullptr);

// The checked preview of each distinct image of the layout that the database still resolves to
// the same source. A snapshot build passes the resolver it has just used on the same transaction,
// so each image is resolved once.
CheckedPreviews checked(store::Lease& db, const PublicationLayout& layout, SourceResolver* resolver = nullptr,
                        SeenPreviews* seen = nullptr);
// One preview per frame in page and frame order: the checked file when its digest is the one the
// layout recorded for the frame, else null.
std::vector<FramePreview> project(store::Lease& db, const PublicationLayout& layout);

}  // namespace halvesta::publishing
