#pragma once
// Full-size views of a photo: what the interface may show of a photo at full size (the original itself, the
// full-size JPEG embedded in a CR2 raw file, or the cached preview standing in for a raw
// original), and colour-managed views of the original for the main display, inline or as a cache
// file. Every answer is tied to the photo's recorded content: the original must still hash to
// it, and after a render the database must still say so. Also the shrinking of a project view
// for command replies.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "images/color_engine.h"
#include "platform/asset_scope.h"
#include "store/db.h"
#include "store/domain.h"

namespace halvesta::images {

// The view with every event's `previousJson` and `nextJson` null and `contextJson` "{}"; photos,
// sequence, history, versions and the order of the events unchanged.
store::Project compact_project(store::Project project);

// What stands for the photo at full resolution: kind "original" or "derived_preview" with a
// canonical `path`, or "embedded_preview" with a JPEG data URL.
struct InspectionSource {
  std::string kind;
  std::string path;
  std::string data_url;
};
// {"kind", "path"} or {"kind", "dataUrl"}.
json::Ordered to_json(const InspectionSource& source);

struct ColorManagedPreview {
  std::string status;
  std::optional<std::string> detail;
  std::string source_profile;
  std::string display_profile;
  std::optional<std::string> data_url;
};
// {pixelSource: "original", status, detail, sourceProfile, displayProfile, dataUrl}.
json::Ordered to_json(const ColorManagedPreview& preview);
// {status, detail, sourceProfile, displayProfile, path}.
json::Ordered to_json(const ManagedInspection& inspection);

// The shared first step: the photo of a live project, and on its file what may be shown.
InspectionSource original_path(const store::Store& store, const std::string& project_id, const std::string& photo_id);
// "FILE_CHANGED" "照片版本或项目状态已改变，请重新打开检视" unless the photo of a live project still
// records this content.
void verify_current_source(const store::Store& store, const std::string& project_id, const std::string& photo_id,
                           std::string_view content_sha256);
// The cached preview of a raw original, when it is a JPEG of at most 16 MiB and 1400 × 1400.
std::filesystem::path bounded_preview(const std::filesystem::path& preview);
// The first 12 bytes name an HEIF brand ("mif1", "msf1", "heic", "heix", "hevc", "hevx").
bool is_heic(const std::filesystem::path& path);
// Beside `reference`: "managed-v2-" + 24 digits of the content digest + "-" + 24 digits of the
// display profile's digest + ".jpg".
std::filesystem::path managed_target(const std::filesystem::path& reference, std::string_view content_sha256,
                                     std::string_view display_profile);
// Missing, unreadable or empty.
bool unusable(const std::filesystem::path& path);
// A full-resolution render of the original into the display profile, written through a
// temporary file renamed onto `target`.
void render_display_managed(const std::filesystem::path& original, std::string_view source_profile,
                            std::string_view display_profile, const std::filesystem::path& target,
                            std::string_view content_sha256);

// The bodies of the commands. The scope is told of files the page is to load; the display
// profile is asked for as the command needs it.
InspectionSource get_original_photo(const store::Store& store, platform::AssetScope& assets,
                                    const std::string& project_id, const std::string& photo_id);
ColorManagedPreview get_color_managed_preview(const store::Store& store, const std::string& project_id,
                                              const std::string& photo_id, const DisplayProfileResult& display);
ManagedInspection get_display_managed_inspection(const store::Store& store, platform::AssetScope& assets,
                                                 const std::string& project_id, const std::string& photo_id,
                                                 const std::function<DisplayProfileResult()>& display);

}  // namespace halvesta::images
