/*
 * Decides which pixels may stand for a project photo at full size and produces colour-managed
 * versions of them. Each public lookup reads the photo's row, then checks the file on disk against
 * the digest stored there before choosing the original, a JPEG embedded in a CR2, or the cached
 * preview. The two colour-managed calls go on only for an original: they plan a render, run it in
 * the background, and confirm the row again before returning. That second look at the row matters
 * because no store lease is held during the file work, so the photo or project can change
 * meanwhile. Problems with the file or row are thrown as AppError codes, while refused or failed
 * colour transforms come back as a status.
 */
#include "images/full_size_view.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <variant>

#include "base/base64.h"
#include "base/digest.h"
#include "base/record.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "images/background.h"
#include "images/cr2_preview.h"
#include "images/image_pipeline.h"
#include "platform/image_codecs.h"

namespace halvesta::images {

namespace fs = std::filesystem;

namespace {

// File size caps, checked before a file is hashed or loaded: 512 MiB for RAW originals, 64 MiB for
// other originals and 16 MiB for derived previews.
constexpr std::uint64_t kMaxRawBytes = 536'870'912;
constexpr std::uint64_t kMaxOtherBytes = 67'108'864;
constexpr std::uint64_t kMaxPreviewBytes = 16'777'216;
// Compared with the row's width times height, not with the file's own header.
constexpr std::uint64_t kMaxPixels = 32'000'000;
constexpr std::string_view kUnknownProfile = "无法确定";

struct PhotoRecord {
  std::string original_path;
  std::string content_sha256;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string preview_path;
};

// The lease ends with this function, so hashing and decoding never hold it. An archived project
// and a photo of another project give the same NOT_FOUND.
PhotoRecord live_photo(const store::Store& store, const std::string& project_id, const std::string& photo_id) {
  store::Lease db = store.lease();
  store::Statement st = db.prepare(
      "SELECT p.original_path,p.content_sha256,p.width,p.height,p.preview_path FROM photos p JOIN projects j ON "
      "j.id=p.project_id WHERE p.project_id=? AND p.id=? AND j.deleted_at IS NULL");
  st.bind(1, project_id).bind(2, photo_id);
  if (!st.step()) throw AppError("NOT_FOUND", "照片不属于该项目或项目已归档");
  return {st.text("original_path"), st.text("content_sha256"), st.int64("width"), st.int64("height"),
          st.text("preview_path")};
}

// Follows symbolic links, unlike the lstat in `unusable`.
struct stat stat_or_throw(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw AppError::os_error(errno);
  return st;
}

// Up to `size` bytes from the start of the file ("FILE_IO" when it cannot be opened or read).
std::string head_of(const fs::path& path, std::size_t size) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));  // a pipe is not waited on
  if (!fd) throw AppError::os_error(errno);
  std::string head(size, '\0');
  ssize_t n;
  // A read interrupted by a signal is repeated; any other failure leaves the loop with n below
  // zero.
  while ((n = ::read(fd.get(), head.data(), head.size())) < 0 && errno == EINTR) {
  }
  if (n < 0) throw AppError::os_error(errno);
  // A file shorter than `size` yields just its own bytes, and an empty file an empty string, so
  // callers must check the length before indexing.
  head.resize(static_cast<std::size_t>(n));
  return head;
}

