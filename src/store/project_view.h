#pragma once
// The project view: one project with its tags, photos and their culling state, sequence, decision
// events, undo and redo position and saved sequence versions, read in one transaction so that all
// its parts belong to the same moment. Also the read and replacement of a project's sequence.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/domain.h"

namespace halvesta::store {

// Builds the view on `db`, whose transaction the caller holds open. `archived` absent accepts any
// project; false only an active one, true only an archived one. Fails with "NOT_FOUND" "项目不存在"
// for an unknown id, "NOT_FOUND" "项目不存在或已归档" when the archived state differs, and
// "DATABASE" "版本快照格式无效" when a saved version's snapshot does not read as an edit state.
// `texts` Compact reads the events as a compacted view shows them, without their texts.
Project snapshot_tx(Lease& db, std::string_view project_id, std::optional<bool> archived,
                    EventTexts texts = EventTexts::Full);
// The same in a deferred transaction of its own on a pooled connection.
Project snapshot(const Store& store, std::string_view project_id, std::optional<bool> archived,
                 EventTexts texts = EventTexts::Full);

// Parts of the view, on the caller's open transaction (the kept views patch them one by one).
// The project row: fills id, archived, title, brief, revision, updatedAt and tags, with the
// failures of `snapshot_tx`.
void read_head(Lease& db, std::string_view project_id, std::optional<bool> archived, Project& p);
// The failures of `snapshot` for an unknown project or one whose archived state differs, from the
// project's row alone (an import's start, the editor versions, a relink).
void check_project(const Store& store, std::string_view project_id, std::optional<bool> archived);
HistoryState read_history(Lease& db, std::string_view project_id);
std::vector<SequenceVersion> read_versions(Lease& db, std::string_view project_id);
// Whether the original at `path` is missing (not a regular file, following symbolic links).
bool original_missing(const std::string& path) noexcept;
// `original_missing` for each path, in order. A long list is checked on a few threads at once:
// each check waits for the file system, and a large project's read is mostly these.
std::vector<char> originals_missing(const std::vector<const std::string*>& paths);

// The project's sequence, first position first.
std::vector<std::string> sequence(Lease& db, std::string_view project_id);
// Replaces the whole sequence on the caller's transaction (positions from 0, in list order, with no
// check of its own: the schema refuses photos that are not kept or repeated).
void write_sequence(Lease& db, std::string_view project_id, const std::vector<std::string>& photo_ids);


// The project's decision events whose row id is at most `cursor`, newest `created_at` first and,
// among equal times, the later row first; on the caller's open transaction. INT64_MAX gives the
// whole history. Whole texts are refused past `kMaxHeldEventsText` (`held_events_refusal`).
std::deque<DecisionEvent> events_through(Lease& db, std::string_view project_id, std::int64_t cursor,
                                         EventTexts texts = EventTexts::Full);

// The same events with their whole texts written straight into `out` as a JSON array, one row at
// a time; `out` is first grown to hold them all, so a long history is never copied while it grows.
// A reply held whole that way is refused past `kMaxHeldEventsText` (`held_events_refusal`).
void append_events_through(Lease& db, std::string_view project_id, std::int64_t cursor, std::string& out);

// About the bytes `append_events_through` writes for these events, from the stored texts' sizes
// (each history entry carries two whole edit states, so this grows with the history).
std::size_t events_text_size(Lease& db, std::string_view project_id, std::int64_t cursor);
// The row id of the project's latest event (0 when none): the cursor of the whole history as the
// caller's transaction sees it. Rows up to it never change their texts afterwards.
std::int64_t last_event_row(Lease& db, std::string_view project_id);

// Past this many bytes of event texts a reply that must be held whole in memory is refused.
inline constexpr std::size_t kMaxHeldEventsText = std::size_t{256} << 20;
// "REPLY_TOO_LARGE": the whole view (of about `bytes`) is refused; the message names the
// compact form.
AppError held_events_refusal(std::size_t bytes);

// The events up to `cursor`, newest first, in pages of about `page_bytes` of texts (at least one
// event): each page is read on a lease of its own in a deferred transaction and handed to `page`
// after the lease is given back, so a history of gigabytes is read with memory for two pages (the
// next one is read beside the caller while it takes one) and other commands run between pages.
using EventPage = std::function<void(std::vector<DecisionEvent>&)>;
void each_event_page(const Store& store, std::string_view project_id, std::int64_t cursor, const EventPage& page,
                     std::size_t page_bytes = std::size_t{4} << 20);
// The events' JSON array text, as `append_events_through` writes it, written page by page to `sink`.
void stream_events_through(const Store& store, std::string_view project_id, std::int64_t cursor,
                           const std::function<void(std::string_view)>& sink);

}  // namespace halvesta::store
