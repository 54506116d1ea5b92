/*
 * Lists a project's publications and the pages of one of them straight from the tables, and
 * converts the listed records to and from JSON. The list is a single query. The pages view checks
 * ownership, loads the pages and then fetches frames page by page, all in one transaction.
 */
#include "publishing/publishing.h"

#include <array>
#include <cmath>

#include "base/record.h"
#include "publishing/publication_versions.h"
#include "store/record_rows.h"

// ---- declarations ----------------------------------------------------------------------------
// The records the interface lists, once: their text, the publication's value form and reader, and
// their rows follow. A publication's keys are its columns; a page's frames come from their own query.
#include "publishing/publishing.declarations.h"

namespace halvesta::publishing {

json::Ordered to_json(const Publication& p) { return record::ordered(p); }
json::Ordered to_json(const PublicationFrame& f) { return record::ordered(f); }
json::Ordered to_json(const PublicationPage& p) { return record::ordered(p); }
json::Value to_value(const Publication& p) { return record::value_form(p); }
Publication read_publication(const json::Value& value) { return record::read<Publication>(value); }

void validate_page_size(double width_mm, double height_mm) {
  const auto ok = [](double v) { return std::isfinite(v) && v >= 50.0 && v <= 2000.0; };
  if (!ok(width_mm) || !ok(height_mm)) throw AppError("VALIDATION_ERROR", "页面宽高须为 50–2000 毫米");
}

std::vector<Publication> publication_list(const store::Store& store, std::string_view project_id) {
  store::Lease db = store.lease();
  // The project itself is not checked, so an unknown id gives an empty list and no error.
  store::Statement st = db.prepare(
      "SELECT id, project_id, pub_type, title, state, created_at,revision FROM publications WHERE project_id=? "
      "ORDER BY created_at");
  st.bind(1, project_id);
  return store::rows_of<Publication>(st);
}

std::vector<PublicationPage> publication_pages(const store::Store& store, std::string_view project_id,
                                               std::string_view publication_id) {
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  // Unlike `ensure_tx`, this does not look at whether the project is archived, so its pages can
  // still be viewed.
  if (!exists(db, "SELECT COUNT(*) FROM publications WHERE id=? AND project_id=?", {publication_id, project_id}))
    throw AppError("NOT_FOUND", "出版物不存在或不属于此项目");
  store::Statement ps = db.prepare(
      "SELECT id,page_number,width_mm,height_mm FROM publication_pages WHERE publication_id=? ORDER BY page_number");
  ps.bind(1, publication_id);
  std::vector<PublicationPage> pages = store::rows_of<PublicationPage>(ps);
  // An asset can be linked to several photos; MIN picks one path and skips nulls. As a subquery it
  // yields null when there is none, so the frame is still listed. Frames come top to bottom, then
  // left to right, with the id settling ties.
  store::Statement fs = db.prepare(
      "SELECT f.id,f.x_mm,f.y_mm,f.width_mm,f.height_mm,f.fit_mode,(SELECT MIN(p.thumbnail_path) FROM source_assets a "
      "JOIN asset_aliases alias ON alias.asset_id=a.id JOIN photos p ON p.id=alias.photo_id AND "
      "p.project_id=a.project_id WHERE a.id=f.asset_id AND a.project_id=?) AS thumbnail_path FROM publication_frames f "
      "WHERE f.page_id=? ORDER BY f.y_mm,f.x_mm,f.id");
  for (PublicationPage& page : pages) {
    // One statement serves all pages and must be reset before SQLite accepts the next page's
    // bindings.
    fs.reset();
    fs.bind(1, project_id).bind(2, page.id);
    page.frames = store::rows_of<PublicationFrame>(fs);
  }
  tx.commit();
  return pages;
}

}  // namespace halvesta::publishing
