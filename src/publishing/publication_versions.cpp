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
#include "publishing/publication_commands.h"

namespace halvesta::publishing {
namespace {

using record::Fields;
using record::Shape;

template <std::size_t N>
using Keys = std::array<std::string_view, N>;

constexpr Keys<3> kLayoutKeys = {"schemaVersion", "publication", "pages"};
constexpr Keys<6> kPublicationKeys = {"id", "projectId", "title", "pubType", "specJson", "state"};
constexpr Keys<10> kPageKeys = {"id",       "pageNumber", "side",       "widthMm", "heightMm",
                                "marginMm", "bleedMm",    "layoutJson", "frames",  "texts"};
constexpr Keys<12> kFrameKeys = {"id",      "xMm",         "yMm",   "widthMm", "heightMm", "fitMode",
                                 "assetId", "renditionId", "cropX", "cropY",   "cropZoom", "source"};
constexpr Keys<7> kTextKeys = {"id", "xMm", "yMm", "widthMm", "heightMm", "contentJson", "styleJson"};
constexpr Keys<13> kSourceKeys = {"assetId",        "sourceSha256",    "width",          "height",
                                  "sourceProfileDigest", "renditionId", "variantId",     "renditionSha256",
                                  "renditionWidth", "renditionHeight", "bitDepth",       "iccDigest",
                                  "previewSha256"};

const Shape kLayout{"PublicationLayout", kLayoutKeys};
const Shape kPublication{"LayoutPublication", kPublicationKeys};
const Shape kPage{"LayoutPage", kPageKeys};
const Shape kFrame{"LayoutFrame", kFrameKeys};
const Shape kText{"LayoutText", kTextKeys};
const Shape kSource{"LayoutSource", kSourceKeys};

[[noreturn]] void invalid(const char* message) { throw AppError("VALIDATION_ERROR", message); }

json::Ordered opt(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }
json::Ordered opt(const std::optional<std::int64_t>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }

json::Ordered source_json(const LayoutSource& s) {
  json::Ordered o = json::ordered_object(13);
  o["assetId"] = s.asset_id;
  o["sourceSha256"] = s.source_sha256;
  o["width"] = s.width;
  o["height"] = s.height;
  o["sourceProfileDigest"] = opt(s.source_profile_digest);
  o["renditionId"] = opt(s.rendition_id);
  o["variantId"] = opt(s.variant_id);
  o["renditionSha256"] = opt(s.rendition_sha256);
  o["renditionWidth"] = opt(s.rendition_width);
  o["renditionHeight"] = opt(s.rendition_height);
  o["bitDepth"] = opt(s.bit_depth);
  o["iccDigest"] = opt(s.icc_digest);
  o["previewSha256"] = opt(s.preview_sha256);
  return o;
}

json::Ordered frame_json(const LayoutFrame& f) {
  json::Ordered o = json::ordered_object(12);
  o["id"] = f.id;
  o["xMm"] = f.x_mm;
  o["yMm"] = f.y_mm;
  o["widthMm"] = f.width_mm;
  o["heightMm"] = f.height_mm;
  o["fitMode"] = f.fit_mode;
  o["assetId"] = opt(f.asset_id);
  o["renditionId"] = opt(f.rendition_id);
  o["cropX"] = f.crop_x;
  o["cropY"] = f.crop_y;
  o["cropZoom"] = f.crop_zoom;
  o["source"] = f.source ? source_json(*f.source) : json::Ordered(nullptr);
  return o;
}

json::Ordered text_json(const LayoutText& t) {
  json::Ordered o = json::ordered_object(7);
  o["id"] = t.id;
  o["xMm"] = t.x_mm;
  o["yMm"] = t.y_mm;
  o["widthMm"] = t.width_mm;
  o["heightMm"] = t.height_mm;
  o["contentJson"] = t.content_json;
  o["styleJson"] = opt(t.style_json);
  return o;
}

json::Ordered page_json(const LayoutPage& p) {
  json::Ordered frames = json::Ordered::array();
  for (const LayoutFrame& f : p.frames) frames.push_back(frame_json(f));
  json::Ordered texts = json::Ordered::array();
  for (const LayoutText& t : p.texts) texts.push_back(text_json(t));
  json::Ordered o = json::ordered_object(10);
  o["id"] = p.id;
  o["pageNumber"] = p.page_number;
  o["side"] = p.side;
  o["widthMm"] = p.width_mm;
  o["heightMm"] = p.height_mm;
  o["marginMm"] = p.margin_mm;
  o["bleedMm"] = p.bleed_mm;
  o["layoutJson"] = opt(p.layout_json);
  o["frames"] = std::move(frames);
  o["texts"] = std::move(texts);
  return o;
}

LayoutSource read_source(const json::Value& v) {
  const Fields f(v, kSource);
  using record::opt_integer;
  using record::opt_text;
  return {record::text(f.required(0)), record::text(f.required(1)),  record::integer(f.required(2)),
          record::integer(f.required(3)), opt_text(f.optional(4)), opt_text(f.optional(5)),
          opt_text(f.optional(6)),     opt_text(f.optional(7)),      opt_integer(f.optional(8)),
          opt_integer(f.optional(9)),  opt_integer(f.optional(10)),  opt_text(f.optional(11)),
          opt_text(f.optional(12))};
}

LayoutFrame read_frame(const json::Value& v) {
  const Fields f(v, kFrame);
  using record::number;
  LayoutFrame out;
  out.id = record::text(f.required(0));
  out.x_mm = number(f.required(1));
  out.y_mm = number(f.required(2));
  out.width_mm = number(f.required(3));
  out.height_mm = number(f.required(4));
  out.fit_mode = record::text(f.required(5));
  out.asset_id = record::opt_text(f.optional(6));
  out.rendition_id = record::opt_text(f.optional(7));
  out.crop_x = number(f.required(8));
  out.crop_y = number(f.required(9));
  out.crop_zoom = number(f.required(10));
  if (const json::Value* s = f.optional(11)) out.source = read_source(*s);
  return out;
}

LayoutText read_text(const json::Value& v) {
  const Fields f(v, kText);
  using record::number;
  return {record::text(f.required(0)), number(f.required(1)),       number(f.required(2)),
          number(f.required(3)),       number(f.required(4)),       record::text(f.required(5)),
          record::opt_text(f.optional(6))};
}

LayoutPage read_page(const json::Value& v) {
  const Fields f(v, kPage);
  using record::number;
  LayoutPage p;
  p.id = record::text(f.required(0));
  p.page_number = record::integer(f.required(1));
  p.side = record::text(f.required(2));
  p.width_mm = number(f.required(3));
  p.height_mm = number(f.required(4));
  p.margin_mm = number(f.required(5));
  p.bleed_mm = number(f.required(6));
  p.layout_json = record::opt_text(f.optional(7));
  for (const json::Value& e : record::list(f.required(8))) p.frames.push_back(read_frame(e));
  for (const json::Value& e : record::list(f.required(9))) p.texts.push_back(read_text(e));
  return p;
}

PublicationLayout read_layout(const json::Value& v) {
  const Fields f(v, kLayout);
  PublicationLayout out;
  out.schema_version = record::integer(f.required(0));
  const Fields p(f.required(1), kPublication);
  out.publication = {record::text(p.required(0)), record::text(p.required(1)), record::text(p.required(2)),
                     record::text(p.required(3)), record::text(p.required(4)), record::text(p.required(5))};
  for (const json::Value& e : record::list(f.required(2))) out.pages.push_back(read_page(e));
  return out;
}

// A JSON text's parse, with the parser's failure as "数据契约不合法：...".
json::Value parse_contract(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::JsonError& e) {
    throw contract_error(e);
  }
}

bool in_range(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

void check_page(const LayoutPage& p) {
  static const std::array<std::string_view, 5> sides = {"left", "right", "spread", "cover", "back"};
  bool side = false;
  for (std::string_view s : sides) side = side || s == p.side;
  const bool ok = side && p.page_number >= -1 && p.page_number <= 10000 && in_range(p.width_mm, 50, 2000) &&
                  in_range(p.height_mm, 50, 2000) && std::isfinite(p.margin_mm) && p.margin_mm >= 0 &&
                  2 * p.margin_mm < std::min(p.width_mm, p.height_mm) && in_range(p.bleed_mm, 0, 25);
  if (!ok) invalid("页面尺寸、边距或页码无效");
}

bool crop_position(double v) { return v == 0.0 || (std::isfinite(v) && v > 0 && v <= 1); }

bool box_fits(const LayoutPage& page, double x, double y, double w, double h) {
  const double b = page.bleed_mm;
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0 && x >= -b &&
         y >= -b && x + w <= page.width_mm + b && y + h <= page.height_mm + b;
}

constexpr const char* kOutside = "内容超出页面及出血范围，请调整位置和尺寸";

PublicationVersionInfo read_info(store::Statement& st) {
  return {st.text("id"),    st.text("publication_id"),  st.int64("revision"),  st.text("label"),
          st.text("kind"),  st.text("snapshot_sha256"), st.text("created_at")};
}

}  // namespace

json::Ordered to_json(const PublicationLayout& layout) {
  json::Ordered pub = json::ordered_object(6);
  pub["id"] = layout.publication.id;
  pub["projectId"] = layout.publication.project_id;
  pub["title"] = layout.publication.title;
  pub["pubType"] = layout.publication.pub_type;
  pub["specJson"] = layout.publication.spec_json;
  pub["state"] = layout.publication.state;
  json::Ordered pages = json::Ordered::array();
  for (const LayoutPage& p : layout.pages) pages.push_back(page_json(p));
  json::Ordered o = json::ordered_object(3);
  o["schemaVersion"] = layout.schema_version;
  o["publication"] = std::move(pub);
  o["pages"] = std::move(pages);
  return o;
}

std::string layout_digest(const PublicationLayout& layout) {
  return base::sha256_hex(store::encode_canonical(to_json(layout)));
}

PublicationLayout read_layout_snapshot(std::string_view text) {
  return record::from_text(text, [](const json::Value& v) { return read_layout(v); });
}

std::string preview_key(const LayoutSource& source) {
  return source.asset_id + ":" + (source.rendition_sha256 ? *source.rendition_sha256 : source.source_sha256);
}

struct SourceResolver::Cache {
  std::map<std::tuple<std::string, std::string, std::optional<std::string>>, LayoutSource> sources;
};

SourceResolver::SourceResolver(store::Lease& db)
    : statement_(db.prepare(
          "SELECT a.id AS asset_id,a.content_sha256 AS source_sha256,a.width,a.height,a.source_profile_digest,"
          "r.id AS rendition_id,r.variant_id,r.sha256 AS rendition_sha256,r.width AS rendition_width,"
          "r.height AS rendition_height,r.bit_depth,r.icc_digest FROM source_assets a LEFT JOIN edit_variants v ON "
          "v.asset_id=a.id LEFT JOIN renditions r ON r.variant_id=v.id AND r.id=? WHERE a.id=? AND a.project_id=? AND "
          "(? IS NULL OR r.id=?) ORDER BY r.id DESC LIMIT 1")),
      cache_(std::make_unique<Cache>()) {}

SourceResolver::~SourceResolver() = default;

std::optional<LayoutSource> SourceResolver::resolve(std::string_view project_id,
                                                    const std::optional<std::string>& asset_id,
                                                    const std::optional<std::string>& rendition_id) {
  if (!asset_id && !rendition_id) return std::nullopt;
  if (!asset_id) throw AppError("VALIDATION_ERROR", "请先为图像版本选择照片");
  auto key = std::make_tuple(std::string(project_id), *asset_id, rendition_id);
  if (auto hit = cache_->sources.find(key); hit != cache_->sources.end()) return hit->second;
  store::Statement& st = statement_;
  st.reset();
  st.bind(1, rendition_id).bind(2, *asset_id).bind(3, project_id).bind(4, rendition_id).bind(5, rendition_id);
  if (!st.step()) throw AppError("ASSET_NOT_FOUND", "照片或图像版本不属于当前项目");
  LayoutSource s{st.text("asset_id"),          st.text("source_sha256"),
                 st.int64("width"),            st.int64("height"),
                 st.opt_text("source_profile_digest"), st.opt_text("rendition_id"),
                 st.opt_text("variant_id"),    st.opt_text("rendition_sha256"),
                 st.opt_int64("rendition_width"), st.opt_int64("rendition_height"),
                 st.opt_int64("bit_depth"),    st.opt_text("icc_digest"),
                 std::nullopt};
  st.reset();
  cache_->sources.emplace(std::move(key), s);
  return s;
}

std::optional<LayoutSource> source_tx(store::Lease& db, std::string_view project_id,
                                      const std::optional<std::string>& asset_id,
                                      const std::optional<std::string>& rendition_id) {
  if (!asset_id && !rendition_id) return std::nullopt;
  SourceResolver resolver(db);
  return resolver.resolve(project_id, asset_id, rendition_id);
}

bool same_source(const std::optional<LayoutSource>& a, const std::optional<LayoutSource>& b) {
  if (!a || !b) return !a && !b;
  LayoutSource x = *a, y = *b;
  x.preview_sha256.reset();
  y.preview_sha256.reset();
  return x == y;
}

void rectangle(const LayoutPage& page, double x, double y, double width, double height) {
  if (!box_fits(page, x, y, width, height)) invalid(kOutside);
}

void validate_layout(const PublicationLayout& layout) {
  if (layout.schema_version != 1 || layout.pages.size() > 512) invalid("此版面版本暂不支持打开");
  const json::Value spec = parse_contract(layout.publication.spec_json);
  if (!spec.is_object() || layout.publication.spec_json.size() > 32768) invalid("出版规格无效");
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
      if (!ids.insert(t.id).second || t.content_json.size() > 32768 || (t.style_json && t.style_json->size() > 8192))
        invalid("文字内容过大或重复");
      if (!parse_contract(t.content_json).is_object()) invalid("文字内容无效");
      if (t.style_json && !parse_contract(*t.style_json).is_object()) invalid("文字样式无效");
      rectangle(page, t.x_mm, t.y_mm, t.width_mm, t.height_mm);
    }
    content += page.frames.size() + page.texts.size();
  }
  if (content > 4096) invalid("版面内容过多，请拆分为多个分册");
}

