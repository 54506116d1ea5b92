#include "store/kept_view.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "base/runtime.h"
#include "store/project_text.h"
#include "store/project_view.h"
#include "store/spliced_list.h"

namespace halvesta::store {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kMissingRecheck = std::chrono::seconds(2);
// More changed rows than this since what is kept was read: reading again is cheaper.
constexpr std::size_t kMaxLog = 50'000;

// The tables the kept parts are read from; the others are ignored.
enum Table : unsigned char { kPhotos, kDecisions, kEvents, kSequence, kVersions, kComparisons, kOther };

Table table_of(const char* name) {
  if (std::strcmp(name, "photos") == 0) return kPhotos;
  if (std::strcmp(name, "photo_decisions") == 0) return kDecisions;
  if (std::strcmp(name, "decision_events") == 0) return kEvents;
  if (std::strcmp(name, "sequence_items") == 0) return kSequence;
  if (std::strcmp(name, "sequence_versions") == 0) return kVersions;
  if (std::strcmp(name, "comparison_events") == 0 || std::strcmp(name, "comparison_state") == 0) return kComparisons;
  return kOther;
}

struct Change {
  Table table;
  int op;
  sqlite3_int64 rowid;
};

// What changed since an entry was read, gathered from the log.
struct Pending {
  bool rebuild = false;  // photos removed, an event rewritten: read again in full
  bool sequence = false, versions = false, comparisons = false, events = false;
  std::vector<sqlite3_int64> photos, decisions;
  std::vector<sqlite3_int64> added_photos, added_decisions;  // rows inserted (an import's photos)
};

struct KeptProject {
  std::shared_ptr<Project> view;
  std::unordered_map<sqlite3_int64, std::size_t> photo_rows;     // photos.rowid → view.photos index
  std::unordered_map<sqlite3_int64, std::size_t> decision_rows;  // photo_decisions.rowid → index
  std::int64_t last_event = 0;
  Clock::time_point checked;
  std::size_t view_pos = 0;  // log position the view is read through
  // The view's photos as text, record and canonical form, written once asked for.
  SplicedList<Photo> record_photos{append_json};
  SplicedList<Photo> canonical_photos{[](std::string& out, const Photo& p) { append_canonical(out, p); }};
  // The compact events as one array text, written once asked for (valid while `events_valid`),
  // and the texts of the events added since, each batch newest first, to go in front of it. Each
  // change writes a new text, so one held by a reply stays as it was.
  std::shared_ptr<const std::string> events_text;
  std::vector<std::string> events_added;
  bool events_valid = false;
  // When each photo of the view was last read or changed (`stamp` counts up on every change), and
  // the stamp at which the view was last read in full: what changed since a stamp is known.
  std::vector<std::uint64_t> photo_stamps;
  std::uint64_t stamp = 0, whole_stamp = 0, sequence_stamp = 0, versions_stamp = 0;
  // Each folder of the originals as its last whole check saw it: presence of a file changes only
  // with its folder's entries, which change the folder's modification time.
  struct Folder {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t mtime_ns = -1;
  };
  std::unordered_map<std::string, Folder> folders;
  // The view's photos as runs of neighbours in one folder, so that a later check stats each
  // folder once and looks only at the photos of the folders that changed; made again by the next
  // check when a photo's original moved (`runs_valid` false).
  struct FolderRun {
    std::string folder;
    std::size_t from = 0, to = 0;  // view.photos indexes [from, to)
  };
  std::vector<FolderRun> runs;
  bool runs_valid = false;
  // Which of the view's photos have the status "keep", and how many, as of `keep_stamp`, and the
  // photos changed since (one more than the view's photos when too many to list: all of them).
  std::vector<char> keeps;
  std::size_t keep_count = 0;
  std::uint64_t keep_stamp = 0;
  std::vector<std::size_t> keep_changed;

  // The view's photo indexes in the order of their ids, as its last whole read sorted them, until
  // the state is taken from the view (which lists the photos in that order); empty otherwise.
  std::vector<std::size_t> id_order;

  std::optional<EditState> state;
  std::unordered_map<sqlite3_int64, std::size_t> state_rows;  // photo_decisions.rowid → state.photos index
  SplicedList<PhotoDecisionState> state_photos{append_json};   // the state's photos as text, once asked for
  std::size_t state_pos = 0;

  bool tentative = false;  // patched inside a transaction that has not ended yet
};

}  // namespace

struct detail::KeptViews {
  sqlite3* conn = nullptr;
  std::int64_t data_version = -1;
  std::vector<Change> log;
  std::size_t log_base = 0;  // the log's first element is this absolute position
  bool wrote = false;  // the open transaction has written (what it reads is not committed yet)
  std::unordered_map<std::string, KeptProject> projects;

