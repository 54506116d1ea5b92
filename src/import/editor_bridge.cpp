/*
 * Brings photos edited in an external editor into a project and lists them later.
 * import_editor_results asks for a folder; import_batch reads its manifest, checks each listed
 * render against the manifest and the project's originals, and copies it into a store named by
 * content hash. Database rows are written last, in one transaction, after the project state and
 * the batch record have been checked again, because no lease is held during the file work.
 * list_editor_versions reads those rows and returns the ones whose preview is on disk.
 */
#include "import/editor_bridge.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

#include "base/digest.h"
#include "base/file_copy.h"
#include "base/file_read.h"
#include "base/record.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"
#include "engine/promotion/promotion.h"
#include "images/image_pipeline.h"
#include "platform/image_codecs.h"
#include "platform/paths.h"
#include "platform/private_folders.h"
#include "store/project_view.h"

namespace halvesta::import {
namespace fs = std::filesystem;
namespace {

AppError invalid(std::string message) { return AppError("VALIDATION_ERROR", std::move(message)); }

AppError unreadable_manifest() { return invalid("照片信息无法读取，请重新从插件导出。"); }
AppError wrong_folder() { return invalid("请选择插件生成的完整照片文件夹。"); }
AppError incomplete_file() { return invalid("照片文件不完整，或超过 512 MB，请重新导出。"); }

// Resolves links and fails for a missing path; the parent_path comparisons below have meaning only
// on paths resolved this way.
fs::path canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) throw AppError::os_error(ec.value());
  return out;
}

// ---- strict manifest reading

// The members of `object`, which must hold exactly `keys`.
void expect_keys(const json::Value& object, std::initializer_list<std::string_view> keys) {
  // Equal size plus every listed key present proves that there is no extra member, as the lists
  // hold no duplicates.
  if (!object.is_object() || object.size() != keys.size()) throw unreadable_manifest();
  for (std::string_view k : keys)
    if (!object.contains(k)) throw unreadable_manifest();
}

const std::string& text(const json::Value& o, std::string_view key) {
  const json::Value& v = o[std::string(key)];
  if (!v.is_string()) throw unreadable_manifest();
  return v.get_ref<const std::string&>();
}

// The limit is the largest value of the caller's target type, so the narrowing casts in parse_item
// and parse_manifest lose nothing.
std::uint64_t unsigned_int(const json::Value& o, std::string_view key, std::uint64_t max) {
  try {
    return json::get_uint(o[std::string(key)], max, "unsigned");
  } catch (const json::JsonError&) {
    throw unreadable_manifest();
  }
}

ManifestItem parse_item(const json::Value& v) {
  expect_keys(v, {"sourceSha256", "externalPhotoId", "externalVariantId", "variantId", "renderId", "renderFilename",
                  "renderSha256", "width", "height", "bitDepth", "mediaFormat"});
  ManifestItem i;
  i.source_sha256 = text(v, "sourceSha256");
  i.external_photo_id = text(v, "externalPhotoId");
  i.external_variant_id = text(v, "externalVariantId");
  i.variant_id = text(v, "variantId");
  i.render_id = text(v, "renderId");
  i.render_filename = text(v, "renderFilename");
  i.render_sha256 = text(v, "renderSha256");
  i.width = static_cast<std::uint32_t>(unsigned_int(v, "width", UINT32_MAX));
  i.height = static_cast<std::uint32_t>(unsigned_int(v, "height", UINT32_MAX));
  i.bit_depth = static_cast<std::uint8_t>(unsigned_int(v, "bitDepth", UINT8_MAX));
  i.media_format = text(v, "mediaFormat");
  return i;
}

// Tells the forms apart by length: 45 is the 9-character prefix plus 36, then come 32 bare digits,
// 36 with hyphens, and 38 with hyphens and braces.
bool is_uuid(std::string_view s) {
  // The four written forms; parse_uuid takes the same set, the URN prefix in either case.
  if (s.size() == 45 && base::to_lower_ascii(s.substr(0, 9)) == "urn:uuid:")
    return base::parse_uuid("urn:uuid:" + std::string(s.substr(9))).has_value();
  return (s.size() == 32 || s.size() == 36 || s.size() == 38) && base::parse_uuid(s).has_value();
}

bool is_media_format(std::string_view f) { return f == "PNG" || f == "JPEG" || f == "TIFF"; }

// Anything but PNG and JPEG gets tif, so check_item has to run first to shut out other formats.
std::string_view extension_of(std::string_view media_format) {
  return media_format == "PNG" ? "png" : media_format == "JPEG" ? "jpg" : "tif";
}

