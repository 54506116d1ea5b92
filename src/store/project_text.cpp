/*
 * Appends records to a caller's string as JSON, with the keys written as literals, so the order of
 * the statements is the order of the members. Record form follows the fields and canonical form
 * the key bytes, which gives most records two writers that must be changed together. Projects and
 * edit states are written in sections around their large arrays, so that an array can be pasted in
 * ready-made or sent on in parts. The sections of one form must be called in order, with exactly
 * one array between them, or the text is not valid JSON.
 */
#include "store/project_text.h"

#include <charconv>

namespace halvesta::store {

using json::append_string;

// An absent text becomes null and an empty one "", so a reader can still tell them apart.
void append_optional(std::string& out, const std::optional<std::string_view>& text) {
  if (text)
    append_string(out, *text);
  else
    out += "null";
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  // Passes a view of the held string, so the text is not copied.
  append_optional(out, text ? std::optional<std::string_view>(*text) : std::nullopt);
}

void append_int(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and its error code needs no check. No terminator is written; the end comes from
  // `r.ptr`.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

namespace {

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

template <class List, class Write>
void append_list(std::string& out, const List& items, Write write) {
  // The comma goes before every item but the first, so an empty list gives [] and no comma trails.
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write(out, item);
  }
  out += ']';
}

// Nothing sorts at run time: a new member has to be placed by hand where its key falls in byte
// order.
void append_canonical(std::string& out, const PhotoDecisionState& r) {
  out += "{\"bookMark\":";
  append_optional(out, r.bookMark);
  out += ",\"note\":";
  append_string(out, r.note);
  out += ",\"photoId\":";
  append_string(out, r.photoId);
  out += ",\"rating\":";
  append_int(out, r.rating);
  out += ",\"status\":";
  append_string(out, r.status);
  out += '}';
}

}  // namespace

void append_canonical(std::string& out, const Photo& r) {
  out += "{\"bookMark\":";
  append_optional(out, r.bookMark);
  out += ",\"contentSha256\":";
  append_string(out, r.contentSha256);
  out += ",\"fileSize\":";
  append_int(out, r.fileSize);
  out += ",\"height\":";
  append_int(out, r.height);
  // "id" comes before "index" because d sorts before n, and "index" before "isMissing" because n
  // sorts before s.
  out += ",\"id\":";
  append_string(out, r.id);
  out += ",\"index\":";
  append_int(out, r.index);
  out += ",\"isMissing\":";
  append_bool(out, r.isMissing);
  out += ",\"name\":";
  append_string(out, r.name);
  out += ",\"note\":";
  append_string(out, r.note);
  out += ",\"originalPath\":";
  append_string(out, r.originalPath);
  out += ",\"previewPath\":";
  append_string(out, r.previewPath);
  out += ",\"rating\":";
  append_int(out, r.rating);
  out += ",\"status\":";
  append_string(out, r.status);
  out += ",\"thumbnailPath\":";
  append_string(out, r.thumbnailPath);
  out += ",\"width\":";
  append_int(out, r.width);
  out += '}';
}

namespace {

void append_canonical(std::string& out, const DecisionEvent& r) {
  out += "{\"actor\":";
  append_string(out, r.actor);
  out += ",\"at\":";
  append_string(out, r.at);
  out += ",\"contextJson\":";
  append_string(out, r.contextJson);
  out += ",\"id\":";
  append_string(out, r.id);
  out += ",\"kind\":";
  append_string(out, r.kind);
  // The three members ending in Json are texts that happen to hold JSON. They are written as
  // escaped strings, not as nested objects: {"a":1} comes out as "{\"a\":1}".
  out += ",\"nextJson\":";
  append_optional(out, r.nextJson);
  out += ",\"photoId\":";
  append_optional(out, r.photoId);
  out += ",\"previousJson\":";
  append_optional(out, r.previousJson);
  out += ",\"reason\":";
  append_optional(out, r.reason);
  out += '}';
}

void append_canonical(std::string& out, const HistoryState& r) {
  out += "{\"redoCount\":";
  append_int(out, r.redoCount);
  out += ",\"redoGroupId\":";
  append_optional(out, r.redoGroupId);
  out += ",\"undoCount\":";
  append_int(out, r.undoCount);
  out += ",\"undoGroupId\":";
  append_optional(out, r.undoGroupId);
  out += '}';
}

void append_canonical(std::string& out, const SequenceVersion& r) {
  out += "{\"basedOnRevision\":";
  append_int(out, r.basedOnRevision);
  out += ",\"createdAt\":";
  append_string(out, r.createdAt);
  out += ",\"id\":";
  append_string(out, r.id);
  out += ",\"label\":";
  append_string(out, r.label);
  // Byte order puts capitals before small letters, so "photoIds" precedes "photos": they first
  // differ at I (0x49) and s (0x73).
  out += ",\"photoIds\":";
  append_strings(out, r.photoIds);
  out += ",\"photos\":";
  append_list(out, r.photos, [](std::string& o, const PhotoDecisionState& d) { append_canonical(o, d); });
  out += '}';
}

// A `DecisionEvent` or a `DecisionEventText`.
template <class Event>
void write_event(std::string& out, const Event& r, bool compact) {
  out += "{\"id\":";
  append_string(out, r.id);
  out += ",\"photoId\":";
  append_optional(out, r.photoId);
  out += ",\"actor\":";
  append_string(out, r.actor);
  out += ",\"kind\":";
  append_string(out, r.kind);
  // Compacting keeps all the members and their order and replaces only the values, whatever the
  // event holds.
  if (compact) {
    out += ",\"previousJson\":null,\"nextJson\":null";
  } else {
    out += ",\"previousJson\":";
    append_optional(out, r.previousJson);
    out += ",\"nextJson\":";
    append_optional(out, r.nextJson);
  }
  out += ",\"reason\":";
  append_optional(out, r.reason);
  out += ",\"contextJson\":";
  // The context stays a string, here of the two characters {}, so its type is the same in both
  // forms.
  if (compact)
    out += "\"{}\"";
  else
    append_string(out, r.contextJson);
  out += ",\"at\":";
  append_string(out, r.at);
  out += '}';
}

// `photos`, when not empty, is the "photos" array already written.
// A project's text up to its "photos" array, between it and the "events" array, and after that.
void write_before_photos(std::string& out, const Project& r) {
  out += "{\"id\":";
  append_string(out, r.id);
  out += ",\"archived\":";
  append_bool(out, r.archived);
  out += ",\"title\":";
  append_string(out, r.title);
  out += ",\"brief\":";
  append_string(out, r.brief);
  out += ",\"revision\":";
  append_int(out, r.revision);
  out += ",\"updatedAt\":";
  append_string(out, r.updatedAt);
  out += ",\"tags\":";
  append_strings(out, r.tags);
  // Stops after the colon: the caller must append one whole array next.
  out += ",\"photos\":";
}

void write_before_events(std::string& out, const Project& r) {
  out += ",\"sequence\":";
  append_strings(out, r.sequence);
  out += ",\"events\":";
}

void write_after_events(std::string& out, const Project& r) {
  out += ",\"history\":";
  append_json(out, r.history);
  out += ",\"versions\":";
  // Versions are written in full even when the events are compact.
  append_list(out, r.versions, [](std::string& o, const SequenceVersion& v) { append_json(o, v); });
  out += '}';
}

void write_project(std::string& out, const Project& r, const EventsWriter& events, bool compact,
                   std::string_view photos = {}) {
  write_before_photos(out, r);
  // Empty can stand for "not given" because the written array of a project without photos is [],
  // which is two characters long.
  if (photos.empty())
    append_list(out, r.photos, [](std::string& o, const Photo& p) { append_json(o, p); });
  else
    out += photos;
  write_before_events(out, r);
  // With a writer given, `compact` has no effect: the form of the events is then up to that
  // writer. A text that is not valid UTF-8 throws midway and leaves `out` partly written.
  if (events)
    events(out);
  else
    append_list(out, r.events, [compact](std::string& o, const DecisionEvent& e) { write_event(o, e, compact); });
  write_after_events(out, r);
}

}  // namespace

void append_strings(std::string& out, const std::vector<std::string>& texts) {
  append_list(out, texts, [](std::string& o, const std::string& t) { append_string(o, t); });
}

void append_json(std::string& out, const PhotoDecisionState& r) {
  out += "{\"photoId\":";
  append_string(out, r.photoId);
  out += ",\"status\":";
  append_string(out, r.status);
  out += ",\"rating\":";
  append_int(out, r.rating);
  out += ",\"note\":";
  append_string(out, r.note);
  out += ",\"bookMark\":";
  append_optional(out, r.bookMark);
  out += '}';
}

// A new member needs a line here in field order and one at its sorted place in the canonical
// writer. The estimate in `compact_size_hint` counts each photo's members as well.
void append_json(std::string& out, const Photo& r) {
  out += "{\"id\":";
  append_string(out, r.id);
  out += ",\"index\":";
  append_int(out, r.index);
  out += ",\"name\":";
  append_string(out, r.name);
  out += ",\"originalPath\":";
  append_string(out, r.originalPath);
  out += ",\"thumbnailPath\":";
  append_string(out, r.thumbnailPath);
  out += ",\"previewPath\":";
  append_string(out, r.previewPath);
  out += ",\"contentSha256\":";
  append_string(out, r.contentSha256);
  out += ",\"width\":";
  append_int(out, r.width);
  out += ",\"height\":";
  append_int(out, r.height);
  out += ",\"fileSize\":";
  append_int(out, r.fileSize);
  out += ",\"status\":";
  append_string(out, r.status);
  out += ",\"note\":";
  append_string(out, r.note);
  out += ",\"rating\":";
  append_int(out, r.rating);
  out += ",\"bookMark\":";
  append_optional(out, r.bookMark);
  out += ",\"isMissing\":";
  append_bool(out, r.isMissing);
  out += '}';
}

void append_json(std::string& out, const DecisionEvent& r) { write_event(out, r, false); }
// Reads through the views, so the row or buffer behind them must stay unchanged until this
// returns.
void append_json(std::string& out, const DecisionEventText& r) { write_event(out, r, false); }
void append_compact(std::string& out, const DecisionEvent& r) { write_event(out, r, true); }

void append_json(std::string& out, const HistoryState& r) {
  out += "{\"undoGroupId\":";
  append_optional(out, r.undoGroupId);
  out += ",\"redoGroupId\":";
  append_optional(out, r.redoGroupId);
  out += ",\"undoCount\":";
  append_int(out, r.undoCount);
  out += ",\"redoCount\":";
  append_int(out, r.redoCount);
  out += '}';
}

void append_json(std::string& out, const SequenceVersion& r) {
  out += "{\"id\":";
  append_string(out, r.id);
  out += ",\"label\":";
  append_string(out, r.label);
  out += ",\"basedOnRevision\":";
  append_int(out, r.basedOnRevision);
  out += ",\"createdAt\":";
  append_string(out, r.createdAt);
  out += ",\"photoIds\":";
  append_strings(out, r.photoIds);
  out += ",\"photos\":";
  append_list(out, r.photos, [](std::string& o, const PhotoDecisionState& d) { append_json(o, d); });
  out += '}';
}

void append_json(std::string& out, const Project& r, const EventsWriter& events) {
  write_project(out, r, events, false);
}

void append_compact(std::string& out, const Project& r, std::string_view photos) {
  write_project(out, r, nullptr, true, photos);
}

void append_compact(std::string& out, const Project& r, std::string_view photos, std::string_view events) {
  // The wrapped writer is never empty, so `events` is pasted even when it has no characters.
  // Unlike `photos`, it must therefore be a whole array, at least [].
  write_project(out, r, [events](std::string& o) { o += events; }, true, photos);
}

namespace {

// 1,048,576 bytes. It is a threshold and not a limit: a part is sent after the record that reaches
// it.
constexpr std::size_t kPart = std::size_t{1} << 20;

// The text of `r` up to its events (the same in both forms) to `sink` in parts of about a
// megabyte, `part` left holding what follows the last part sent.
void send_before_events(const Project& r, std::string& part, const base::TextRope::Sink& sink) {
  // Reserves 1,310,720 bytes. The spare quarter takes the record that crosses the threshold,
  // mostly without a new allocation.
  part.reserve(kPart + (kPart >> 2));
  write_before_photos(part, r);
  part += '[';
  for (std::size_t i = 0; i < r.photos.size(); ++i) {
    // The comma belongs to the record after it, so a part may begin with one. Parts are JSON only
    // when joined in order, and a cut never falls inside a photo.
    if (i) part += ',';
    append_json(part, r.photos[i]);
    if (part.size() >= kPart) {
      // The buffer is cleared and filled again after the call, so a sink that wants the text later
      // must copy it.
      sink(part);
      part.clear();
    }
  }
  part += ']';
  // Not sent here: the caller goes on in the same buffer or sends the rest itself.
  write_before_events(part, r);
}

// The compact text of `r` to `sink`, in parts of about a megabyte; throws json::JsonError as
// `append_compact` does.
void write_compact_parts(const Project& r, const base::TextRope::Sink& sink) {
  std::string part;
  // Called after each event, so that small events gather into one part and a large one goes out at
  // once.
  const auto sent = [&] {
    if (part.size() < kPart) return;
    sink(part);
    part.clear();
  };
  send_before_events(r, part, sink);
  part += '[';
  for (std::size_t i = 0; i < r.events.size(); ++i) {
    if (i) part += ',';
    write_event(part, r.events[i], true);
    sent();
  }
  part += ']';
  // The history and versions are not split, so the last part can grow well past the threshold.
  write_after_events(part, r);
  // Needs no test for an empty part, as the closing brace is in it at least.
  sink(part);
}

}  // namespace

void write_before_events_parts(const Project& record, const base::TextRope::Sink& sink) {
  std::string part;
  send_before_events(record, part, sink);
  // The last part ends with the "events" key and its colon. The caller supplies the array and then
  // calls `append_after_events`.
  sink(part);
}

void append_after_events(std::string& out, const Project& record) { write_after_events(out, record); }

base::TextRope compact_parts(const Project& record) {
  base::TextRope out;
  // The copy is needed because the view points into the reused buffer. It is also sized to the
  // text, without the buffer's spare room.
  write_compact_parts(record, [&](std::string_view part) { out.append(std::string(part)); });
  return out;
}

std::size_t compact_size_hint(const Project& r) {
  // Keys, marks and numbers: about 230 bytes a photo and 170 an event; texts count as written
  // unescaped.
  std::size_t n = 1024 + r.title.size() + r.brief.size() + 40 * (r.tags.size() + r.sequence.size());
  // A photo whose texts add up to 200 bytes counts as 430. Escaped characters can make the real
  // text longer, so the result is a hint and not an upper bound.
  for (const Photo& p : r.photos)
    n += 230 + p.id.size() + p.name.size() + p.originalPath.size() + p.thumbnailPath.size() + p.previewPath.size() +
         p.contentSha256.size() + p.status.size() + p.note.size() + (p.bookMark ? p.bookMark->size() : 0);
  // The previous, next and context texts are left out, since the compact form writes constants for
  // them.
  for (const DecisionEvent& e : r.events)
    n += 170 + e.id.size() + e.actor.size() + e.kind.size() + e.at.size() + (e.photoId ? e.photoId->size() : 0) +
         (e.reason ? e.reason->size() : 0);
  // Estimated from counts, without visiting the notes inside: a label of 5 bytes with 10 ids and
  // 10 photos gives 256 + 5 + 400 + 1200 = 1861.
  for (const SequenceVersion& v : r.versions)
    n += 256 + v.label.size() + 40 * v.photoIds.size() + 120 * v.photos.size();
  return n;
}

void append_json_before_photos(std::string& out, const EditState& s) {
  out += "{\"title\":";
  append_string(out, s.title);
  out += ",\"brief\":";
  append_string(out, s.brief);
  out += ",\"archivedAt\":";
  // Null when the state has no archive time; the member itself is always written.
  append_optional(out, s.archivedAt);
  out += ",\"photos\":";
}

void append_json_after_photos(std::string& out, const EditState& s) {
  out += ",\"sequence\":";
  append_strings(out, s.sequence);
  out += ",\"comparisons\":";
  append_strings(out, s.comparisons);
  out += '}';
}

void append_json(std::string& out, const EditState& s, std::string_view photos) {
  append_json_before_photos(out, s);
  // As for a project, empty means not given, and a ready array without items has to be passed as
  // [].
  if (photos.empty())
    append_list(out, s.photos, [](std::string& o, const PhotoDecisionState& d) { append_json(o, d); });
  else
    out += photos;
  append_json_after_photos(out, s);
}

void append_canonical_before_photos(std::string& out, const Project& r, bool without_events) {
  out += "{\"archived\":";
  append_bool(out, r.archived);
  out += ",\"brief\":";
  append_string(out, r.brief);
  out += ",\"events\":";
  // The member stays, as an empty array, so the set of keys is the same either way. In sorted
  // order the events come before the photos, so here they belong to the first section.
  if (without_events)
    out += "[]";
  else
    append_list(out, r.events, [](std::string& o, const DecisionEvent& e) { append_canonical(o, e); });
  out += ",\"history\":";
  append_canonical(out, r.history);
  out += ",\"id\":";
  append_string(out, r.id);
  out += ",\"photos\":";
}

void append_canonical_after_photos(std::string& out, const Project& r) {
  out += ",\"revision\":";
  append_int(out, r.revision);
  out += ",\"sequence\":";
  // Sorting applies to member names only: the ids and tags keep the order of their lists, which
  // carries meaning for a sequence.
  append_strings(out, r.sequence);
  out += ",\"tags\":";
  append_strings(out, r.tags);
  out += ",\"title\":";
  append_string(out, r.title);
  out += ",\"updatedAt\":";
  append_string(out, r.updatedAt);
  out += ",\"versions\":";
  append_list(out, r.versions, [](std::string& o, const SequenceVersion& v) { append_canonical(o, v); });
  out += '}';
}

void append_canonical(std::string& out, const Project& r, bool without_events, std::string_view photos) {
  append_canonical_before_photos(out, r, without_events);
  if (photos.empty())
    append_list(out, r.photos, [](std::string& o, const Photo& p) { append_canonical(o, p); });
  else
    out += photos;
  append_canonical_after_photos(out, r);
}

}  // namespace halvesta::store