// Formats that image libraries recognise but inspection does not show, by signature or extension.
bool other_known_format(std::string_view head, std::string_view ext) {
  // The answer only selects which of two INSPECTION_FORMAT messages `decide` throws; no format
  // listed here becomes viewable through it.
  static constexpr std::array<std::string_view, 8> signatures = {"GIF87a", "GIF89a", "BM", "qoif", "DDS ",
                                                                   "farbfeld", "#?RADIANCE", "v/1\x01"};
  for (std::string_view s : signatures)
    if (head.starts_with(s)) return true;
  // Bytes 4 to 7 hold the box type and 8 to 11 the major brand, hence the need for 12 bytes.
  if (head.size() >= 12 && head.substr(4, 8) == "ftypavif") return true;
  if (head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return true;
  // The explicit length 4 is needed: built from the bare literal, the view would stop at the first
  // NUL, be empty, and match every file.
  if (head.starts_with(std::string_view("\0\0\1\0", 4))) return true;  // icon
  static constexpr std::array<std::string_view, 12> extensions = {"gif", "bmp", "ico", "qoi", "dds", "ff",
                                                                  "hdr", "exr", "pnm", "pbm", "pgm", "ppm"};
  for (std::string_view e : extensions)
    if (ext == e) return true;
  return ext == "avif" || ext == "tga";
}

// Runs from cheap checks to costly ones: the path resolves, it is a regular file, its size is
// within the cap, and only then is the whole content hashed. After that RAW files lead to an
// embedded or derived preview, and other files to the original itself or a refusal.
InspectionSource decide(const PhotoRecord& photo) {
  std::error_code ec;
  // Resolves links and fails for a missing file. All later steps use the resolved path, so they do
  // not follow the stored link again.
  const fs::path canonical = fs::canonical(photo.original_path, ec);
  if (ec) throw AppError("ORIGINAL_MISSING", "原图失联，请重新定位；当前显示缓存预览");
  const struct stat st = stat_or_throw(canonical);
  // Must come before the hash, as a directory or pipe has no fixed content to compare.
  if (!S_ISREG(st.st_mode)) throw AppError("ORIGINAL_MISSING", "原图失联，请重新定位");
  const std::string ext = lower_extension(canonical).value_or("");
  const bool raw = is_raw_extension(ext);
  if (static_cast<std::uint64_t>(st.st_size) > (raw ? kMaxRawBytes : kMaxOtherBytes))
    throw AppError("INSPECTION_LIMIT", "原图超过检视文件上限；当前显示缓存预览");
  if (fingerprint(canonical) != photo.content_sha256)
    throw AppError("FILE_CHANGED", "原图内容已改变，请重新导入；当前显示缓存预览");
  if (raw) {
    if (ext == "cr2") {
      if (const std::optional<std::string> jpeg = cr2_preview::extract(canonical)) {
        // The extraction read the file after the first hash. Hashing again catches a file replaced
        // in between, whose JPEG would otherwise be shown as this photo's.
        if (fingerprint(canonical) != photo.content_sha256) throw AppError("FILE_CHANGED", "检视期间原图内容已改变");
        return {"embedded_preview", {}, "data:image/jpeg;base64," + base::base64_encode(*jpeg)};
      }
    }
    // Reached by a CR2 without a usable embedded JPEG and by every other RAW type.
    return {"derived_preview", bounded_preview(photo.preview_path).string(), {}};
  }
  // The limit is inclusive: 8000 x 4000 is exactly 32,000,000 and passes, 8001 x 4000 is
  // 32,004,000 and is refused. Zero or negative stored sizes are refused too.
  if (photo.width < 1 || photo.height < 1 || photo.width * photo.height > static_cast<std::int64_t>(kMaxPixels))
    throw AppError("INSPECTION_LIMIT", "原图超过检视上限（3200 万像素）；当前显示缓存预览");
  const std::string head = head_of(canonical, 64);
  platform::ImageFormat format = platform::sniff_format(head);
  // Content wins over the name: the extension is consulted only when the leading bytes are not
  // recognised.
  if (format == platform::ImageFormat::Unknown) format = platform::format_for_extension(ext);
  using platform::ImageFormat;
  // HEIC is tested separately through its brand, and the path goes out without a data URL.
  if (format == ImageFormat::Jpeg || format == ImageFormat::Png || format == ImageFormat::Tiff || is_heic(canonical))
    return {"original", canonical.string(), {}};
  if (format == ImageFormat::Unknown && !other_known_format(head, ext))
    throw AppError("INSPECTION_FORMAT", "无法识别原图格式；当前显示缓存预览");
  throw AppError("INSPECTION_FORMAT", "原图检视暂不支持该格式；当前显示缓存预览");
}

// Turns whatever standard exception the scope raises into one ASSET_SCOPE error that keeps its
// text.
void allow(platform::AssetScope& assets, const std::string& path) {
  try {
    assets.allow_file(path);
  } catch (const std::exception& e) {
    throw AppError("ASSET_SCOPE", e.what());
  }
}

void require_unchanged(const fs::path& original, std::string_view expected) {
  if (fingerprint(original) != expected) throw AppError("FILE_CHANGED", "色彩检视期间原图内容已改变");
}

// Reports the plan's readable profile descriptions, not the profiles that are passed to the
// renderer.
ManagedInspection outcome_of(const ManagedRender& plan, std::string status, std::optional<std::string> detail,
                             std::optional<std::string> path) {
  ManagedInspection m;
  m.status = std::move(status);
  m.detail = std::move(detail);
  m.source_profile = plan.source_description;
  m.display_profile = plan.display_description;
  m.path = std::move(path);
  return m;
}

}  // namespace