std::uint8_t bit_depth_of(platform::SampleType sample) {
  switch (sample) {
    case platform::SampleType::U8: return 8;
    case platform::SampleType::U16: return 16;
    case platform::SampleType::F32: return 32;
  }
  return 0;
}

std::string format_name(platform::ImageFormat f) {
  switch (f) {
    case platform::ImageFormat::Png: return "PNG";
    case platform::ImageFormat::Jpeg: return "JPEG";
    case platform::ImageFormat::Tiff: return "TIFF";
    default: return "";
  }
}

void check_active_project(const store::Store& store, const std::string& project_id) {
  store::check_project(store, project_id, false);
}

// A blocking step; any failure other than an AppError means the step delivered nothing.
template <typename Step>
auto blocking(Step&& step, std::string_view nothing_delivered) -> decltype(step()) {
  try {
    return step();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception&) {
    throw invalid(std::string(nothing_delivered));
  }
}

// A picked item as a local path: an absolute path as it is, or a file URL without a host or with
// the local host name, percent escapes decoded. Nothing for anything else.
std::optional<fs::path> local_path(const std::string& picked) {
  constexpr std::string_view scheme = "file://";
  if (!platform::is_path_text(picked)) return std::nullopt;
  if (picked.rfind(scheme, 0) != 0) {
    fs::path p(picked);
    return p.is_absolute() ? std::optional<fs::path>(p) : std::nullopt;
  }
  const std::string rest = picked.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  // The host is the text before the first slash, empty when three slashes follow the scheme's
  // colon. A path on another host would mean nothing on this machine.
  const std::string host = rest.substr(0, slash);
  if (!host.empty() && base::to_lower_ascii(host) != "localhost") return std::nullopt;
  return platform::asset_url_path("/" + rest.substr(slash));
}

// Whether the batch id has a transfer job: none, one of this project with this manifest digest,
// or another.
enum class Imported { No, Same, Other };
Imported imported_before(store::Lease& db, const LoadedManifest& m, std::string_view project_id) {
  store::Statement q = db.prepare("SELECT project_id,manifest_sha256 FROM transfer_jobs WHERE id=?");
  q.bind(1, m.batch.transfer_batch_id);
  if (!q.step()) return Imported::No;
  // Other covers a different project, a missing digest and a changed manifest under the same id,
  // so a batch id cannot be used again for other content.
  return q.text_at(0) == project_id && !q.is_null_at(1) && q.text_at(1) == m.digest ? Imported::Same : Imported::Other;
}

struct VerifiedRender {
  std::string asset_id;
  fs::path stored;
  // Points into the manifest's item list, so the LoadedManifest must outlive this and its list
  // must not change.
  const ManifestItem* item;
  std::uintmax_t size;
};

}  // namespace

// Checks shape and types only; load_manifest judges the values of the batch and check_item those
// of an item.
ManifestBatch parse_manifest(std::string_view bytes) {
  json::Value v;
  try {
    v = json::parse(bytes);
  } catch (const json::JsonError&) {
    throw unreadable_manifest();
  }
  expect_keys(v, {"schemaVersion", "transferBatchId", "provider", "catalogFingerprint", "issuedAt", "items"});
  ManifestBatch b;
  b.schema_version = static_cast<std::uint32_t>(unsigned_int(v, "schemaVersion", UINT32_MAX));
  b.transfer_batch_id = text(v, "transferBatchId");
  b.provider = text(v, "provider");
  b.catalog_fingerprint = text(v, "catalogFingerprint");
  b.issued_at = text(v, "issuedAt");
  const json::Value& items = v["items"];
  if (!items.is_array()) throw unreadable_manifest();
  for (const json::Value& i : items) b.items.push_back(parse_item(i));
  return b;
}

LoadedManifest load_manifest(const fs::path& chosen) {
  LoadedManifest m;
  m.folder = canonical_path(chosen);
  const fs::path manifest = canonical_path(m.folder / kManifestFileName);
  if (manifest.parent_path() != m.folder) throw wrong_folder();
  base::RegularRead read = base::read_regular(manifest, kMaxManifestBytes);
  if (read.status == base::RegularRead::Failed) throw AppError::os_error(read.error);
  // Not a regular file (a FIFO, a device) is no plug-in's manifest either.
  if (read.status != base::RegularRead::Ok) throw wrong_folder();
  // The same bytes are parsed and hashed, so the digest that imported_before compares belongs to
  // exactly the batch that was read.
  const std::string bytes = std::move(read.bytes);
  m.batch = parse_manifest(bytes);
  const ManifestBatch& b = m.batch;
  const bool ok = b.schema_version == 3 && is_uuid(b.transfer_batch_id) &&
                  (b.provider == "CAPTURE_ONE" || b.provider == "LIGHTROOM_CLASSIC") &&
                  base::is_sha256_hex(b.catalog_fingerprint) && !b.items.empty() &&
                  b.items.size() <= kMaxBatchItems && base::parse_rfc3339(b.issued_at).has_value();
  if (!ok) throw invalid("照片信息不完整，请重新导出（每次最多 500 张）。");
  m.provider = b.provider == "CAPTURE_ONE" ? "capture_one" : "lightroom_classic";
  m.digest = base::sha256_hex(bytes);
  return m;
}