  std::size_t end() const { return log_base + log.size(); }
  void drop_all() {
    projects.clear();
    log_base = end();
    log.clear();
  }
  // Drops what the log no longer covers, and the log before every entry's position. An entry far
  // behind (a project read once and not since) is dropped alone: the ones brought up to date on
  // every call (the project being edited) stay.
  void trim() {
    if (log.size() > kMaxLog) {
      const std::size_t recent = end() - kMaxLog / 2;
      std::erase_if(projects, [&](const auto& item) {
        const KeptProject& k = item.second;
        return (k.view && k.view_pos < recent) || (k.state && k.state_pos < recent);
      });
    }
    std::size_t low = end();
    for (const auto& [id, k] : projects) {
      if (k.view) low = std::min(low, k.view_pos);
      if (k.state) low = std::min(low, k.state_pos);
    }
    if (low > log_base) {
      log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(low - log_base));
      log_base = low;
    }
  }
  Pending pending(std::size_t from) const {
    Pending p;
    for (std::size_t i = from - log_base; i < log.size(); ++i) {
      const Change& c = log[i];
      switch (c.table) {
        case kPhotos:
        case kDecisions:
          if (c.op == SQLITE_DELETE) p.rebuild = true;
          if (c.op == SQLITE_INSERT)
            (c.table == kPhotos ? p.added_photos : p.added_decisions).push_back(c.rowid);
          else
            (c.table == kPhotos ? p.photos : p.decisions).push_back(c.rowid);
          break;
        case kEvents:
          if (c.op != SQLITE_INSERT) p.rebuild = true;
          p.events = true;
          break;
        case kSequence: p.sequence = true; break;
        case kVersions: p.versions = true; break;
        case kComparisons: p.comparisons = true; break;
        case kOther: break;
      }
    }
    for (auto* ids : {&p.photos, &p.decisions, &p.added_photos, &p.added_decisions}) {
      std::sort(ids->begin(), ids->end());
      ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    }
    return p;
  }
};

namespace {

void on_update(void* arg, int op, const char*, const char* table, sqlite3_int64 rowid) {
  auto* kept = static_cast<detail::KeptViews*>(arg);
  kept->wrote = true;
  if (kept->projects.empty()) return;  // nothing kept: nothing to patch later
  const Table t = table_of(table);
  if (t != kOther) kept->log.push_back({t, op, rowid});
}

void drop_tentative(detail::KeptViews& kept) {
  std::erase_if(kept.projects, [](const auto& item) { return item.second.tentative; });
}

// What was read after the transaction's own writes is gone with them. SQLite calls the commit
// hook before it writes the commit, which can still fail (a full disk) and then rolls back: what
// was read stays tentative until the caller's commit has returned (`commit_ended`). (The hooks
// only touch what is kept; they make no call into SQLite.)
void on_rollback(void* arg) {
  auto* kept = static_cast<detail::KeptViews*>(arg);
  drop_tentative(*kept);
  kept->wrote = false;
}

// Brings the bookkeeping up to date before anything kept is used.
detail::KeptViews& settle(Lease& db) {
  detail::KeptViews& kept = db.kept_views();
  if (kept.conn != db.raw()) detail::watch_connection(kept, db.raw());
  // A commit of another connection (another store over the same file) is not seen by the hook.
  Statement st = db.prepare("PRAGMA data_version");
  st.require_row();
  const std::int64_t version = st.int64_at(0);
  if (version != kept.data_version) {
    kept.data_version = version;
    kept.drop_all();
  }
  if (sqlite3_get_autocommit(db.raw())) {
    // A transaction that ended without its commit being seen to succeed leaves nothing it read.
    drop_tentative(kept);
    kept.wrote = false;
  }
  kept.trim();
  return kept;
}

void photo_changed(KeptProject& k, std::size_t i) {
  k.record_photos.changed(i);
  k.canonical_photos.changed(i);
  if (i >= k.photo_stamps.size()) return;
  k.photo_stamps[i] = ++k.stamp;
  if (k.keep_changed.size() <= k.photo_stamps.size()) k.keep_changed.push_back(i);
}

std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash == 0 ? 1 : slash);
}

