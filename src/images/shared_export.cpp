/*
 * Writes a folder for sharing a project: one freshly encoded JPEG per photo, a JSON manifest and a
 * readme. `write` builds the manifest first, so an unfit project throws before the folder object
 * exists, then adds the previews, the manifest and the readme, and commits last. `preview_bytes`
 * makes each copy from the photo's registered preview, and `size_estimate` runs the same function
 * on a few previews to foretell the size without writing anything.
 */
#include "images/shared_export.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include "base/digest.h"
#include "base/file_read.h"
#include "images/color_engine.h"
#include "images/durable_output.h"
#include "images/image_pipeline.h"
#include "platform/image_codecs.h"
#include "platform/pixel_ops.h"

namespace halvesta::images::shared_export {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxPreviewBytes = 16'777'216;

AppError media_policy(std::string message) { return AppError("MEDIA_POLICY", std::move(message)); }

// The id becomes part of a file name in `write`, so neither dots nor path separators may occur in
// it.
bool valid_photo_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// A status other than the two known ones falls back to UNDECIDED instead of failing.
std::string selection(std::string_view status) {
  if (status == "keep") return "KEEP";
  if (status == "reject") return "REJECT";
  return "UNDECIDED";
}

}  // namespace

bool shareable_count(const store::Project& project) {
  return !project.photos.empty() && project.photos.size() <= 10000;
}

void require_shareable_count(const store::Project& project) {
  if (!shareable_count(project)) throw media_policy("共享需要 1–10000 张有效照片");
}

json::Value manifest(const store::Project& project, std::string_view promotion_id, std::string_view workspace_id) {
  require_shareable_count(project);
  json::Value photos = json::Value::array();
  for (const store::Photo& p : project.photos) {
    if (!valid_photo_id(p.id)) throw media_policy("共享需要 1–10000 张有效照片");
    photos.push_back(json::Value{
        {"id", p.id}, {"filename", p.name}, {"source_sha256", p.contentSha256}, {"selection", selection(p.status)}});
  }
  json::Value items = json::Value::array();
  // Follows the project's sequence, not the photo list: a sequence of b, a gives item-b, then
  // item-a, each pointing back at its photo by id.
  for (const std::string& id : project.sequence) items.push_back(json::Value{{"id", "item-" + id}, {"photo_id", id}});
  json::Value sequence = {{"id", "primary"}, {"title", "作品序列"}, {"items", std::move(items)}};
  json::Value out = json::Value::object();
  out["workspace_id"] = workspace_id;
  out["local_project_id"] = project.id;
  out["promotion_id"] = promotion_id;
  out["title"] = project.title;
  out["from_revision"] = project.revision;
  out["snapshot"] = json::Value{{"photos", std::move(photos)}, {"sequences", json::Value::array({sequence})}};
  out["media_policy"] = {
      {"previews_only", true}, {"strip_gps", true}, {"max_long_edge", 2048}, {"ai_upload_authorized", false}};
  return out;
}

std::string preview_bytes(const fs::path& path) {
  struct stat st{};
  // `lstat` makes a link at the path fail the next check, where `stat` would follow it.
  if (::lstat(path.c_str(), &st) != 0) throw AppError::os_error(errno);
  if (!S_ISREG(st.st_mode)) throw media_policy("预览必须为普通文件");
  base::RegularRead read = base::read_regular(path, kMaxPreviewBytes, false);
  // A failed read keeps the system's error; the other statuses become a policy error.
  if (read.status == base::RegularRead::Failed) throw AppError::os_error(read.error);
  if (read.status != base::RegularRead::Ok) throw media_policy("派生预览大小不合法");
  const std::string& bytes = read.bytes;

  platform::Image image;
  try {
    image = platform::to_rgb8_over_white(
        platform::decode_image(bytes, platform::ImageFormat::Jpeg, platform::DecodeLimits{2048, 2048, 33'554'432}));
  } catch (const platform::CodecError&) {
    throw media_policy("登记预览无法解码或超过 2048px；请重新生成缓存");
  }
  // The copy carries no profile, so its pixels must be sRGB: a preview tagged with another RGB
  // profile (a wide-gamut original's own) is converted before the profile is left behind. A
  // profile the colour engine cannot use is ignored, as viewers ignore it, and the pixels stay.
  try {
    normalize_upload_pixels(std::span<std::uint8_t>(image.data), image.width, image.height,
                            declared_rgb_profile(bytes));
  } catch (const AppError&) {
  }
  try {
    return platform::encode_jpeg(image, 88);
  } catch (const platform::CodecError&) {
    throw media_policy("预览编码失败");
  }
}

