// Culling at size, through `halvesta-headless` as the page calls it: on projects of 1,000, 10,000
// and 50,000 photos (imports of at most 10,000 each, every original a tiny JPEG of its own on
// disk), 1,000 one-photo SetPhotoRating commands sent as the page sends them ("execute_gui_command"
// compact, reply "changes"), then 100 undo and 100 redo of the last one, then "get_project" compact.
// Reported per size: the median and 95th percentile round trips, the reply bytes of a decision,
// the store's growth per command (database and log after a checkpoint, before and after the
// series), "get_project" compact's median and size, and the harness's peak resident memory.
//
// Then the edits right after a start, on the same store with a harness started again: its first
// command sent at once (the reply waits for the start-up), 2,000 one-photo ratings after it, 50
// earlier requests sent again, 101 ratings each followed by the same rating again (a command that
// changes nothing), all as the page sends them; reported: the first command's round trip and
// reply, the slowest and 99th percentile of the 2,000 and their largest reply, the repeats'
// median and largest reply, the medians of a change and of a no-change and their ratio, the
// harness's peak resident memory, then one "get_project" compact and the peak after it.
//
// Two series run only when named: SERIES=paced, on a harness started and settled, 20 one-photo
// ratings back to back, 20 sent 3 s apart (PACED=n changes both counts) and five 1,000-photo
// ratings each with its undo and redo (medians and their ratios); SERIES=import, on a copy of the
// size's store, an import of 10,000 new originals through "choose_import" and "import_photos" (IMPORT=n
// changes the count), the bytes the harness wrote to disk meanwhile (/proc's write_bytes) beside
// the store's and the cache's growth, per photo, then 2,000 one-photo ratings right after it.
//
// SERIES=export, on a copy of the size's store (its thumbnails and previews written as tiny JPEGs):
// 1,000 photos kept in one command, one export of each format (FORMATS=html,csv,... picks them),
// then EDITS=n (4,000) one-photo edits as the page sends them (ratings of the kept photos and
// decisions of the others, each a change), the same exports again, a whole "get_project"
// (`compact` false, counted as it arrives) and "list_projects" as the page asks for it; reported
// per export: its time, bytes and how far it raised the harness's peak resident memory, and the
// ratio after/before. With EXPORTS=1 the import series ends the same way: 1,000 kept, an export of
// each format (the JSON document stopped by "cancel_export" after CANCEL_S=10 s when it is still
// running), and the peak after them.
// READ_FIRST=1 reads the view compact once before each round of exports, as the workspace does.
// DD=1 times, after each JSON document, a synced dd of its bytes into the same folder beside it;
// OUT=dir writes the exports into dir.
//
// SERIES=sequence, a project's sequence after a day: on a copy of the size's store (SIZES=1500), every
// photo kept (so all in the sequence), one-photo ratings up to EVENTS=n (7,000) formal commands, a
// board and a photo book generated from the sequence, the harness started again on it; then MOVES=n
// (100) sequence moves (ReorderSequence of the current order with one photo moved a place down or
// up, as the page's ↑/↓ sends it) and as many one-photo ratings in turn. Reported: each kind's median
// and 95th percentile round trip, the harness's CPU time for each, the replies' size, and the moves'
// median over the ratings'.
//
// SIZES=1000,10000 picks sizes; KEPT=0,1000,2000 runs the first series at each size with that many
// photos kept first (in the sequence, through SetPhotoDecision commands of up to 1,000 photos, each
// count on a store of its own but for 0); COMMANDS=n changes the first series' length; SERIES=culling or
// SERIES=start runs one of the two; SLOWEST=1 also lists the slowest ten after a start or an import; KEEP=1 keeps the data homes; FIXTURES=dir keeps each size's
// store in dir and starts from it again when it is there (a store of 100,000 photos takes minutes).
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "base/uuid.h"
#include "pipeline/command_audit.h"
#include "store/asset_backfill.h"
#include "store/db.h"
#include "store/project_view.h"
#include "support/harness_client.h"

namespace fs = std::filesystem;
using namespace halvesta;

