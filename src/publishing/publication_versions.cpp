/*
 * Builds a publication's layout from its rows, checks it, and reads saved versions of it back. A
 * build loads rows first, then image sources, then preview digests, and is checked before its text
 * is handed out. Reading a version goes the other way: parse strictly, compare identity and
 * digest, then run the same checks. The functions that take a lease work inside the caller's
 * transaction, while those that take a store open one deferred transaction around them, so that
 * several queries see one state of the database.
 */
#include "publishing/publication_versions.h"

#include <array>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/digest.h"
#include "base/record.h"
#include "store/json_text.h"
#include "store/record_rows.h"
#include "publishing/publication_commands.h"

namespace halvesta::publishing {

namespace {

[[noreturn]] void invalid(const char* message) { throw AppError("VALIDATION_ERROR", message); }

// A JSON text's parse, with the parser's failure as "数据契约不合法：...".
json::Value parse_contract(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::JsonError& e) {
    throw contract_error(e);
  }
}

// Both bounds count as inside. A NaN or an infinity is outside whatever the bounds are.
bool in_range(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

void check_page(const LayoutPage& p) {
  static const std::array<std::string_view, 5> sides = {"left", "right", "spread", "cover", "back"};
  bool side = false;
  for (std::string_view s : sides) side = side || s == p.side;
  // Twice the margin must stay strictly below the shorter side, so that some area is left inside
  // it: a page of 210 by 297 mm takes margins below 105. Page numbers run from -1 to 10000, both
  // included.
  const bool ok = side && p.page_number >= -1 && p.page_number <= 10000 && in_range(p.width_mm, 50, 2000) &&
                  in_range(p.height_mm, 50, 2000) && std::isfinite(p.margin_mm) && p.margin_mm >= 0 &&
                  2 * p.margin_mm < std::min(p.width_mm, p.height_mm) && in_range(p.bleed_mm, 0, 25);
  if (!ok) invalid("页面尺寸、边距或页码无效");
}

// Accepts 0 to 1, both included; a NaN fails both halves of the test.
bool crop_position(double v) { return v == 0.0 || (std::isfinite(v) && v > 0 && v <= 1); }

// The box may reach into the bleed on all four sides. On a page 210 mm wide with 3 mm bleed, x may
// start at -3 and the right edge may end at 213, so a box 216 mm wide fits only at x = -3. Should
// `x + w` overflow to infinity, the comparison fails and the box is refused.
bool box_fits(const LayoutPage& page, double x, double y, double w, double h) {
  const double b = page.bleed_mm;
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0 && x >= -b &&
         y >= -b && x + w <= page.width_mm + b && y + h <= page.height_mm + b;
}

constexpr const char* kOutside = "内容超出页面及出血范围，请调整位置和尺寸";

}  // namespace

json::Ordered to_json(const PublicationLayout& layout) { return record::ordered(layout); }

// Hashes the canonical writing, not the `store::encode` text that `layout_tx` hands out as the
// record. Hashing a stored text directly is therefore no substitute for reading it and calling
// this.
std::string layout_digest(const PublicationLayout& layout) {
  return base::sha256_hex(store::encode_canonical(to_json(layout)));
}

PublicationLayout read_layout_snapshot(std::string_view text) {
  return record::from_text(text, [](const json::Value& v) { return record::read<PublicationLayout>(v); });
}

// `layout_tx` looks up the result of `checked` by this key, so both sides must form it alike. Two
// renditions of one asset with different digests get separate keys.
std::string preview_key(const LayoutSource& source) {
  return source.asset_id + ":" + (source.rendition_sha256 ? *source.rendition_sha256 : source.source_sha256);
}

// The rendition is part of the key even when absent, so an asset used plainly and the same asset
// used through a rendition are separate entries.
struct SourceResolver::Cache {
  std::map<std::tuple<std::string, std::string, std::optional<std::string>>, LayoutSource> sources;
};

// The rendition is matched inside the LEFT JOIN, so an asset asked for without one still gives a
// row, with null rendition columns. The last WHERE term then drops that row if a rendition was
// asked for but does not belong to the asset. An asset with several variants yields a row for each
// of them, which LIMIT 1 cuts to one.
SourceResolver::SourceResolver(store::Lease& db)
    : statement_(db.prepare(
          "SELECT a.id AS asset_id,a.content_sha256 AS source_sha256,a.width,a.height,a.source_profile_digest,"
          "r.id AS rendition_id,r.variant_id,r.sha256 AS rendition_sha256,r.width AS rendition_width,"
          "r.height AS rendition_height,r.bit_depth,r.icc_digest FROM source_assets a LEFT JOIN edit_variants v ON "
          "v.asset_id=a.id LEFT JOIN renditions r ON r.variant_id=v.id AND r.id=? WHERE a.id=? AND a.project_id=? AND "
          "(? IS NULL OR r.id=?) ORDER BY r.id DESC LIMIT 1")),
      cache_(std::make_unique<Cache>()) {}

// Defined here because `Cache` is incomplete in the header, and the `unique_ptr` needs the full
// type to delete it.
SourceResolver::~SourceResolver() = default;

std::optional<LayoutSource> SourceResolver::resolve(std::string_view project_id,
                                                    const std::optional<std::string>& asset_id,
                                                    const std::optional<std::string>& rendition_id) {
  // A frame with neither id is an empty frame and no error. A rendition without its asset is
  // refused on the next line, since the query starts from the asset.
  if (!asset_id && !rendition_id) return std::nullopt;
  if (!asset_id) throw AppError("VALIDATION_ERROR", "请先为图像版本选择照片");
  auto key = std::make_tuple(std::string(project_id), *asset_id, rendition_id);
  if (auto hit = cache_->sources.find(key); hit != cache_->sources.end()) return hit->second;
  store::Statement& st = statement_;
  // The statement is kept between calls, and SQLite refuses new bindings on one that was stepped
  // and not reset. A miss throws before the second reset below, so this one is needed for the next
  // call.
  st.reset();
  st.bind(1, rendition_id).bind(2, *asset_id).bind(3, project_id).bind(4, rendition_id).bind(5, rendition_id);
  if (!st.step()) throw AppError("ASSET_NOT_FOUND", "照片或图像版本不属于当前项目");
  LayoutSource s = store::row_of<LayoutSource>(st);
  st.reset();
  // Only sources that were found are kept; a failed lookup throws before this and would query
  // again.
  cache_->sources.emplace(std::move(key), s);
  return s;
}

// For a single lookup. The test for an empty pair is repeated here so that no statement is
// prepared for nothing; a loop over frames should share one `SourceResolver` instead.
std::optional<LayoutSource> source_tx(store::Lease& db, std::string_view project_id,
                                      const std::optional<std::string>& asset_id,
                                      const std::optional<std::string>& rendition_id) {
  if (!asset_id && !rendition_id) return std::nullopt;
  SourceResolver resolver(db);
  return resolver.resolve(project_id, asset_id, rendition_id);
}

bool same_source(const std::optional<LayoutSource>& a, const std::optional<LayoutSource>& b) {
  // When at least one side is absent, the two match only if both are.
  if (!a || !b) return !a && !b;
  LayoutSource x = *a, y = *b;
  // The digests are cleared on copies, so a preview that appears or changes does not make the
  // image count as a different one.
  x.preview_sha256.reset();
  y.preview_sha256.reset();
  return x == y;
}

// Throws where `box_fits` says no; frames and texts go through the same test.
void rectangle(const LayoutPage& page, double x, double y, double width, double height) {
  if (!box_fits(page, x, y, width, height)) invalid(kOutside);
}

// Throws at the first broken rule. A layout without pages passes, provided its version and
// specification are sound.
void validate_layout(const PublicationLayout& layout) {
  if (layout.schema_version != 1 || layout.pages.size() > 512) invalid("此版面版本暂不支持打开");
  const json::Value spec = parse_contract(layout.publication.spec_json);
  if (!spec.is_object() || layout.publication.spec_json.size() > 32768) invalid("出版规格无效");
  // Page, frame and text ids share this one set, so a frame may not reuse the id of a page or of a
  // text anywhere in the layout. The views point into `layout`, which must outlive the set.
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::int64_t> numbers;
  std::size_t content = 0;
  for (const LayoutPage& page : layout.pages) {
    if (!ids.insert(page.id).second || !numbers.insert(page.page_number).second) invalid("页面尺寸、边距或页码无效");
    check_page(page);
    for (const LayoutFrame& f : page.frames) {
      const bool ok = ids.insert(f.id).second && (f.fit_mode == "fit" || f.fit_mode == "fill" || f.fit_mode == "stretch") &&
                      crop_position(f.crop_x) && crop_position(f.crop_y) && in_range(f.crop_zoom, 1, 20);
      if (!ok) invalid("照片框或裁切设置无效");
      rectangle(page, f.x_mm, f.y_mm, f.width_mm, f.height_mm);
    }
    for (const LayoutText& t : page.texts) {
      // Sizes are in bytes and are tested before parsing, so an oversized text is refused without
      // being parsed.
      if (!ids.insert(t.id).second || t.content_json.size() > 32768 || (t.style_json && t.style_json->size() > 8192))
        invalid("文字内容过大或重复");
      if (!parse_contract(t.content_json).is_object()) invalid("文字内容无效");
      if (t.style_json && !parse_contract(*t.style_json).is_object()) invalid("文字样式无效");
      rectangle(page, t.x_mm, t.y_mm, t.width_mm, t.height_mm);
    }
    content += page.frames.size() + page.texts.size();
  }
  // The limit is on frames and texts together over all pages; exactly 4096 still passes.
  if (content > 4096) invalid("版面内容过多，请拆分为多个分册");
}

// Expects the caller to hold a transaction, because the queries below rely on each other's
// results. `record`, when given, receives the JSON form and its text, and `seen` is passed on to
// `checked`.
PublicationLayout layout_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id,
                            LayoutRecord* record, SeenPreviews* seen) {
  PublicationLayout layout;
  {
    store::Statement st = db.prepare(
        "SELECT b.id,b.project_id,b.title,b.pub_type,b.spec_json,b.state FROM publications b JOIN projects p ON "
        "p.id=b.project_id WHERE b.id=? AND b.project_id=? AND p.deleted_at IS NULL");
    st.bind(1, publication_id).bind(2, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "出版物不存在或项目已归档");
    layout.publication = store::row_of<LayoutPublication>(st);
  }
  {
    // LIMIT 513 is one more than the 512 pages allowed, so that the loop can tell a full
    // publication from one that is too large without reading further.
    store::Statement st = db.prepare(
        "SELECT id,page_number,side,width_mm,height_mm,margin_mm,bleed_mm,layout_json FROM publication_pages WHERE "
        "publication_id=? ORDER BY page_number,id LIMIT 513");
    st.bind(1, publication_id);
    const store::RowMap<LayoutPage> page(st);
    while (st.step()) {
      if (layout.pages.size() == 512) invalid("出版物最多支持512页，请拆分为多个分册");
      layout.pages.push_back(page(st));
    }
  }
  {
    // Counting first refuses an overfull publication before its frames and texts are loaded.
    store::Statement st = db.prepare(
        "SELECT (SELECT COUNT(*) FROM publication_frames f JOIN publication_pages p ON p.id=f.page_id WHERE "
        "p.publication_id=?)+(SELECT COUNT(*) FROM publication_texts t JOIN publication_pages p ON p.id=t.page_id "
        "WHERE p.publication_id=?)");
    st.bind(1, publication_id).bind(2, publication_id);
    st.require_row();
    if (st.int64_at(0) > 4096) invalid("版面内容过多，请拆分为多个分册");
  }
  // Frames and texts are read once for the whole publication, each page's in id order (the text
  // table has no index by page, so a query per page would scan it per page).
  std::unordered_map<std::string_view, LayoutPage*> by_id;
  // The map holds pointers to the pages and views of their ids, so `layout.pages` must not grow or
  // be reordered from here on.
  for (LayoutPage& page : layout.pages) by_id.emplace(page.id, &page);
  // The join admits only frames on this publication's pages, all of which were loaded above, so
  // `at` finds the page. That holds only while the queries see the same state of the database.
  store::Statement frames = db.prepare(
      "SELECT f.page_id,f.id,f.x_mm,f.y_mm,f.width_mm,f.height_mm,f.fit_mode,f.asset_id,f.rendition_id,f.crop_x,"
      "f.crop_y,f.crop_zoom FROM publication_frames f JOIN publication_pages p ON p.id=f.page_id WHERE "
      "p.publication_id=? ORDER BY f.page_id,f.id");
  frames.bind(1, publication_id);
  const store::RowMap<LayoutFrame> frame(frames);
  while (frames.step()) by_id.at(frames.text_at(0))->frames.push_back(frame(frames));
  store::Statement texts = db.prepare(
      "SELECT t.page_id,t.id,t.x_mm,t.y_mm,t.width_mm,t.height_mm,t.content_json,t.style_json FROM publication_texts t "
      "JOIN publication_pages p ON p.id=t.page_id WHERE p.publication_id=? ORDER BY t.page_id,t.id");
  texts.bind(1, publication_id);
  const store::RowMap<LayoutText> text_row(texts);
  while (texts.step()) by_id.at(texts.text_at(0))->texts.push_back(text_row(texts));
  SourceResolver sources(db);
  // Sources must be in place before `checked` runs, as the preview keys are made from them.
  for (LayoutPage& page : layout.pages)
    for (LayoutFrame& f : page.frames) f.source = sources.resolve(project_id, f.asset_id, f.rendition_id);
  const CheckedPreviews previews = checked(db, layout, &sources, seen);
  for (LayoutPage& page : layout.pages)
    for (LayoutFrame& f : page.frames)
      if (f.source) {
        auto it = previews.find(preview_key(*f.source));
        // A source without an entry in `previews` is left without a digest rather than failing the
        // build.
        if (it != previews.end()) f.source->preview_sha256 = it->second.sha256;
      }
  validate_layout(layout);
  json::Ordered form = to_json(layout);
  std::string text = store::encode(form);
  // Measured in bytes on the finished text. `version_tx` does not select a longer text, so one
  // saved beyond this limit could not be opened again.
  if (text.size() > kMaxSnapshotBytes) invalid("版面记录过大，请拆分为多个分册");
  // Hands over the form and text already made, so the caller need not encode the layout a second
  // time.
  if (record) *record = {std::move(form), std::move(text)};
  return layout;
}