// Works on its by-value copy, so a caller passing an lvalue keeps its full events. The events keep
// their number and order; the context becomes an empty JSON object so that it still parses.
store::Project compact_project(store::Project project) {
  for (store::DecisionEvent& e : project.events) {
    e.previousJson.reset();
    e.nextJson.reset();
    e.contextJson = "{}";
  }
  return project;
}

// Its own writer: a path or a data URL, by its kind.
json::Ordered to_json(const InspectionSource& source) {
  json::Ordered out = json::Ordered::object();
  out["kind"] = source.kind;
  if (source.kind == "embedded_preview")
    out["dataUrl"] = source.data_url;
  else
    out["path"] = base::lossy_utf8(source.path);
  return out;
}

// Its own writer: the text form opens with a constant "pixelSource".
json::Ordered to_json(const ColorManagedPreview& p) {
  json::Ordered out = json::Ordered::object();
  out["pixelSource"] = "original";
  out["status"] = p.status;
  // An absent detail or data URL is written as an explicit null, so the keys are always present.
  out["detail"] = p.detail ? json::Ordered(*p.detail) : json::Ordered(nullptr);
  out["sourceProfile"] = p.source_profile;
  out["displayProfile"] = p.display_profile;
  out["dataUrl"] = p.data_url ? json::Ordered(*p.data_url) : json::Ordered(nullptr);
  return out;
}

}  // namespace halvesta::images

#include "images/color_engine.declarations.h"

namespace halvesta::images {

json::Ordered to_json(const ManagedInspection& r) { return record::ordered(r); }

namespace {

// The photo row and what `decide` made of its file, which it hashed against the row's digest.
struct Decided {
  // Kept with the source so that later checks compare against the same digest `decide` accepted,
  // not a newer row's.
  PhotoRecord photo;
  InspectionSource source;
};

Decided decided(const store::Store& store, const std::string& project_id, const std::string& photo_id) {
  Decided out{live_photo(store, project_id, photo_id), {}};
  // The lambda refers to `out`, which stays alive because the assignment needs the result before
  // this function can go on.
  out.source = background([&] { return decide(out.photo); });
  return out;
}

}  // namespace

// Grants no asset access; `get_original_photo` adds that.
InspectionSource original_path(const store::Store& store, const std::string& project_id,
                               const std::string& photo_id) {
  return decided(store, project_id, photo_id).source;
}

// Called after slow work to confirm that the photo still has the digest the work was based on and
// that its project is not archived. One query tests all of it, so the answer reflects a single
// state of the store.
void verify_current_source(const store::Store& store, const std::string& project_id, const std::string& photo_id,
                           std::string_view content_sha256) {
  store::Lease db = store.lease();
  store::Statement st = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM photos p JOIN projects j ON j.id=p.project_id WHERE p.id=? AND p.project_id=? AND "
      "p.content_sha256=? AND j.deleted_at IS NULL)");
  st.bind(1, photo_id).bind(2, project_id).bind(3, content_sha256);
  // EXISTS always gives one row holding 0 or 1, so a missing photo shows up as 0 and not as an
  // absent row.
  st.require_row();
  if (st.int64_at(0) == 0) throw AppError("FILE_CHANGED", "照片版本或项目状态已改变，请重新打开检视");
}

