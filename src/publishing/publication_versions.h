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

// ---- declarations ----------------------------------------------------------------------------
// Each snapshot record's fields, once: its stored text, its strict reader and its rows follow.
// The keys are camel case, the columns snake case; what a row does not hold (a frame's resolved
// source, a page's frames and texts, the preview digest) is filled from the other queries.

constexpr auto declaration(const LayoutSource*) {
  using R = LayoutSource;
  using record::field;
  return record::declare<R>("LayoutSource", record::UnknownKeys::Refuse,
                            field("assetId", &R::asset_id).in_column("asset_id"),
                            field("sourceSha256", &R::source_sha256).in_column("source_sha256"),
                            field("width", &R::width), field("height", &R::height),
                            field("sourceProfileDigest", &R::source_profile_digest).in_column("source_profile_digest"),
                            field("renditionId", &R::rendition_id).in_column("rendition_id"),
                            field("variantId", &R::variant_id).in_column("variant_id"),
                            field("renditionSha256", &R::rendition_sha256).in_column("rendition_sha256"),
                            field("renditionWidth", &R::rendition_width).in_column("rendition_width"),
                            field("renditionHeight", &R::rendition_height).in_column("rendition_height"),
                            field("bitDepth", &R::bit_depth).in_column("bit_depth"),
                            field("iccDigest", &R::icc_digest).in_column("icc_digest"),
                            field("previewSha256", &R::preview_sha256, record::Unstored));
}

constexpr auto declaration(const LayoutFrame*) {
  using R = LayoutFrame;
  using record::field;
  return record::declare<R>(
      "LayoutFrame", record::UnknownKeys::Refuse, field("id", &R::id), field("xMm", &R::x_mm).in_column("x_mm"),
      field("yMm", &R::y_mm).in_column("y_mm"), field("widthMm", &R::width_mm).in_column("width_mm"),
      field("heightMm", &R::height_mm).in_column("height_mm"), field("fitMode", &R::fit_mode).in_column("fit_mode"),
      field("assetId", &R::asset_id).in_column("asset_id"),
      field("renditionId", &R::rendition_id).in_column("rendition_id"), field("cropX", &R::crop_x).in_column("crop_x"),
      field("cropY", &R::crop_y).in_column("crop_y"), field("cropZoom", &R::crop_zoom).in_column("crop_zoom"),
      field("source", &R::source, record::Unstored));
}

constexpr auto declaration(const LayoutText*) {
  using R = LayoutText;
  using record::field;
  return record::declare<R>("LayoutText", record::UnknownKeys::Refuse, field("id", &R::id),
                            field("xMm", &R::x_mm).in_column("x_mm"), field("yMm", &R::y_mm).in_column("y_mm"),
                            field("widthMm", &R::width_mm).in_column("width_mm"),
                            field("heightMm", &R::height_mm).in_column("height_mm"),
                            field("contentJson", &R::content_json).in_column("content_json"),
                            field("styleJson", &R::style_json).in_column("style_json"));
}

constexpr auto declaration(const LayoutPage*) {
  using R = LayoutPage;
  using record::field;
  return record::declare<R>(
      "LayoutPage", record::UnknownKeys::Refuse, field("id", &R::id),
      field("pageNumber", &R::page_number).in_column("page_number"), field("side", &R::side),
      field("widthMm", &R::width_mm).in_column("width_mm"), field("heightMm", &R::height_mm).in_column("height_mm"),
      field("marginMm", &R::margin_mm).in_column("margin_mm"), field("bleedMm", &R::bleed_mm).in_column("bleed_mm"),
      field("layoutJson", &R::layout_json).in_column("layout_json"), field("frames", &R::frames, record::Unstored),
      field("texts", &R::texts, record::Unstored));
}

constexpr auto declaration(const LayoutPublication*) {
  using R = LayoutPublication;
  using record::field;
  return record::declare<R>("LayoutPublication", record::UnknownKeys::Refuse, field("id", &R::id),
                            field("projectId", &R::project_id).in_column("project_id"), field("title", &R::title),
                            field("pubType", &R::pub_type).in_column("pub_type"),
                            field("specJson", &R::spec_json).in_column("spec_json"), field("state", &R::state));
}

constexpr auto declaration(const PublicationLayout*) {
  using R = PublicationLayout;
  using record::field;
  return record::declare<R>("PublicationLayout", record::UnknownKeys::Refuse,
                            field("schemaVersion", &R::schema_version), field("publication", &R::publication),
                            field("pages", &R::pages));
}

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

constexpr auto declaration(const PublicationVersionInfo*) {
  using R = PublicationVersionInfo;
  using record::field;
  return record::declare<R>("PublicationVersionInfo", record::UnknownKeys::Refuse, field("id", &R::id),
                            field("publicationId", &R::publication_id).in_column("publication_id"),
                            field("revision", &R::revision), field("label", &R::label), field("kind", &R::kind),
                            field("snapshotSha256", &R::snapshot_sha256).in_column("snapshot_sha256"),
                            field("createdAt", &R::created_at).in_column("created_at"));
}

constexpr auto declaration(const PublicationVersion*) {
  using R = PublicationVersion;
  using record::field;
  return record::declare<R>("PublicationVersion", record::UnknownKeys::Refuse, field("version", &R::version),
                            field("layout", &R::layout), field("previews", &R::previews));
}

constexpr auto declaration(const PublicationDocument*) {
  using R = PublicationDocument;
  using record::field;
  return record::declare<R>("PublicationDocument", record::UnknownKeys::Refuse, field("revision", &R::revision),
                            field("layout", &R::layout), field("previews", &R::previews));
}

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
