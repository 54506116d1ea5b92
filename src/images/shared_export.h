#pragma once
// The shared copy folder that a photographer hands to the web review service: every photo's
// cached preview decoded and encoded again as a plain JPEG in sRGB (no original, no metadata, no
// colour profile, no local path), a manifest of the project's photos, their selection and the
// sequence, and a short README. Also the manifest and preview re-encoding that the promotion of a
// project into a shared cloud workspace uploads.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "images/durable_output.h"
#include "images/export.h"
#include "store/domain.h"

namespace halvesta::images::shared_export {

inline constexpr std::string_view kReadme =
    "Halvesta 共享副本包\n"
    "在 Web /shared 选择 manifest.json 和全部 *.preview.jpg。仅上传重编码预览，不含原图、GPS、本机路径、评论或个人"
    "记忆。本地原项目保持独立；此包不切换本地权威。\n";

// Creates the new folder and writes one photo id + ".preview.jpg" per photo, "manifest.json" and
// "README.txt", through the durable writer (nothing under the name unless whole). `bytes` of the
// receipt counts the previews and the manifest.
exports::ExportReceipt write(const store::Project& project, const std::filesystem::path& folder,
                             const durable::Follow& follow = {});
// About the bytes `write` puts in the folder.
std::uint64_t size_estimate(const store::Project& project);

// Whether the project has 1 to 10000 photos; else `require_shareable_count` fails with
// "MEDIA_POLICY" "共享需要 1–10000 张有效照片" (checked before any other work of the manifest).
bool shareable_count(const store::Project& project);
void require_shareable_count(const store::Project& project);
// The manifest object; "MEDIA_POLICY" "共享需要 1–10000 张有效照片" for 0 or more than 10000 photos
// or a photo id that is not 1 to 100 ASCII letters, digits, "_" or "-".
json::Value manifest(const store::Project& project, std::string_view promotion_id, std::string_view workspace_id);

// The cached preview at `path` (a regular file, not a link, at most 16 MiB, a JPEG of at most
// 2048 × 2048) re-encoded as an 8-bit RGB JPEG of quality 88 without EXIF, GPS or profile. Pixels
// whose preview declares an RGB profile other than sRGB are converted to sRGB first, so the copy
// shows the colours the preview did.
std::string preview_bytes(const std::filesystem::path& path);

}  // namespace halvesta::images::shared_export