json::Ordered to_json(const PublicationVersionInfo& info) { return record::ordered(info); }
json::Ordered to_json(const PublicationVersion& version) { return record::ordered(version); }
json::Ordered to_json(const PublicationDocument& document) { return record::ordered(document); }

PublicationLayout read_version_snapshot(std::string_view snapshot_json, std::string_view snapshot_sha256,
                                        std::string_view project_id, std::string_view publication_id) {
  PublicationLayout layout;
  try {
    layout = read_layout_snapshot(snapshot_json);
  } catch (const json::JsonError& e) {
    throw contract_error(e);
  }
  // The digest is of the snapshot as read and written back, as the version was saved: white space,
  // key order, number notation, left-out nulls and the array form of the text do not count.
  if (layout.publication.id != publication_id || layout.publication.project_id != project_id ||
      layout_digest(layout) != snapshot_sha256)
    throw AppError("RECOVERY_ERROR", "出版版本记录不完整，请从备份恢复");
  // A matching digest shows only that the content is what was saved; it says nothing about sizes
  // and positions, so those are still checked.
  validate_layout(layout);
  return layout;
}

PublicationVersion version_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id,
                              std::string_view version_id) {
  std::string snapshot_json, snapshot_sha256;
  {
    // The cast makes `length` count bytes instead of characters, in line with the limit applied on
    // writing. A text over the limit is reported as not found.
    store::Statement st = db.prepare(
        "SELECT snapshot_json,snapshot_sha256,id FROM publication_versions WHERE id=? AND publication_id=? AND "
        "project_id=? AND length(CAST(snapshot_json AS BLOB))<=?");
    st.bind(1, version_id).bind(2, publication_id).bind(3, project_id).bind(4, static_cast<std::int64_t>(kMaxSnapshotBytes));
    if (!st.step()) throw AppError("NOT_FOUND", "找不到这份出版版本");
    snapshot_json = st.text("snapshot_json");
    snapshot_sha256 = st.text("snapshot_sha256");
  }
  PublicationVersion out;
  out.layout = read_version_snapshot(snapshot_json, snapshot_sha256, project_id, publication_id);
  // The id alone is enough here, since the first query already tied this version to the
  // publication and project.
  store::Statement info = db.prepare(
      "SELECT id,publication_id,revision,label,kind,snapshot_sha256,created_at FROM publication_versions WHERE id=?");
  info.bind(1, version_id);
  info.require_row();
  out.version = store::row_of<PublicationVersionInfo>(info);
  return out;
}