PublicationLayout layout_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id,
                            LayoutRecord* record, SeenPreviews* seen) {
  PublicationLayout layout;
  {
    store::Statement st = db.prepare(
        "SELECT b.id,b.project_id,b.title,b.pub_type,b.spec_json,b.state FROM publications b JOIN projects p ON "
        "p.id=b.project_id WHERE b.id=? AND b.project_id=? AND p.deleted_at IS NULL");
    st.bind(1, publication_id).bind(2, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "出版物不存在或项目已归档");
    layout.publication = {st.text("id"),       st.text("project_id"), st.text("title"),
                          st.text("pub_type"), st.text("spec_json"),  st.text("state")};
  }
  {
    store::Statement st = db.prepare(
        "SELECT id,page_number,side,width_mm,height_mm,margin_mm,bleed_mm,layout_json FROM publication_pages WHERE "
        "publication_id=? ORDER BY page_number,id LIMIT 513");
    st.bind(1, publication_id);
    while (st.step()) {
      if (layout.pages.size() == 512) invalid("出版物最多支持512页，请拆分为多个分册");
      LayoutPage p;
      p.id = st.text("id");
      p.page_number = st.int64("page_number");
      p.side = st.text("side");
      p.width_mm = st.real("width_mm");
      p.height_mm = st.real("height_mm");
      p.margin_mm = st.real("margin_mm");
      p.bleed_mm = st.real("bleed_mm");
      p.layout_json = st.opt_text("layout_json");
      layout.pages.push_back(std::move(p));
    }
  }
  {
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
  for (LayoutPage& page : layout.pages) by_id.emplace(page.id, &page);
  store::Statement frames = db.prepare(
      "SELECT f.page_id,f.id,f.x_mm,f.y_mm,f.width_mm,f.height_mm,f.fit_mode,f.asset_id,f.rendition_id,f.crop_x,"
      "f.crop_y,f.crop_zoom FROM publication_frames f JOIN publication_pages p ON p.id=f.page_id WHERE "
      "p.publication_id=? ORDER BY f.page_id,f.id");
  frames.bind(1, publication_id);
  while (frames.step()) {
    LayoutFrame f;
    f.id = frames.text_at(1);
    f.x_mm = frames.real("x_mm");
    f.y_mm = frames.real("y_mm");
    f.width_mm = frames.real("width_mm");
    f.height_mm = frames.real("height_mm");
    f.fit_mode = frames.text("fit_mode");
    f.asset_id = frames.opt_text("asset_id");
    f.rendition_id = frames.opt_text("rendition_id");
    f.crop_x = frames.real("crop_x");
    f.crop_y = frames.real("crop_y");
    f.crop_zoom = frames.real("crop_zoom");
    by_id.at(frames.text_at(0))->frames.push_back(std::move(f));
  }
  store::Statement texts = db.prepare(
      "SELECT t.page_id,t.id,t.x_mm,t.y_mm,t.width_mm,t.height_mm,t.content_json,t.style_json FROM publication_texts t "
      "JOIN publication_pages p ON p.id=t.page_id WHERE p.publication_id=? ORDER BY t.page_id,t.id");
  texts.bind(1, publication_id);
  while (texts.step())
    by_id.at(texts.text_at(0))
        ->texts.push_back({texts.text_at(1), texts.real("x_mm"), texts.real("y_mm"), texts.real("width_mm"),
                           texts.real("height_mm"), texts.text("content_json"), texts.opt_text("style_json")});
  SourceResolver sources(db);
  for (LayoutPage& page : layout.pages)
    for (LayoutFrame& f : page.frames) f.source = sources.resolve(project_id, f.asset_id, f.rendition_id);
  const CheckedPreviews previews = checked(db, layout, &sources, seen);
  for (LayoutPage& page : layout.pages)
    for (LayoutFrame& f : page.frames)
      if (f.source) {
        auto it = previews.find(preview_key(*f.source));
        if (it != previews.end()) f.source->preview_sha256 = it->second.sha256;
      }
  validate_layout(layout);
  json::Ordered form = to_json(layout);
  std::string text = store::encode(form);
  if (text.size() > kMaxSnapshotBytes) invalid("版面记录过大，请拆分为多个分册");
  if (record) *record = {std::move(form), std::move(text)};
  return layout;
}

json::Ordered to_json(const PublicationVersionInfo& info) {
  json::Ordered o = json::ordered_object(7);
  o["id"] = info.id;
  o["publicationId"] = info.publication_id;
  o["revision"] = info.revision;
  o["label"] = info.label;
  o["kind"] = info.kind;
  o["snapshotSha256"] = info.snapshot_sha256;
  o["createdAt"] = info.created_at;
  return o;
}

namespace {
json::Ordered previews_json(const std::vector<FramePreview>& previews) {
  json::Ordered out = json::Ordered::array();
  for (const FramePreview& p : previews) out.push_back(to_json(p));
  return out;
}
}  // namespace

json::Ordered to_json(const PublicationVersion& version) {
  json::Ordered o = json::ordered_object(3);
  o["version"] = to_json(version.version);
  o["layout"] = to_json(version.layout);
  o["previews"] = previews_json(version.previews);
  return o;
}

json::Ordered to_json(const PublicationDocument& document) {
  json::Ordered o = json::ordered_object(3);
  o["revision"] = document.revision;
  o["layout"] = to_json(document.layout);
  o["previews"] = previews_json(document.previews);
  return o;
}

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
  validate_layout(layout);
  return layout;
}

