#include "store/event_changes.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "store/domain.h"
#include "store/edit_state.h"

namespace halvesta::store {
namespace {

// The marks around the photos' array of an edit state's text ("title" first, then "brief",
// "archivedAt", "photos", "sequence"). A text's own quotes are escaped, so none of them can occur
// inside a text member.
constexpr std::string_view kStart = "{\"title\":";
constexpr std::string_view kOpen = ",\"photos\":[";
constexpr std::string_view kClose = "],\"sequence\":[";
constexpr std::string_view kPhoto = "{\"photoId\":\"";
constexpr std::string_view kNextPhoto = ",{\"photoId\":\"";

// Where the photos' array of an edit state's text lies: its elements are [from, close).
struct Photos {
  std::size_t from = 0;
  std::size_t close = 0;
};

std::optional<Photos> photos_of(std::string_view text) {
  if (!text.starts_with(kStart)) return std::nullopt;
  const std::size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t from = open + kOpen.size();
  const std::size_t close = text.find(kClose, from);
  if (close == std::string_view::npos) return std::nullopt;
  return Photos{from, close};
}

// The photos of both texts where they differ, widened to whole photos: the bytes before and after
// are the same in both, so the photos there did not change. None when the stretch does not read.
std::optional<std::pair<std::vector<PhotoDecisionState>, std::vector<PhotoDecisionState>>> differing_photos(
    std::string_view before, Photos b, std::string_view after, Photos a) {
  const std::size_t nb = b.close - b.from, na = a.close - a.from;
  const char* pb = before.data() + b.from;
  const char* pa = after.data() + a.from;
  const std::size_t limit = std::min(nb, na);
  constexpr std::size_t kBlock = 4096;
  std::size_t prefix = 0;
  while (prefix + kBlock <= limit && std::memcmp(pb + prefix, pa + prefix, kBlock) == 0) prefix += kBlock;
  while (prefix < limit && pb[prefix] == pa[prefix]) ++prefix;
  if (prefix == nb && prefix == na) return std::pair{std::vector<PhotoDecisionState>{}, std::vector<PhotoDecisionState>{}};
  std::size_t suffix = 0;
  while (suffix + kBlock <= limit - prefix && std::memcmp(pb + nb - suffix - kBlock, pa + na - suffix - kBlock, kBlock) == 0)
    suffix += kBlock;
  while (suffix < limit - prefix && pb[nb - 1 - suffix] == pa[na - 1 - suffix]) ++suffix;
  // The first differing photo starts at the last photo mark at or before the first differing byte
  // (the bytes before it are the same in both texts).
  const std::string_view elements_after(pa, na), elements_before(pb, nb);
  std::size_t start = elements_after.rfind(kPhoto, prefix);
  if (start == std::string_view::npos) start = 0;
  // The last differing photo ends at the first photo boundary at or after the last differing byte,
  // counted from the end, which is the same in both texts.
  const std::size_t next = elements_after.find(kNextPhoto, na - suffix);
  const std::size_t tail = next == std::string_view::npos ? 0 : na - next;
  if (tail > na - start || tail > nb - start) return std::nullopt;
  try {
    return std::pair{read_photo_states(elements_before.substr(start, nb - tail - start)),
                     read_photo_states(elements_after.substr(start, na - tail - start))};
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

json::Value book_mark(const std::optional<std::string>& mark) { return mark ? json::Value(*mark) : json::Value(nullptr); }

// The members that differ, photo by photo in the order of `after`, of the photos both list.
std::vector<DecisionChange> compare(const std::vector<PhotoDecisionState>& before,
                                    const std::vector<PhotoDecisionState>& after) {
  std::unordered_map<std::string_view, const PhotoDecisionState*> was;
  was.reserve(before.size());
  for (const PhotoDecisionState& p : before) was.emplace(p.photoId, &p);
  std::vector<DecisionChange> out;
  for (const PhotoDecisionState& now : after) {
    const auto it = was.find(now.photoId);
    if (it == was.end()) continue;
    const PhotoDecisionState& then = *it->second;
    if (then.status != now.status) out.push_back({now.photoId, "status", then.status, now.status});
    if (then.rating != now.rating) out.push_back({now.photoId, "rating", then.rating, now.rating});
    if (then.note != now.note) out.push_back({now.photoId, "note", then.note, now.note});
    if (then.bookMark != now.bookMark) out.push_back({now.photoId, "bookMark", book_mark(then.bookMark), book_mark(now.bookMark)});
  }
  return out;
}

// The count a batch of sidecar judgements records as applied.
std::optional<std::int64_t> applied_count(std::string_view next) {
  try {
    const json::Value v = json::parse(next);
    const json::Value* applied = v.is_object() ? json::optional_member(v, "applied") : nullptr;
    if (applied && applied->is_number_integer()) return json::get_int64(*applied);
  } catch (const json::JsonError&) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<DecisionChange>> decision_changes(std::string_view before, std::string_view after) {
  const std::optional<Photos> b = photos_of(before), a = photos_of(after);
  if (!b || !a) return std::nullopt;
  if (auto photos = differing_photos(before, *b, after, *a)) return compare(photos->first, photos->second);
  // A stretch that does not read on its own: both states whole.
  try {
    return compare(read_edit_state(before).photos, read_edit_state(after).photos);
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

std::vector<EventChanges> event_changes(Lease& db, std::string_view project_id, const std::vector<std::string>& event_ids) {
  if (event_ids.size() > kMaxEventChanges)
    throw AppError("INVALID_INPUT", "一次最多读取 " + std::to_string(kMaxEventChanges) + " 条历史记录的改动");
  Statement st = db.prepare(
      "SELECT event_type,stored_text(previous_json,'decision_events.previous_json',id) AS previous,"
      "stored_text(next_json,'decision_events.next_json',id) AS next FROM decision_events WHERE id=? AND "
      "project_id=?");
  std::vector<EventChanges> out;
  out.reserve(event_ids.size());
  for (const std::string& id : event_ids) {
    st.reset();
    st.bind(1, id).bind(2, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "历史记录不属于此项目");
    EventChanges event;
    event.eventId = id;
    const std::optional<std::string_view> previous = st.opt_text_view("previous"), next = st.opt_text_view("next");
    if (previous && next) event.changes = decision_changes(*previous, *next);
    if (!event.changes && next && st.text_view("event_type") == "sidecar_apply") event.photoCount = applied_count(*next);
    out.push_back(std::move(event));
  }
  return out;
}

std::string event_changes_text(const std::vector<EventChanges>& events) {
  json::Ordered list = json::Ordered::array();
  for (const EventChanges& e : events) {
    json::Ordered entry = json::ordered_object(3);
    entry["eventId"] = e.eventId;
    if (e.changes) {
      json::Ordered changes = json::Ordered::array();
      for (const DecisionChange& c : *e.changes) {
        json::Ordered change = json::ordered_object(4);
        change["photoId"] = c.photoId;
        change["member"] = c.member;
        change["before"] = c.before;
        change["after"] = c.after;
        changes.push_back(std::move(change));
      }
      entry["changes"] = std::move(changes);
    } else {
      entry["changes"] = nullptr;
    }
    entry["photoCount"] = e.photoCount ? json::Ordered(*e.photoCount) : json::Ordered(nullptr);
    list.push_back(std::move(entry));
  }
  return json::write(list);
}

}  // namespace halvesta::store