// Returns the resolved path once the file has proved to be a regular, small enough JPEG with
// acceptable dimensions; anything else throws.
fs::path bounded_preview(const fs::path& preview) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(preview, ec);
  if (ec) throw AppError("INSPECTION_FORMAT", "RAW 派生预览不可用，请重新导入");
  const struct stat st = stat_or_throw(canonical);
  // Checked before the read below, which brings the whole file into memory.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxPreviewBytes)
    throw AppError("INSPECTION_LIMIT", "RAW 派生预览超过检视上限");
  const std::string bytes = read_file_bytes(canonical);
  if (platform::sniff_format(bytes) != platform::ImageFormat::Jpeg)
    throw AppError("INSPECTION_FORMAT", "RAW 派生预览不是有效 JPEG");
  platform::ImageInfo info;
  try {
    info = platform::read_info(bytes, platform::ImageFormat::Jpeg, platform::DecodeLimits{});
  } catch (const platform::CodecError& e) {
    throw AppError("INSPECTION_FORMAT", e.what());
  }
  // Each side is limited separately: 1400 x 933 passes, 1401 x 900 does not.
  if (info.width < 1 || info.width > 1400 || info.height < 1 || info.height > 1400)
    throw AppError("INSPECTION_LIMIT", "RAW 派生预览超过 1400px 检视上限");
  return canonical;
}

// Looks at the major brand only, in bytes 8 to 11 after "ftyp"; compatible brands listed later are
// not consulted. A file under 12 bytes is simply not HEIC, but one that cannot be opened throws.
bool is_heic(const fs::path& path) {
  const std::string head = head_of(path, 12);
  if (head.size() != 12 || head.substr(4, 4) != "ftyp") return false;
  const std::string_view brand = std::string_view(head).substr(8, 4);
  for (std::string_view b : {"mif1", "msf1", "heic", "heix", "hevc", "hevx"})
    if (brand == b) return true;
  return false;
}

// The name depends on the content digest and the display profile, so a changed photo or another
// display leads to a new file instead of a stale one. With a full digest it is 11 + 24 + 1 + 24 +
// 4 = 64 characters long.
fs::path managed_target(const fs::path& reference, std::string_view content_sha256, std::string_view display_profile) {
  // A bare file name has an empty parent, which is replaced by the current directory.
  const fs::path dir = reference.has_parent_path() ? reference.parent_path() : fs::path(".");
  return dir / ("managed-v2-" + std::string(content_sha256.substr(0, 24)) + "-" +
                base::sha256_hex(display_profile).substr(0, 24) + ".jpg");
}

// A managed view is the file itself: a link planted at its name is not one (and is replaced).
bool unusable(const fs::path& path) {
  struct stat st{};
  // A missing or empty file counts as unusable as well, which makes the caller render it anew.
  return ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0;
}

// The complete JPEG is in memory before the write begins, so a render that throws leaves the
// target untouched.
void render_display_managed(const fs::path& original, std::string_view source_profile,
                            std::string_view display_profile, const fs::path& target,
                            std::string_view content_sha256) {
  const std::string jpeg =
      render_source_jpeg(original, source_profile, display_profile, 30000, std::string(content_sha256));
  write_atomically(target, jpeg, AppError::os_error);
}

InspectionSource get_original_photo(const store::Store& store, platform::AssetScope& assets,
                                    const std::string& project_id, const std::string& photo_id) {
  InspectionSource source = original_path(store, project_id, photo_id);
  // An embedded preview travels inside its data URL and has no path to grant.
  if (source.kind != "embedded_preview") allow(assets, source.path);
  return source;
}