PublicationVersion version_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id,
                              std::string_view version_id) {
  std::string snapshot_json, snapshot_sha256;
  {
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
  store::Statement info = db.prepare(
      "SELECT id,publication_id,revision,label,kind,snapshot_sha256,created_at FROM publication_versions WHERE id=?");
  info.bind(1, version_id);
  info.require_row();
  out.version = read_info(info);
  return out;
}

void ensure_tx(store::Lease& db, std::string_view project_id, std::string_view publication_id) {
  store::Statement st = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM publications b JOIN projects p ON p.id=b.project_id WHERE b.id=? AND "
      "b.project_id=? AND p.deleted_at IS NULL)");
  st.bind(1, publication_id).bind(2, project_id);
  st.require_row();
  if (st.int64_at(0) == 0) throw AppError("NOT_FOUND", "出版物不存在或项目已归档");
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
  if (before && *before < 1) throw AppError("VALIDATION_ERROR", "版本页码无效");
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  ensure_tx(db, project_id, publication_id);
  store::Statement st = db.prepare(
      "SELECT id,publication_id,revision,label,kind,snapshot_sha256,created_at FROM publication_versions WHERE "
      "project_id=? AND publication_id=? AND (? IS NULL OR revision<?) ORDER BY revision DESC LIMIT 30");
  st.bind(1, project_id).bind(2, publication_id).bind(3, before).bind(4, before);
  std::vector<PublicationVersionInfo> out;
  while (st.step()) out.push_back(read_info(st));
  tx.commit();
  return out;
}

PublicationVersion publication_version(const store::Store& store, std::string_view project_id,
                                       std::string_view publication_id, std::string_view version_id) {
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  ensure_tx(db, project_id, publication_id);
  PublicationVersion version = version_tx(db, project_id, publication_id, version_id);
  version.previews = project(db, version.layout);
  tx.commit();
  return version;
}

}  // namespace halvesta::publishing
