#include "publishing/publishing.h"

#include <array>
#include <cmath>

#include "base/record.h"

namespace halvesta::publishing {
namespace {

constexpr std::array<std::string_view, 7> kPublicationKeys = {"id",    "project_id", "pub_type", "title",
                                                              "state", "created_at", "revision"};
const record::Shape kPublication{"Publication", kPublicationKeys};

}  // namespace

json::Ordered to_json(const Publication& p) {
  json::Ordered o = json::ordered_object(7);
  o["id"] = p.id;
  o["project_id"] = p.project_id;
  o["pub_type"] = p.pub_type;
  o["title"] = p.title;
  o["state"] = p.state;
  o["created_at"] = p.created_at;
  o["revision"] = p.revision;
  return o;
}

json::Value to_value(const Publication& p) { return json::Value(to_json(p)); }

json::Ordered to_json(const PublicationFrame& f) {
  json::Ordered o = json::ordered_object(7);
  o["id"] = f.id;
  o["xMm"] = f.x_mm;
  o["yMm"] = f.y_mm;
  o["widthMm"] = f.width_mm;
  o["heightMm"] = f.height_mm;
  o["fitMode"] = f.fit_mode;
  o["thumbnailPath"] = f.thumbnail_path ? json::Ordered(*f.thumbnail_path) : json::Ordered(nullptr);
  return o;
}

json::Ordered to_json(const PublicationPage& p) {
  json::Ordered o = json::ordered_object(5);
  o["id"] = p.id;
  o["pageNumber"] = p.page_number;
  o["widthMm"] = p.width_mm;
  o["heightMm"] = p.height_mm;
  json::Ordered frames = json::Ordered::array();
  for (const PublicationFrame& f : p.frames) frames.push_back(to_json(f));
  o["frames"] = std::move(frames);
  return o;
}

Publication read_publication(const json::Value& value) {
  const record::Fields f(value, kPublication, record::UnknownKeys::Skip);
  Publication p;
  p.id = record::text(f.required(0));
  p.project_id = record::text(f.required(1));
  p.pub_type = record::text(f.required(2));
  p.title = record::text(f.required(3));
  p.state = record::text(f.required(4));
  p.created_at = record::text(f.required(5));
  p.revision = record::integer(f.required(6));
  return p;
}

void validate_page_size(double width_mm, double height_mm) {
  const auto ok = [](double v) { return std::isfinite(v) && v >= 50.0 && v <= 2000.0; };
  if (!ok(width_mm) || !ok(height_mm)) throw AppError("VALIDATION_ERROR", "页面宽高须为 50–2000 毫米");
}

std::vector<Publication> publication_list(const store::Store& store, std::string_view project_id) {
  store::Lease db = store.lease();
  store::Statement st = db.prepare(
      "SELECT id, project_id, pub_type, title, state, created_at,revision FROM publications WHERE project_id=? "
      "ORDER BY created_at");
  st.bind(1, project_id);
  std::vector<Publication> out;
  while (st.step())
    out.push_back({st.text("id"), st.text("project_id"), st.text("pub_type"), st.text("title"), st.text("state"),
                   st.text("created_at"), st.int64("revision")});
  return out;
}

std::vector<PublicationPage> publication_pages(const store::Store& store, std::string_view project_id,
                                               std::string_view publication_id) {
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  store::Statement owner = db.prepare("SELECT COUNT(*) FROM publications WHERE id=? AND project_id=?");
  owner.bind(1, publication_id).bind(2, project_id);
  owner.require_row();
  if (owner.int64_at(0) == 0) throw AppError("NOT_FOUND", "出版物不存在或不属于此项目");
  std::vector<PublicationPage> pages;
  store::Statement ps = db.prepare(
      "SELECT id,page_number,width_mm,height_mm FROM publication_pages WHERE publication_id=? ORDER BY page_number");
  ps.bind(1, publication_id);
  while (ps.step()) pages.push_back({ps.text("id"), ps.int64("page_number"), ps.real("width_mm"), ps.real("height_mm"), {}});
  store::Statement fs = db.prepare(
      "SELECT f.id,f.x_mm,f.y_mm,f.width_mm,f.height_mm,f.fit_mode,(SELECT MIN(p.thumbnail_path) FROM source_assets a "
      "JOIN asset_aliases alias ON alias.asset_id=a.id JOIN photos p ON p.id=alias.photo_id AND "
      "p.project_id=a.project_id WHERE a.id=f.asset_id AND a.project_id=?) AS thumbnail_path FROM publication_frames f "
      "WHERE f.page_id=? ORDER BY f.y_mm,f.x_mm,f.id");
  for (PublicationPage& page : pages) {
    fs.reset();
    fs.bind(1, project_id).bind(2, page.id);
    while (fs.step())
      page.frames.push_back({fs.text("id"), fs.real("x_mm"), fs.real("y_mm"), fs.real("width_mm"),
                             fs.real("height_mm"), fs.text("fit_mode"), fs.opt_text("thumbnail_path")});
  }
  tx.commit();
  return pages;
}

}  // namespace halvesta::publishing