bool exists(store::Lease& db, std::string_view sql, std::initializer_list<std::string_view> texts) {
  store::Statement st = db.prepare(sql);
  int i = 0;
  for (std::string_view t : texts) st.bind(++i, t);
  st.require_row();
  return st.int64_at(0) != 0;
}

void ensure_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id) {
  if (!exists(db,
              "SELECT EXISTS(SELECT 1 FROM publications b JOIN projects p ON p.id=b.project_id WHERE b.id=? AND "
              "b.project_id=? AND p.deleted_at IS NULL)",
              {publication_id, project_id}))
    throw AppError("NOT_FOUND", "出版物不存在或项目已归档");
}

PublicationLayout publication_layout(const store::Store& store, std::string_view project_id,
                                     std::string_view publication_id) {
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  PublicationLayout layout = layout_tx(db, project_id, publication_id);
  tx.commit();
  return layout;
}

PublicationDocument publication_document(const store::Store& store, std::string_view project_id,
                                         std::string_view publication_id) {
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  PublicationDocument doc;
  doc.layout = layout_tx(db, project_id, publication_id);
  // Read in the same transaction as the layout, so the revision belongs to exactly the content
  // returned.
  store::Statement st = db.prepare("SELECT revision FROM publications WHERE id=? AND project_id=?");
  st.bind(1, publication_id).bind(2, project_id);
  st.require_row();
  doc.revision = st.int64_at(0);
  doc.previews = project(db, doc.layout);
  tx.commit();
  return doc;
}

