/*
 * Moves a project's editable state between the database, the EditState value and its JSON text,
 * and works out what separates two states. capture reads the state from the tables, encode writes
 * it as text, and apply_state writes a state back, touching decisions, project fields and sequence
 * only where they differ from the current ones. For large projects photos_difference compares two
 * texts directly and parses only the photos around the changed bytes; state_from_difference and
 * apply_difference then use its result. That path relies on the current state matching its text
 * and on photos sorted by id. When it gives no value, the target text has to be read whole, as
 * read_edit_state does.
 */
#include "store/edit_state.h"

#include <algorithm>
#include <cstring>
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

// Takes array elements without their brackets, as they are cut out of a state's text. An empty
// stretch becomes "[]" and gives an empty list; a stretch cut in the middle of a record fails with
// json::JsonError.
std::vector<PhotoDecisionState> read_photo_states(std::string_view elements) {
  std::string array = "[";
  array += elements;
  array += ']';
  const json::Value parsed = json::parse(array);
  std::vector<PhotoDecisionState> out;
  for (const json::Value& p : json::get_array(parsed)) out.push_back(read_photo_decision_state(p));
  return out;
}

namespace {

// The records of a stretch of whole elements of a state's photos' array, and each one's photo id
// (none when an id is written with an escape).
struct PhotoRecord {
  // Both are views into the stretch given to photo_records and last only as long as that text.
  std::string_view text, id;
};
// The mark depends on photoId being the first member written and on compact text without spaces.
// If the record's layout changed, photo_records would find no records and give none.
constexpr std::string_view kPhotoRecord = "{\"photoId\":\"";

// Splits by searching for marks instead of parsing. For {"photoId":"a"},{"photoId":"b"} the mark
// is 12 characters long, so the first id is at 12 and its closing quote at 13; next_of finds the
// comma at 15, the first record is characters 0 to 14, and the next starts at 16.
std::optional<std::vector<PhotoRecord>> photo_records(std::string_view elements) {
  // The next record after `from`: its mark, right after a comma (a brace is rarer than a comma,
  // so the search looks for the mark itself).
  const auto next_of = [&](std::size_t from) {
    for (std::size_t at = elements.find(kPhotoRecord, from); at != std::string_view::npos;
         at = elements.find(kPhotoRecord, at + 1))
      if (elements[at - 1] == ',') return at - 1;
    return std::string_view::npos;
  };
  std::vector<PhotoRecord> out;
  std::size_t at = 0;
  while (at < elements.size()) {
    if (elements.substr(at, kPhotoRecord.size()) != kPhotoRecord) return std::nullopt;
    const std::size_t id_from = at + kPhotoRecord.size();
    const std::size_t id_end = elements.find('"', id_from);
    if (id_end == std::string_view::npos) return std::nullopt;
    const std::string_view id = elements.substr(id_from, id_end - id_from);
    // An escaped id would not equal the decoded photoId it is compared with, so the split is given
    // up and the caller parses instead.
    if (id.find('\\') != std::string_view::npos) return std::nullopt;
    const std::size_t next = next_of(id_end);
    const std::size_t end = next == std::string_view::npos ? elements.size() : next;
    out.push_back({elements.substr(at, end - at), id});
    at = next == std::string_view::npos ? end : next + 1;
  }
  return out;
}

// The difference of two stretches that hold the same photos in the same places, the stretch of
// `current` from `at` on: only the records whose text differs are read. None when the photos are
// not the same, or a record read does not hold what `current` holds.
std::optional<PhotosDifference> in_place_difference(const EditState& current, std::size_t at,
                                                    std::string_view current_elements,
                                                    std::string_view target_elements) {
  const std::optional<std::vector<PhotoRecord>> now = photo_records(current_elements);
  const std::optional<std::vector<PhotoRecord>> then = photo_records(target_elements);
  // Unequal counts mean that photos were added or removed, which cannot be expressed as changes in
  // place. The last test keeps the index `at + i` within current.photos.
  if (!now || !then || now->size() != then->size() || at + now->size() > current.photos.size()) return std::nullopt;
  PhotosDifference d;
  d.places.emplace();
  for (std::size_t i = 0; i < now->size(); ++i) {
    const PhotoDecisionState& held = current.photos[at + i];
    if ((*now)[i].id != held.photoId || (*then)[i].id != held.photoId) return std::nullopt;
    // Equal text means equal content, so the record is not parsed. This is where the time is saved
    // when few photos in a long stretch changed.
    if ((*now)[i].text == (*then)[i].text) continue;
    std::vector<PhotoDecisionState> was, becomes;
    try {
      was = read_photo_states((*now)[i].text);
      becomes = read_photo_states((*then)[i].text);
    } catch (const json::JsonError&) {
      return std::nullopt;
    }
    // The current text must describe what `current` really holds; otherwise a difference taken
    // from it would be applied to the wrong base.
    if (was.size() != 1 || becomes.size() != 1 || !(was[0] == held) || becomes[0].photoId != held.photoId)
      return std::nullopt;
    // Places are indexes into the whole of current.photos, not into the stretch, and run parallel
    // to `with`: the record at with[k] belongs at places[k].
    d.places->push_back(at + i);
    d.with.push_back(std::move(becomes[0]));
  }
  return d;
}

}  // namespace

