#include "canvas/snapshot.h"

#include "canvas/board_reads.h"

namespace halvesta::canvas {

CanvasSnapshot canvas_snapshot(const store::Store& store, std::string_view project_id, std::string_view board_id) {
  store::Lease db = store.lease();
  // A deferred transaction: the four reads see one committed state and take no write lock.
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  CanvasSnapshot snap;
  {
    store::Statement st = db.prepare("SELECT * FROM boards WHERE id=? AND project_id=?");
    st.bind(1, board_id).bind(2, project_id);
    if (!st.step()) throw AppError("NOT_FOUND", "画布不存在");
    snap.board = board_from_row(st);
  }
  {
    store::Statement st = db.prepare("SELECT * FROM canvas_nodes WHERE board_id=? AND visible=1 ORDER BY z_order,rowid");
    st.bind(1, board_id);
    snap.nodes = nodes_from(st);
  }
  {
    store::Statement st =
        db.prepare("SELECT * FROM board_annotations WHERE board_id=? AND visible=1 ORDER BY created_at,rowid");
    st.bind(1, board_id);
    snap.annotations = annotations_from(st);
  }
  {
    store::Statement st = db.prepare(
        "SELECT a.id AS asset_id,MIN(p.thumbnail_path) AS thumbnail_path,MIN(p.width) AS width,"
        "MIN(p.height) AS height FROM canvas_nodes n JOIN source_assets a ON a.id=n.asset_id AND a.project_id=? "
        "JOIN asset_aliases alias ON alias.asset_id=a.id JOIN photos p ON p.id=alias.photo_id AND "
        "p.project_id=a.project_id WHERE n.board_id=? AND n.visible=1 AND n.node_type='photo' GROUP BY a.id");
    st.bind(1, project_id).bind(2, board_id);
    snap.photoSources = photo_sources_from(st);
  }
  tx.commit();
  return snap;
}

namespace {

std::size_t text_size(const std::optional<std::string>& t) { return t ? t->size() : 0; }

// About the reply's length, so the text grows into one allocation instead of doubling through
// copies of megabytes.
std::size_t reply_estimate(const CanvasSnapshot& s) {
  std::size_t n = 512;
  for (const CanvasNode& v : s.nodes)
    n += 400 + v.id.size() + v.boardId.size() + text_size(v.assetId) + text_size(v.renditionRef) +
         2 * (text_size(v.contentJson) + text_size(v.styleJson) + text_size(v.childrenJson));
  for (const BoardAnnotation& a : s.annotations) n += 300 + text_size(a.nodeId) + a.author.size() + 2 * a.body.size();
  for (const CanvasPhotoSource& p : s.photoSources) n += 100 + p.assetId.size() + p.thumbnailPath.size();
  return n;
}

}  // namespace

void append_json(std::string& out, const CanvasSnapshot& s) {
  out.reserve(out.size() + reply_estimate(s));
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