namespace {

// A 1 × 1 baseline JPEG; each file gets a comment of its own so that each hashes apart.
const unsigned char kJpeg[] = {
    0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x08, 0x06, 0x06, 0x07, 0x06, 0x05, 0x08, 0x07, 0x07, 0x07, 0x09, 0x09,
    0x08, 0x0A, 0x0C, 0x14, 0x0D, 0x0C, 0x0B, 0x0B, 0x0C, 0x19, 0x12, 0x13, 0x0F, 0x14, 0x1D, 0x1A, 0x1F, 0x1E, 0x1D,
    0x1A, 0x1C, 0x1C, 0x20, 0x24, 0x2E, 0x27, 0x20, 0x22, 0x2C, 0x23, 0x1C, 0x1C, 0x28, 0x37, 0x29, 0x2C, 0x30, 0x31,
    0x34, 0x34, 0x34, 0x1F, 0x27, 0x39, 0x3D, 0x38, 0x32, 0x3C, 0x2E, 0x33, 0x34, 0x32, 0xFF, 0xC0, 0x00, 0x0B, 0x08,
    0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0xFF, 0xC4, 0x00, 0x14, 0x10, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xDA, 0x00, 0x08,
    0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x2A, 0x9F, 0xFF, 0xD9};

std::int64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// The project "p" with `count` photos in imports of at most 10,000, each photo written as the
// import writes it (photo and decision rows, its system audit event, its asset rows), its original
// on disk.
void write_project(const fs::path& root, const fs::path& originals, int count) {
  store::Store store = store::Store::open(root / store::kDatabaseFileName);
  std::optional<store::Lease> lease(store.lease());
  store::Lease& db = *lease;
  const std::string t = store::timestamp();
  db.prepare("INSERT INTO projects(id,title,brief,created_at,updated_at) VALUES('p','基准项目','',?,?)")
      .bind(1, t)
      .bind(2, t)
      .run();
  std::int64_t revision = 1;
  for (int first = 1; first <= count; first += 10000) {
    const fs::path folder = originals / ("import-" + std::to_string(first / 10000 + 1));
    fs::create_directories(folder);
    store::Transaction tx(db);
    auto photo = db.prepare(
        "INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,height,"
        "thumbnail_path,preview_path,created_at) VALUES(?,'p',?,?,?,?,?,1,1,?,?,?)");
    auto decision = db.prepare("INSERT INTO photo_decisions(project_id,photo_id,updated_at) VALUES('p',?,?)");
    for (int i = first; i < std::min(count + 1, first + 10000); ++i) {
      const std::string id = base::uuid_v4();
      const std::string name = "IMG_" + std::to_string(100000 + i) + ".jpg";
      const fs::path original = folder / name;
      // The start marker, a comment segment holding the photo's id, then the rest of the image.
      std::string bytes = "\xFF\xD8\xFF\xFE";
      bytes += static_cast<char>((id.size() + 2) >> 8);
      bytes += static_cast<char>((id.size() + 2) & 0xff);
      bytes += id;
      bytes.append(reinterpret_cast<const char*>(kJpeg) + 2, sizeof kJpeg - 2);
      std::ofstream(original, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      const std::string digest = base::sha256_hex(bytes);
      photo.reset();
      photo.bind(1, id).bind(2, i).bind(3, original.string()).bind(4, name).bind(5, static_cast<std::int64_t>(bytes.size()));
      photo.bind(6, digest).bind(7, (root / "cache" / (digest + "-320.jpg")).string());
      photo.bind(8, (root / "cache" / (digest + "-1400.jpg")).string()).bind(9, t).run();
      decision.reset();
      decision.bind(1, id).bind(2, t).run();
      pipeline::internal_event(db, "p", "import", nullptr,
                               {{"hash", digest}, {"index", i}, {"originalPath", original.string()}, {"photoId", id}},
                               "system_import", id, revision);
      ++revision;
    }
    db.prepare("UPDATE projects SET revision=? WHERE id='p'").bind(1, revision).run();
    tx.commit();
  }
  // The asset rows an import gives each photo, so that the harness has none to add during the series.
  lease.reset();
  store::backfill_asset_domain(store);
}

// Database and log after a checkpoint (from this process: the harness holds no transaction between
// calls): the database file and the log's frames not copied back. The log is truncated when no
// reader of the harness holds it; otherwise its file keeps frames already copied, which count not.
std::int64_t checkpointed_bytes(const fs::path& root) {
  const fs::path file = root / store::kDatabaseFileName;
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 10000);
  int log = 0, copied = 0;
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
  sqlite3_stmt* st = nullptr;
  std::int64_t page = 4096;
  if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    page = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return size_of(file) + std::max(0, log - copied) * page;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::int64_t peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  return 0;
}

// Each row of `sql` on a read-only connection of the bench's own, beside a running harness: it
// copies no log back and writes nothing. A write or a checkpoint from another connection would
// make the harness read the whole project again at its next command, which is not what follows an
// import.
template <class Row>
void read_only(const fs::path& root, const char* sql, Row&& row) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((root / store::kDatabaseFileName).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The store's size as the harness's connection sees it (database and log).
std::int64_t logical_bytes(const fs::path& root) {
  std::int64_t bytes = 0;
  read_only(root, "SELECT page_count*page_size FROM pragma_page_count(),pragma_page_size()",
            [&](sqlite3_stmt* st) { bytes = sqlite3_column_int64(st, 0); });
  return bytes;
}

std::int64_t revision_in(const fs::path& root) {
  std::int64_t revision = 0;
  read_only(root, "SELECT revision FROM projects WHERE id='p'",
            [&](sqlite3_stmt* st) { revision = sqlite3_column_int64(st, 0); });
  return revision;
}

// Project "p"'s photo ids in import order.
std::vector<std::string> photo_ids(const fs::path& root) {
  std::vector<std::string> ids;
  read_only(root, "SELECT id FROM photos WHERE project_id='p' ORDER BY import_index", [&](sqlite3_stmt* st) {
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  });
  return ids;
}

struct Series {
  int photos = 0, kept = 0;
  double write_s = 0;
  std::vector<double> rating_ms, undo_ms, redo_ms, get_ms;
  std::vector<std::size_t> rating_bytes;
  std::size_t get_bytes = 0;
  std::int64_t growth_bytes = 0;
  int commands = 0;
  std::int64_t rss_kib = 0;
};

// The data home of a size: a fresh one, or the one kept under FIXTURES (written when not there).
struct Home {
  fs::path path;
  bool kept = false;
  double write_s = 0;
};

Home home_for(int count, bool reusable = true) {
  Home h;
  const char* fixtures = reusable ? std::getenv("FIXTURES") : nullptr;
  h.kept = fixtures != nullptr;
  h.path = h.kept ? fs::path(fixtures) / ("culling-" + std::to_string(count))
                  : fs::temp_directory_path() / ("halvesta-culling-" + base::uuid_v4());
  if (h.kept && fs::exists(h.path / "written")) return h;
  std::error_code ignored;
  fs::remove_all(h.path, ignored);
  const fs::path root = bench::data_root_in(h.path);
  fs::create_directories(root / "cache");
  const auto start = std::chrono::steady_clock::now();
  write_project(root, h.path / "originals", count);
  h.write_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ofstream(h.path / "written") << count << '\n';
  return h;
}

void release(const Home& h) {
  std::error_code ignored;
  if (std::getenv("KEEP") || h.kept)
    std::printf("kept %s\n", h.path.c_str());
  else
    fs::remove_all(h.path, ignored);
}

// Formal commands of project "p" as the page sends them, each timed; the revision follows the
// replies.
class Editor {
 public:
  Editor(bench::HarnessClient& harness, std::int64_t revision, std::string prefix)
      : harness_(harness), revision_(revision), prefix_(std::move(prefix)) {}
  bench::TimedReply send(const json::Value& command) {
    const std::string id = prefix_ + "-" + std::to_string(++serial_);
    const json::Value request = {{"commandId", id},        {"projectId", "p"},   {"expectedProjectRevision", revision_},
                                 {"causationId", id},      {"idempotencyKey", id}, {"command", command}};
    bench::TimedReply r =
        harness_.call("execute_gui_command", {{"request", request}, {"compact", true}, {"reply", "changes"}});
    const json::Value& envelope = r.value();
    if (!envelope["ok"].get<bool>()) throw std::runtime_error("command failed: " + json::canonical(envelope));
    revision_ = envelope["revision"];
    const json::Value& data = envelope["data"];
    history_ = data["changes"].is_object() ? data["changes"]["history"] : data["project"]["history"];
    return r;
  }
  bench::TimedReply rating(const std::vector<std::string>& photos, int rating) {
    return send({{"type", "SetPhotoRating"}, {"photoIds", photos}, {"rating", rating}});
  }
  bench::TimedReply undo() { return send({{"type", "UndoCommandGroup"}, {"transactionGroupId", history_["undoGroupId"]}}); }
  bench::TimedReply redo() { return send({{"type", "RedoCommandGroup"}, {"transactionGroupId", history_["redoGroupId"]}}); }

 private:
  bench::HarnessClient& harness_;
  std::int64_t revision_;
  json::Value history_;
  std::string prefix_;
  int serial_ = 0;
};

Series run(const Home& h, int count, int kept, int commands) {
  Series s;
  s.photos = count;
  s.kept = kept;
  s.commands = commands;
  s.write_s = h.write_s;
  const fs::path& home = h.path;
  const fs::path root = bench::data_root_in(home);
  const std::vector<std::string> photos = photo_ids(root);
  {

    bench::HarnessClient harness(home);
    Editor editor(harness, harness.call("get_project", {{"projectId", "p"}, {"compact", true}}).value()["revision"],
                  "bench");
    const auto send = [&](const json::Value& command) { return editor.send(command); };
    const auto rating = [&](int k) {
      return json::Value{{"type", "SetPhotoRating"},
                         {"photoIds", {photos[static_cast<std::size_t>(k * 7919) % photos.size()]}},
                         {"rating", 1 + k % 5}};
    };
    for (int first = 0; first < std::min<int>(kept, static_cast<int>(photos.size())); first += 1000) {
      const auto from = photos.begin() + first;
      const std::vector<std::string> ids(from, from + std::min<int>(1000, std::min<int>(kept, static_cast<int>(photos.size())) - first));
      send({{"type", "SetPhotoDecision"}, {"photoIds", ids}, {"status", "keep"}});
    }
    for (int k = 0; k < 3; ++k) send(rating(100000 + k));  // warm
    const std::int64_t before = checkpointed_bytes(root);
    for (int k = 0; k < commands; ++k) {
      const bench::TimedReply r = send(rating(k));
      s.rating_ms.push_back(r.wall_ms);
      s.rating_bytes.push_back(r.bytes);
    }
    s.growth_bytes = checkpointed_bytes(root) - before;
    for (int k = 0; k < 100; ++k) {
      s.undo_ms.push_back(editor.undo().wall_ms);
      s.redo_ms.push_back(editor.redo().wall_ms);
    }
    for (int k = 0; k < 7; ++k) {
      const bench::TimedReply r = harness.call("get_project", {{"projectId", "p"}, {"compact", true}});
      r.value();
      s.get_ms.push_back(r.wall_ms);
      s.get_bytes = r.bytes;
    }
    s.rss_kib = peak_rss_kib(harness.pid());
  }
  return s;
}

// The edits right after a start (see the top of the file).
struct AfterStart {
  double first_ms = 0;
  std::size_t first_bytes = 0;
  std::vector<double> series_ms;
  std::size_t series_bytes = 0;  // the largest reply
  std::vector<double> repeat_ms;
  std::size_t repeat_bytes = 0;
  std::vector<double> change_ms, same_ms;
  std::int64_t rss_kib = 0;
  double get_ms = 0;
  std::size_t get_bytes = 0;
  std::int64_t rss_get_kib = 0;
};

AfterStart run_after_start(const Home& h) {
  AfterStart s;
  const fs::path root = bench::data_root_in(h.path);
  const std::vector<std::string> photos = photo_ids(root);
  std::int64_t revision = revision_in(root);
  bench::HarnessClient harness(h.path, false);
  int serial = 0;
  const std::string run_id = base::uuid_v4().substr(0, 8);
  // The reply, which must succeed and, when `changed` is given, report it so.
  const auto send = [&](const json::Value& request, std::optional<bool> changed = std::nullopt) {
    bench::TimedReply r =
        harness.call("execute_gui_command", {{"request", request}, {"compact", true}, {"reply", "changes"}});
    const json::Value& envelope = r.value();
    if (!envelope["ok"].get<bool>()) throw std::runtime_error("command failed: " + json::canonical(envelope));
    if (changed && envelope["data"]["changed"].get<bool>() != *changed)
      throw std::runtime_error("unexpected changed: " + json::canonical(envelope["data"]));
    if (envelope["data"]["changes"].is_object()) revision = envelope["data"]["changes"]["revision"];
    return r;
  };
  const auto request = [&](const std::string& photo, int rating) {
    const std::string id = "start-" + run_id + "-" + std::to_string(++serial);
    return json::Value{{"commandId", id},
                       {"projectId", "p"},
                       {"expectedProjectRevision", revision},
                       {"causationId", id},
                       {"idempotencyKey", id},
                       {"command", {{"type", "SetPhotoRating"}, {"photoIds", {photo}}, {"rating", rating}}}};
  };
  std::vector<json::Value> sent;
  const auto rating_at = [&](int k) {
    sent.push_back(request(photos[static_cast<std::size_t>(k) * 7919 % photos.size()], 1 + k % 5));
    return send(sent.back());
  };
  {
    const bench::TimedReply first = rating_at(0);
    s.first_ms = first.wall_ms;
    s.first_bytes = first.bytes;
  }
  for (int k = 1; k <= 2000; ++k) {
    const bench::TimedReply r = rating_at(k);
    s.series_ms.push_back(r.wall_ms);
    s.series_bytes = std::max(s.series_bytes, r.bytes);
  }
  for (int k = 0; k < 50; ++k) {
    const bench::TimedReply r = send(sent[static_cast<std::size_t>(k) * 37 % sent.size()]);
    s.repeat_ms.push_back(r.wall_ms);
    s.repeat_bytes = std::max(s.repeat_bytes, r.bytes);
  }
  for (int k = 0; k < 101; ++k) {
    // A rating, then the same again: the second changes nothing.
    const std::string& photo = photos[(static_cast<std::size_t>(k) * 104729 + 1) % photos.size()];
    const int rating = 1 + (k + 2) % 5;
    const bench::TimedReply change = send(request(photo, rating));
    if (change.value()["data"]["changed"].get<bool>()) s.change_ms.push_back(change.wall_ms);
    s.same_ms.push_back(send(request(photo, rating), false).wall_ms);
  }
  s.rss_kib = peak_rss_kib(harness.pid());
  const bench::TimedReply r = harness.call("get_project", {{"projectId", "p"}, {"compact", true}});
  r.value();
  s.get_ms = r.wall_ms;
  s.get_bytes = r.bytes;
  s.rss_get_kib = peak_rss_kib(harness.pid());
  return s;
}

// One-photo ratings back to back and 3 s apart (the pace at which the kept view's check of the
// originals, two seconds old, is made again), then a 1,000-photo rating and its undo and redo.
struct Paced {
  std::vector<double> back_ms, paced_ms, batch_ms, undo_ms, redo_ms;
};

Paced run_paced(const Home& h) {
  Paced s;
  const fs::path root = bench::data_root_in(h.path);
  const std::vector<std::string> photos = photo_ids(root);
  const std::int64_t revision = revision_in(root);
  // Not settled by a whole "list_projects" (which a store of this size does not answer whole):
  // three ratings, then until the start-up's background work is through.
  bench::HarnessClient harness(h.path, false);
  Editor editor(harness, revision, "paced-" + base::uuid_v4().substr(0, 8));
  const auto photo = [&](int k) { return std::vector<std::string>{photos[static_cast<std::size_t>(k) * 7919 % photos.size()]}; };
  for (int k = 0; k < 3; ++k) editor.rating(photo(k), 1 + k % 5);
  harness.wait_quiet();
  const int paced = std::getenv("PACED") ? std::atoi(std::getenv("PACED")) : 20;
  for (int k = 0; k < paced; ++k) s.back_ms.push_back(editor.rating(photo(100 + k), 1 + k % 5).wall_ms);
  for (int k = 0; k < paced; ++k) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    s.paced_ms.push_back(editor.rating(photo(200 + k), 1 + k % 5).wall_ms);
  }
  const std::vector<std::string> batch(photos.begin() + static_cast<std::ptrdiff_t>(photos.size() / 2),
                                       photos.begin() + static_cast<std::ptrdiff_t>(photos.size() / 2 + 1000));
  for (int k = 0; k < 5; ++k) {
    s.batch_ms.push_back(editor.rating(batch, 1 + k % 5).wall_ms);
    s.undo_ms.push_back(editor.undo().wall_ms);
    s.redo_ms.push_back(editor.redo().wall_ms);
  }
  return s;
}

std::int64_t written_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("write_bytes:")) return std::stoll(line.substr(12));
  return 0;
}