ColorManagedPreview get_color_managed_preview(const store::Store& store, const std::string& project_id,
                                              const std::string& photo_id, const DisplayProfileResult& display) {
  const Decided found = decided(store, project_id, photo_id);
  const InspectionSource& source = found.source;
  if (source.kind != "original")
    return {"source_not_original", "该照片只有派生或嵌入预览，无法从原图核验色彩", std::string(kUnknownProfile),
            std::string(kUnknownProfile), std::nullopt};
  const std::string& expected = found.photo.content_sha256;
  const ColorManagedPreview out = background([&] {
    std::variant<ManagedRender, ManagedInspection> plan = plan_managed_render(source.path, display);
    // A refused plan is an ordinary result: its status, detail and profiles are passed on without
    // an image.
    if (auto* refused = std::get_if<ManagedInspection>(&plan))
      return ColorManagedPreview{refused->status, refused->detail, refused->source_profile, refused->display_profile,
                                 std::nullopt};
    const ManagedRender& render = std::get<ManagedRender>(plan);
    // Starts with the plan's status, which stands unless the render below throws.
    ColorManagedPreview preview{render.status, std::nullopt, render.source_description, render.display_description,
                                std::nullopt};
    try {
      preview.data_url = "data:image/jpeg;base64," +
                         base::base64_encode(render_source_jpeg(source.path, render.source_profile,
                                                                render.display_profile, 1400, expected));
    } catch (const AppError& e) {
      // Only AppError becomes a status; other exceptions leave the function. If the original did
      // change, the check below throws FILE_CHANGED in place of this result.
      preview.status = "transform_failed";
      preview.detail = e.message();
      // A render that succeeded hashed the very bytes it showed; a failed one may have met a change.
      require_unchanged(source.path, expected);
    }
    return preview;
  });
  // A photo imported again or a project archived during the render makes this throw, and the
  // finished image is dropped.
  verify_current_source(store, project_id, photo_id, expected);
  return out;
}

// Writes the render to a file beside the cached preview and reuses it on later calls. The order is
// fixed: decide, plan, render or reuse, confirm the row, then grant access to the path.
ManagedInspection get_display_managed_inspection(const store::Store& store, platform::AssetScope& assets,
                                                 const std::string& project_id, const std::string& photo_id,
                                                 const std::function<DisplayProfileResult()>& display) {
  const Decided found = decided(store, project_id, photo_id);
  const InspectionSource& source = found.source;
  if (source.kind != "original") {
    ManagedInspection m;
    m.status = "source_not_original";
    m.detail = "该照片的检视来源是派生或嵌入预览，没有可用的全分辨率原图";
    m.source_profile = m.display_profile = kUnknownProfile;
    return m;
  }
  const PhotoRecord& photo = found.photo;
  const ManagedInspection out = background([&] {
    // The display profile is asked for here, inside the background work, and not at all when the
    // source is no original.
    std::variant<ManagedRender, ManagedInspection> plan = plan_managed_render(source.path, display());
    if (auto* refused = std::get_if<ManagedInspection>(&plan)) {
      // A path on the result leads to an access grant below, so a refusal must not carry one.
      refused->path.reset();
      return *refused;
    }
    const ManagedRender& render = std::get<ManagedRender>(plan);
    const fs::path target = managed_target(photo.preview_path, photo.content_sha256, render.display_profile);
    if (unusable(target)) {
      try {
        // The render hashes the bytes it decodes against the digest: no second hash is needed.
        render_display_managed(source.path, render.source_profile, render.display_profile, target,
                               photo.content_sha256);
      } catch (const AppError& e) {
        // Also covers a failed write of the target. With no path set, nothing is granted.
        return outcome_of(render, "transform_failed", e.message(), std::nullopt);
      }
    } else {
      // Reusing a file skips the render and the hash it makes, so the original is compared here
      // instead.
      require_unchanged(source.path, photo.content_sha256);
    }
    return outcome_of(render, render.status, std::nullopt, base::lossy_utf8(target.string()));
  });
  verify_current_source(store, project_id, photo_id, photo.content_sha256);
  // Comes after the row check, so a result that has become outdated never gains access.
  if (out.path) allow(assets, *out.path);
  return out;
}

}  // namespace halvesta::images