std::vector<PublicationVersionInfo> publication_versions(const store::Store& store, std::string_view project_id,
                                                         std::string_view publication_id,
                                                         std::optional<std::int64_t> before) {
  // `before` is exclusive, so the lowest revision of one page is the cursor for the next. With
  // revisions 1 to 45, the first call returns 45 down to 16, and `before` = 16 returns 15 down to
  // 1.
  if (before && *before < 1) throw AppError("VALIDATION_ERROR", "版本页码无效");
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  // Makes an unknown publication an error; without it the result would be an empty list, as for a
  // publication with no versions.
  ensure_tx(db, project_id, publication_id);
  store::Statement st = db.prepare(
      "SELECT id,publication_id,revision,label,kind,snapshot_sha256,created_at FROM publication_versions WHERE "
      "project_id=? AND publication_id=? AND (? IS NULL OR revision<?) ORDER BY revision DESC LIMIT 30");
  st.bind(1, project_id).bind(2, publication_id).bind(3, before).bind(4, before);
  std::vector<PublicationVersionInfo> out = store::rows_of<PublicationVersionInfo>(st);
  tx.commit();
  return out;
}

PublicationVersion publication_version(const store::Store& store, std::string_view project_id,
                                       std::string_view publication_id, std::string_view version_id) {
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  // `version_tx` matches the ids but does not look at whether the project is archived, so that is
  // settled here first.
  ensure_tx(db, project_id, publication_id);
  PublicationVersion version = version_tx(db, project_id, publication_id, version_id);
  // `version_tx` leaves the previews empty; they are filled from the loaded layout within the same
  // transaction.
  version.previews = project(db, version.layout);
  tx.commit();
  return version;
}

}  // namespace halvesta::publishing