std::int64_t folder_bytes(const fs::path& folder) {
  std::int64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) n += static_cast<std::int64_t>(it->file_size(ec));
  return n;
}

// The thumbnails and previews the store names for project "p", written as tiny JPEGs where they
// are missing: the contact sheet and the print reference embed them, the shared copy copies them.
void write_derived_files(const fs::path& root) {
  std::vector<std::string> paths;
  read_only(root, "SELECT thumbnail_path,preview_path FROM photos WHERE project_id='p'", [&](sqlite3_stmt* st) {
    for (int c = 0; c < 2; ++c) paths.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
  });
  for (const std::string& path : paths) {
    std::error_code ec;
    if (fs::exists(path, ec)) continue;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kJpeg), sizeof kJpeg);
  }
}

struct ExportFigure {
  std::string format;
  double ms = 0;
  std::uint64_t bytes = 0;
  std::int64_t peak_growth_kib = 0;  // the harness's peak after the export less its peak before
  bool cancelled = false;
  std::string refused;  // the rejection's code
  double after_dialog_ms = -1;  // a refusal: from its dialog's answer to the refusal
  double dd_ms = 0;     // with DD=1: a synced dd of the JSON document's bytes into the same folder
};

// One export of each format into `out`, the dialog answered as the page's chooser would; the JSON
// document is stopped after `cancel_after` when given and still running.
std::vector<ExportFigure> export_each(bench::HarnessClient& harness, const fs::path& out, const std::string& phase,
                                      std::optional<std::chrono::seconds> cancel_after = std::nullopt) {
  std::vector<std::string> formats{"html", "csv", "print", "sidecar", "shared", "json"};
  if (const char* env = std::getenv("FORMATS")) {
    formats.clear();
    std::stringstream in(env);
    for (std::string part; std::getline(in, part, ',');) formats.push_back(part);
  }
  fs::create_directories(out);
  std::vector<ExportFigure> figures;
  if (std::getenv("READ_FIRST")) {
    // The view read once first, as the workspace reads it after edits: the first read after a
    // formal command brings the kept view up to date, whatever read it is.
    const bench::TimedReply r = harness.call("get_project", {{"projectId", "p"}, {"compact", true}});
    std::printf("  %s get_project compact first: %.1f ms\n", phase.c_str(), r.wall_ms);
  }
  for (const std::string& format : formats) {
    const bool folder = format == "sidecar" || format == "shared";
    const std::string name = phase + "-" + std::to_string(figures.size()) + "-" + format;
    const fs::path target = folder ? out : out / (name + (format == "csv" ? ".csv" : format == "json" ? ".json" : ".html"));
    harness.send(json::canonical(json::Value{{"dialog", {target.string()}}}));
    const std::int64_t before = peak_rss_kib(harness.pid());
    json::Value args = {{"projectId", "p"}, {"format", format}, {"exportId", phase + "-" + format}};
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t id = harness.start("export_project", args);
    bool cancelled = false;
    if (cancel_after && format == "json") {
      std::this_thread::sleep_for(*cancel_after);
      cancelled = harness.call("cancel_export", {{"exportId", phase + "-" + format}}).value().get<bool>();
    }
    const bench::TimedReply r = harness.wait(id);
    ExportFigure f;
    f.format = format;
    f.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    f.cancelled = cancelled;
    if (!r.ok()) {
      // A format its own rules refuse at this size (the shared copy holds at most 10,000 photos).
      f.refused = r.line["reject"].is_object() ? r.line["reject"]["code"].get<std::string>() + " " +
                                                     r.line["reject"]["message"].get<std::string>()
                                               : "rejected";
      f.after_dialog_ms = r.after_dialog_ms;
      figures.push_back(f);
      continue;
    }
    const json::Value& receipt = r.value();
    if (receipt.is_object()) {
      std::error_code ec;
      f.bytes = folder ? static_cast<std::uint64_t>(folder_bytes(receipt["path"].get<std::string>()))
                       : fs::file_size(receipt["path"].get<std::string>(), ec);
    } else if (!cancelled) {
      throw std::runtime_error("the " + format + " export wrote nothing");
    }
    f.peak_growth_kib = peak_rss_kib(harness.pid()) - before;
    if (format == "json" && receipt.is_object() && std::getenv("DD")) {
      // The disk's pace for the same bytes into the same folder: the document copied by dd, synced.
      const fs::path copy = out / ("dd-" + name + ".bin");
      const std::string command = "dd if='" + receipt["path"].get<std::string>() + "' of='" + copy.string() +
                                  "' bs=1M conv=fsync status=none";
      // Its source read once first, untimed: dd then times the writing alone, whether or not the
      // export left its bytes in the page cache.
      if (std::system(("cat '" + receipt["path"].get<std::string>() + "' > /dev/null").c_str()) != 0)
        throw std::runtime_error("the document could not be read");
      const auto dd_started = std::chrono::steady_clock::now();
      if (std::system(command.c_str()) != 0) throw std::runtime_error("dd failed");
      f.dd_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - dd_started).count();
      fs::remove(copy);
    }
    figures.push_back(f);
  }
  return figures;
}

