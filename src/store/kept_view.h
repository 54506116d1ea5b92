#pragma once
// The kept project views: what every command and read needs again (the project view with its
// photos' facts and their originals' presence, and the edit state a formal command captures) is
// kept between calls for each project and patched from the rows that changed since. Every write on
// the store's connection, by any path, is seen through SQLite's update hook (table and row id);
// photos inserted after the kept ones (an import) are appended; a delete of photos, a rolled-back
// transaction or failed commit, a commit by another connection or a new connection drops what is
// kept, to be read again in full. Kept views always hold the events as a
// compacted view shows them (no previous and next JSON, context "{}"). Used only by the holder of
// the store's lease.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/domain.h"
#include "store/edit_state.h"
#include "store/spliced_list.h"

namespace halvesta::store {

// The view of the project as the lease's current transaction (or the last commit) sees it, with the
// checks and failures of `snapshot_tx`. The originals' presence is checked when a photo enters the
// view, for all its photos when `check_originals` (the project reads the photographer opens), and
// otherwise again once that check is older than two seconds (a formal command's receipt). The
// pointer stays valid and unchanged while held; later patches work on a copy.
std::shared_ptr<const Project> kept_view(Lease& db, std::string_view project_id, std::optional<bool> archived,
                                         bool check_originals = false);
// The same view without checking the originals' presence again, however old that check is (a
// photo entering the view is still checked): for reads that show no photo's presence.
std::shared_ptr<const Project> kept_view_unchecked(Lease& db, std::string_view project_id,
                                                   std::optional<bool> archived);

// The photos of `view` as one JSON array text, in record form (replies) or canonical form (stored
// receipts), from pieces kept with the view: only the photos changed since the last call are
// written again. None unless `view` is what `kept_view` last gave for its project on this lease.
// The text stays valid until the next use of the kept views on the lease.
enum class PhotoForm { Record, Canonical };
std::optional<std::string_view> kept_photos_text(Lease& db, const Project& view, PhotoForm form);
// The same with the pieces it is made of and what changed in them (`SplicedList::pieces`).
std::optional<ArrayPieces> kept_photos_pieces(Lease& db, const Project& view, PhotoForm form);

// The view's events as one compact JSON array text, kept with the view and extended in front as
// events are added. None unless `view` is what `kept_view` last gave for its project on this lease.
std::optional<std::string_view> kept_events_text(Lease& db, const Project& view);

// How many of the view's photos have the status "keep", counted again only for the photos read
// again or changed since the last count. None unless `view` is what `kept_view` last gave for its
// project on this lease.
std::optional<std::size_t> kept_keep_count(Lease& db, const Project& view);

// A mark of the changes of the project's kept view (0 when none is kept), and what changed in
// `view` since a mark: the indexes of its photos that were read again or changed, and whether its
// sequence or its versions did. None when the view was read again in full since the mark (or the
// mark is 0, or `view` is not what `kept_view` last gave for its project on this lease).
std::uint64_t kept_stamp(Lease& db, std::string_view project_id);
struct KeptChanges {
  std::vector<std::size_t> photos;
  bool sequence = false, versions = false;
};
std::optional<KeptChanges> kept_changes(Lease& db, const Project& view, std::uint64_t since);

// The project's edit state, as `capture` reads it, kept between formal commands: the capture
// before a command reuses the one after the last. `text`, when given, receives its stored text
// (`encode`), written from pieces kept with it, or stays empty when a text of the state is not
// valid UTF-8.
EditState kept_state(Lease& db, std::string_view project_id, std::optional<std::string>* text = nullptr);
// The same without a copy: the kept state itself, brought up to date, valid until the next use of
// the kept views on the lease (a later call updates it in place). `changed`, when given, says
// whether it differs from what the previous call left.
const EditState& kept_state_now(Lease& db, std::string_view project_id, bool* changed = nullptr);
// The stored text of the kept state in parts around its photos' array, written from pieces kept
// with it; none when no state is kept or a text of it is not valid UTF-8.
struct StateText {
  std::string head, tail;
  ArrayPieces array;
};
std::optional<StateText> kept_state_text(Lease& db, std::string_view project_id);

namespace detail {
struct KeptViews;
std::shared_ptr<KeptViews> make_kept_views();
// Watches a connection just opened; what was kept for an earlier connection is dropped.
void watch_connection(KeptViews& kept, sqlite3* conn);
// A savepoint was rolled back: what was patched inside the transaction is dropped.
void savepoint_rolled_back(KeptViews& kept);
// The lease's commit returned: what was read inside the transaction is kept when it `committed`,
// dropped when the commit failed (the transaction is rolled back then).
void commit_ended(KeptViews& kept, bool committed);
// Whether a row of a rowid table was written since the transaction began (or since the last commit
// of an earlier autocommit write): what the update hook saw.
bool rows_written(const KeptViews& kept);
}  // namespace detail

}  // namespace halvesta::store
