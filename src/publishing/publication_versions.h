#pragma once
// The layout snapshot: its records, canonical text and digest, the strict reader of stored
// snapshots, image-source resolution and comparison, the layout checks, the snapshot build, and
// the version reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "publishing/publication_previews.h"
#include "store/db.h"

namespace halvesta::publishing {

// A stored snapshot text longer than this is never written, nor read back.
inline constexpr std::size_t kMaxSnapshotBytes = 8'388'608;

struct LayoutSource {
  std::string asset_id;
  std::string source_sha256;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<std::string> source_profile_digest;
  std::optional<std::string> rendition_id;
  std::optional<std::string> variant_id;
  std::optional<std::string> rendition_sha256;
  std::optional<std::int64_t> rendition_width;
  std::optional<std::int64_t> rendition_height;
  std::optional<std::int64_t> bit_depth;
  std::optional<std::string> icc_digest;
  std::optional<std::string> preview_sha256;
  bool operator==(const LayoutSource&) const = default;
};

struct LayoutFrame {
  std::string id;
  double x_mm = 0;
  double y_mm = 0;
  double width_mm = 0;
  double height_mm = 0;
  std::string fit_mode;
  std::optional<std::string> asset_id;
  std::optional<std::string> rendition_id;
  double crop_x = 0.5;
  double crop_y = 0.5;
  double crop_zoom = 1.0;
  std::optional<LayoutSource> source;
  bool operator==(const LayoutFrame&) const = default;
};

struct LayoutText {
  std::string id;
  double x_mm = 0;
  double y_mm = 0;
  double width_mm = 0;
  double height_mm = 0;
  std::string content_json;
  std::optional<std::string> style_json;
  bool operator==(const LayoutText&) const = default;
};

struct LayoutPage {
  std::string id;
  std::int64_t page_number = 0;
  std::string side;
  double width_mm = 0;
  double height_mm = 0;
  double margin_mm = 0;
  double bleed_mm = 0;
  std::optional<std::string> layout_json;
  std::vector<LayoutFrame> frames;
  std::vector<LayoutText> texts;
  bool operator==(const LayoutPage&) const = default;
};

struct LayoutPublication {
  std::string id;
  std::string project_id;
  std::string title;
  std::string pub_type;
  std::string spec_json;
  std::string state;
  bool operator==(const LayoutPublication&) const = default;
};

struct PublicationLayout {
  std::int64_t schema_version = 1;
  LayoutPublication publication;
  std::vector<LayoutPage> pages;
  bool operator==(const PublicationLayout&) const = default;
};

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

// Builds the current snapshot inside the caller's transaction; `record`, when given, receives its
// declared-order form and its text (what a version stores), so a caller that keeps them builds
// them once; `seen` carries the preview files examined earlier in the same command.
struct LayoutRecord {
  json::Ordered form;
  std::string text;
};
PublicationLayout layout_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id,
                            LayoutRecord* record = nullptr, SeenPreviews* seen = nullptr);

struct PublicationVersionInfo {
  std::string id;
  std::string publication_id;
  std::int64_t revision = 0;
  std::string label;
  std::string kind;
  std::string snapshot_sha256;
  std::string created_at;
};

struct PublicationVersion {
  PublicationVersionInfo version;
  PublicationLayout layout;
  std::vector<FramePreview> previews;
};

struct PublicationDocument {
  std::int64_t revision = 0;
  PublicationLayout layout;
  std::vector<FramePreview> previews;
};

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