void print_exports(const std::string& title, const std::vector<ExportFigure>& figures,
                   const std::vector<ExportFigure>* before = nullptr) {
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const ExportFigure& f = figures[i];
    std::printf("%s %-8s %10.1f ms %12llu B  peak +%.1f MiB", title.c_str(), f.format.c_str(), f.ms,
                static_cast<unsigned long long>(f.bytes), static_cast<double>(f.peak_growth_kib) / 1024.0);
    if (before && i < before->size() && (*before)[i].ms > 0) std::printf("  (%.2fx of before)", f.ms / (*before)[i].ms);
    if (f.dd_ms > 0)
      std::printf("  (%.0f MB/s; dd of the same bytes, synced, into the same folder: %.1f ms, %.0f MB/s; ratio %.2f)",
                  static_cast<double>(f.bytes) / f.ms / 1e3, f.dd_ms, static_cast<double>(f.bytes) / f.dd_ms / 1e3,
                  f.dd_ms / f.ms);
    if (f.cancelled) std::printf("  (stopped by cancel_export)");
    if (!f.refused.empty()) std::printf("  (refused: %s)", f.refused.c_str());
    if (f.after_dialog_ms >= 0) std::printf("  (%.1f ms after its dialog's answer)", f.after_dialog_ms);
    std::printf("\n");
  }
  std::fflush(stdout);
}

