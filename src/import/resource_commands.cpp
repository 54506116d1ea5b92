/*
 * Writes photo content into a project's database: imports a prepared original, relinks a photo to
 * a file with the same bytes, or adopts new bytes at the recorded path. Paths are turned to text
 * and the asset facts are read from disk first; then a lease and a transaction are taken, the
 * checks run, rows and an event are written, and the commit comes last, so a throw on the way
 * leaves nothing behind. Photos point through asset_aliases at source_assets rows, which photos of
 * one project with equal content share. Import increments the revision itself, while relink and
 * adoption hand the caller's expected revision to raise_revision.
 */
#include "import/resource_commands.h"

#include <array>
#include <limits>
#include <type_traits>
#include <system_error>
#include <utility>

#include "engine/promotion/promotion.h"
#include "images/color_engine.h"
#include "import/importer.h"
#include "pipeline/command_audit.h"
#include "pipeline/command_handler.h"
#include "store/asset_backfill.h"
#include "store/json_text.h"
#include "store/kept_view.h"
#include "store/project_text.h"
#include "store/project_view.h"

namespace halvesta::import {
namespace fs = std::filesystem;

namespace {

// The master asset's `format`: the lower-cased extension of the file name, empty without one,
// "unknown" beyond 10 bytes.
std::string asset_format(const fs::path& original) {
  std::string format = images::lower_extension(original).value_or("");
  return format.size() > 10 ? "unknown" : format;
}

// `source_profile_digest`: the embedded profile's SHA-256, "invalid:" and the diagnostic for a
// profile failing the structure check, nothing without a profile or when the file cannot be read.
std::optional<std::string> profile_digest(const fs::path& original) {
  try {
    const std::optional<images::SourceProfile> profile = images::read_source_profile(original);
    if (!profile) return std::nullopt;
    if (profile->valid) return profile->sha256;
    return "invalid:" + std::string(profile->diagnostic.as_str());
  } catch (const AppError&) {
    // A file that cannot be read costs the digest but not the write: the column gets the same
    // empty value as for a photo without a profile. Exceptions other than AppError still pass
    // through.
    return std::nullopt;
  }
}

// The size is bound as a signed 64-bit integer; values up to 2^63-1 keep their value in the cast.
std::int64_t as_int(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// The kind views a string literal and so stays valid in any copy, while the path is copied out of
// the photo.
struct Representation {
  std::string_view kind;
  fs::path file;
};
// The thumbnail and display proxy of a prepared photo, in that order.
std::array<Representation, 2> representations(const images::PreparedPhoto& photo) {
  // The order is a contract with AssetFacts::representations, which is filled and read by the same
  // index. Swapping the two here alone would be harmless, but an order that differs between the
  // calls would pair one file with the other's size.
  return {{{"thumbnail", photo.thumbnail_path}, {"display_proxy", photo.preview_path}}};
}

// Width, height and size come from the derived file's own facts, not from the original's. Import
// calls this for a new asset, and resync_asset falls back to it when there is no row of this kind
// to update.
void insert_representation(store::Lease& db, std::string_view asset_id, const Representation& rep,
                           const store::DerivedFileFacts& facts, const std::string& now) {
  db.prepare(
        "INSERT INTO asset_representations(id,asset_id,kind,algorithm,width,height,file_path,file_size,"
        "profile_digest,created_at) VALUES(?,?,?,?,?,?,?,?,NULL,?)")
      .bind_all(store::id(), asset_id, rep.kind, "image_pipeline_v1", facts.width, facts.height, path_text(rep.file),
                facts.file_size, now)
      .run();
}

// The search stays within one project, so equal bytes in two projects give two assets. Nothing
// comes back when no other row holds the content, which tells import to create one.
std::optional<std::string> asset_with_content(store::Lease& db, std::string_view project_id, std::string_view sha256,
                                              std::string_view other_than) {
  auto st = db.prepare("SELECT id FROM source_assets WHERE project_id=? AND content_sha256=? AND id<>?");
  st.bind(1, project_id).bind(2, sha256).bind(3, other_than);
  if (!st.step()) return std::nullopt;
  return st.text_at(0);
}

// The paths a write records, all refused before anything is written when one is not UTF-8.
struct PathTexts {
  std::string original;
  std::string thumbnail;
  std::string preview;
};
// Converting the three together brings out a bad thumbnail or preview path at the same moment as a
// bad original, before the first INSERT.
PathTexts path_texts(const images::PreparedPhoto& photo) {
  return {path_text(photo.original_path), path_text(photo.thumbnail_path), path_text(photo.preview_path)};
}

// A new master asset with its "original" variant.
void insert_asset(store::Lease& db, std::string_view asset_id, std::string_view project_id,
                  const images::PreparedPhoto& photo, const AssetFacts& facts,
                  const std::optional<std::string>& verified_at, const std::string& now) {
  // The variant inserted below names this asset, so the asset row goes in first. Import passes no
  // verification time and resync_asset passes the current time.
  db.prepare(
        "INSERT INTO source_assets(id,project_id,content_sha256,original_locator,file_size,width,height,format,"
        "source_profile_digest,source_hash_verified_at,created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)")
      .bind_all(asset_id, project_id, photo.content_sha256, facts.locator, as_int(photo.file_size),
                static_cast<std::int64_t>(photo.width), static_cast<std::int64_t>(photo.height), facts.format,
                facts.profile_digest, verified_at, now)
      .run();
  db.prepare(
        "INSERT INTO edit_variants(id,asset_id,name,external_software,external_variant_id,is_current,created_at) "
        "VALUES(?,?,?,NULL,NULL,1,?)")
      .bind_all(store::id(), asset_id, "original", now)
      .run();
}

// Points the photo at the master asset of its new content on the caller's transaction: an asset
// that already holds the content, the photo's own asset rewritten in place, or a new asset when
// the current one is shared with other photos (or there is none). `facts` were read from the
// photo's files before the transaction.
void resync_asset(store::Lease& db, std::string_view project_id, std::string_view photo_id,
                  const images::PreparedPhoto& photo, const AssetFacts& facts, const std::string& now) {
  std::optional<std::string> current;
  // A photo may have no alias row; `current` then stays empty, and the branches below insert an
  // alias instead of updating one.
  auto alias = db.prepare("SELECT asset_id FROM asset_aliases WHERE photo_id=?");
  alias.bind(1, photo_id);
  if (alias.step()) current = alias.text_at(0);

  // The search does not exclude the photo's current asset. When that is the one found, the alias
  // is already right and nothing is written.
  auto found_st = db.prepare("SELECT id FROM source_assets WHERE project_id=? AND content_sha256=?");
  found_st.bind(1, project_id).bind(2, photo.content_sha256);
  if (found_st.step()) {
    const std::string found = found_st.text_at(0);
    if (!current) {
      // A photo without an alias gets one here too, so that every photo keeps a master asset.
      db.prepare("INSERT INTO asset_aliases(photo_id,asset_id) VALUES(?,?)").bind(1, photo_id).bind(2, found).run();
    } else if (*current != found) {
      db.prepare("UPDATE asset_aliases SET asset_id=? WHERE photo_id=?").bind(1, found).bind(2, photo_id).run();
    }
    // The asset found keeps its own locator and representations, and the photo's former asset row
    // stays in the table.
    return;
  }

  // Counts the other photos on the current asset, because rewriting it would change their content
  // too. If A and B share asset X and A changes, the count is 1, so A gets a new asset and B stays
  // on X. If A is alone on X, the count is 0 and X is rewritten.
  std::int64_t shared = 0;
  if (current) {
    auto count = db.prepare("SELECT COUNT(*) FROM asset_aliases WHERE asset_id=? AND photo_id<>?");
    count.bind(1, *current).bind(2, photo_id).require_row();
    shared = count.int64_at(0);
  }

  std::string asset;
  if (current && shared == 0) {
    asset = *current;
    // The id and created_at are kept, so rows that refer to this asset, such as its variants, stay
    // attached to it.
    db.prepare(
          "UPDATE source_assets SET content_sha256=?,original_locator=?,file_size=?,width=?,height=?,format=?,"
          "source_profile_digest=?,source_hash_verified_at=? WHERE id=? AND project_id=?")
        .bind_all(photo.content_sha256, facts.locator, as_int(photo.file_size), static_cast<std::int64_t>(photo.width),
                  static_cast<std::int64_t>(photo.height), facts.format, facts.profile_digest, now, asset, project_id)
        .run();
  } else {
    // The photo's id cannot serve here as it does on import: it may already name the old asset. If
    // A was imported first and B shares its content, their asset has id A and B still needs it
    // after A changes.
    asset = store::id();
    insert_asset(db, asset, project_id, photo, facts, now, now);
  }

  const auto reps = representations(photo);
  for (std::size_t i = 0; i < reps.size(); ++i) {
    const store::DerivedFileFacts& file = facts.representations[i];
    // The update reports how many rows it touched. A rewritten asset normally has its rows and
    // they are reused; a new asset has none, so both kinds give 0 and are inserted below, as is a
    // kind missing from an older asset.
    const int updated =
        db.prepare(
              "UPDATE asset_representations SET width=?,height=?,file_path=?,file_size=?,created_at=? "
              "WHERE asset_id=? AND kind=?")
            .bind_all(file.width, file.height, path_text(reps[i].file), file.file_size, now, asset, reps[i].kind)
            .run();
    if (updated == 0) insert_representation(db, asset, reps[i], file, now);
  }

  // Three cases meet here. An asset rewritten in place already matches, so 0 rows move; a replaced
  // shared asset moves 1 row; a photo without an alias also moves 0.
  const int moved = db.prepare("UPDATE asset_aliases SET asset_id=? WHERE photo_id=? AND asset_id<>?")
                        .bind_all(asset, photo_id, asset)
                        .run();
  // Zero moved rows alone does not mean the alias is missing, since the in-place case gives 0 as
  // well. Testing `current` too keeps that case from inserting a second alias.
  if (moved == 0 && !current)
    db.prepare("INSERT INTO asset_aliases(photo_id,asset_id) VALUES(?,?)").bind(1, photo_id).bind(2, asset).run();
}

}  // namespace

// Opens the original and the derived files, so callers run it before they take a lease. It throws
// when the original's path cannot be turned into text, but not for an unreadable profile.
AssetFacts asset_facts(const images::PreparedPhoto& photo) {
  AssetFacts facts{store::original_locator(path_text(photo.original_path)), asset_format(photo.original_path),
                   profile_digest(photo.original_path), {}};
  const auto reps = representations(photo);
  for (std::size_t i = 0; i < reps.size(); ++i)
    facts.representations[i] = store::derived_file_facts(reps[i].file, photo.width, photo.height);
  return facts;
}

PreparedImport prepare_import(const fs::path& original, const fs::path& cache_dir) {
  images::PreparedPhoto photo = images::prepare(original, cache_dir);
  // The facts must be read while `photo` is still whole, because the return statement moves from
  // it.
  AssetFacts facts = asset_facts(photo);
  return {std::move(photo), std::move(facts)};
}

store::ImportOutcome import_photo(const store::Store& store, std::string_view project_id,
                                  const images::PreparedPhoto& photo) {
  // The facts are read while the argument is being built, so the overload called here takes its
  // lease after the file work is done.
  return import_photo(store, project_id, PreparedImport{photo, asset_facts(photo)});
}

store::ImportOutcome import_photo(const store::Store& store, std::string_view project_id,
                                  const PreparedImport& prepared) {
  path_texts(prepared.photo);  // refused before the lease is taken
  store::Lease db = store.lease();
  // One import commit of a job's thousands: the lease a formal command waits for lasts the
  // statements only. The store stays consistent; an import commit is on disk with the next synced
  // commit or checkpoint, and is lost only when the machine itself stops before that (a re-import
  // brings it back; the job syncs the log before it reports its end).
  const store::UnsyncedCommits unsynced(db);
  // `unsynced` is declared after the lease and is therefore destroyed before it, so the commit
  // setting ends while the lease is still held.
  return import_photo(db, project_id, prepared);
}

// Expects the facts to belong to this very photo and does not check it. The path lookup and the
// inserts share one transaction, so no other writer can add the same path between them.
store::ImportOutcome import_photo(store::Lease& db, std::string_view project_id, const PreparedImport& prepared) {
  const images::PreparedPhoto& photo = prepared.photo;
  const AssetFacts& facts = prepared.facts;
  const PathTexts paths = path_texts(photo);
  store::Transaction tx(db);
  agent::require_local(db, project_id);
  auto rev = db.prepare("SELECT revision FROM projects WHERE id=? AND deleted_at IS NULL");
  rev.bind(1, project_id);
  if (!rev.step()) throw AppError("NOT_FOUND", "项目不存在或已归档");
  // This is the revision before the import; it goes to the event at the end, after the project row
  // has been incremented.
  const std::int64_t revision = rev.int64_at(0);

  // The same path can have more than one row, so a row with the incoming content wins over a newer
  // one. With index 3 holding hash X and index 7 holding hash Y, an incoming X finds 3 and is
  // skipped; an incoming Z matches neither and is compared with 7, the latest.
  auto existing = db.prepare(
      "SELECT id,content_sha256,width,height,file_size FROM photos WHERE project_id=? AND original_path=? "
      "ORDER BY (content_sha256=?) DESC,import_index DESC LIMIT 1");
  existing.bind(1, project_id).bind(2, paths.original).bind(3, photo.content_sha256);
  if (existing.step()) {
    std::string existing_id = existing.text("id");
    if (existing.text("content_sha256") == photo.content_sha256) {
      // Nothing was written, so the commit merely ends the transaction. The id was copied out of
      // the row beforehand.
      tx.commit();
      return store::Skipped{std::move(existing_id)};
    }
    // Gathers both sides of the difference while the statement still stands on its row. The new
    // content is not adopted here; that takes a separate apply_photo_change.
    store::PhotoChange change;
    change.photoId = std::move(existing_id);
    change.path = paths.original;
    change.filename = photo.filename;
    change.previousSha256 = existing.text("content_sha256");
    change.incomingSha256 = photo.content_sha256;
    change.previousWidth = existing.int64("width");
    change.previousHeight = existing.int64("height");
    change.previousSize = existing.int64("file_size");
    change.incomingWidth = photo.width;
    change.incomingHeight = photo.height;
    change.incomingSize = as_int(photo.file_size);
    tx.commit();
    return store::Changed{std::move(change)};
  }

  const std::string photo_id = store::id();
  const std::string now = store::timestamp();
  // Numbering starts at 1, as COALESCE turns the NULL of an empty project into 0; with a highest
  // index of 7 the next is 8. Reading the maximum inside the write transaction keeps two imports
  // from taking the same number.
  auto next = db.prepare("SELECT COALESCE(MAX(import_index),0)+1 FROM photos WHERE project_id=?");
  next.bind(1, project_id).require_row();
  const std::int64_t index = next.int64_at(0);

  db.prepare(
        "INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,height,"
        "thumbnail_path,preview_path,created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)")
      .bind_all(photo_id, project_id, index, paths.original, photo.filename, as_int(photo.file_size),
                photo.content_sha256, static_cast<std::int64_t>(photo.width), static_cast<std::int64_t>(photo.height),
                paths.thumbnail, paths.preview, now)
      .run();
  db.prepare("INSERT INTO photo_decisions(project_id,photo_id,updated_at) VALUES(?,?,?)")
      .bind_all(project_id, photo_id, now)
      .run();

  // Equal bytes under another path reuse the asset. If A comes first, its asset has id A; a later
  // B with the same content gets its own photo and decision rows, but just an alias to A.
  std::optional<std::string> asset_id = asset_with_content(db, project_id, photo.content_sha256, photo_id);
  if (!asset_id) {
    // A new content's master asset takes the id of its first photo.
    asset_id = photo_id;
    insert_asset(db, photo_id, project_id, photo, facts, std::nullopt, now);
    const auto reps = representations(photo);
    for (std::size_t i = 0; i < reps.size(); ++i)
      insert_representation(db, photo_id, reps[i], facts.representations[i], now);
  }
  // Both cases need this row, the first photo of a content included, although its asset has the
  // same id: resync_asset finds and counts an asset's photos through the aliases.
  db.prepare("INSERT INTO asset_aliases(photo_id,asset_id) VALUES(?,?)").bind(1, photo_id).bind(2, *asset_id).run();
  // No expected revision is checked, as an import does not depend on what a caller last saw. A
  // project at 12 goes to 13, and the event below is given 12.
  db.prepare("UPDATE projects SET revision=revision+1,updated_at=? WHERE id=?").bind(1, now).bind(2, project_id).run();

  const json::Value after = {
      {"hash", photo.content_sha256}, {"index", index}, {"originalPath", paths.original}, {"photoId", photo_id}};
  pipeline::internal_event(db, project_id, "import", nullptr, after, "system_import", photo_id, revision);
  tx.commit();
  return store::Imported{photo_id};
}

// ---------------------------------------------------------------------------------------------

namespace {

// Where the project stood when the relink began to write: its revision, its kept view's mark and
// its last history row.
struct RelinkBase {
  // All three values describe the state before the relink writes. append_changes receives them to
  // work out what the relink changed.
  std::int64_t revision = 0;
  std::uint64_t stamp = 0;
  std::int64_t event_cursor = 0;
};

// The relink, with `reply` answering from the write transaction after the change, before the
// commit; nothing when the user cancelled.
template <class Reply>
auto relinked(const store::Store& store, const std::string& project_id, const std::string& photo_id,
              std::int64_t expected_revision, const RelinkPicker& pick, Reply&& reply)
    -> std::optional<std::invoke_result_t<Reply&, store::Lease&, const RelinkBase&>> {
  {
    // This early check spares the user a file dialog for a photo that is not in the project. The
    // block ends the lease before the picker runs, so the database is not held while the user
    // decides.
    store::check_project(store, project_id, false);
    store::Lease db = store.lease();
    auto st = db.prepare("SELECT 1 FROM photos WHERE id=? AND project_id=?");
    st.bind(1, photo_id).bind(2, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "照片不在该项目中");
  }

  const std::optional<images::PreparedPhoto> picked = run_blocking(pick);
  // Cancelling ends here, before any write, so the revision and the history stay as they were.
  if (!picked) return std::nullopt;
  const PathTexts paths = path_texts(*picked);

  store::Lease db = store.lease();
  store::Transaction tx(db);
  agent::require_local(db, project_id);
  // The row is read again because the project may have changed while the picker was open; the
  // first check no longer proves anything.
  auto row = db.prepare("SELECT original_path,content_sha256 FROM photos WHERE project_id=? AND id=?");
  row.bind(1, project_id).bind(2, photo_id);
  if (!row.step()) throw AppError("NOT_FOUND", "照片不属于项目");
  const std::string previous_path = row.text("original_path");
  // Equal content is what lets a relink update the paths alone and leave the photo's hash, size
  // and dimensions as they are.
  if (row.text("content_sha256") != picked->content_sha256)
    throw AppError("HASH_MISMATCH", "所选文件与原图指纹不同");

  // Must be read before raise_revision and internal_event: taken later, the stamp and cursor could
  // already include the relink, and it would be missing from the reported changes. The expected
  // revision can stand for the current one because raise_revision checks it next.
  const RelinkBase base{expected_revision, store::kept_stamp(db, project_id), pipeline::last_event(db, project_id)};
  pipeline::raise_revision(db, project_id, expected_revision, store::timestamp());
  db.prepare("UPDATE photos SET original_path=?,thumbnail_path=?,preview_path=? WHERE project_id=? AND id=?")
      .bind_all(paths.original, paths.thumbnail, paths.preview, project_id, photo_id)
      .run();
  pipeline::internal_event(db, project_id, "relink", {{"originalPath", previous_path}},
                           {{"originalPath", paths.original}}, "gui_direct", photo_id, expected_revision);
  // The reply is built on the transaction's lease, so it sees the uncommitted change and no other
  // writer's. If it throws, the commit is not reached and the relink is undone.
  auto out = reply(db, base);
  tx.commit();
  return out;
}

// The compact view of the kept `view`, from the texts kept with it when there are.
void append_compact_view(store::Lease& db, const store::Project& view, std::string& out) {
  const std::optional<std::string_view> photos = store::kept_photos_text(db, view, store::PhotoForm::Record);
  // The kept texts are used as a pair, so the events are not looked up when the photos text is
  // absent. With either one missing, the view is written out from its fields instead.
  const std::optional<std::string_view> events = photos ? store::kept_events_text(db, view) : std::nullopt;
  if (photos && events)
    store::append_compact(out, view, *photos, *events);
  else
    store::append_compact(out, view);
}

}  // namespace

std::optional<store::Project> relink_photo(const store::Store& store, const std::string& project_id,
                                           const std::string& photo_id, std::int64_t expected_revision,
                                           const RelinkPicker& pick) {
  return relinked(store, project_id, photo_id, expected_revision, pick,
                  [&](store::Lease& db, const RelinkBase&) { return store::snapshot_tx(db, project_id, std::nullopt); });
}

std::string relink_photo_text(const store::Store& store, const std::string& project_id, const std::string& photo_id,
                              std::int64_t expected_revision, const RelinkPicker& pick, bool changes) {
  const std::optional<std::string> text = relinked(
      store, project_id, photo_id, expected_revision, pick, [&](store::Lease& db, const RelinkBase& base) {
        std::string out;
        try {
          if (!changes) {
            // The whole view: the kept view with every original checked, its events from the rows.
            const std::shared_ptr<const store::Project> view = store::kept_view(db, project_id, std::nullopt, true);
            // A size estimate to avoid repeated growth, not a limit: 1000 photos and 500 events
            // reserve 4096 + 480000 + 100000 = 584096 bytes.
            out.reserve(4096 + view->photos.size() * 480 + view->events.size() * 200);
            // The events are written by the callback, and the largest 64-bit value as the bound
            // keeps it from cutting off recent ones.
            store::append_json(out, *view, [&](std::string& o) {
              store::append_events_through(db, project_id, std::numeric_limits<std::int64_t>::max(), o);
            });
            return out;
          }
          const std::shared_ptr<const store::Project> view = store::kept_view(db, project_id, std::nullopt);
          std::string written;
          // The changes go into their own buffer, so whatever was written before a false result is
          // dropped with it and cannot end up in the reply.
          if (pipeline::append_changes(db, written, *view, base.revision, base.stamp, base.event_cursor)) {
            // The wrapper text around the content takes 27 bytes in either branch, which the extra
            // 32 cover.
            out.reserve(written.size() + 32);
            out += "{\"project\":null,\"changes\":";
            out += written;
          } else {
            out.reserve(store::compact_size_hint(*view) + 32);
            out += "{\"project\":";
            append_compact_view(db, *view, out);
            out += ",\"changes\":null";
          }
          out += '}';
        } catch (const json::JsonError& e) {
          // Turns a JSON failure into the store's own error. Thrown from inside the reply, it also
          // keeps the relink from being committed.
          throw store::serialization(e);
        }
        return out;
      });
  // A cancelled relink answers with the JSON literal null, so the caller can parse the result
  // either way.
  return text ? *text : std::string("null");
}

// ---------------------------------------------------------------------------------------------

store::Project apply_photo_change(const store::Store& store, std::string_view project_id, std::string_view photo_id,
                                  std::int64_t expected_revision, const images::PreparedPhoto& photo) {
  // Comes before the facts so that an unusable path is refused before the files are read.
  const PathTexts paths = path_texts(photo);
  // The files are read before the write lock is taken, as on import.
  const AssetFacts facts = asset_facts(photo);
  store::Lease db = store.lease();
  store::Transaction tx(db);
  agent::require_local(db, project_id);
  auto row = db.prepare(
      "SELECT original_path,content_sha256,width,height,file_size FROM photos WHERE project_id=? AND id=?");
  row.bind(1, project_id).bind(2, photo_id);
  if (!row.step()) throw AppError("NOT_FOUND", "照片不属于项目");
  // The old values are copied here for the event, since the UPDATE below replaces them.
  const json::Value before = {{"fileSize", row.int64("file_size")},
                              {"height", row.int64("height")},
                              {"sha256", row.text("content_sha256")},
                              {"width", row.int64("width")}};
  // Refused before the revision is raised, so a repeated request adds neither a revision nor an
  // event.
  if (row.text("content_sha256") == photo.content_sha256)
    throw AppError("CONFLICT", "这条记录已经是文件现在的内容，无需更新");
  std::error_code ec;
  // Resolves links and relative parts, and fails when the file does not exist. A photo recorded
  // through a link to /a/b.jpg thus compares as /a/b.jpg, and the prepared path must be in that
  // resolved form to match.
  const fs::path recorded = fs::canonical(fs::path(row.text("original_path")), ec);
  if (ec) throw AppError("ORIGINAL_MISSING", "原图已失联，请先重新定位这张照片");
  if (recorded != photo.original_path) throw AppError("CONFLICT", "所选文件不是这张照片的原图");

  const std::string now = store::timestamp();
  pipeline::raise_revision(db, project_id, expected_revision, now);
  // The original path and file name are left alone, since the check above has shown that the file
  // is the same one.
  db.prepare(
        "UPDATE photos SET content_sha256=?,file_size=?,width=?,height=?,thumbnail_path=?,preview_path=? "
        "WHERE project_id=? AND id=?")
      .bind_all(photo.content_sha256, as_int(photo.file_size), static_cast<std::int64_t>(photo.width),
                static_cast<std::int64_t>(photo.height), paths.thumbnail, paths.preview, project_id, photo_id)
      .run();
  // Runs in the same transaction, so the photo's new hash and the asset it points at become
  // visible together.
  resync_asset(db, project_id, photo_id, photo, facts, now);
  const json::Value after = {{"fileSize", as_int(photo.file_size)},
                             {"height", photo.height},
                             {"path", paths.original},
                             {"sha256", photo.content_sha256},
                             {"width", photo.width}};
  pipeline::internal_event(db, project_id, "content_apply", before, after, "gui_direct", std::string(photo_id),
                           expected_revision);
  // Taken before the commit, so the view shows exactly this change, and a failure while building
  // it undoes the update.
  store::Project view = store::snapshot_tx(db, project_id, std::nullopt);
  tx.commit();
  return view;
}

}  // namespace halvesta::import
