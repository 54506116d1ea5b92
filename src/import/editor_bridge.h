#pragma once
// Renders exported by the external editors' plug-ins: the export manifest and its checks, the
// import of a batch into the render store with digests verified before and after the copy, its
// rows (edit variants, renditions, one transfer job), and the list of those renders. The import
// touches neither the project's revision, photos and decisions nor the audit trail.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/asset_scope.h"
#include "platform/dialogs.h"
#include "store/db.h"

namespace halvesta::import {

inline constexpr std::string_view kManifestFileName = ".halvesta-manifest.json";
inline constexpr std::uintmax_t kMaxManifestBytes = 4'194'304;
inline constexpr std::uintmax_t kMaxRenderBytes = 536'870'912;
inline constexpr std::size_t kMaxBatchItems = 500;

struct ManifestItem {
  std::string source_sha256;
  std::string external_photo_id;
  std::string external_variant_id;
  std::string variant_id;
  std::string render_id;
  std::string render_filename;
  std::string render_sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bit_depth = 0;
  std::string media_format;  // "PNG", "JPEG" or "TIFF"
};

struct ManifestBatch {
  std::uint32_t schema_version = 0;
  std::string transfer_batch_id;
  std::string provider;  // "CAPTURE_ONE" or "LIGHTROOM_CLASSIC"
  std::string catalog_fingerprint;
  std::string issued_at;
  std::vector<ManifestItem> items;
};

struct LoadedManifest {
  std::filesystem::path folder;  // canonical
  ManifestBatch batch;
  std::string provider;  // "capture_one" or "lightroom_classic"
  std::string digest;    // SHA-256 of the manifest's bytes
};

// Strict reading of the manifest text: every key required, no other key, no null, integers that
// fit their width. Fails with "VALIDATION_ERROR" "照片信息无法读取，请重新从插件导出。".
ManifestBatch parse_manifest(std::string_view text);

// Reads and checks the manifest of the folder the user chose. The manifest must be a regular file
// in that folder of at most 4 MiB, read without blocking on anything but a regular file.
LoadedManifest load_manifest(const std::filesystem::path& folder);

// The checks of one item before its file is processed ("VALIDATION_ERROR" "照片对应信息无效，请重新导出。").
void check_item(const ManifestItem& item);

// What storing one render found in the stored file.
struct StoredRender {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string format;  // "PNG", "JPEG", "TIFF", or empty for any other
  std::uint8_t bit_depth = 0;
  std::uintmax_t size = 0;
};

// Verifies the exported render against its digest, copies it (through a verified temporary copy)
// to `stored` unless that exists, verifies the stored file, reads its header and writes its
// thumbnail and preview into `previews`. Blocking.
StoredRender store_render(const std::filesystem::path& exported, std::string_view render_sha256,
                          const std::filesystem::path& stored, const std::filesystem::path& previews);

// The render store of a database: "editor-renders" beside the database file.
std::filesystem::path render_store_of(const store::Store& store);

// Imports the batch exported into `folder`: every render verified and stored first, then all
// rows in one transaction. The count of newly recorded renditions (0 for a batch imported before).
std::uint64_t import_batch(const store::Store& store, const std::string& project_id,
                           const std::filesystem::path& folder, const std::filesystem::path& render_store);

// "import_editor_results": checks the project, asks for the export folder and imports it; nothing
// when the user dismissed the dialog.
std::optional<std::uint64_t> import_editor_results(const store::Store& store, const std::string& project_id,
                                                   platform::Dialogs& dialogs);

}  // namespace halvesta::import

#include "import/editor_bridge.records.h"

namespace halvesta::import {

json::Ordered to_json(const EditorVersion& version);

// The project's editor renders whose preview exists, newest first, each preview allowed for display.
std::vector<EditorVersion> list_editor_versions(const store::Store& store, const std::string& project_id,
                                                platform::AssetScope& assets);

}  // namespace halvesta::import