// Keeps the first (at most) 1,000 photos in one command, as a selection's decision.
void keep_first(Editor& editor, const std::vector<std::string>& photos) {
  const std::vector<std::string> ids(photos.begin(), photos.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(1000, photos.size())));
  editor.send({{"type", "SetPhotoDecision"}, {"photoIds", ids}, {"status", "keep"}});
}

// A scratch data home of the series `kind`, its store a copy of `database`.
fs::path scratch_home(const std::string& kind, const fs::path& database) {
  const fs::path scratch = fs::temp_directory_path() / ("halvesta-culling-" + kind + "-" + base::uuid_v4());
  fs::create_directories(bench::data_root_in(scratch) / "cache");
  fs::copy_file(database, bench::data_root_in(scratch) / store::kDatabaseFileName);
  return scratch;
}

// An import of 10,000 new originals through the harness, on a copy of the size's store (the
// originals already imported stay where they are): its time, the bytes the harness wrote to disk
// meanwhile against the store's growth and the cache's, then 2,000 one-photo ratings right after it.
struct AfterImport {
  int imported = 0;
  double import_s = 0;
  std::int64_t written = 0, stored = 0, cached = 0;
  std::vector<double> series_ms;
  std::int64_t rss_kib = 0;
  std::vector<ExportFigure> exports;
  std::int64_t rss_exports_kib = 0;
};

