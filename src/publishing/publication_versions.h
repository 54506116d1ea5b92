#pragma once
// The layout snapshot: its records' declarations (from which its canonical text, the strict reader
// of stored snapshots and its rows follow), its digest, image-source resolution and comparison,
// the layout checks, the snapshot build, and the version reads.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "publishing/publication_previews.h"
#include "store/db.h"

namespace halvesta::publishing {

// A stored snapshot text longer than this is never written, nor read back.
inline constexpr std::size_t kMaxSnapshotBytes = 8'388'608;

}  // namespace halvesta::publishing

#include "publishing/publication_versions.records.h"

// ---- declarations ----------------------------------------------------------------------------
// Each snapshot record's fields, once: its stored text, its strict reader and its rows follow.
// The keys are camel case, the columns snake case; what a row does not hold (a frame's resolved
// source, a page's frames and texts, the preview digest) is filled from the other queries.
#include "publishing/publication_versions.declarations.h"

namespace halvesta::publishing {

// Declared-order record form (the stored text is its compact writing).
json::Ordered to_json(const PublicationLayout& layout);
// SHA-256 of the key-sorted compact text of the snapshot.
std::string layout_digest(const PublicationLayout& layout);
// Reads a stored snapshot text strictly; throws json::JsonError.
PublicationLayout read_layout_snapshot(std::string_view text);

// The preview key of a source: asset id, ":", the rendition's digest or else the original's.
std::string preview_key(const LayoutSource& source);

// Resolves a frame's image inside the caller's transaction. Keeps its statement and the sources it
// resolved, so one snapshot build asks once per distinct image.
class SourceResolver {
 public:
  explicit SourceResolver(store::Lease& db);
  ~SourceResolver();
  std::optional<LayoutSource> resolve(std::string_view project_id, const std::optional<std::string>& asset_id,
                                      const std::optional<std::string>& rendition_id);

 private:
  struct Cache;
  store::Statement statement_;
  std::unique_ptr<Cache> cache_;
};
std::optional<LayoutSource> source_tx(store::Lease& db, std::string_view project_id,
                                      const std::optional<std::string>& asset_id,
                                      const std::optional<std::string>& rendition_id);
// Equal in everything but the preview digest; both absent counts as the same.
bool same_source(const std::optional<LayoutSource>& a, const std::optional<LayoutSource>& b);
void rectangle(const LayoutPage& page, double x, double y, double width, double height);
void validate_layout(const PublicationLayout& layout);

PublicationLayout layout_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id,
                            LayoutRecord* record = nullptr, SeenPreviews* seen = nullptr);

json::Ordered to_json(const PublicationVersionInfo& info);
json::Ordered to_json(const PublicationVersion& version);
json::Ordered to_json(const PublicationDocument& document);

// A stored version's snapshot text read back with its integrity checks: the layout of that
// publication of that project, its key-sorted text's digest `snapshot_sha256`, a sound layout.
// "VALIDATION_ERROR" for a text that is no layout, "RECOVERY_ERROR" for one of another record.
PublicationLayout read_version_snapshot(std::string_view snapshot_json, std::string_view snapshot_sha256,
                                        std::string_view project_id, std::string_view publication_id);
// One stored version read back with its integrity checks; `previews` left empty.
PublicationVersion version_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id,
                              std::string_view version_id);
// Whether a query of one count or EXISTS value, its parameters bound to `texts`, finds anything.
bool exists(store::Lease& db, std::string_view sql, std::initializer_list<std::string_view> texts);
// "NOT_FOUND" unless the publication is in the project and the project is live.
void ensure_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id);

// The read commands' store operations, each in one deferred transaction.
PublicationLayout publication_layout(const store::Store& store, std::string_view project_id,
                                     std::string_view publication_id);
PublicationDocument publication_document(const store::Store& store, std::string_view project_id,
                                         std::string_view publication_id);
std::vector<PublicationVersionInfo> publication_versions(const store::Store& store, std::string_view project_id,
                                                         std::string_view publication_id,
                                                         std::optional<std::int64_t> before);
PublicationVersion publication_version(const store::Store& store, std::string_view project_id,
                                       std::string_view publication_id, std::string_view version_id);

}  // namespace halvesta::publishing
