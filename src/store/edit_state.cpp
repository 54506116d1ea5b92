#include "store/edit_state.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/record.h"
#include "store/domain_records.h"
#include "store/json_text.h"
#include "store/project_text.h"
#include "store/project_view.h"

#include "store/edit_state.declarations.h"

namespace halvesta::store {

json::Ordered to_json(const EditState& r) { return record::ordered(r); }

EditState read_edit_state(std::string_view text) {
  const json::Value v = json::parse(text);
  json::expect_object(v, "struct EditState");
  EditState state;
  state.title = json::get_string(json::required_member(v, "title"));
  state.brief = json::get_string(json::required_member(v, "brief"));
  if (const json::Value* a = json::optional_member(v, "archivedAt")) state.archivedAt = json::get_string(*a);
  for (const json::Value& p : json::get_array(json::required_member(v, "photos")))
    state.photos.push_back(store::read_photo_decision_state(p));
  state.sequence = json::get_strings(json::required_member(v, "sequence"));
  state.comparisons = json::get_strings(json::required_member(v, "comparisons"));
  return state;
}

std::string encode(const EditState& state) {
  std::string out;
  out.reserve(128 + state.photos.size() * 112 + state.sequence.size() * 40);
  try {
    append_json(out, state);
  } catch (const json::JsonError& e) {
    throw serialization(e);
  }
  return out;
}

EditState capture(Lease& db, std::string_view project_id) {
  EditState state;
  {
    auto st = db.prepare("SELECT title,brief,deleted_at FROM projects WHERE id=?");
    st.bind(1, project_id).require_row();
    state.title = st.text_at(0);
    state.brief = st.text_at(1);
    state.archivedAt = st.opt_text("deleted_at");
  }
  {
    auto st = db.prepare(
        "SELECT photo_id,status,rating,user_note AS note,book_mark FROM photo_decisions WHERE project_id=? ORDER BY "
        "photo_id");
    st.bind(1, project_id);
    while (st.step()) state.photos.push_back(store::photo_decision_state_from_row(st));
  }
  state.comparisons = active_comparisons(db, project_id);
  state.sequence = store::sequence(db, project_id);
  return state;
}

std::vector<std::string> active_comparisons(Lease& db, std::string_view project_id) {
  auto st = db.prepare(
      "SELECT c.id FROM comparison_events c LEFT JOIN comparison_state s ON s.comparison_id=c.id WHERE "
      "c.project_id=? AND COALESCE(s.active,1)=1 ORDER BY c.id");
  st.bind(1, project_id);
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.text_at(0));
  return ids;
}

void apply_state(Lease& db, std::string_view project_id, const EditState& state) {
  {
    auto st = db.prepare(
        "UPDATE photo_decisions SET status=?,rating=?,user_note=?,book_mark=?,updated_at=? WHERE project_id=? AND "
        "photo_id=?");
    for (const PhotoDecisionState& d : state.photos) {
      st.reset();
      st.bind(1, d.status)
          .bind(2, d.rating)
          .bind(3, d.note)
          .bind(4, d.bookMark)
          .bind(5, store::timestamp())
          .bind(6, project_id)
          .bind(7, d.photoId);
      if (st.run() != 1) throw AppError("NOT_FOUND", "快照包含其他项目或失效照片");
    }
  }
  db.prepare("UPDATE projects SET title=?,brief=?,deleted_at=? WHERE id=?")
      .bind_all(state.title, state.brief, state.archivedAt, project_id)
      .run();
  store::write_sequence(db, project_id, state.sequence);
  std::vector<std::string> events;
  {
    auto st = db.prepare("SELECT id FROM comparison_events WHERE project_id=?");
    st.bind(1, project_id);
    while (st.step()) events.push_back(st.text_at(0));
  }
  const std::unordered_set<std::string> active(state.comparisons.begin(), state.comparisons.end());
  auto st = db.prepare(
      "INSERT INTO comparison_state VALUES(?,?) ON CONFLICT(comparison_id) DO UPDATE SET active=excluded.active");
  for (const std::string& id : events) {
    st.reset();
    st.bind(1, id).bind(2, active.contains(id) ? 1 : 0).run();
  }
}

bool compatible(const EditState& current, const EditState& expected) {
  if (current.title != expected.title || current.brief != expected.brief) return false;
  if (current.archivedAt != expected.archivedAt) return false;
  if (current.sequence != expected.sequence || current.comparisons != expected.comparisons) return false;
  if (expected.photos.empty()) return true;
  if (current.photos.empty()) return false;
  std::unordered_map<std::string_view, const PhotoDecisionState*> by_id;
  for (const auto& d : current.photos) by_id.emplace(d.photoId, &d);
  return std::all_of(expected.photos.begin(), expected.photos.end(), [&](const PhotoDecisionState& d) {
    auto it = by_id.find(d.photoId);
    return it != by_id.end() && *it->second == d;
  });
}

void validate_selection(Lease& db, std::string_view project_id, const std::vector<std::string>& photo_ids) {
  const std::unordered_set<std::string_view> distinct(photo_ids.begin(), photo_ids.end());
  if (photo_ids.empty() || photo_ids.size() > 1000 || distinct.size() != photo_ids.size())
    throw AppError("INVALID_INPUT", "选区需包含 1–1000 张不同照片");
  auto st = db.prepare("SELECT COUNT(*) FROM photos WHERE project_id=? AND id=?");
  for (const std::string& id : photo_ids) {
    st.reset();
    st.bind(1, project_id).bind(2, id).require_row();
    if (st.int64_at(0) != 1) throw AppError("NOT_FOUND", "选区包含不属于该项目的照片");
  }
}

}  // namespace halvesta::store