void check_item(const ManifestItem& i) {
  // Counts bytes, not letters: 200 characters of 3 bytes each make 600 and are refused.
  auto bytes_ok = [](const std::string& s) { return !s.empty() && s.size() <= 512; };
  const std::string& name = i.render_filename;
  // The render name must be one plain path component; the test for two dots also refuses a name
  // such as a..b.jpg.
  const bool ok = base::is_sha256_hex(i.source_sha256) && base::is_sha256_hex(i.render_sha256) &&
                  is_uuid(i.variant_id) && is_uuid(i.render_id) && bytes_ok(i.external_photo_id) &&
                  bytes_ok(i.external_variant_id) && !name.empty() && name.find('/') == std::string::npos &&
                  name.find('\\') == std::string::npos && name.find("..") == std::string::npos &&
                  is_media_format(i.media_format);
  if (!ok) throw invalid("照片对应信息无效，请重新导出。");
}

// Puts a render into the store under the given name and reports what the image itself says of its
// size, depth and format. Calling it again with the same content reuses the stored copy, so a
// batch that failed half way can be tried again.
StoredRender store_render(const fs::path& exported, std::string_view sha, const fs::path& stored,
                          const fs::path& previews) {
  if (images::fingerprint(exported) != sha) throw invalid("照片已改变或损坏，请重新导出。");
  std::error_code ec;
  // symlink_status makes a link count as present even when its target is gone, so the rename below
  // does not replace it. A present copy is checked and kept, not overwritten.
  if (fs::exists(fs::symlink_status(stored, ec))) {
    if (images::fingerprint(stored) != sha) throw invalid("已保存照片校验失败，请联系支持。");
  } else {
    // The copy is checked before it takes the stored name.
    fs::path partial = stored;
    // The partial sits in the same folder, so the rename stays on one file system, and a fresh
    // UUID keeps two imports of one render from writing into the same partial.
    partial.replace_extension(base::uuid_v4() + ".partial");
    if (const int err = base::copy_file_bytes(exported, partial)) {
      fs::remove(partial, ec);
      throw AppError::os_error(err);
    }
    // The export may have changed between the first hash and the copy, so the copy itself is
    // hashed.
    if (images::fingerprint(partial) != sha) {
      fs::remove(partial, ec);
      throw invalid("照片在导入期间发生变化，请重试。");
    }
    fs::rename(partial, stored, ec);
    if (ec) {
      // Saved before remove, which overwrites ec.
      const int err = ec.value();
      fs::remove(partial, ec);
      throw AppError::os_error(err);
    }
  }

  StoredRender out;
  {
    // Reads the stored copy, the one used from now on. The block ends before prepare runs, so
    // these bytes are freed by then.
    std::ifstream in(stored, std::ios::binary);
    if (!in) throw AppError::os_error(errno ? errno : EIO);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw AppError::os_error(EIO);
    platform::ImageFormat format = platform::sniff_format(bytes);
    if (format == platform::ImageFormat::Unknown)
      format = platform::format_for_extension(base::to_lower_ascii(stored.extension().string().substr(1)));
    platform::ImageInfo info;
    try {
      // Only the header is read: no pixel allocation happens, so no pixel budget applies.
      info = platform::read_info(bytes, format, {65535, 65535, UINT64_MAX});
    } catch (const std::exception&) {
      throw invalid("无法读取导出照片，请使用 JPEG、PNG 或 TIFF。");
    }
    out.width = info.width;
    out.height = info.height;
    out.format = format_name(format);
    out.bit_depth = bit_depth_of(info.sample);
  }
  images::prepare(stored, previews);
  out.size = fs::file_size(stored, ec);
  if (ec) throw AppError::os_error(ec.value());
  return out;
}

fs::path render_store_of(const store::Store& store) { return store.path().parent_path() / "editor-renders"; }