KeptProject::Folder folder_now(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return {st.st_dev, st.st_ino, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Adds the photos from `from` on to the folder runs.
void extend_runs(KeptProject& k, std::size_t from) {
  const std::vector<Photo>& photos = k.view->photos;
  for (std::size_t i = from; i < photos.size(); ++i) {
    const std::string_view folder = folder_of(photos[i].originalPath);
    if (!k.runs.empty() && k.runs.back().to == i && k.runs.back().folder == folder)
      ++k.runs.back().to;
    else
      k.runs.push_back({std::string(folder), i, i + 1});
  }
}

// The kept view to change: a copy of it first while a caller still holds it (the whole project's
// photos and events, so copied only when something of it changes, never for a read that finds it
// as it was).
Project& writable(KeptProject& k) {
  if (k.view.use_count() > 1) k.view = std::make_shared<Project>(*k.view);
  return *k.view;
}

bool same_head(const Project& a, const Project& b) {
  return a.id == b.id && a.archived == b.archived && a.title == b.title && a.brief == b.brief &&
         a.revision == b.revision && a.updatedAt == b.updatedAt && a.tags == b.tags;
}

bool same_history(const HistoryState& a, const HistoryState& b) {
  return a.undoGroupId == b.undoGroupId && a.redoGroupId == b.redoGroupId && a.undoCount == b.undoCount &&
         a.redoCount == b.redoCount;
}

// Checks the originals' presence again: every original when `all`, otherwise those whose folder
// changed since the last check (a folder that cannot be read counts as changed). Each folder is
// looked at once, and only the photos of a changed folder are.
// `looked`, when given, holds whether each photo's original was missing when looked for during
// the whole read (which looks for every one: `all`).
void mark_checked(KeptProject& k, bool all, const std::vector<char>* looked = nullptr) {
  const std::vector<Photo>& photos = k.view->photos;  // read before any change is made
  if (all || !k.runs_valid) {
    k.runs.clear();
    extend_runs(k, 0);
    k.runs_valid = true;
  }
  std::unordered_map<std::string, KeptProject::Folder> now;
  std::vector<std::size_t> recheck;
  std::vector<const std::string*> subset;
  for (const KeptProject::FolderRun& run : k.runs) {
    auto at = now.find(run.folder);
    if (at == now.end()) at = now.emplace(run.folder, folder_now(run.folder)).first;
    const KeptProject::Folder& f = at->second;
    const auto before = k.folders.find(run.folder);
    const bool same = !all && f.mtime_ns >= 0 && before != k.folders.end() && before->second.dev == f.dev &&
                      before->second.ino == f.ino && before->second.mtime_ns == f.mtime_ns;
    if (!same)
      for (std::size_t i = run.from; i < run.to; ++i) recheck.push_back(i);
  }
  std::vector<char> missing_now;
  if (looked) {
    missing_now.reserve(recheck.size());
    for (std::size_t i : recheck) missing_now.push_back((*looked)[i]);
  } else {
    subset.reserve(recheck.size());
    for (std::size_t i : recheck) subset.push_back(&photos[i].originalPath);
    missing_now = originals_missing(subset);
  }
  for (std::size_t j = 0; j < recheck.size(); ++j) {
    const std::size_t i = recheck[j];
    const bool missing = missing_now[j];
    if (missing == k.view->photos[i].isMissing) continue;
    writable(k).photos[i].isMissing = missing;
    photo_changed(k, i);
  }
  k.folders = std::move(now);
}

constexpr const char* kPhotoColumns =
    "SELECT p.id,p.import_index,p.filename AS name,p.original_path,p.thumbnail_path,p.preview_path,"
    "p.content_sha256,p.width,p.height,p.file_size,d.status,d.user_note AS note,d.rating,d.book_mark,"
    "p.rowid AS photo_row,d.rowid AS decision_row,p.project_id AS owner ";

// The page cache of the reads that pass once through a table in its rows' order (the photos in
// import order, the events by time): each page is read once.
constexpr std::int64_t kPassingReadKib = 2048;

// The project's decisions in the order of their photos' ids, as their rows hold them, read in one
// pass of its index; the ids one after another in one text, so that a read beside others does not
// take the heap they share once a row.
struct Decisions {
  struct Row {
    std::size_t id_at = 0, id_size = 0;  // the photo's id in `ids`
    std::string status, note;
    std::int64_t rating = 0;
    std::optional<std::string> book_mark;
    sqlite3_int64 row = 0;
  };
  std::string ids;
  std::vector<Row> rows;
  std::string_view id(const Row& r) const { return std::string_view(ids).substr(r.id_at, r.id_size); }
};

Decisions read_decisions(Lease& db, std::string_view project_id) {
  Decisions out;
  const PassingRead passing(db, kPassingReadKib);
  Statement decisions = db.prepare(
      "SELECT photo_id,status,user_note AS note,rating,book_mark,rowid AS decision_row FROM photo_decisions "
      "WHERE project_id=? ORDER BY photo_id");
  decisions.bind(1, project_id);
  if (!decisions.step()) return out;
  const PhotoColumns columns(decisions, PhotoColumns::Half::Decision);
  const int id_at = decisions.column_index("photo_id");
  const int row = decisions.column_index("decision_row");
  Photo decision;
  do {
    Decisions::Row& d = out.rows.emplace_back();
    const std::string_view id = decisions.text_view_at(id_at);
    d.id_at = out.ids.size();
    d.id_size = id.size();
    out.ids += id;
    columns.read(decisions, decision);
    d.status = std::move(decision.status);
    d.note = std::move(decision.note);
    d.rating = decision.rating;
    d.book_mark = std::move(decision.bookMark);
    d.row = decisions.int64_at(row);
  } while (decisions.step());
  return out;
}

// From this many photos a whole read takes other connections for its longest parts.
constexpr std::size_t kReadBesideFrom = 5000;

std::size_t photo_count(Lease& db, std::string_view project_id) {
  Statement count = db.prepare("SELECT COUNT(*) FROM photos WHERE project_id=?");
  count.bind(1, project_id).require_row();
  return static_cast<std::size_t>(count.int64_at(0));
}

// The file half of the project's photos in import order, appended with their rows.
void read_files(Lease& db, std::string_view project_id, std::vector<Photo>& photos, std::vector<sqlite3_int64>& rows) {
  const PassingRead passing(db, kPassingReadKib);
  Statement files = db.prepare(
      "SELECT id,import_index,filename AS name,original_path,thumbnail_path,preview_path,content_sha256,width,"
      "height,file_size,rowid AS photo_row FROM photos WHERE project_id=? ORDER BY import_index");
  files.bind(1, project_id);
  if (!files.step()) return;
  const PhotoColumns columns(files, PhotoColumns::Half::File);
  const int row = files.column_index("photo_row");
  do {
    columns.read(files, photos.emplace_back());
    rows.push_back(files.int64_at(row));
  } while (files.step());
}

// The `n` photos joined with their decisions (a photo without a decision row is no photo of the
// view), in import order. Each table is read in one pass of its project's index, the decisions
// beside the photos on a connection of their own, and the two are matched by photo id here: a
// join would look up every decision in the index on its own. `missing` is given whether each
// photo's original is missing, looked for beside the rest of the read once the photos' paths are
// read (the look reads nothing else of them), and `rows` the rows of the photos and their decisions.
struct PhotoRows {
  std::vector<sqlite3_int64> photos, decisions;  // by the photos' places in the view
};

void read_photos(Lease& db, std::string_view project_id, std::size_t n, KeptProject& k, std::vector<char>& missing,
                 PhotoRows& rows) {
  std::vector<Photo>& photos = k.view->photos;
  std::vector<sqlite3_int64> photo_rows;
  const bool beside_too = n >= kReadBesideFrom;
  Decisions decided_rows;
  ReadBeside beside(db, kPassingReadKib, beside_too, [&](Lease& own) { decided_rows = read_decisions(own, project_id); });
  photos.reserve(n);
  photo_rows.reserve(n);
  read_files(db, project_id, photos, photo_rows);
  base::WorkBeside look([&] {
    std::vector<const std::string*> paths;
    paths.reserve(photos.size());
    for (const Photo& p : photos) paths.push_back(&p.originalPath);
    missing = originals_missing(paths);
  });
  std::vector<std::pair<std::string_view, std::size_t>> by_id;
  by_id.reserve(photos.size());
  for (std::size_t i = 0; i < photos.size(); ++i) by_id.emplace_back(photos[i].id, i);
  std::sort(by_id.begin(), by_id.end());
  std::vector<sqlite3_int64> decision_rows(photos.size());
  std::vector<char> decided(photos.size());
  beside.finish();
  auto next = by_id.begin();
  for (Decisions::Row& d : decided_rows.rows) {
    const std::string_view id = decided_rows.id(d);
    if (next == by_id.end() || next->first != id)
      next = std::lower_bound(by_id.begin(), by_id.end(), id,
                              [](const auto& entry, std::string_view key) { return entry.first < key; });
    if (next == by_id.end() || next->first != id) continue;
    const std::size_t i = next->second;
    ++next;
    Photo& p = photos[i];
    p.status = std::move(d.status);
    p.note = std::move(d.note);
    p.rating = d.rating;
    p.bookMark = std::move(d.book_mark);
    decision_rows[i] = d.row;
    decided[i] = 1;
  }
  decided_rows = {};
  look.wait();
  k.id_order.clear();
  k.id_order.reserve(photos.size());
  for (const auto& [id, i] : by_id)
    if (decided[i]) k.id_order.push_back(i);
  by_id = {};
  std::size_t kept = 0;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (!decided[i]) continue;
    if (kept != i) {
      photos[kept] = std::move(photos[i]);
      missing[kept] = missing[i];
      photo_rows[kept] = photo_rows[i];
      decision_rows[kept] = decision_rows[i];
    }
    ++kept;
  }
  photos.resize(kept);
  missing.resize(kept);
  if (kept != decided.size()) {
    // The indexes as they are after the photos without a decision left.
    std::vector<std::size_t> moved_to(decided.size());
    for (std::size_t i = 0, j = 0; i < decided.size(); ++i)
      if (decided[i]) moved_to[i] = j++;
    for (std::size_t& i : k.id_order) i = moved_to[i];
  }
  photo_rows.resize(kept);
  decision_rows.resize(kept);
  rows = {std::move(photo_rows), std::move(decision_rows)};
}

// The photos' rows, and their decisions' rows, by the photos' places in the view, found by row.
void place_rows(KeptProject& k, const PhotoRows& rows) {
  k.photo_rows.clear();
  k.decision_rows.clear();
  k.photo_rows.reserve(rows.photos.size());
  k.decision_rows.reserve(rows.decisions.size());
  for (std::size_t i = 0; i < rows.photos.size(); ++i) {
    k.photo_rows.emplace(rows.photos[i], i);
    k.decision_rows.emplace(rows.decisions[i], i);
  }
}

void read_whole_view(Lease& db, std::string_view project_id, std::optional<bool> archived, KeptProject& k,
                     std::size_t pos) {
  k.view = std::make_shared<Project>();
  k.record_photos.drop();
  k.canonical_photos.drop();
  Project& view = *k.view;
  // The history of events, the longest read after the photos, beside them.
  const std::size_t n = photo_count(db, project_id);
  ReadBeside events(db, kPassingReadKib, n >= kReadBesideFrom, [&](Lease& own) {
    const PassingRead passing(own, kPassingReadKib);
    view.events = events_through(own, project_id, std::numeric_limits<std::int64_t>::max(), EventTexts::Compact);
  });
  read_head(db, project_id, archived, view);
  std::vector<char> missing;
  PhotoRows rows;
  read_photos(db, project_id, n, k, missing, rows);
  // The rows are found by row on a thread of their own while the rest is read (nothing else reads
  // or writes those maps meanwhile).
  base::WorkBeside placing([&] { place_rows(k, rows); });
  k.events_valid = false;
  k.events_added.clear();
  k.photo_stamps.assign(k.view->photos.size(), ++k.stamp);
  k.whole_stamp = k.sequence_stamp = k.versions_stamp = k.stamp;
  mark_checked(k, true, &missing);
  view.sequence = sequence(db, project_id);
  k.last_event = last_event_row(db, project_id);
  view.history = read_history(db, project_id);
  view.versions = read_versions(db, project_id);
  events.finish();
  placing.wait();
  k.checked = Clock::now();
  k.view_pos = pos;
}

// Appends the photos inserted since, in import order after every kept one; false when they do not
// simply follow the kept photos (read again in full then). Rows of other projects are passed over.
bool add_photos(Lease& db, std::string_view project_id, KeptProject& k, const Pending& p) {
  if (p.added_photos.empty() && p.added_decisions.empty()) return true;
  struct Added {
    Photo photo;
    sqlite3_int64 photo_row, decision_row;
  };
  std::vector<Added> added;
  Statement st = db.prepare(std::string(kPhotoColumns) +
                            "FROM photos p JOIN photo_decisions d ON d.project_id=p.project_id AND d.photo_id=p.id "
                            "WHERE p.rowid=? AND p.project_id=?");
  for (sqlite3_int64 row : p.added_photos) {
    st.reset();
    st.bind(1, static_cast<std::int64_t>(row)).bind(2, project_id);
    if (!st.step()) continue;
    added.push_back({photo_from_row(st), st.int64("photo_row"), st.int64("decision_row")});
  }
  std::sort(added.begin(), added.end(), [](const Added& a, const Added& b) { return a.photo.index < b.photo.index; });
  std::vector<Photo>& photos = k.view->photos;
  if (!added.empty() && !photos.empty() && added.front().photo.index <= photos.back().index) return false;
  const std::size_t first_added = photos.size();
  for (Added& a : added) {
    if (!k.photo_rows.emplace(a.photo_row, photos.size()).second ||
        !k.decision_rows.emplace(a.decision_row, photos.size()).second)
      return false;
    a.photo.isMissing = original_missing(a.photo.originalPath);
    photos.push_back(std::move(a.photo));
  }
  if (k.runs_valid) extend_runs(k, first_added);
  // Appended photos are changes since any earlier stamp, so a change reply carries them.
  if (!added.empty()) k.photo_stamps.resize(photos.size(), ++k.stamp);
  // A decision row added for a photo that was not: one of this project's is read again in full.
  Statement owner = db.prepare("SELECT project_id FROM photo_decisions WHERE rowid=?");
  for (sqlite3_int64 row : p.added_decisions) {
    if (k.decision_rows.contains(row)) continue;
    owner.reset();
    owner.bind(1, static_cast<std::int64_t>(row));
    if (owner.step() && owner.text_at(0) == project_id) return false;
  }
  return true;
}

// Re-reads the photos whose photo or decision row changed; false when one of them no longer
// belongs to the view as kept (read again in full then).
bool patch_photos(Lease& db, std::string_view project_id, KeptProject& k, const Pending& p) {
  std::vector<std::size_t> touched;
  for (sqlite3_int64 row : p.photos)
    if (auto it = k.photo_rows.find(row); it != k.photo_rows.end()) touched.push_back(it->second);
  for (sqlite3_int64 row : p.decisions)
    if (auto it = k.decision_rows.find(row); it != k.decision_rows.end()) touched.push_back(it->second);
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  if (touched.empty()) return true;
  Statement st = db.prepare(std::string(kPhotoColumns) +
                            "FROM photos p JOIN photo_decisions d ON d.project_id=p.project_id AND d.photo_id=p.id "
                            "WHERE p.id=? AND p.project_id=?");
  for (std::size_t i : touched) {
    Photo& photo = k.view->photos[i];
    st.reset();
    st.bind(1, photo.id).bind(2, project_id);
    if (!st.step()) return false;
    if (k.photo_rows.at(st.int64("photo_row")) != i || k.decision_rows.at(st.int64("decision_row")) != i) return false;
    Photo now = photo_from_row(st);
    if (now.originalPath != photo.originalPath) k.runs_valid = false;
    photo = std::move(now);
    photo.isMissing = original_missing(photo.originalPath);
    photo_changed(k, i);
  }
  return true;
}

// The events added since: normally newer than every kept one, so they go in front (of a deque:
// the kept ones stay where they are).
bool patch_events(Lease& db, std::string_view project_id, KeptProject& k) {
  Statement st = db.prepare(
      "SELECT id,photo_id,actor,event_type,NULL AS previous_json,NULL AS next_json,reason,'{}' AS context_json,"
      "created_at,rowid FROM decision_events WHERE project_id=? AND rowid>? ORDER BY created_at DESC,rowid DESC");
  st.bind(1, project_id).bind(2, k.last_event);
  std::vector<DecisionEvent> added;
  std::int64_t last = k.last_event;
  while (st.step()) {
    added.push_back(decision_event_from_row(st));
    last = std::max<std::int64_t>(last, st.int64("rowid"));
  }
  if (added.empty()) return true;
  std::deque<DecisionEvent>& events = k.view->events;
  if (!events.empty() && added.back().at < events.front().at) return false;
  if (k.events_valid) {
    // The new events' text, to go in front of the kept one when it is next asked for.
    std::string& text = k.events_added.emplace_back();
    for (const DecisionEvent& e : added) {
      if (!text.empty()) text += ',';
      append_compact(text, e);
    }
  }
  events.insert(events.begin(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  k.last_event = last;
  return true;
}

}  // namespace

std::shared_ptr<detail::KeptViews> detail::make_kept_views() { return std::make_shared<KeptViews>(); }

void detail::watch_connection(KeptViews& kept, sqlite3* conn) {
  kept.drop_all();
  kept.conn = conn;
  kept.data_version = -1;
  kept.wrote = false;
  sqlite3_update_hook(conn, on_update, &kept);
  sqlite3_rollback_hook(conn, on_rollback, &kept);
}

void detail::savepoint_rolled_back(KeptViews& kept) { drop_tentative(kept); }

bool detail::rows_written(const KeptViews& kept) { return kept.wrote; }

void detail::commit_ended(KeptViews& kept, bool committed) {
  if (committed)
    for (auto& [id, k] : kept.projects) k.tentative = false;
  else
    drop_tentative(kept);
  kept.wrote = false;
}

namespace {

enum class Recheck { All, Aged, Never };

std::shared_ptr<const Project> kept_view_of(Lease& db, std::string_view project_id, std::optional<bool> archived,
                                            Recheck recheck) {
  detail::KeptViews& kept = settle(db);
  const bool in_transaction = !sqlite3_get_autocommit(db.raw()) && kept.wrote;
  const std::string key(project_id);
  auto it = kept.projects.find(key);
  try {
    if (it == kept.projects.end() || !it->second.view) {
      KeptProject fresh;
      if (it != kept.projects.end()) fresh = std::move(it->second);
      read_whole_view(db, project_id, archived, fresh, kept.end());
      fresh.tentative = fresh.tentative || in_transaction;
      it = kept.projects.insert_or_assign(key, std::move(fresh)).first;
      std::shared_ptr<const Project> out = it->second.view;
      kept.trim();
      return out;
    }
    KeptProject& k = it->second;
    const Pending p = kept.pending(k.view_pos);
    // The project's row and history are read again each time; the view changes (on a copy, when a
    // caller holds it: `writable`) only where they or the rows written since differ.
    Project head;
    read_head(db, project_id, archived, head);
    HistoryState history = read_history(db, project_id);
    if (p.rebuild || !p.photos.empty() || !p.decisions.empty() || !p.added_photos.empty() ||
        !p.added_decisions.empty() || p.events || p.sequence || p.versions)
      writable(k);
    if (!same_head(head, *k.view)) {
      Project& view = writable(k);
      view.id = std::move(head.id);
      view.archived = head.archived;
      view.title = std::move(head.title);
      view.brief = std::move(head.brief);
      view.revision = head.revision;
      view.updatedAt = std::move(head.updatedAt);
      view.tags = std::move(head.tags);
    }
    if (!same_history(history, k.view->history)) writable(k).history = std::move(history);
    bool whole = p.rebuild || !add_photos(db, project_id, k, p) || !patch_photos(db, project_id, k, p);
    // Events are only ever appended (a rewrite or removal rebuilds): the rows after the last kept.
    if (!whole && p.events) whole = !patch_events(db, project_id, k);
    if (whole) {
      read_whole_view(db, project_id, archived, k, kept.end());
    } else {
      Project& view = *k.view;
      if (p.sequence) {
        std::vector<std::string> now = sequence(db, project_id);
        if (now != view.sequence) k.sequence_stamp = ++k.stamp;
        view.sequence = std::move(now);
      }
      if (p.versions) {
        view.versions = read_versions(db, project_id);
        k.versions_stamp = ++k.stamp;
      }
      if (recheck == Recheck::All || (recheck == Recheck::Aged && Clock::now() - k.checked > kMissingRecheck)) {
        mark_checked(k, false);
        k.checked = Clock::now();
      }
      k.view_pos = kept.end();
    }
    k.tentative = k.tentative || in_transaction;
    std::shared_ptr<const Project> out = k.view;
    kept.trim();
    return out;
  } catch (...) {
    // A failed read (unknown project, bad snapshot) keeps nothing for the project.
    if (it != kept.projects.end()) it->second.view.reset();
    kept.trim();
    throw;
  }
}

}  // namespace

std::shared_ptr<const Project> kept_view(Lease& db, std::string_view project_id, std::optional<bool> archived,
                                         bool check_originals) {
  return kept_view_of(db, project_id, archived, check_originals ? Recheck::All : Recheck::Aged);
}

std::shared_ptr<const Project> kept_view_unchecked(Lease& db, std::string_view project_id,
                                                   std::optional<bool> archived) {
  return kept_view_of(db, project_id, archived, Recheck::Never);
}

namespace {

// The project's kept record when `view` is what `kept_view` last gave for it on this lease.
KeptProject* kept_project_for(Lease& db, const Project& view) {
  detail::KeptViews& kept = db.kept_views();
  auto it = kept.projects.find(view.id);
  if (kept.conn != db.raw() || it == kept.projects.end() || it->second.view.get() != &view) return nullptr;
  return &it->second;
}

// The events' array text, brought up to date.
const std::shared_ptr<const std::string>& events_text(KeptProject& k, const Project& view) {
  if (k.events_valid && !k.events_added.empty()) {
    const std::string& last = *k.events_text;
    std::size_t size = last.size();
    for (const std::string& t : k.events_added) size += t.size() + 1;
    std::string text;
    text.reserve(size);
    text += '[';
    for (auto it = k.events_added.rbegin(); it != k.events_added.rend(); ++it) {
      if (text.size() > 1) text += ',';
      text += *it;
    }
    if (last.size() > 2) text += ',';
    text.append(last, 1);
    k.events_text = std::make_shared<const std::string>(std::move(text));
    k.events_added.clear();
  }
  if (!k.events_valid) {
    k.events_added.clear();
    std::string text = "[";
    for (const DecisionEvent& e : view.events) {
      if (text.size() > 1) text += ',';
      append_compact(text, e);
    }
    text += ']';
    k.events_text = std::make_shared<const std::string>(std::move(text));
    k.events_valid = true;
  }
  return k.events_text;
}

}  // namespace

std::optional<ArrayPieces> kept_photos_pieces(Lease& db, const Project& view, PhotoForm form) {
  KeptProject* k = kept_project_for(db, view);
  if (!k) return std::nullopt;
  return (form == PhotoForm::Canonical ? k->canonical_photos : k->record_photos).pieces(view.photos);
}

std::optional<std::string_view> kept_photos_text(Lease& db, const Project& view, PhotoForm form) {
  KeptProject* k = kept_project_for(db, view);
  if (!k) return std::nullopt;
  return (form == PhotoForm::Canonical ? k->canonical_photos : k->record_photos).text(view.photos);
}

std::optional<std::string_view> kept_events_text(Lease& db, const Project& view) {
  KeptProject* k = kept_project_for(db, view);
  if (!k) return std::nullopt;
  return *events_text(*k, view);
}

std::optional<std::size_t> kept_keep_count(Lease& db, const Project& view) {
  KeptProject* kept = kept_project_for(db, view);
  if (!kept) return std::nullopt;
  KeptProject& k = *kept;
  if (k.keep_stamp == k.stamp && k.keeps.size() == view.photos.size()) return k.keep_count;  // nothing changed
  const std::size_t n = view.photos.size();
  const bool whole = k.whole_stamp > k.keep_stamp || k.keeps.size() > n || k.photo_stamps.size() != n ||
                     k.keep_changed.size() > n;
  const auto count = [&](std::size_t i) {
    const char keep = view.photos[i].status == "keep" ? 1 : 0;
    k.keep_count = k.keep_count - static_cast<std::size_t>(k.keeps[i]) + static_cast<std::size_t>(keep);
    k.keeps[i] = keep;
  };
  // Only the photos changed or appended since the last count: not a walk over every photo.
  const std::size_t counted = whole ? 0 : k.keeps.size();
  if (whole) {
    k.keeps.assign(n, 0);
    k.keep_count = 0;
  } else {
    for (std::size_t i : k.keep_changed)
      if (i < counted) count(i);
  }
  k.keeps.resize(n, 0);
  for (std::size_t i = counted; i < n; ++i) count(i);
  k.keep_changed.clear();
  k.keep_stamp = k.stamp;
  return k.keep_count;
}

std::uint64_t kept_stamp(Lease& db, std::string_view project_id) {
  detail::KeptViews& kept = settle(db);
  auto it = kept.projects.find(std::string(project_id));
  return it == kept.projects.end() || !it->second.view ? 0 : it->second.stamp;
}

std::optional<KeptChanges> kept_changes(Lease& db, const Project& view, std::uint64_t since) {
  const KeptProject* kept = since == 0 ? nullptr : kept_project_for(db, view);
  if (!kept) return std::nullopt;
  const KeptProject& k = *kept;
  if (k.whole_stamp > since || k.photo_stamps.size() != view.photos.size()) return std::nullopt;
  KeptChanges changes;
  for (std::size_t i = 0; i < k.photo_stamps.size(); ++i)
    if (k.photo_stamps[i] > since) changes.photos.push_back(i);
  changes.sequence = k.sequence_stamp > since;
  changes.versions = k.versions_stamp > since;
  return changes;
}

namespace {

// The state as `capture` reads it, its photos' decisions taken from the kept view, which is read
// through every change so far (the view's photos are its decisions: every decision row belongs to
// a photo of its project), in `capture`'s order, by photo id; the project row and the comparisons
// are read. After a start, when the view was just read whole, this spares a second read of every
// decision.
void state_from_view(Lease& db, std::string_view project_id, KeptProject& k) {
  EditState state = state_head(db, project_id);
  const std::vector<Photo>& photos = k.view->photos;
  // The order of the view's whole read while it holds for every photo (photos appended since are
  // not in it); sorted here otherwise.
  std::vector<std::size_t> order = std::move(k.id_order);
  k.id_order = {};
  if (order.size() != photos.size()) {
    order.resize(photos.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return photos[a].id < photos[b].id; });
  }
  std::vector<std::size_t> place(photos.size());
  state.photos.reserve(photos.size());
  for (std::size_t j = 0; j < order.size(); ++j) {
    const Photo& p = photos[order[j]];
    state.photos.push_back({p.id, p.status, p.rating, p.note, p.bookMark});
    place[order[j]] = j;
  }
  k.state_rows.reserve(k.decision_rows.size());
  for (const auto& [row, i] : k.decision_rows) k.state_rows.emplace(row, place[i]);
  state.comparisons = active_comparisons(db, project_id);
  state.sequence = k.view->sequence;
  k.state = std::move(state);
}

// Brings the project's kept state up to date; `changed`, when given, says whether it now differs
// from what it was.
KeptProject& up_to_date_state(Lease& db, std::string_view project_id, bool* changed) {
  detail::KeptViews& kept = settle(db);
  const bool in_transaction = !sqlite3_get_autocommit(db.raw()) && kept.wrote;
  KeptProject& k = kept.projects[std::string(project_id)];
  bool differs = false;
  try {
    Pending p;
    if (k.state)
      p = kept.pending(k.state_pos);
    if (!k.state || !p.added_photos.empty() || !p.added_decisions.empty()) p.rebuild = true;
    bool whole = p.rebuild;
    const auto set = [&](auto& field, auto&& value) {
      if (!(field == value)) {
        differs = true;
        field = std::move(value);
      }
    };
    if (!whole) {
      // The project row and the decisions that changed; the lists when their tables changed.
      EditState head = state_head(db, project_id);
      set(k.state->title, std::move(head.title));
      set(k.state->brief, std::move(head.brief));
      set(k.state->archivedAt, std::move(head.archivedAt));
      auto st = db.prepare(
          "SELECT photo_id,status,rating,user_note AS note,book_mark FROM photo_decisions WHERE rowid=? AND "
          "project_id=?");
      for (sqlite3_int64 row : p.decisions) {
        auto at = k.state_rows.find(row);
        if (at == k.state_rows.end()) continue;
        st.reset();
        st.bind(1, static_cast<std::int64_t>(row)).bind(2, project_id);
        if (!st.step()) {
          whole = true;
          break;
        }
        PhotoDecisionState d = photo_decision_state_from_row(st);
        if (d.photoId != k.state->photos[at->second].photoId) {
          whole = true;
          break;
        }
        if (d == k.state->photos[at->second]) continue;
        differs = true;
        k.state->photos[at->second] = std::move(d);
        k.state_photos.changed(at->second);
      }
    }
    if (whole) {
      std::optional<EditState> old = std::move(k.state);
      k.state_photos.drop();
      k.state_rows.clear();
      if (k.view && k.view_pos == kept.end()) {
        state_from_view(db, project_id, k);
      } else {
        k.state = capture(db, project_id);
        auto st = db.prepare("SELECT rowid,photo_id FROM photo_decisions WHERE project_id=?");
        st.bind(1, project_id);
        std::unordered_map<std::string, sqlite3_int64> rows;
        while (st.step()) rows.emplace(st.text_at(1), st.int64_at(0));
        for (std::size_t i = 0; i < k.state->photos.size(); ++i)
          k.state_rows.emplace(rows.at(k.state->photos[i].photoId), i);
      }
      differs = !old || !(*old == *k.state);
    } else {
      if (p.sequence) set(k.state->sequence, sequence(db, project_id));
      if (p.comparisons) set(k.state->comparisons, active_comparisons(db, project_id));
    }
    k.state_pos = kept.end();
    k.tentative = k.tentative || in_transaction;
    kept.trim();
    if (changed) *changed = differs;
    return k;
  } catch (...) {
    k.state.reset();
    kept.trim();
    throw;
  }
}

}  // namespace

EditState kept_state(Lease& db, std::string_view project_id, std::optional<std::string>* text) {
  KeptProject& k = up_to_date_state(db, project_id, nullptr);
  EditState out = *k.state;
  if (text) {
    // A text that cannot be written is left to the caller's own writer, which fails as it does.
    try {
      std::string& t = text->emplace();
      t.reserve(256 + out.photos.size() * 112 + out.sequence.size() * 40);
      append_json(t, out, k.state_photos.text(out.photos));
    } catch (const json::JsonError&) {
      text->reset();
    }
  }
  return out;
}

const EditState& kept_state_now(Lease& db, std::string_view project_id, bool* changed) {
  return *up_to_date_state(db, project_id, changed).state;
}

std::optional<StateText> kept_state_text(Lease& db, std::string_view project_id) {
  detail::KeptViews& kept = db.kept_views();
  auto it = kept.projects.find(std::string(project_id));
  if (kept.conn != db.raw() || it == kept.projects.end() || !it->second.state) return std::nullopt;
  KeptProject& k = it->second;
  try {
    StateText out;
    append_json_before_photos(out.head, *k.state);
    out.array = k.state_photos.pieces(k.state->photos);
    append_json_after_photos(out.tail, *k.state);
    return out;
  } catch (const json::JsonError&) {
    return std::nullopt;  // left to the caller's own writer, which fails as it does
  }
}

}  // namespace halvesta::store