// Finds the smallest run of whole photos that covers every differing byte of the two texts. The
// result takes one of two forms: `places` lists single photos changed where they stand, or,
// without it, a run of `replaced` photos from `at` gives way to `with`. None means that something
// outside the photos differs, or that the texts do not have the expected layout or do not match
// `current`.
std::optional<PhotosDifference> photos_difference(const EditState& current, std::string_view current_text,
                                                  std::string_view target_text) {
  // Where the photos' array lies: its opening and closing marks cannot occur inside a text, whose
  // quotes are escaped.
  constexpr std::string_view kOpen = ",\"photos\":[", kClose = "],\"sequence\":[", kPhoto = kPhotoRecord;
  const std::size_t open = current_text.find(kOpen);
  // All text up to the array must be equal, so a changed title, brief or archive time ends the
  // attempt here. substr shortens itself when the target is shorter, and the comparison then
  // fails.
  if (open == std::string_view::npos || target_text.substr(0, open + kOpen.size()) != current_text.substr(0, open + kOpen.size()))
    return std::nullopt;
  const std::size_t from = open + kOpen.size();
  // The array's end is found from the text's end: only the sequence and comparisons lie past it.
  const std::size_t current_close = current_text.rfind(kClose), target_close = target_text.rfind(kClose);
  if (current_close == std::string_view::npos || target_close == std::string_view::npos || current_close < from ||
      target_close < from)
    return std::nullopt;
  // Everything from the array's end on must be the same.
  if (current_text.substr(current_close) != target_text.substr(target_close)) return std::nullopt;
  // The differing bytes, widened to whole photos.
  const std::size_t limit = std::min(current_close, target_close) - from;
  // Whole blocks are compared first, for speed. The byte loop after them finds the exact place
  // within the first block that differs, or within the remainder shorter than a block.
  constexpr std::size_t kBlock = 4096;
  std::size_t prefix = 0;
  while (prefix + kBlock <= limit && std::memcmp(current_text.data() + from + prefix, target_text.data() + from + prefix, kBlock) == 0)
    prefix += kBlock;
  while (prefix < limit && current_text[from + prefix] == target_text[from + prefix]) ++prefix;
  std::size_t suffix = 0;
  // The bound `limit - prefix` stops the shared end from overlapping the shared start. With arrays
  // of 300 and 200 bytes and a prefix of 150, at most 50 bytes can count as suffix, even if more
  // would match.
  while (suffix + kBlock <= limit - prefix &&
         std::memcmp(current_text.data() + current_close - suffix - kBlock,
                     target_text.data() + target_close - suffix - kBlock, kBlock) == 0)
    suffix += kBlock;
  while (suffix < limit - prefix && current_text[current_close - 1 - suffix] == target_text[target_close - 1 - suffix])
    ++suffix;
  // Equal arrays, and equal text around them, give a default difference with nothing to write.
  if (prefix == current_close - from && prefix == target_close - from) return PhotosDifference{};
  // Goes back to the last record mark at or before the first differing byte. The bytes before that
  // byte are the same in both texts, so one offset serves both.
  std::size_t start = target_text.rfind(kPhoto, from + prefix);
  if (start == std::string_view::npos || start < from) start = from;
  // Goes forward to the comma before the next record, or to the array's end when no further record
  // follows.
  const auto end_of = [&](std::string_view text, std::size_t close, std::size_t suffix_from) {
    const std::size_t next = text.find(std::string(",") + std::string(kPhoto), suffix_from);
    return next == std::string_view::npos || next > close ? close : next;
  };
  const std::size_t target_end = end_of(target_text, target_close, target_close - suffix);
  // The text behind the run is shared, so its length carries over. If the target's array closes at
  // 900 and its run ends at 700, 200 bytes follow; a current array closing at 950 then has its run
  // end at 750.
  const std::size_t current_end = current_close - (target_close - target_end);
  // The lengths below are unsigned subtractions, so an end before its start would wrap round to a
  // huge count.
  if (target_end < target_close - suffix || current_end < start) return std::nullopt;
  // Most often (an undo or redo of edits to photos spread over the project) the same photos stand
  // in the same places and only some records differ: those alone are read.
  const std::string_view current_elements = current_text.substr(start, current_end - start);
  const std::string_view target_elements = target_text.substr(start, target_end - start);
  if (!current_elements.empty() && current.photos.size() > 0) {
    const std::string_view first_id = current_elements.substr(kPhoto.size(), current_elements.find('"', kPhoto.size()) - kPhoto.size());
    // The binary search needs current.photos ascending by photoId, the order in which capture
    // reads them.
    const auto first = std::lower_bound(current.photos.begin(), current.photos.end(), first_id,
                                        [](const PhotoDecisionState& d, std::string_view id) { return d.photoId < id; });
    if (std::optional<PhotosDifference> d = in_place_difference(
            current, static_cast<std::size_t>(first - current.photos.begin()), current_elements, target_elements))
      return d;
  }
  // Reached when photos were added or removed, or when the in-place attempt gave none for another
  // reason. Both runs are now parsed whole.
  std::vector<PhotoDecisionState> replaced, with;
  try {
    replaced = read_photo_states(current_text.substr(start, current_end - start));
    with = read_photo_states(target_text.substr(start, target_end - start));
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
  // The photos replaced are a run of the current ones, ascending like them.
  const auto first = replaced.empty() ? current.photos.end()
                                      : std::lower_bound(current.photos.begin(), current.photos.end(), replaced.front().photoId,
                                                         [](const PhotoDecisionState& d, const std::string& id) { return d.photoId < id; });
  const auto at = static_cast<std::size_t>(first - current.photos.begin());
  // With nothing replaced there is no photo to fix the position by, so the caller gets none, for
  // example when the current state has no photos.
  if (replaced.empty() || at + replaced.size() > current.photos.size()) return std::nullopt;
  for (std::size_t i = 0; i < replaced.size(); ++i)
    if (!(current.photos[at + i] == replaced[i])) return std::nullopt;
  // With photos a, b, c, d and a target without c, the texts part inside the third record. The run
  // is then c and d, replaced by d alone: at 2, replaced 2, one photo in `with`.
  return PhotosDifference{at, replaced.size(), std::move(with), std::nullopt};
}

// Builds the target state without parsing its whole text. Only the photos can differ when
// photos_difference gives a value, so the other fields are copied from `current`.
std::optional<EditState> state_from_difference(const EditState& current, std::string_view current_text,
                                               std::string_view target_text) {
  std::optional<PhotosDifference> d = photos_difference(current, current_text, target_text);
  if (!d) return std::nullopt;
  EditState out;
  out.title = current.title;
  out.brief = current.brief;
  out.archivedAt = current.archivedAt;
  out.sequence = current.sequence;
  out.comparisons = current.comparisons;
  if (d->places) {
    out.photos = current.photos;
    // The number and order of photos stay the same here; each listed place just receives its new
    // record.
    for (std::size_t i = 0; i < d->places->size(); ++i) out.photos[(*d->places)[i]] = std::move(d->with[i]);
    return out;
  }
  // Joins the photos before the run, the new ones and those after the run. Four photos with two
  // replaced by one give 4 - 2 + 1 = 3.
  out.photos.reserve(current.photos.size() - d->replaced + d->with.size());
  out.photos.insert(out.photos.end(), current.photos.begin(), current.photos.begin() + static_cast<std::ptrdiff_t>(d->at));
  out.photos.insert(out.photos.end(), std::make_move_iterator(d->with.begin()), std::make_move_iterator(d->with.end()));
  out.photos.insert(out.photos.end(), current.photos.begin() + static_cast<std::ptrdiff_t>(d->at + d->replaced),
                    current.photos.end());
  return out;
}

std::string encode(const EditState& state) {
  std::string out;
  // An estimate that spares repeated growth of the string; the text may turn out longer or
  // shorter. 1000 photos with 1000 sequence entries reserve 128 + 112000 + 40000 = 152128 bytes.
  out.reserve(128 + state.photos.size() * 112 + state.sequence.size() * 40);
  try {
    append_json(out, state);
  } catch (const json::JsonError& e) {
    throw serialization(e);
  }
  return out;
}

// Reads the project's own row alone: photos, sequence and comparisons stay empty. The archive time
// is stored in the column "deleted_at".
EditState state_head(Lease& db, std::string_view project_id) {
  EditState state;
  auto st = db.prepare("SELECT title,brief,deleted_at FROM projects WHERE id=?");
  st.bind(1, project_id).require_row();
  state.title = st.text_at(0);
  state.brief = st.text_at(1);
  state.archivedAt = st.opt_text("deleted_at");
  return state;
}

EditState capture(Lease& db, std::string_view project_id) {
  EditState state = state_head(db, project_id);
  {
    // The order by photo_id is a requirement, not a convenience: the binary searches in
    // photos_difference and apply_difference depend on it. user_note is renamed because the row
    // mapping finds columns by the record's field names.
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
  // A comparison without a row in comparison_state counts as active, through the outer join and
  // COALESCE. With events a, b, c and a single state row setting b to 0, the result is a and c.
  // The fixed order lets two lists be compared element by element.
  auto st = db.prepare(
      "SELECT c.id FROM comparison_events c LEFT JOIN comparison_state s ON s.comparison_id=c.id WHERE "
      "c.project_id=? AND COALESCE(s.active,1)=1 ORDER BY c.id");
  st.bind(1, project_id);
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.text_at(0));
  return ids;
}

namespace {

// Each of `decisions` that differs from the current one of its photo (`current_of`, null for none)
// written over it.
template <class CurrentOf>
void write_decisions(Lease& db, std::string_view project_id, const std::vector<PhotoDecisionState>& decisions,
                     CurrentOf&& current_of) {
  auto st = db.prepare(
      "UPDATE photo_decisions SET status=?,rating=?,user_note=?,book_mark=?,updated_at=? WHERE project_id=? AND "
      "photo_id=?");
  // Taken once, so all rows changed by one call carry the same updated_at.
  const std::string time = store::timestamp();
  for (const PhotoDecisionState& d : decisions) {
    // A decision the project already holds is left as it is.
    if (const PhotoDecisionState* now = current_of(d.photoId); now && *now == d) continue;
    // One prepared statement serves all rows and has to be reset before it is bound again.
    st.reset();
    st.bind(1, d.status)
        .bind(2, d.rating)
        .bind(3, d.note)
        .bind(4, d.bookMark)
        .bind(5, time)
        .bind(6, project_id)
        .bind(7, d.photoId);
    // No row updated means that the photo has no decision in this project. Rows written before the
    // throw are not undone here, so the caller's transaction has to roll them back.
    if (st.run() != 1) throw AppError("NOT_FOUND", "快照包含其他项目或失效照片");
  }
}

// Every comparison event of the project gets its row (they are few).
void write_comparisons(Lease& db, std::string_view project_id, const std::vector<std::string>& comparisons) {
  // The ids are collected first, so the reading statement is finished before comparison_state is
  // written.
  std::vector<std::string> events;
  {
    auto st = db.prepare("SELECT id FROM comparison_events WHERE project_id=?");
    st.bind(1, project_id);
    while (st.step()) events.push_back(st.text_at(0));
  }
  const std::unordered_set<std::string> active(comparisons.begin(), comparisons.end());
  // The upsert creates a missing state row or overwrites its flag. For events a, b, c and active
  // ids a and c the flags become 1, 0, 1; an id that is no event of the project has no effect.
  auto st = db.prepare(
      "INSERT INTO comparison_state VALUES(?,?) ON CONFLICT(comparison_id) DO UPDATE SET active=excluded.active");
  for (const std::string& id : events) {
    st.reset();
    st.bind(1, id).bind(2, active.contains(id) ? 1 : 0).run();
  }
}

}  // namespace

// `current` must be what the database holds now, since whatever equals it is not written. Photos
// that are in `current` but not in `state` keep their decisions; nothing is deleted.
void apply_state(Lease& db, std::string_view project_id, const EditState& state, const EditState& current) {
  // Keys and pointers refer into current.photos, which must stay unchanged while the map is in
  // use.
  std::unordered_map<std::string_view, const PhotoDecisionState*> now;
  now.reserve(current.photos.size());
  for (const PhotoDecisionState& d : current.photos) now.emplace(d.photoId, &d);
  write_decisions(db, project_id, state.photos, [&](std::string_view id) -> const PhotoDecisionState* {
    auto it = now.find(id);
    return it == now.end() ? nullptr : it->second;
  });
  if (state.title != current.title || state.brief != current.brief || state.archivedAt != current.archivedAt)
    db.prepare("UPDATE projects SET title=?,brief=?,deleted_at=? WHERE id=?")
        .bind_all(state.title, state.brief, state.archivedAt, project_id)
        .run();
  if (state.sequence != current.sequence) store::write_sequence(db, project_id, state.sequence);
  write_comparisons(db, project_id, state.comparisons);
}

// The counterpart of apply_state for a result of photos_difference. Title, brief, archive time and
// sequence need no write because a difference exists only when they are equal. Photos that were
// replaced but do not appear in `with` are left as they are.
void apply_difference(Lease& db, std::string_view project_id, const PhotosDifference& difference,
                      const EditState& current) {
  write_decisions(db, project_id, difference.with, [&](std::string_view id) -> const PhotoDecisionState* {
    // lower_bound gives the first id not less than the one sought, so the id must still be
    // compared: looking for b among a and c stops at c.
    const auto it = std::lower_bound(current.photos.begin(), current.photos.end(), id,
                                     [](const PhotoDecisionState& d, std::string_view i) { return d.photoId < i; });
    return it != current.photos.end() && it->photoId == id ? &*it : nullptr;
  });
  write_comparisons(db, project_id, current.comparisons);
}

// For callers without a current state at hand; it costs a full capture first.
void apply_state(Lease& db, std::string_view project_id, const EditState& state) {
  apply_state(db, project_id, state, capture(db, project_id));
}

// The test on photos goes one way only: each expected decision must be present and equal, but
// `current` may hold more. Expected a, b against current a, b, c passes, and the reverse fails.
// Sequence and comparisons must match in full, order included.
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
  // Duplicates show as a smaller set: a, b, a has three ids but two distinct ones and is refused.
  // The views point into photo_ids, which outlives the set.
  const std::unordered_set<std::string_view> distinct(photo_ids.begin(), photo_ids.end());
  if (photo_ids.empty() || photo_ids.size() > 1000 || distinct.size() != photo_ids.size())
    throw AppError("INVALID_INPUT", "选区需包含 1–1000 张不同照片");
  auto st = db.prepare("SELECT COUNT(*) FROM photos WHERE project_id=? AND id=?");
  for (const std::string& id : photo_ids) {
    st.reset();
    st.bind(1, project_id).bind(2, id).require_row();
    // COUNT(*) yields a row even when nothing matches, so the number has to be tested and not the
    // presence of a row.
    if (st.int64_at(0) != 1) throw AppError("NOT_FOUND", "选区包含不属于该项目的照片");
  }
}

}  // namespace halvesta::store