// Returns the number of renditions added, 0 for a batch this project already has. Rows are written
// after every render has passed, so a bad item leaves none, while render files already stored
// remain and are found by hash on the next try.
std::uint64_t import_batch(const store::Store& store, const std::string& project_id, const fs::path& folder,
                           const fs::path& render_store) {
  check_active_project(store, project_id);
  const LoadedManifest m = load_manifest(folder);
  {
    // A batch already imported into this project is known before any file is read; any other
    // outcome is left to the checks below, in their order.
    store::Lease db = store.lease();
    // The lease ends with this block, so the long hashing and copying below does not hold it.
    if (agent::local_state(db, project_id) == agent::PromotionState::Local &&
        imported_before(db, m, project_id) == Imported::Same)
      return 0;
  }
  std::error_code ec;
  platform::ensure_private_directory(render_store, 0, ec);
  if (ec) throw AppError::os_error(ec.value());

  std::vector<VerifiedRender> verified;
  for (const ManifestItem& item : m.batch.items) {
    check_item(item);
    // The resolved parent must be the folder itself, which refuses a render that is a link leading
    // out of it even though its name passes check_item.
    const fs::path render = canonical_path(m.folder / item.render_filename);
    struct stat st {};
    if (render.parent_path() != m.folder) throw incomplete_file();
    if (::stat(render.c_str(), &st) != 0) throw AppError::os_error(errno);
    // Tested before store_render, which hashes the file and loads its copy whole into memory.
    if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxRenderBytes) throw incomplete_file();
    std::optional<std::string> asset;
    {
      store::Lease db = store.lease();
      store::Statement q = db.prepare("SELECT id FROM source_assets WHERE project_id=? AND content_sha256=?");
      q.bind(1, project_id).bind(2, item.source_sha256);
      if (q.step()) asset = q.text_at(0);
    }
    if (!asset) throw invalid("当前项目中没有对应的原照片。请先导入原照片，或检查是否选错项目。");
    const fs::path stored = render_store / (item.render_sha256 + "." + std::string(extension_of(item.media_format)));
    const StoredRender r =
        blocking([&] { return store_render(render, item.render_sha256, stored, render_store / "previews"); },
                 "照片准备未完成，请重试。");
    // The manifest's figures go into the database below, so they must equal what the image header
    // gave.
    if (r.width != item.width || r.height != item.height || r.bit_depth != item.bit_depth ||
        r.format != item.media_format)
      throw invalid("照片尺寸或格式与导出信息不一致，请重新导出。");
    verified.push_back({*asset, stored, &item, r.size});
  }

  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  // The project may have changed while files were copied, so its state and the batch record are
  // tested again, now inside the transaction that writes.
  agent::require_local(db, project_id);
  // Another import of the same batch may have finished meanwhile. Nothing has been written yet at
  // this point, so returning 0 leaves no rows behind.
  switch (imported_before(db, m, project_id)) {
    case Imported::No: break;
    case Imported::Same: return 0;
    case Imported::Other: throw invalid("这批照片的导入记录不一致，请重新导出。");
  }
  const std::string now = store::timestamp();
  const std::string source_type = m.provider == "lightroom_classic" ? "external_lightroom" : "external_capture_one";
  std::uint64_t count = 0;
  for (const VerifiedRender& v : verified) {
    const ManifestItem& item = *v.item;
    // The original was looked up before the copying and may have been removed or changed since.
    store::Statement same = db.prepare("SELECT COUNT(*) FROM source_assets WHERE id=? AND project_id=? AND content_sha256=?");
    same.bind(1, v.asset_id).bind(2, project_id).bind(3, item.source_sha256);
    same.require_row();
    if (same.int64_at(0) != 1) throw invalid("原照片对应关系已改变，请重新导入。");
    // Gives one editor variant the same name in every batch, so a later export adds its rendition
    // to the existing variant. The catalogue fingerprint separates equal variant ids of two
    // catalogues. Provider and fingerprint hold no newline, so different triples cannot join to
    // the same text.
    const std::string name =
        m.provider + "-" +
        base::sha256_hex(m.provider + "\n" + m.batch.catalog_fingerprint + "\n" + item.external_variant_id);
    db.prepare(
          "INSERT OR IGNORE INTO edit_variants(id,asset_id,name,external_software,external_variant_id,is_current,"
          "created_at) VALUES(?,?,?,?,?,0,?)")
        .bind_all(store::id(), v.asset_id, name, m.provider, item.external_variant_id, now)
        .run();
    // Read back because an ignored insert leaves the older row, whose id is not the one just
    // generated.
    store::Statement variant = db.prepare("SELECT id FROM edit_variants WHERE asset_id=? AND name=?");
    variant.bind(1, v.asset_id).bind(2, name);
    variant.require_row();
    count += static_cast<std::uint64_t>(
        db.prepare(
              "INSERT OR IGNORE INTO renditions(id,variant_id,sha256,width,height,bit_depth,source_type,source_ref,"
              "file_path,file_size,created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)")
            .bind_all(store::id(), variant.text_at(0), item.render_sha256, static_cast<std::int64_t>(item.width),
                      static_cast<std::int64_t>(item.height), static_cast<std::int64_t>(item.bit_depth), source_type,
                      m.batch.transfer_batch_id, base::lossy_utf8(v.stored.string()), static_cast<std::int64_t>(v.size),
                      now)
            .run());
  }
  // Written in the same transaction as the renditions, so imported_before finds the batch only
  // once its rows are committed too.
  db.prepare(
        "INSERT INTO transfer_jobs(id,project_id,direction,provider,state,items_json,manifest_sha256,created_at,"
        "updated_at) VALUES(?,?,'incoming',?,'review_pending','[]',?,?,?)")
      .bind_all(m.batch.transfer_batch_id, project_id, m.provider, m.digest, now, now)
      .run();
  tx.commit();
  return count;
}

