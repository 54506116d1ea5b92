// The publication command engine and its actions (declared in publication_commands.h).
#include <array>
#include <cmath>

#include "base/digest.h"
#include "base/text.h"
#include "bridges/records/comments.h"
#include "engine/promotion/promotion.h"
#include "pipeline/command_audit.h"
#include "publishing/exhibition_settings.h"
#include "publishing/publication_commands.h"
#include "publishing/publication_versions.h"
#include "publishing/publishing.h"
#include "store/db.h"
#include "store/json_text.h"
#include "store/record_rows.h"

namespace halvesta::publishing {
namespace {

// Measured on the re-encoded request text, so spacing in what the client sent does not count.
// Exactly 1,048,576 bytes still pass; one more is refused.
constexpr std::size_t kMaxRequestBytes = 1'048'576;

// The references and `before` point at locals of `execute_publication`, so a Context must not
// outlive that call. An action changes database rows and, where it has a better name for the
// result, `label` and `kind`; the engine reads those two after the last action, when it writes the
// new version.
struct Context {
  store::Lease& db;
  const PublicationCommandRequest& request;
  std::int64_t revision = 0;                  // the stored revision before the command
  // Null while creating, and for a restore whose current snapshot was not needed or did not build.
  const PublicationLayout* before = nullptr;  // the snapshot before the operations, when it built
  std::string label = "调整版面";
  std::string kind = "working";
};

// Inserts the row as a draft and returns the publication as the operation's result. It does not
// look for a taken id itself: `execute_publication` has refused one before any action runs.
json::Value create_publication_tx(Context& c, const CreatePublicationCommand& cmd) {
  const std::string title(base::trim_unicode(cmd.title));
  // Counted in Unicode scalars after trimming, not in bytes: 200 Chinese characters take 600 bytes
  // in UTF-8 and still pass, while a title of spaces trims to nothing and is refused.
  const std::size_t chars = base::count_scalars(title);
  if (chars < 1 || chars > 200) throw AppError("VALIDATION_ERROR", "标题须为 1–200 字符");
  const std::string pub_type = cmd.pub_type.value_or("photobook");
  if (pub_type != "photobook" && pub_type != "exhibition" && pub_type != "portfolio")
    throw AppError("VALIDATION_ERROR", "出版物类型须为 photobook/exhibition/portfolio");
  const double width = cmd.width_mm.value_or(210.0), height = cmd.height_mm.value_or(297.0);
  validate_page_size(width, height);
  // `generate_from_sequence_tx` later requires these two keys as numbers in `spec_json`, so a
  // rename has to happen in both places.
  json::Value spec = json::Value::object();
  spec["width_mm"] = width;
  spec["height_mm"] = height;
  const std::string now = store::timestamp();
  store::Statement st = c.db.prepare(
      "INSERT INTO publications(id,project_id,pub_type,title,spec_json,state,created_at,updated_at) "
      "VALUES(?,?,?,?,?,'draft',?,?)");
  st.bind(1, c.request.publication_id).bind(2, c.request.project_id).bind(3, pub_type).bind(4, title);
  st.bind(5, json::canonical(spec)).bind(6, now).bind(7, now);
  st.run();
  c.label = "创建出版物";
  return to_value(Publication{c.request.publication_id, c.request.project_id, pub_type, title, "draft", now, 1});
}

struct Cell {
  double x, y, w, h;
};

// Places photo `i`, counted from 0, inside 15 mm margins. Two photos halve the inner area by rows,
// four by rows and columns, and a halved side gives up 5 mm as a gap. On a 210 × 297 page the
// inner area is 180 × 267, so with four per page photo 3 gets x = 15 + 90 = 105, y = 15 + 133.5 =
// 148.5, width 85 and height 128.5.
Cell cell(std::int64_t per_page, std::size_t i, double width, double height) {
  constexpr double m = 15.0;
  const double inner_w = width - 2 * m, inner_h = height - 2 * m;
  if (per_page == 1) return {m, m, inner_w, inner_h};
  if (per_page == 2) return {m, m + static_cast<double>(i) * inner_h / 2, inner_w, inner_h / 2 - 5};
  return {m + static_cast<double>(i % 2) * inner_w / 2, m + static_cast<double>(i / 2) * inner_h / 2, inner_w / 2 - 5,
          inner_h / 2 - 5};
}

// Builds a cover and inner pages from the project's photo sequence and returns the number of inner
// pages, the cover not counted. The checks, from the draft state to the page size, come before the
// first insert. An existing page refuses the command, so generation never replaces or extends a
// layout.
json::Value generate_from_sequence_tx(Context& c, std::int64_t per_page) {
  store::Lease& db = c.db;
  const std::string& pub = c.request.publication_id;
  const std::string& project = c.request.project_id;
  if (per_page != 1 && per_page != 2 && per_page != 4) throw AppError("VALIDATION_ERROR", "每页照片数须为 1、2 或 4");
  {
    store::Statement st = db.prepare("SELECT state FROM publications WHERE id=? AND project_id=?");
    st.bind(1, pub).bind(2, project);
    if (!st.step()) throw AppError("NOT_FOUND", "出版物不存在");
    if (st.text("state") != "draft") throw AppError("CONFLICT", "只有草稿出版物可以生成页面");
  }
  if (exists(db, "SELECT COUNT(*) FROM publication_pages WHERE publication_id=?", {pub}))
    throw AppError("CONFLICT", "该出版物已有页面，请新建出版物生成另一版");
  std::vector<std::string> photos;
  {
    store::Statement st = db.prepare("SELECT photo_id FROM sequence_items WHERE project_id=? ORDER BY position");
    st.bind(1, project);
    while (st.step()) photos.push_back(st.text_at(0));
  }
  if (photos.empty()) throw AppError("VALIDATION_ERROR", "作品序列为空，无法生成页面");
  std::vector<std::string> assets;
  {
    store::Statement st = db.prepare(
        "SELECT a.id FROM source_assets a JOIN asset_aliases alias ON alias.asset_id=a.id JOIN photos p ON "
        "p.id=alias.photo_id WHERE alias.photo_id=? AND a.project_id=? AND p.project_id=?");
    // One prepared statement serves all photos and is reset before each new binding. A photo with
    // several matching assets takes the first row returned, and one with none stops the command,
    // so `assets` keeps the length and order of `photos`.
    for (const std::string& photo : photos) {
      st.reset();
      st.bind(1, photo).bind(2, project).bind(3, project);
      if (!st.step())
        throw AppError("ASSET_NOT_FOUND", "作品序列中的照片缺少项目资产，请重新关联后再生成");
      assets.push_back(st.text_at(0));
    }
  }
  double width = 0, height = 0;
  {
    store::Statement st = db.prepare("SELECT spec_json FROM publications WHERE id=?");
    st.bind(1, pub);
    st.require_row();
    json::Value spec;
    try {
      spec = json::parse(st.text_at(0));
    } catch (const json::JsonError& e) {
      throw AppError("VALIDATION_ERROR", e.what());
    }
    // Gives null for a missing key, a value that is not a number, or a spec that is not an object,
    // so the `get<double>()` calls below run only on numbers.
    const auto member = [&](const char* key) -> const json::Value* {
      if (!spec.is_object()) return nullptr;
      auto it = spec.find(key);
      return it != spec.end() && it->is_number() ? &*it : nullptr;
    };
    if (!member("width_mm")) throw AppError("VALIDATION_ERROR", "出版规格缺少页面宽度");
    if (!member("height_mm")) throw AppError("VALIDATION_ERROR", "出版规格缺少页面高度");
    width = member("width_mm")->get<double>();
    height = member("height_mm")->get<double>();
    validate_page_size(width, height);
  }
  const std::string now = store::timestamp();
  // The margin bound below, 15.0, is the same figure as `m` in `cell` and as the cover's inset.
  // They are separate literals and have to change together, or the frames no longer meet the
  // stored margin.
  store::Statement page = db.prepare(
      "INSERT INTO publication_pages(id,publication_id,page_number,side,width_mm,height_mm,margin_mm,bleed_mm,"
      "created_at,updated_at) VALUES(?,?,?,?,?,?,?,3,?,?)");
  store::Statement frame = db.prepare(
      "INSERT INTO publication_frames(id,page_id,x_mm,y_mm,width_mm,height_mm,fit_mode,asset_id,created_at,"
      "updated_at) VALUES(?,?,?,?,?,?,?,?,?,?)");
  const auto add_page = [&](std::int64_t number, std::string_view side) {
    std::string id = store::id();
    page.reset();
    page.bind(1, id).bind(2, pub).bind(3, number).bind(4, side).bind(5, width).bind(6, height).bind(7, 15.0);
    page.bind(8, now).bind(9, now);
    page.run();
    return id;
  };
  const auto add_frame = [&](const std::string& page_id, const Cell& r, std::string_view fit, const std::string& asset) {
    frame.reset();
    frame.bind(1, store::id()).bind(2, page_id).bind(3, r.x).bind(4, r.y).bind(5, r.w).bind(6, r.h).bind(7, fit);
    frame.bind(8, asset).bind(9, now).bind(10, now);
    frame.run();
  };
  // The cover is page 0 and fills its frame with the first photo, which appears again with `fit`
  // on page 1.
  add_frame(add_page(0, "cover"), {15, 15, width - 30, height - 30}, "fill", assets.front());
  std::int64_t pages = 0;
  // `start` moves on by one page of assets at a time, and the inner test cuts the last page short.
  // Five photos at two per page give pages 1, 2 and 3 with two, two and one frames, and the result
  // is 3.
  for (std::size_t start = 0; start < assets.size(); start += static_cast<std::size_t>(per_page)) {
    ++pages;
    const std::string page_id = add_page(pages, pages % 2 == 1 ? "right" : "left");
    for (std::size_t i = 0; i < static_cast<std::size_t>(per_page) && start + i < assets.size(); ++i)
      add_frame(page_id, cell(per_page, i, width, height), "fit", assets[start + i]);
  }
  store::Statement touch = db.prepare("UPDATE publications SET updated_at=? WHERE id=? AND project_id=?");
  touch.bind(1, now).bind(2, pub).bind(3, project);
  touch.run();
  c.label = "从作品序列生成";
  return json::Value(pages);
}

// Writes nothing when all four values already match, so a repeated save leaves `updated_at` alone
// and adds no difference between the two snapshots. The publication id in both queries makes
// another publication's page read as not found.
void update_page(Context& c, const PageUpdate& u) {
  store::Statement st = c.db.prepare(
      "SELECT width_mm,height_mm,margin_mm,bleed_mm FROM publication_pages WHERE id=? AND publication_id=?");
  st.bind(1, u.page_id).bind(2, c.request.publication_id);
  if (!st.step()) throw AppError("NOT_FOUND", "页面已不存在，请重新打开出版物");
  if (st.real("width_mm") == u.width_mm && st.real("height_mm") == u.height_mm && st.real("margin_mm") == u.margin_mm &&
      st.real("bleed_mm") == u.bleed_mm)
    return;
  st.reset();
  store::Statement up = c.db.prepare(
      "UPDATE publication_pages SET width_mm=?,height_mm=?,margin_mm=?,bleed_mm=?,updated_at=? WHERE id=? AND "
      "publication_id=?");
  up.bind(1, u.width_mm).bind(2, u.height_mm).bind(3, u.margin_mm).bind(4, u.bleed_mm).bind(5, store::timestamp());
  up.bind(6, u.page_id).bind(7, c.request.publication_id);
  up.run();
}

void update_frame(Context& c, const FrameUpdate& u) {
  // Refused here rather than by the table's CHECK, whose failure would read as a retriable
  // database error that the interface resends.
  if (u.fit_mode != "fit" && u.fit_mode != "fill" && u.fit_mode != "stretch")
    throw AppError("VALIDATION_ERROR", "照片框或裁切设置无效");
  // Read through the join with pages, since a frame row holds only its page's id; the join is what
  // ties the frame to this publication. The update at the end filters by frame id alone and
  // depends on this lookup having succeeded.
  LayoutFrame stored;
  {
    store::Statement st = c.db.prepare(
        "SELECT f.id,f.x_mm,f.y_mm,f.width_mm,f.height_mm,f.fit_mode,f.asset_id,f.rendition_id,f.crop_x,f.crop_y,"
        "f.crop_zoom FROM publication_frames f JOIN publication_pages p ON p.id=f.page_id WHERE f.id=? AND "
        "p.publication_id=?");
    st.bind(1, u.frame_id).bind(2, c.request.publication_id);
    if (!st.step()) throw AppError("NOT_FOUND", "照片框已不存在，请重新打开页面");
    stored = store::row_of<LayoutFrame>(st);
  }
  source_tx(c.db, c.request.project_id, u.asset_id, u.rendition_id);
  // The last member, the source, is left empty because the query above reads none, so the
  // comparison covers the frame's own columns.
  const LayoutFrame wanted{u.frame_id,  u.x_mm,      u.y_mm,      u.width_mm, u.height_mm, u.fit_mode,
                           u.asset_id,  u.rendition_id, u.crop_x, u.crop_y,   u.crop_zoom, std::nullopt};
  if (wanted == stored) return;
  store::Statement up = c.db.prepare(
      "UPDATE publication_frames SET x_mm=?,y_mm=?,width_mm=?,height_mm=?,fit_mode=?,asset_id=?,rendition_id=?,"
      "crop_x=?,crop_y=?,crop_zoom=?,updated_at=? WHERE id=?");
  up.bind(1, u.x_mm).bind(2, u.y_mm).bind(3, u.width_mm).bind(4, u.height_mm).bind(5, u.fit_mode);
  up.bind(6, u.asset_id).bind(7, u.rendition_id).bind(8, u.crop_x).bind(9, u.crop_y).bind(10, u.crop_zoom);
  up.bind(11, store::timestamp()).bind(12, u.frame_id);
  up.run();
}

// The row of one text box, written by AddText and by a restore.
constexpr const char* kInsertText =
    "INSERT INTO publication_texts(id,page_id,x_mm,y_mm,width_mm,height_mm,content_json,style_json,created_at,"
    "updated_at) VALUES(?,?,?,?,?,?,?,?,?,?)";

void insert_text(store::Statement& st, const LayoutText& t, std::string_view page_id, std::string_view now) {
  st.reset();
  st.bind(1, t.id).bind(2, page_id).bind(3, t.x_mm).bind(4, t.y_mm).bind(5, t.width_mm).bind(6, t.height_mm);
  st.bind(7, t.content_json).bind(8, t.style_json).bind(9, now).bind(10, now);
  st.run();
}

void add_text(Context& c, const NewText& t) {
  text_reference(t.text_id);
  check_text(t.text, t.align, t.size_pt);
  if (!exists(c.db, "SELECT EXISTS(SELECT 1 FROM publication_pages WHERE id=? AND publication_id=?)",
              {t.page_id, c.request.publication_id}))
    throw AppError("NOT_FOUND", "页面已不存在，请重新打开出版物");
  // Text ids come from the client and must be unique over all publications, so this query has no
  // publication filter.
  if (exists(c.db, "SELECT EXISTS(SELECT 1 FROM publication_texts WHERE id=?)", {t.text_id})) throw collision();
  auto [content, style] = text_pair(t.text, t.align, t.size_pt);
  store::Statement st = c.db.prepare(kInsertText);
  insert_text(st, {t.text_id, t.x_mm, t.y_mm, t.width_mm, t.height_mm, std::move(content), std::move(style)}, t.page_id,
              store::timestamp());
}

// Finds the box through its page, which keeps it to this publication, and writes only when
// position, size, text or style differ. The text checks come first, so an invalid value is
// reported even for a box that is gone.
void update_text(Context& c, const TextUpdate& t) {
  text_reference(t.text_id);
  check_text(t.text, t.align, t.size_pt);
  store::Statement st = c.db.prepare(
      "SELECT t.x_mm,t.y_mm,t.width_mm,t.height_mm,t.content_json,t.style_json FROM publication_texts t JOIN "
      "publication_pages p ON p.id=t.page_id WHERE t.id=? AND p.publication_id=?");
  st.bind(1, t.text_id).bind(2, c.request.publication_id);
  if (!st.step()) throw AppError("NOT_FOUND", "文字框已不存在，请重新打开页面");
  const auto [content, style] = text_pair(t.text, t.align, t.size_pt);
  if (st.real("x_mm") == t.x_mm && st.real("y_mm") == t.y_mm && st.real("width_mm") == t.width_mm &&
      st.real("height_mm") == t.height_mm &&
      same_text(st.text("content_json"), st.opt_text("style_json"), t.text, t.size_pt, t.align))
    return;
  st.reset();
  store::Statement up = c.db.prepare(
      "UPDATE publication_texts SET x_mm=?,y_mm=?,width_mm=?,height_mm=?,content_json=?,style_json=?,updated_at=? "
      "WHERE id=?");
  up.bind(1, t.x_mm).bind(2, t.y_mm).bind(3, t.width_mm).bind(4, t.height_mm).bind(5, content).bind(6, style);
  up.bind(7, store::timestamp()).bind(8, t.text_id);
  up.run();
}

// The subquery limits the delete to this publication's pages. `run()` gives the number of rows
// removed, so 0 covers both a missing box and one that belongs to another publication.
void delete_text(Context& c, const TextReference& t) {
  text_reference(t.text_id);
  store::Statement st = c.db.prepare(
      "DELETE FROM publication_texts WHERE id=? AND page_id IN (SELECT id FROM publication_pages WHERE "
      "publication_id=?)");
  st.bind(1, t.text_id).bind(2, c.request.publication_id);
  if (st.run() == 0) throw AppError("NOT_FOUND", "文字框已不存在，请重新打开页面");
}

// A state's name in messages and the version label of a change to it, by `PublicationState`.
constexpr std::array<const char*, 4> kStateNames = {"草稿", "审阅中", "已定稿", "已交付"};
// Both arrays are indexed by the enumerator's value, so they must keep the enum's order and grow
// with it.
constexpr std::array<const char*, 4> kStateLabels = {"退回草稿", "送审", "定稿", "交付"};

// One step at a time: Draft to Finalized is refused, and so is Finalized to Draft, which has to
// pass through InReview. Nothing leads out of Delivered. An equal pair also gives false, so
// `update_state` settles that case before asking.
bool allowed(PublicationState from, PublicationState to) {
  using S = PublicationState;
  switch (from) {
    case S::Draft: return to == S::InReview;
    case S::InReview: return to == S::Draft || to == S::Finalized;
    case S::Finalized: return to == S::InReview || to == S::Delivered;
    case S::Delivered: return false;
  }
  return false;
}

// Asking for the state the publication already has is accepted and writes nothing. The label
// depends on the target alone, so going back from Finalized to InReview is labelled like a first
// submission.
void update_state(Context& c, const StateChange& change) {
  PublicationState from;
  {
    store::Statement st = c.db.prepare("SELECT state FROM publications WHERE id=? AND project_id=?");
    st.bind(1, c.request.publication_id).bind(2, c.request.project_id);
    st.require_row();
    from = parse_state(st.text_at(0));
  }
  const PublicationState to = change.state;
  if (to == from) return;
  const auto index = [](PublicationState s) { return static_cast<std::size_t>(s); };
  if (!allowed(from, to))
    throw AppError("CONFLICT", std::string("出版物状态不能从") + kStateNames[index(from)] + "改为" +
                                   kStateNames[index(to)] + "，请按草稿→审阅中→已定稿→已交付逐级流转");
  // Finalizing has one further condition: no open review comment may remain. The count is read in
  // the same write transaction as the update, so none can be added in between.
  if (to == PublicationState::Finalized) {
    const std::int64_t open = agent::open_count_tx(c.db, c.request.project_id, c.request.publication_id);
    if (open > 0)
      throw AppError("CONFLICT", "第 " + std::to_string(c.revision) + " 版还有 " + std::to_string(open) +
                                     " 条未解决的审阅意见，请先逐条处理或退回草稿");
  }
  store::Statement up = c.db.prepare("UPDATE publications SET state=?,updated_at=? WHERE id=? AND project_id=?");
  up.bind(1, as_str(to)).bind(2, store::timestamp()).bind(3, c.request.publication_id).bind(4, c.request.project_id);
  up.run();
  c.label = kStateLabels[index(to)];
}

// Takes the old spec from the snapshot made before the action instead of querying again, which is
// why it needs `before`. An equal spec returns without a write or a new label.
void update_spec(Context& c, const ExhibitionSpec& spec) {
  if (!c.before) throw AppError("NOT_FOUND", "出版物不存在或不属于当前项目");
  const LayoutPublication& pub = c.before->publication;
  if (pub.pub_type != "exhibition") throw AppError("CONFLICT", "观看距离与悬挂中心线只用于展览出版物");
  const std::string text = publication_spec::store(pub.spec_json, spec);
  if (publication_spec::read(pub.spec_json) == spec) return;
  store::Statement up = c.db.prepare("UPDATE publications SET spec_json=?,updated_at=? WHERE id=? AND project_id=?");
  up.bind(1, text).bind(2, store::timestamp()).bind(3, c.request.publication_id).bind(4, c.request.project_id);
  up.run();
  c.label = "定展览规格";
}

// Writes nothing itself, it only names the version. `execute_publication` counts this action as a
// change even when the layout is the same, and that is what gets the `saved` version written.
void capture_version(Context& c, const VersionLabel& v) {
  c.label = std::string(base::trim_unicode(v.label));
  c.kind = "saved";
}

// Replaces the pages, frames and texts with those of a stored version, under their old ids, and
// puts back title, type and spec. State and revision are not taken from it: the engine raises the
// revision afterwards, so a restore adds a version on top and removes none from the history.
void restore_version(Context& c, const VersionReference& v) {
  const std::string& pub = c.request.publication_id;
  const std::string& project = c.request.project_id;
  const PublicationVersion stored = version_tx(c.db, project, pub, v.version_id);
  c.label = "恢复：" + stored.version.label;
  // `version_tx` has checked the layout already.
  const PublicationLayout& layout = stored.layout;
  if (layout.publication.id != pub || layout.publication.project_id != project)
    throw AppError("VALIDATION_ERROR", "这份版面不属于当前出版物");
  {
    // If a frame's asset and rendition now resolve to something other than the source saved with
    // it, the restore stops here, before any row is deleted, since the page would no longer show
    // what the version recorded.
    SourceResolver resolver(c.db);
    for (const LayoutPage& page : layout.pages)
      for (const LayoutFrame& f : page.frames)
        if (!same_source(resolver.resolve(project, f.asset_id, f.rendition_id), f.source))
          throw AppError("CONFLICT", "历史版面的照片或图像版本已变化，请重新关联后再恢复");
  }
  {
    // The text table has no index by page, so the pages' cascade would scan it once per page: the
    // publication's texts go first, in one pass.
    store::Statement texts = c.db.prepare(
        "DELETE FROM publication_texts WHERE page_id IN (SELECT id FROM publication_pages WHERE publication_id=?)");
    texts.bind(1, pub);
    texts.run();
    store::Statement del = c.db.prepare("DELETE FROM publication_pages WHERE publication_id=?");
    del.bind(1, pub);
    del.run();
  }
  // Text ids are the client's: one another publication took since would fail the insert on its
  // key, a failure no retry mends.
  {
    // Has to run after the deletes: this publication's own text rows are gone by then, so an id
    // still found belongs to another publication. Run earlier, it would refuse the restore of any
    // box that is still on a page.
    store::Statement taken = c.db.prepare("SELECT EXISTS(SELECT 1 FROM publication_texts WHERE id=?)");
    for (const LayoutPage& page : layout.pages)
      for (const LayoutText& t : page.texts) {
        taken.reset();
        taken.bind(1, t.id);
        taken.require_row();
        if (taken.int64_at(0) != 0)
          throw AppError("CONFLICT", "历史版面中的文字框编号已被其他出版物使用，无法恢复这份版面");
      }
  }
  const std::string now = store::timestamp();
  store::Statement page_st = c.db.prepare(
      "INSERT INTO publication_pages(id,publication_id,page_number,side,width_mm,height_mm,margin_mm,bleed_mm,"
      "layout_json,created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
  store::Statement frame_st = c.db.prepare(
      "INSERT INTO publication_frames(id,page_id,x_mm,y_mm,width_mm,height_mm,fit_mode,asset_id,rendition_id,crop_x,"
      "crop_y,crop_zoom,created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  store::Statement text_st = c.db.prepare(kInsertText);
  for (const LayoutPage& p : layout.pages) {
    page_st.reset();
    page_st.bind(1, p.id).bind(2, pub).bind(3, p.page_number).bind(4, p.side).bind(5, p.width_mm);
    page_st.bind(6, p.height_mm).bind(7, p.margin_mm).bind(8, p.bleed_mm).bind(9, p.layout_json);
    page_st.bind(10, now).bind(11, now);
    page_st.run();
    for (const LayoutFrame& f : p.frames) {
      frame_st.reset();
      frame_st.bind(1, f.id).bind(2, p.id).bind(3, f.x_mm).bind(4, f.y_mm).bind(5, f.width_mm).bind(6, f.height_mm);
      frame_st.bind(7, f.fit_mode).bind(8, f.asset_id).bind(9, f.rendition_id).bind(10, f.crop_x).bind(11, f.crop_y);
      frame_st.bind(12, f.crop_zoom).bind(13, now).bind(14, now);
      frame_st.run();
    }
    for (const LayoutText& t : p.texts) insert_text(text_st, t, p.id, now);
  }
  store::Statement up =
      c.db.prepare("UPDATE publications SET title=?,pub_type=?,spec_json=? WHERE id=? AND project_id=?");
  up.bind(1, layout.publication.title).bind(2, layout.publication.pub_type).bind(3, layout.publication.spec_json);
  up.bind(4, pub).bind(5, project);
  up.run();
}

// Runs one operation; returns its element of `results`.
json::Value apply(Context& c, const PublicationAction& action) {
  // Each action type has its own overload, so one added to the variant without an overload here
  // does not compile. Creating returns the publication and generating the page count; the others
  // run their function and, through the comma operator, return JSON null, which keeps `results` at
  // one element per operation.
  struct Visit {
    Context& c;
    json::Value operator()(const CreatePublicationCommand& a) const { return create_publication_tx(c, a); }
    json::Value operator()(const GeneratePublication& a) const { return generate_from_sequence_tx(c, a.photos_per_page); }
    json::Value operator()(const FrameUpdate& a) const { return update_frame(c, a), nullptr; }
    json::Value operator()(const PageUpdate& a) const { return update_page(c, a), nullptr; }
    json::Value operator()(const NewText& a) const { return add_text(c, a), nullptr; }
    json::Value operator()(const TextUpdate& a) const { return update_text(c, a), nullptr; }
    json::Value operator()(const TextReference& a) const { return delete_text(c, a), nullptr; }
    json::Value operator()(const StateChange& a) const { return update_state(c, a), nullptr; }
    json::Value operator()(const ExhibitionSpec& a) const { return update_spec(c, a), nullptr; }
    json::Value operator()(const VersionLabel& a) const { return capture_version(c, a), nullptr; }
    json::Value operator()(const VersionReference& a) const { return restore_version(c, a), nullptr; }
  };
  return std::visit(Visit{c}, action);
}

}  // namespace

// The text is stored in declared order but the digest is taken over the key-sorted form, so
// hashing `snapshot_json` as it stands need not give `snapshot_sha256`. With a `record` the
// `layout` argument is not read, so the two must describe the same snapshot.
void save_version(store::Lease& db, const PublicationCommandRequest& request, std::string_view version_id,
                  std::int64_t revision, std::string_view label, std::string_view kind,
                  const PublicationLayout& layout, const LayoutRecord* record) {
  LayoutRecord built;
  if (!record) {
    built.form = to_json(layout);
    built.text = store::encode(built.form);
  }
  const LayoutRecord& r = record ? *record : built;
  const std::string& text = r.text;
  const std::string digest = base::sha256_hex(store::encode_canonical(r.form));
  store::Statement st = db.prepare(
      "INSERT INTO publication_versions(id,publication_id,project_id,revision,label,kind,snapshot_json,"
      "snapshot_sha256,command_id,created_at) VALUES(?,?,?,?,?,?,?,?,?,?)");
  st.bind(1, version_id).bind(2, request.publication_id).bind(3, request.project_id).bind(4, revision);
  st.bind(5, label).bind(6, kind).bind(7, text).bind(8, digest).bind(9, request.command_id);
  st.bind(10, store::timestamp());
  st.run();
}

namespace {

const pipeline::CommandLedger& ledger() {
  static const pipeline::CommandLedger l("publication_command_events", "publication_operation_ids", collision);
  return l;
}

}  // namespace

// Scope, envelope and size are checked before the database is opened, and the actions run only
// after the gates. For plain edits the snapshots before and after, not the actions themselves,
// decide whether anything changed. A throw at any point skips the commit, so a refused command is
// not recorded as an event.
PublicationReceipt execute_publication(const store::Store& store, const PublicationCommandRequest& request,
                                       const CommandScope& scope) {
  if (scope.kind != 1 || scope.project_id != request.project_id)
    throw AppError("PERMISSION_DENIED", "没有编辑此出版物的权限");
  validate(request);
  const std::string request_text = store::encode(to_json(request));
  if (request_text.size() > kMaxRequestBytes) throw AppError("VALIDATION_ERROR", "这次版面操作过大，请分次保存");

  store::Lease db = store.lease();
  store::Transaction tx(db);
  const std::vector<std::string_view> op_ids = pipeline::operation_ids(request.operations, &PublicationOperation::op_id);
  // A command already carried out gets its stored receipt back. This must come before the revision
  // check: the first run may have raised the revision, and the same request sent again would then
  // end in REVISION_CONFLICT although it had succeeded.
  if (std::optional<std::string> text =
          ledger().replay(db, request.command_id, request.idempotency_key, request_text)) {
    PublicationReceipt stored;
    try {
      stored = read_publication_receipt(*text);
    } catch (const json::JsonError& e) {
      throw contract_error(e);
    }
    tx.commit();
    return stored;
  }
  agent::require_local(db, request.project_id);
  if (!exists(db, "SELECT EXISTS(SELECT 1 FROM projects WHERE id=? AND deleted_at IS NULL)", {request.project_id}))
    throw AppError("NOT_FOUND", "项目不存在或已归档");
  ledger().require_unused(db, op_ids);
  // The gates below look at the first action alone, which relies on `validate` letting only layout
  // edits share a request, as those need the same gates.
  const PublicationAction& first = request.operations.front().action;
  const bool creating = std::holds_alternative<CreatePublicationCommand>(first);
  std::int64_t current = 0;
  {
    if (creating) {
      // The id is global: a publication of any project with this id is a reuse.
      if (exists(db, "SELECT EXISTS(SELECT 1 FROM publications WHERE id=?)", {request.publication_id})) throw collision();
    } else {
      store::Statement st = db.prepare("SELECT revision,state FROM publications WHERE id=? AND project_id=?");
      st.bind(1, request.publication_id).bind(2, request.project_id);
      if (!st.step()) throw AppError("NOT_FOUND", "出版物不存在或不属于当前项目");
      current = st.int64("revision");
      const std::string state = st.text("state");
      // Keeps one client from overwriting another's work: with revision 7 stored, a request based
      // on 6 is refused and told 7.
      if (current != request.base_revision)
        throw AppError("REVISION_CONFLICT", "出版物已有修改，请重新查看后再保存").with_current_revision(current);
      // A state change is exempt, since a publication could otherwise never leave review.
      if (!std::holds_alternative<StateChange>(first) && state != "draft")
        throw AppError("CONFLICT", "请在可编辑的出版草稿中修改版面");
    }
    if (creating && request.base_revision != 0)
      throw AppError("REVISION_CONFLICT", "出版物已有修改，请重新查看后再保存").with_current_revision(0);
  }
  // Whether the current revision has its version yet (a publication whose rows came before
  // versions were kept has none): the operations never add one.
  bool recorded = true;
  if (!creating) {
    store::Statement st = db.prepare("SELECT EXISTS(SELECT 1 FROM publication_versions WHERE publication_id=? AND revision=?)");
    st.bind(1, request.publication_id).bind(2, current);
    st.require_row();
    recorded = st.int64_at(0) != 0;
  }
  const bool restoring = std::holds_alternative<VersionReference>(first);
  SeenPreviews seen;
  std::optional<PublicationLayout> before;
  // A restore always counts as a change, so it needs the current snapshot only to record it as
  // the revision's first version.
  if (!creating && (!restoring || !recorded)) {
    try {
      before = layout_tx(db, request.project_id, request.publication_id, nullptr, &seen);
    } catch (const AppError& e) {
      // The current rows may no longer build a snapshot, for instance over a missing asset, and a
      // restore replaces those rows anyway. For a restore these two codes are passed over and
      // `before` stays empty; other actions and other codes still fail.
      if (!restoring || (e.code() != "ASSET_NOT_FOUND" && e.code() != "VALIDATION_ERROR")) throw;
    }
  }
  Context c{db, request, current, before ? &*before : nullptr};
  PublicationReceipt receipt{request.command_id, request.project_id, request.publication_id, current, current, false, {}};
  for (const PublicationOperation& op : request.operations) receipt.results.push_back(apply(c, op.action));
  LayoutRecord after_record;
  const PublicationLayout after = layout_tx(db, request.project_id, request.publication_id, &after_record, &seen);
  const bool versioned = std::holds_alternative<VersionLabel>(first) || std::holds_alternative<VersionReference>(first);
  // An empty `before` counts as changed, which covers a creation: revision 0 becomes 1. Edits that
  // match the stored values leave the snapshots equal, so the revision stays and no new version is
  // added, yet the event below is still recorded and can be replayed.
  receipt.changed = versioned || !before || *before != after;
  receipt.revision = receipt.changed ? current + 1 : current;
  // Uses the snapshot from before the actions, so the old revision gets its own content although
  // the rows may have changed since. It is written even when the command changed nothing, and
  // under a fresh id, because the command's id is kept for the version below.
  if (before && !recorded) save_version(db, request, store::id(), current, "开始记录版本", "working", *before);
  if (receipt.changed) {
    store::Statement st = db.prepare("UPDATE publications SET revision=?,updated_at=? WHERE id=? AND project_id=?");
    st.bind(1, receipt.revision).bind(2, store::timestamp()).bind(3, request.publication_id).bind(4, request.project_id);
    st.run();
    save_version(db, request, request.command_id, receipt.revision, c.label, c.kind, after, &after_record);
  }
  // A replay reads this text back through `read_publication_receipt`, so the writer and the strict
  // reader have to stay in step, also for receipts stored earlier.
  const std::string receipt_text = store::encode(to_json(receipt));
  db.prepare("INSERT INTO publication_command_events(command_id,idempotency_key,project_id,publication_id,"
             "base_revision,revision,request_json,receipt_json,created_at) VALUES(?,?,?,?,?,?,?,?,?)")
      .bind_all(request.command_id, request.idempotency_key, request.project_id, request.publication_id, current,
                receipt.revision, request_text, receipt_text, store::timestamp())
      .run();
  ledger().record_used(db, request.command_id, op_ids);
  tx.commit();
  return receipt;
}

}  // namespace halvesta::publishing
