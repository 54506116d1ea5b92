/*
 * Finds the small cached JPEG for each image in a layout, proves it on disk and ties it to the
 * frames by its hash. `checked` turns frames into candidate paths, using the database to confirm
 * that each source is still current; `read` examines and hashes those files; `project` keeps a
 * path only where the hash equals the one recorded in the frame. Images are shared through the
 * preview key, so several frames can use one checked file. An unsuitable file is left out rather
 * than reported as an error.
 */
#include "publishing/publication_previews.h"

#include <sys/stat.h>

#include "base/digest.h"
#include "base/file_read.h"
#include "base/text.h"
#include "platform/image_codecs.h"
#include "publishing/publication_versions.h"

namespace halvesta::publishing {
namespace {

constexpr std::uintmax_t kMaxPreviewBytes = 1'048'576;
constexpr std::uintmax_t kMaxTotalBytes = 67'108'864;

bool hex64(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A JPEG by its signature whose header gives a size of 1 to 320 pixels each way.
bool small_jpeg(std::string_view bytes) {
  // The length is tested first because the three bytes are indexed directly; the signature then
  // rules out other formats before the header is parsed.
  if (bytes.size() < 3 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xD8 || static_cast<unsigned char>(bytes[2]) != 0xFF)
    return false;
  try {
    const platform::ImageInfo info = platform::read_info(bytes, platform::ImageFormat::Jpeg, {});
    return info.width >= 1 && info.width <= 320 && info.height >= 1 && info.height <= 320;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

json::Ordered to_json(const FramePreview& preview) { return record::ordered(preview); }

CheckedPreviews read(const std::map<std::string, std::filesystem::path>& candidates, SeenPreviews* seen) {
  struct Kept {
    // Points into `candidates`, which is const and outlives this list, so keys and paths are not
    // copied.
    const std::pair<const std::string, std::filesystem::path>* entry;
    SeenPreviews::Entry meta;
  };
  std::vector<Kept> kept;
  std::uintmax_t total = 0;
  // The metadata of every file is read before any file is opened, so an excessive total fails
  // without reading contents. Files skipped here do not count towards the total; files already
  // known from `seen` do.
  for (const auto& entry : candidates) {
    struct stat st {};
    if (::lstat(entry.second.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxPreviewBytes)
      continue;
    total += static_cast<std::uintmax_t>(st.st_size);
    if (total > kMaxTotalBytes) throw AppError("VALIDATION_ERROR", "版面预览过多，请拆分为多个分册");
    SeenPreviews::Entry meta;
    meta.device = st.st_dev;
    meta.inode = st.st_ino;
    meta.size = static_cast<std::uint64_t>(st.st_size);
    meta.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    meta.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    kept.push_back({&entry, meta});
  }
  CheckedPreviews out;
  // The change time is compared too, because a rewrite can restore the size and modification time
  // but still moves the change time.
  const auto same_file = [](const SeenPreviews::Entry& a, const SeenPreviews::Entry& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns &&
           a.ctime_ns == b.ctime_ns;
  };
  for (Kept& k : kept) {
    const std::filesystem::path& path = k.entry->second;
    if (seen) {
      auto it = seen->files.find(path);
      if (it != seen->files.end() && same_file(it->second, k.meta)) {
        // A match without a digest is a remembered rejection: the file is skipped again without
        // being opened.
        if (it->second.sha256) out.emplace(k.entry->first, CheckedPreview{base::lossy_utf8(path.native()), *it->second.sha256});
        continue;
      }
    }
    // Opened again without following a link and without blocking: the file may have been
    // swapped since its metadata was read.
    const base::RegularRead file = base::read_regular(path, kMaxPreviewBytes, false);
    if (file.status == base::RegularRead::Ok && small_jpeg(file.bytes))
      k.meta.sha256 = base::sha256_hex(file.bytes);
    if (k.meta.sha256) out.emplace(k.entry->first, CheckedPreview{base::lossy_utf8(path.native()), *k.meta.sha256});
    // Rejected files are stored as well. The metadata is the set taken before the read, so a file
    // altered in between will normally not match next time and is read again.
    if (seen) seen->files[path] = k.meta;
  }
  return out;
}

CheckedPreviews checked(store::Lease& db, const PublicationLayout& layout, SourceResolver* resolver,
                        SeenPreviews* seen) {
  const std::string& project_id = layout.publication.project_id;
  std::map<std::string, std::filesystem::path> candidates;
  std::optional<SourceResolver> own;
  // `own` is declared at function level so that a resolver created here lives as long as the
  // reference to it.
  if (!resolver) resolver = &own.emplace(db);
  SourceResolver& sources = *resolver;
  store::Statement thumbs = db.prepare(
      "SELECT MIN(p.thumbnail_path) FROM photos p JOIN asset_aliases a ON a.photo_id=p.id WHERE a.asset_id=? AND "
      "p.project_id=? AND p.content_sha256=?");
  for (const LayoutPage& page : layout.pages)
    for (const LayoutFrame& frame : page.frames) {
      if (!frame.source) continue;
      const LayoutSource& source = *frame.source;
      std::string key = preview_key(source);
      // Once an image has a candidate, further frames showing it cost no more queries.
      if (candidates.count(key)) continue;
      std::optional<LayoutSource> now;
      try {
        now = sources.resolve(project_id, source.asset_id, source.rendition_id);
      } catch (const AppError& e) {
        if (e.code() == "ASSET_NOT_FOUND") continue;
        throw;
      }
      // An image that has changed since the layout was taken gets no preview, so an old frame is
      // never paired with a newer picture.
      if (!same_source(now, frame.source)) continue;
      const std::string& digest = source.rendition_sha256 ? *source.rendition_sha256 : source.source_sha256;
      // The digest becomes part of a file name below; requiring 64 hex digits keeps path
      // separators out of it.
      if (!hex64(digest)) continue;
      thumbs.reset();
      thumbs.bind(1, source.asset_id).bind(2, project_id).bind(3, source.source_sha256);
      // `MIN` without grouping yields a row even when no photo matches; the value is then null,
      // which the next line skips.
      thumbs.require_row();
      if (thumbs.is_null_at(0)) continue;
      const std::filesystem::path thumbnail(thumbs.text_at(0));
      const std::string name = thumbnail.filename().native();
      if (!base::is_valid_utf8(name) || name != source.source_sha256 + "-320.jpg" || !thumbnail.has_parent_path())
        continue;
      // The stored thumbnail supplies only the folder. If it is `dir/A-320.jpg` and the frame uses
      // a rendition with digest B, the candidate is `dir/B-320.jpg`; without a rendition digest it
      // is the thumbnail itself.
      candidates.emplace(std::move(key), thumbnail.parent_path() / (digest + "-320.jpg"));
    }
  try {
    return read(candidates, seen);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception&) {
    throw AppError("BACKGROUND", "读取版面预览失败，请稍后重试");
  }
}

std::vector<FramePreview> project(store::Lease& db, const PublicationLayout& layout) {
  const CheckedPreviews found = checked(db, layout);
  std::vector<FramePreview> out;
  for (const LayoutPage& page : layout.pages)
    for (const LayoutFrame& frame : page.frames) {
      FramePreview p{frame.id, std::nullopt};
      if (frame.source && frame.source->preview_sha256) {
        auto it = found.find(preview_key(*frame.source));
        if (it != found.end() && it->second.sha256 == *frame.source->preview_sha256) p.thumbnail_path = it->second.path;
      }
      // Added for each frame, with or without a path, so the result lines up with the frames of
      // the layout.
      out.push_back(std::move(p));
    }
  return out;
}

}  // namespace halvesta::publishing