std::optional<std::uint64_t> import_editor_results(const store::Store& store, const std::string& project_id,
                                                   platform::Dialogs& dialogs) {
  check_active_project(store, project_id);
  const platform::DialogAnswer answer = blocking(
      [&] {
        return dialogs.show({platform::DialogKind::Folder, "选择插件生成的 Halvesta 照片文件夹", {}, std::nullopt});
      },
      "文件夹选择未完成，请重试。");
  // No answer means that nothing was picked and is not an error; it differs from a count of 0,
  // which means an import that added nothing.
  if (!answer) return std::nullopt;
  if (answer->empty()) throw invalid("文件夹选择未完成，请重试。");
  const std::optional<fs::path> picked = local_path(answer->front());
  if (!picked) throw invalid("请选择本机文件夹。");
  return import_batch(store, project_id, *picked, render_store_of(store));
}

}  // namespace halvesta::import

#include "import/editor_bridge.declarations.h"

namespace halvesta::import {

json::Ordered to_json(const EditorVersion& r) { return record::ordered(r); }

std::vector<EditorVersion> list_editor_versions(const store::Store& store, const std::string& project_id,
                                                platform::AssetScope& assets) {
  const fs::path previews = render_store_of(store) / "previews";
  check_active_project(store, project_id);
  struct Row {
    std::string id, sha, created_at, provider, filename;
  };
  // Rows are collected first so that the lease is given back before the disk is touched. The limit
  // of 500 counts rows, and some may be skipped below, so the list can be shorter.
  std::vector<Row> rows;
  {
    store::Lease db = store.lease();
    // From the editors' renditions (the project is a filter, never where the read starts).
    store::Statement q = db.prepare(
        "SELECT r.id,r.sha256,r.created_at,CASE r.source_type WHEN 'external_lightroom' THEN 'lightroom_classic' ELSE "
        "'capture_one' END,p.filename FROM renditions r JOIN edit_variants v ON v.id=r.variant_id JOIN source_assets a "
        "ON a.id=v.asset_id JOIN asset_aliases al ON al.asset_id=a.id JOIN photos p ON p.id=al.photo_id WHERE "
        "+a.project_id=? AND r.source_type IN ('external_lightroom','external_capture_one') ORDER BY r.created_at "
        "DESC,r.id DESC LIMIT 500");
    q.bind(1, project_id);
    while (q.step()) rows.push_back({q.text_at(0), q.text_at(1), q.text_at(2), q.text_at(3), q.text_at(4)});
  }
  std::vector<EditorVersion> out;
  for (const Row& r : rows) {
    // The hash becomes part of a path, so anything but a hex digest is skipped.
    if (!base::is_sha256_hex(r.sha)) continue;
    const fs::path preview = previews / (r.sha + "-1400.jpg");
    std::error_code ec;
    // With ec given, a missing or unreadable preview counts as absent and drops this version
    // instead of failing the list.
    if (!fs::is_regular_file(preview, ec)) continue;
    out.push_back({r.id, r.filename, r.provider, base::lossy_utf8(preview.string()), r.created_at});
    try {
      // Access is granted file by file, not for the whole previews folder; one refusal fails the
      // entire call.
      assets.allow_file(preview);
    } catch (const std::exception&) {
      throw invalid("无法显示调色照片。");
    }
  }
  return out;
}

}  // namespace halvesta::import