exports::ExportReceipt write(const store::Project& project, const fs::path& folder, const durable::Follow& follow) {
  const json::Value doc = manifest(project, "copy-" + store::id(), "choose-in-web");
  durable::Follow counted = follow;
  // The two extra files are the manifest and the readme, so 3 photos make 5.
  counted.files = project.photos.size() + 2;
  durable::NewFolder out(folder, counted, nullptr);
  std::uint64_t total = 0;
  // The photo id names the copy, matching `id` in the manifest.
  for (const store::Photo& p : project.photos) total += out.add(p.id + ".preview.jpg", preview_bytes(p.previewPath)).bytes;
  std::string text;
  try {
    text = json::pretty(doc);
  } catch (const json::JsonError&) {
    throw AppError("EXPORT", "清单编码失败");
  }
  const durable::Written manifest_file = out.add("manifest.json", text);
  out.add("README.txt", kReadme);
  out.commit();
  return {exports::path_text(folder), manifest_file.sha256, total + text.size()};
}

std::uint64_t size_estimate(const store::Project& project) {
  // The copies are the previews encoded again at their own quality, which is not the previews':
  // a few of them, spread over the project, are encoded as the copy will be, and their sizes to
  // the previews' give the rest.
  constexpr std::size_t kSamples = 4;
  std::uint64_t bytes = 1024 + kReadme.size();
  std::uint64_t previews = 0;
  std::vector<std::uintmax_t> sizes(project.photos.size(), 0);
  for (std::size_t i = 0; i < project.photos.size(); ++i) {
    const store::Photo& p = project.photos[i];
    std::error_code ec;
    sizes[i] = fs::file_size(p.previewPath, ec);
    // A preview whose size cannot be read counts as 0 and is passed over by the sampling below.
    if (ec) sizes[i] = 0;
    previews += sizes[i];
    bytes += 180 + p.id.size() * 2 + p.name.size() + p.contentSha256.size();
  }
  std::uint64_t sampled = 0;
  std::uint64_t encoded = 0;
  const std::size_t samples = std::min(kSamples, sizes.size());
  for (std::size_t k = 0; k < samples; ++k) {
    // Takes the middle of each of `samples` equal stretches: 10 photos and 4 samples give the
    // indices 1, 3, 6 and 8.
    const std::size_t i = (2 * k + 1) * sizes.size() / (2 * samples);
    if (sizes[i] == 0) continue;
    try {
      // Encoding comes before both sums change, so a preview that throws adds to neither and the
      // ratio stays true.
      encoded += preview_bytes(project.photos[i].previewPath).size();
      sampled += sizes[i];
    } catch (const AppError&) {
      // a preview the copy refuses fails the export itself; the estimate goes on without it
    }
  }
  // Guards the division below, for an empty project and for samples that all failed.
  if (sampled == 0) return bytes + previews;
  // Scales the previews' total by the sampled ratio: 10 MB of previews, with 4 MB sampled and
  // encoded to 3 MB, adds 7.5 MB. The product is formed in `long double`, so it does not overflow
  // a 64-bit integer.
  return bytes + static_cast<std::uint64_t>(static_cast<long double>(previews) * encoded / sampled);
}

}  // namespace halvesta::images::shared_export
