#pragma once
// The project records written straight to compact JSON text, in one pass from the records (no
// intermediate JSON value): the record form (members in field order, command replies) and the
// canonical form of the stored receipt (members sorted at every level). Same bytes as writing the
// records' `to_json` values with `json::write` and `json::canonical`; texts that are not valid
// UTF-8 fail with json::JsonError as the value writers do.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <string_view>

#include "base/text_rope.h"
#include "store/domain.h"
#include "store/edit_state.h"

namespace halvesta::store {

// Record form.
void append_json(std::string& out, const PhotoDecisionState& record);
void append_json(std::string& out, const Photo& record);
void append_json(std::string& out, const DecisionEvent& record);
void append_json(std::string& out, const HistoryState& record);
void append_json(std::string& out, const SequenceVersion& record);
// The project; `events` writes the "events" array in place of the view's own (a full reply
// streams its events from the rows), else the view's events are written.
using EventsWriter = std::function<void(std::string&)>;
void append_json(std::string& out, const Project& record, const EventsWriter& events = nullptr);
// An event's texts as its row holds them, read without copies (see `append_events_through`).
struct DecisionEventText {
  std::string_view id;
  std::optional<std::string_view> photoId;
  std::string_view actor;
  std::string_view kind;
  std::optional<std::string_view> previousJson;
  std::optional<std::string_view> nextJson;
  std::optional<std::string_view> reason;
  std::string_view contextJson;
  std::string_view at;
};
void append_json(std::string& out, const DecisionEventText& record);
// One event as a compacted view shows it: previous and next JSON null, context "{}".
void append_compact(std::string& out, const DecisionEvent& record);
// The project with every event compacted (the reply of a compact read); `photos`, when not empty,
// is its "photos" array already written in record form (`kept_photos_text`).
void append_compact(std::string& out, const Project& record, std::string_view photos = {});
// The same with its "events" array already written compact (`kept_events_text`).
void append_compact(std::string& out, const Project& record, std::string_view photos, std::string_view events);
// The same as parts of about a megabyte each, for a reply: the whole text is never put together
// in one string (nor kept with the view).
base::TextRope compact_parts(const Project& record);
// The text `append_json` writes before the events' list (the photos written a part at a time), to
// `sink` in parts of about a megabyte, and the text it writes after that list.
void write_before_events_parts(const Project& record, const base::TextRope::Sink& sink);
void append_after_events(std::string& out, const Project& record);
// About the bytes `append_compact` writes (from the texts' lengths), to size a reply once.
std::size_t compact_size_hint(const Project& record);
// The edit state in its stored form (members in declared order); `photos`, when not empty, is its
// "photos" array already written.
void append_json(std::string& out, const EditState& state, std::string_view photos = {});
// The same in two parts, before and after its "photos" array.
void append_json_before_photos(std::string& out, const EditState& state);
void append_json_after_photos(std::string& out, const EditState& state);

// Canonical form (members sorted by key bytes), as stored receipts hold the project;
// `without_events` writes an empty "events" array whatever the view holds; `photos`, when not
// empty, is the "photos" array already written in canonical form.
void append_canonical(std::string& out, const Photo& record);
void append_canonical(std::string& out, const Project& record, bool without_events = false,
                      std::string_view photos = {});
// The same in two parts, before and after its "photos" array.
void append_canonical_before_photos(std::string& out, const Project& record, bool without_events);
void append_canonical_after_photos(std::string& out, const Project& record);

// Helpers for writers of records around these.
void append_optional(std::string& out, const std::optional<std::string>& text);
void append_optional(std::string& out, const std::optional<std::string_view>& text);
void append_int(std::string& out, std::int64_t value);
void append_strings(std::string& out, const std::vector<std::string>& texts);

}  // namespace halvesta::store