AfterImport run_after_import(const Home& h) {
  AfterImport s;
  const fs::path root = bench::data_root_in(h.path);
  checkpointed_bytes(root);
  const fs::path scratch = scratch_home("import", root / store::kDatabaseFileName);
  const fs::path copy = bench::data_root_in(scratch);
  const fs::path folder = scratch / "import";
  fs::create_directories(folder);
  const int count = std::getenv("IMPORT") ? std::atoi(std::getenv("IMPORT")) : 10000;
  for (int i = 0; i < count; ++i) {
    const std::string tag = base::uuid_v4();
    std::string bytes = "\xFF\xD8\xFF\xFE";
    bytes += static_cast<char>((tag.size() + 2) >> 8);
    bytes += static_cast<char>((tag.size() + 2) & 0xff);
    bytes += tag;
    bytes.append(reinterpret_cast<const char*>(kJpeg) + 2, sizeof kJpeg - 2);
    std::ofstream(folder / ("NEW_" + std::to_string(100000 + i) + ".jpg"), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  {
    bench::HarnessClient harness(scratch, false);
    if (!harness.call("list_projects", {{"compact", true}, {"reply", "summary"}}).ok())
      throw std::runtime_error("the harness did not start");
    harness.wait_quiet();
    const std::int64_t stored_before = logical_bytes(copy);
    const std::int64_t cached_before = folder_bytes(copy / "cache");
    const std::int64_t written_before = written_bytes(harness.pid());
    harness.send(json::canonical(json::Value{{"dialog", {folder.string()}}}));
    const std::string token = harness.call("choose_import", {{"projectId", "p"}, {"folder", true}}).value();
    const auto start = std::chrono::steady_clock::now();
    const json::Value job = harness.call("import_photos", {{"projectId", "p"}, {"selectionToken", token}}).value();
    for (;;) {
      const json::Value state = harness.call("get_import_job", {{"jobId", job}}).value();
      if (state["status"] != "running") {
        s.imported = state["imported"];
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    s.import_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.written = written_bytes(harness.pid()) - written_before;
    s.stored = logical_bytes(copy) - stored_before;
    s.cached = folder_bytes(copy / "cache") - cached_before;
    const std::vector<std::string> photos = photo_ids(copy);
    Editor editor(harness, revision_in(copy), "import-" + base::uuid_v4().substr(0, 8));
    for (int k = 0; k < 2000; ++k)
      s.series_ms.push_back(
          editor.rating({photos[static_cast<std::size_t>(k) * 7919 % photos.size()]}, 1 + k % 5).wall_ms);
    s.rss_kib = peak_rss_kib(harness.pid());
    if (std::getenv("EXPORTS")) {
      write_derived_files(copy);
      keep_first(editor, photos);
      const int cancel = std::getenv("CANCEL_S") ? std::atoi(std::getenv("CANCEL_S")) : 10;
      s.exports = export_each(harness, scratch / "out", "session", std::chrono::seconds(cancel));
      s.rss_exports_kib = peak_rss_kib(harness.pid());
    }
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return s;
}

void run_exports(const Home& h, int count) {
  const fs::path root = bench::data_root_in(h.path);
  checkpointed_bytes(root);
  write_derived_files(root);
  const fs::path scratch = scratch_home("export", root / store::kDatabaseFileName);
  const fs::path copy = bench::data_root_in(scratch);
  const std::vector<std::string> photos = photo_ids(copy);
  const int edits = std::getenv("EDITS") ? std::atoi(std::getenv("EDITS")) : 4000;
  {
    bench::HarnessClient harness(scratch);
    Editor editor(harness, revision_in(copy), "export-" + base::uuid_v4().substr(0, 8));
    keep_first(editor, photos);
    const std::size_t kept = std::min<std::size_t>(1000, photos.size());
    // OUT=dir writes the exports there (a small file system, to see a refusal) instead of beside the store.
    const fs::path out = std::getenv("OUT") ? fs::path(std::getenv("OUT")) : scratch / "out";
    const auto before = export_each(harness, out, "before");
    std::printf("%d photos, %zu kept, before the edits (peak %.1f MiB):\n", count, kept,
                static_cast<double>(peak_rss_kib(harness.pid())) / 1024.0);
    print_exports("  before", before);
    // Ratings of the kept photos and decisions of the others, each one a change.
    const std::size_t others = photos.size() - kept;
    for (int k = 0; k < edits; ++k) {
      const std::size_t n = static_cast<std::size_t>(k / 2);
      if (k % 2 == 0 || others == 0)
        editor.rating({photos[n % kept]}, 1 + static_cast<int>(n / kept + 1) % 5);
      else
        editor.send({{"type", "SetPhotoDecision"},
                     {"photoIds", {photos[kept + n % others]}},
                     {"status", (n / others) % 2 ? "undecided" : "reject"}});
    }
    const std::int64_t edited = peak_rss_kib(harness.pid());
    const auto after = export_each(harness, out, "after");
    std::printf("%d photos after %d edits (peak %.1f MiB before these exports):\n", count, edits,
                static_cast<double>(edited) / 1024.0);
    print_exports("  after ", after, &before);
    const std::int64_t peak = peak_rss_kib(harness.pid());
    const bench::TimedReply whole = harness.call_counted("get_project", {{"projectId", "p"}, {"compact", false}});
    std::printf("  whole get_project: %s, %.1f ms, %.1f MB; peak %.1f MiB -> %.1f MiB\n",
                whole.ok() ? "answered" : json::canonical(whole.line).c_str(), whole.wall_ms,
                static_cast<double>(whole.bytes) / 1e6, static_cast<double>(peak) / 1024.0,
                static_cast<double>(peak_rss_kib(harness.pid())) / 1024.0);
    // The project list as the page asks for it: what the browser shows, however long the history.
    const bench::TimedReply listed = harness.call_counted("list_projects", {{"reply", "summary"}});
    std::printf("  list_projects: %s, %.1f ms, %.3f MB\n", listed.ok() ? "answered" : json::canonical(listed.line).c_str(),
                listed.wall_ms, static_cast<double>(listed.bytes) / 1e6);
    std::fflush(stdout);
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}

// A day on a copy of the size's store, then sequence moves and ratings in turn (see the top of the file).
struct SequenceDay {
  int kept = 0, commands = 0;
  double day_s = 0;
  std::vector<double> move_ms, move_cpu_ms, rating_ms, rating_cpu_ms;
  std::vector<double> move_bytes, rating_bytes;
};

SequenceDay run_sequence(const Home& h) {
  SequenceDay s;
  const fs::path root = bench::data_root_in(h.path);
  checkpointed_bytes(root);
  const int events = std::getenv("EVENTS") ? std::atoi(std::getenv("EVENTS")) : 7000;
  const int moves = std::getenv("MOVES") ? std::atoi(std::getenv("MOVES")) : 100;
  // Under FIXTURES the day is made once and each run starts from a copy of it.
  const fs::path day = h.kept ? h.path.parent_path() / (h.path.filename().string() + "-day-" + std::to_string(events)) : fs::path();
  const bool have_day = h.kept && fs::exists(day / store::kDatabaseFileName);
  const fs::path scratch = scratch_home("sequence", (have_day ? day : root) / store::kDatabaseFileName);
  const fs::path copy = bench::data_root_in(scratch);
  const std::vector<std::string> photos = photo_ids(copy);
  const std::string run_id = base::uuid_v4().substr(0, 8);
  if (!have_day) {
    // The day: every photo kept in commands of 500, then ratings, a board and a photo book.
    bench::HarnessClient harness(scratch);
    Editor editor(harness, revision_in(copy), "day-" + run_id);
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t first = 0; first < photos.size(); first += 500, ++s.commands) {
      const auto from = photos.begin() + static_cast<std::ptrdiff_t>(first);
      const std::vector<std::string> ids(from, from + static_cast<std::ptrdiff_t>(std::min<std::size_t>(500, photos.size() - first)));
      editor.send({{"type", "SetPhotoDecision"}, {"photoIds", ids}, {"status", "keep"}});
    }
    for (; s.commands < events; ++s.commands)
      editor.rating({photos[static_cast<std::size_t>(s.commands) * 7 % photos.size()]}, 1 + s.commands % 5);
    const auto uuid = [] { return base::uuid_v4(); };
    const std::string b = uuid();
    harness.call("canvas_execute",
                 {{"request",
                   {{"schemaVersion", 3}, {"commandId", b}, {"idempotencyKey", b}, {"projectId", "p"}, {"boardId", uuid()},
                    {"baseRevision", 0},
                    {"operations", json::Value::array({{{"opId", uuid()}, {"action", {{"type", "CreateBoard"}, {"data", {{"title", "day board"}}}}}}})}}}})
        .value();
    const std::string publication = uuid();
    const auto pub = [&](std::int64_t base, const json::Value& action) {
      const std::string id = uuid();
      return harness
          .call("pub_execute", {{"request",
                                 {{"schemaVersion", 3}, {"commandId", id}, {"idempotencyKey", id}, {"projectId", "p"},
                                  {"publicationId", publication}, {"baseRevision", base},
                                  {"operations", json::Value::array({{{"opId", uuid()}, {"action", action}}})}}}})
          .value();
    };
    const json::Value created = pub(0, {{"type", "Create"},
                                        {"data", {{"title", "day book"}, {"pubType", "photobook"}, {"widthMm", 210}, {"heightMm", 297}}}});
    pub(created["revision"], {{"type", "Generate"}, {"data", {{"photosPerPage", 4}}}});
    s.day_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  if (h.kept && !have_day) {
    checkpointed_bytes(copy);
    fs::create_directories(day);
    fs::copy_file(copy / store::kDatabaseFileName, day / store::kDatabaseFileName);
  }
  if (have_day) s.commands = events;
  {
    // The day's restart: the moves and the ratings in turn, each on the sequence its last reply left.
    bench::HarnessClient harness(scratch);
    const json::Value view = harness.call("get_project", {{"projectId", "p"}, {"compact", true}}).value();
    std::vector<std::string> sequence = view["sequence"];
    s.kept = static_cast<int>(sequence.size());
    if (sequence.size() < 3) throw std::runtime_error("too few photos in the sequence");
    Editor editor(harness, view["revision"], "seq-" + run_id);
    const std::string moved = sequence[1];
    const auto move = [&](int k) {
      // down, down, up, up: the photo goes back and forth between places 2 and 4
      const auto at = static_cast<std::size_t>(std::find(sequence.begin(), sequence.end(), moved) - sequence.begin());
      const std::size_t to = k % 4 < 2 ? at + 1 : at - 1;
      std::swap(sequence[at], sequence[to]);
      return editor.send({{"type", "ReorderSequence"}, {"orderedPhotoIds", sequence}});
    };
    for (int k = 0; k < 4; ++k) {  // warm
      move(k);
      editor.rating({moved}, 1 + k % 5);
    }
    for (int k = 0; k < moves; ++k) {
      const bench::TimedReply m = move(k);
      s.move_ms.push_back(m.wall_ms);
      s.move_cpu_ms.push_back(m.cpu_ms);
      s.move_bytes.push_back(static_cast<double>(m.bytes));
      const bench::TimedReply r = editor.rating({moved}, 1 + k % 5);
      s.rating_ms.push_back(r.wall_ms);
      s.rating_cpu_ms.push_back(r.cpu_ms);
      s.rating_bytes.push_back(static_cast<double>(r.bytes));
    }
    const std::vector<std::string> stored =
        harness.call("get_project", {{"projectId", "p"}, {"compact", true}}).value()["sequence"];
    if (stored != sequence) throw std::runtime_error("the stored sequence is not the one sent");
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return s;
}

void print_slowest(const std::vector<double>& ms) {
  // The slowest ten by their place, to tell periodic costs (the audit streams' levels fall at
  // multiples of 32 and 1,024) from the machine's.
  std::vector<std::size_t> order(ms.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return ms[x] > ms[y]; });
  std::printf("slowest:");
  for (std::size_t i = 0; i < std::min<std::size_t>(10, order.size()); ++i)
    std::printf(" #%zu %.1f ms", order[i] + 1, ms[order[i]]);
  std::printf("\n");
}

}  // namespace

int main() {
  std::vector<int> sizes{1000, 10000, 50000};
  if (const char* env = std::getenv("SIZES")) {
    sizes.clear();
    std::stringstream in(env);
    for (std::string part; std::getline(in, part, ',');) sizes.push_back(std::stoi(part));
  }
  std::vector<int> kept{0};
  if (const char* env = std::getenv("KEPT")) {
    kept.clear();
    std::stringstream in(env);
    for (std::string part; std::getline(in, part, ',');) kept.push_back(std::stoi(part));
  }
  const int commands = std::getenv("COMMANDS") ? std::atoi(std::getenv("COMMANDS")) : 1000;
  const std::string series = std::getenv("SERIES") ? std::getenv("SERIES") : "";
  for (int count : sizes) {
    const Home home = home_for(count);
    if (series.empty() || series == "culling") {
      std::printf("%8s %6s %9s %10s %10s %9s %9s %10s %10s %12s %9s %9s %9s\n", "photos", "kept", "write_s", "rating_ms",
                  "rating_p95", "undo_ms", "redo_ms", "reply_B", "growth_B", "get_ms", "get_MB", "rss_MiB", "commands");
      for (int keep : kept) {
        // photos kept first change the store: a count above 0 gets a fresh store of its own
        const Home own = keep == 0 ? home : home_for(count, false);
        const Series s = run(own, count, keep, commands);
        if (keep != 0) release(own);
        std::vector<double> bytes(s.rating_bytes.begin(), s.rating_bytes.end());
        std::printf("%8d %6d %9.1f %10.2f %10.2f %9.2f %9.2f %10.0f %10lld %12.1f %9.2f %9.1f %9d\n", s.photos, s.kept,
                    s.write_s, percentile(s.rating_ms, 0.5), percentile(s.rating_ms, 0.95), percentile(s.undo_ms, 0.5),
                    percentile(s.redo_ms, 0.5), percentile(bytes, 0.5),
                    static_cast<long long>(s.growth_bytes / std::max(1, s.commands)), percentile(s.get_ms, 0.5),
                    static_cast<double>(s.get_bytes) / 1e6, static_cast<double>(s.rss_kib) / 1024.0, s.commands);
        std::fflush(stdout);
      }
    }
    if (series.empty() || series == "start") {
      const AfterStart a = run_after_start(home);
      const double change = percentile(a.change_ms, 0.5), same = percentile(a.same_ms, 0.5);
      std::printf(
          "after start, %d photos: first %.1f ms (%zu B); 2,000 after it: max %.1f ms, p99 %.1f ms, median %.2f ms, "
          "largest reply %zu B; repeats: median %.2f ms, largest reply %zu B; change %.2f ms, no-change %.2f ms "
          "(%.2fx); peak RSS %.1f MiB; get_project compact %.1f ms (%.1f MB), peak RSS after it %.1f MiB\n",
          count, a.first_ms, a.first_bytes, percentile(a.series_ms, 1.0), percentile(a.series_ms, 0.99),
          percentile(a.series_ms, 0.5), a.series_bytes, percentile(a.repeat_ms, 0.5), a.repeat_bytes, change, same,
          change > 0 ? same / change : 0, static_cast<double>(a.rss_kib) / 1024.0, a.get_ms,
          static_cast<double>(a.get_bytes) / 1e6, static_cast<double>(a.rss_get_kib) / 1024.0);
      if (std::getenv("SLOWEST")) print_slowest(a.series_ms);
      std::fflush(stdout);
    }
    if (series == "paced") {
      const Paced p = run_paced(home);
      const double back = percentile(p.back_ms, 0.5), paced = percentile(p.paced_ms, 0.5);
      const double batch = percentile(p.batch_ms, 0.5), undo = percentile(p.undo_ms, 0.5), redo = percentile(p.redo_ms, 0.5);
      std::printf(
          "paced, %d photos: back to back median %.2f ms (max %.1f), 3 s apart median %.2f ms (max %.1f) (%.2fx); "
          "1,000-photo rating median %.1f ms, undo %.1f ms (%.2fx), redo %.1f ms (%.2fx)\n",
          count, back, percentile(p.back_ms, 1.0), paced, percentile(p.paced_ms, 1.0), back > 0 ? paced / back : 0, batch,
          undo, batch > 0 ? undo / batch : 0, redo, batch > 0 ? redo / batch : 0);
      std::fflush(stdout);
    }
    if (series == "import") {
      const AfterImport a = run_after_import(home);
      const double n = std::max(1, a.imported);
      std::printf(
          "after an import, %d photos + %d: import %.1f s; the harness wrote %.1f KB a photo, the store grew %.2f KB "
          "and the cache %.2f KB a photo; 2,000 after it: max %.1f ms, p99 %.1f ms, median %.2f ms; peak RSS %.1f MiB\n",
          count, a.imported, a.import_s, static_cast<double>(a.written) / n / 1e3, static_cast<double>(a.stored) / n / 1e3,
          static_cast<double>(a.cached) / n / 1e3, percentile(a.series_ms, 1.0), percentile(a.series_ms, 0.99),
          percentile(a.series_ms, 0.5), static_cast<double>(a.rss_kib) / 1024.0);
      if (std::getenv("SLOWEST")) print_slowest(a.series_ms);
      if (!a.exports.empty()) {
        print_exports("  session", a.exports);
        std::printf("  peak RSS after the exports %.1f MiB\n", static_cast<double>(a.rss_exports_kib) / 1024.0);
      }
      std::fflush(stdout);
    }
    if (series == "sequence") {
      const SequenceDay d = run_sequence(home);
      const double move = percentile(d.move_ms, 0.5), rating = percentile(d.rating_ms, 0.5);
      std::printf(
          "sequence, %d photos, %d in the sequence, %d commands in the day (%.1f s): move median %.2f ms, p95 %.2f ms, "
          "harness CPU %.2f ms, reply %.0f B; rating median %.2f ms, p95 %.2f ms, harness CPU %.2f ms, reply %.0f B; "
          "move / rating %.2fx (CPU %.2fx)\n",
          count, d.kept, d.commands, d.day_s, move, percentile(d.move_ms, 0.95), percentile(d.move_cpu_ms, 0.5),
          percentile(d.move_bytes, 0.5), rating, percentile(d.rating_ms, 0.95), percentile(d.rating_cpu_ms, 0.5),
          percentile(d.rating_bytes, 0.5), rating > 0 ? move / rating : 0,
          percentile(d.rating_cpu_ms, 0.5) > 0 ? percentile(d.move_cpu_ms, 0.5) / percentile(d.rating_cpu_ms, 0.5) : 0);
      std::fflush(stdout);
    }
    if (series == "export") run_exports(home, count);
    release(home);
  }
  return 0;
}
