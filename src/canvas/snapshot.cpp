#include "canvas/snapshot.h"

#include <optional>

#include "canvas/board_reads.h"

namespace halvesta::canvas {
namespace {

// The snapshot's four reads, one after another in one deferred transaction: the reads see one
// committed state and take no write lock. `visit` gets the board, then the statements of the
// nodes, the comments and the photo sources, each to step through.
template <typename Visit>
void read_snapshot(const store::Store& store, std::string_view project_id, std::string_view board_id, Visit& visit) {
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  {
    store::Statement st = db.prepare("SELECT * FROM boards WHERE id=? AND project_id=?");
    st.bind(1, board_id).bind(2, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "画布不存在");
    visit.board(db, board_from_row(st));
  }
  {
    store::Statement st = db.prepare("SELECT * FROM canvas_nodes WHERE board_id=? AND visible=1 ORDER BY z_order,rowid");
    st.bind(1, board_id);
    visit.nodes(st);
  }
  {
    store::Statement st =
        db.prepare("SELECT * FROM board_annotations WHERE board_id=? AND visible=1 ORDER BY created_at,rowid");
    st.bind(1, board_id);
    visit.annotations(st);
  }
  {
    // From the board's nodes (the project's terms are filters, never where the read starts).
    store::Statement st = db.prepare(
        "SELECT a.id AS asset_id,MIN(p.thumbnail_path) AS thumbnail_path,MIN(p.width) AS width,"
        "MIN(p.height) AS height FROM canvas_nodes n JOIN source_assets a ON a.id=n.asset_id AND +a.project_id=? "
        "JOIN asset_aliases alias ON alias.asset_id=a.id JOIN photos p ON p.id=alias.photo_id AND "
        "+p.project_id=a.project_id WHERE n.board_id=? AND n.visible=1 AND n.node_type='photo' GROUP BY a.id");
    st.bind(1, project_id).bind(2, board_id);
    visit.photo_sources(st);
  }
  tx.commit();
}

struct Collect {
  CanvasSnapshot snap;
  void board(store::Lease&, Board b) { snap.board = std::move(b); }
  void nodes(store::Statement& st) { snap.nodes = nodes_from(st); }
  void annotations(store::Statement& st) { snap.annotations = annotations_from(st); }
  void photo_sources(store::Statement& st) { snap.photoSources = photo_sources_from(st); }
};

// Writes each record as its row is mapped. A record that cannot be written is remembered and the
// rows are still read to the end, so an unmappable row later on is reported as the collected path
// reports it ("DATABASE" before any writer failure, the first of each kind).
struct Write {
  std::string out;
  std::optional<json::JsonError> failure;

  template <typename Record>
  void record(const Record& r) {
    try {
      append_json(out, r);
    } catch (const json::JsonError& e) {
      if (!failure) failure = e;
    }
  }
  template <typename Record>
  void list(store::Statement& st, void (*each)(store::Statement&, const std::function<void(const Record&)>&)) {
    out += '[';
    bool first = true;
    each(st, [&](const Record& r) {
      if (!first) out += ',';
      first = false;
      record(r);
    });
    out += ']';
  }

  void board(store::Lease& db, const Board& b) {
    // Sized once from the board's row counts (visible or not: the index answers them alone).
    store::Statement counts = db.prepare(
        "SELECT (SELECT COUNT(*) FROM canvas_nodes WHERE board_id=?1),"
        "(SELECT COUNT(*) FROM board_annotations WHERE board_id=?1)");
    counts.bind(1, b.id);
    counts.require_row();
    out.reserve(1024 + 640 * static_cast<std::size_t>(counts.int64_at(0)) +
                384 * static_cast<std::size_t>(counts.int64_at(1)));
    out += R"({"board":)";
    record(b);
  }
  void nodes(store::Statement& st) {
    out += R"(,"nodes":)";
    list<CanvasNode>(st, each_node);
  }
  void annotations(store::Statement& st) {
    out += R"(,"annotations":)";
    list<BoardAnnotation>(st, each_annotation);
  }
  void photo_sources(store::Statement& st) {
    out += R"(,"photoSources":)";
    list<CanvasPhotoSource>(st, each_photo_source);
    out += '}';
  }
};

}  // namespace

CanvasSnapshot canvas_snapshot(const store::Store& store, std::string_view project_id, std::string_view board_id) {
  Collect collect;
  read_snapshot(store, project_id, board_id, collect);
  return std::move(collect.snap);
}

std::string snapshot_text(const store::Store& store, std::string_view project_id, std::string_view board_id) {
  Write write;
  read_snapshot(store, project_id, board_id, write);
  if (write.failure) throw writer_failure(*write.failure);
  return std::move(write.out);
}

void append_json(std::string& out, const CanvasSnapshot& s) {
  out += R"({"board":)";
  append_json(out, s.board);
  out += R"(,"nodes":)";
  append_json(out, s.nodes);
  out += R"(,"annotations":)";
  append_json(out, s.annotations);
  out += R"(,"photoSources":)";
  append_json(out, s.photoSources);
  out += '}';
}

}  // namespace halvesta::canvas
