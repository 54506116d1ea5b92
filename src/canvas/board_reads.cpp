/*
 * Runs the fixed queries behind the board view and turns their rows into records with the canvas
 * row mappers. The functions that take the store share one helper, which leases a connection and
 * binds a single id; the last one uses the caller's lease, so it sees that caller's uncommitted
 * changes.
 */
#include "canvas/board_reads.h"

#include "store/json_text.h"

namespace halvesta::canvas {
namespace {

template <typename Map>
auto read_by_id(const store::Store& store, std::string_view sql, std::string_view id, Map map) {
  // The lease is declared before the statement, so the statement is destroyed first, while its
  // connection is still held. Both end on return, so `map` must give back records that own their
  // data.
  store::Lease db = store.lease();
  store::Statement st = db.prepare(sql);
  st.bind(1, id);
  return map(st);
}

}  // namespace

std::vector<Board> list_boards(const store::Store& store, std::string_view project_id) {
  return read_by_id(store,
                    "SELECT id, project_id, title, state, owning_task_id, revision, created_at, updated_at "
                    "FROM boards WHERE project_id=? ORDER BY created_at,rowid",
                    project_id, boards_from);
}

std::vector<CanvasNode> board_nodes(const store::Store& store, std::string_view board_id) {
  // Equal `z_order` in insertion order: the index on (board_id, z_order) yields rowid order
  // within one value, and the explicit tie-break keeps it so.
  return read_by_id(store,
                    "SELECT id, board_id, node_type, x, y, width, height, rotation, z_order, asset_id, "
                    "rendition_ref, content_json, style_json, children_json, locked, visible, created_at, "
                    "updated_at FROM canvas_nodes WHERE board_id=? AND visible=1 ORDER BY z_order,rowid",
                    board_id, nodes_from);
}

std::vector<BoardAnnotation> board_annotations(const store::Store& store, std::string_view board_id) {
  return read_by_id(store,
                    "SELECT id, board_id, anchor_type, x, y, node_id, nx, ny, author, body, resolved, created_at "
                    "FROM board_annotations WHERE board_id=? AND visible=1 ORDER BY created_at,rowid",
                    board_id, annotations_from);
}

std::vector<CanvasPhotoSource> board_photo_sources(const store::Store& store, std::string_view board_id) {
  // An asset may have several aliases and be shown by several nodes; grouping folds these into one
  // row. Each MIN works on its own column: photos of 400x300 and 300x400 give 300 and 300.
  return read_by_id(store,
                    "SELECT a.id AS asset_id, MIN(p.thumbnail_path) AS thumbnail_path, MIN(p.width) AS width, "
                    "MIN(p.height) AS height FROM boards b JOIN canvas_nodes n ON n.board_id=b.id "
                    "JOIN source_assets a ON a.id=n.asset_id AND a.project_id=b.project_id "
                    "JOIN asset_aliases alias ON alias.asset_id=a.id "
                    "JOIN photos p ON p.id=alias.photo_id AND p.project_id=b.project_id "
                    "WHERE b.id=? AND n.node_type='photo' AND n.visible=1 GROUP BY a.id",
                    board_id, photo_sources_from);
}

std::vector<CanvasPhotoSource> asset_photo_sources(store::Lease& tx, std::string_view project_id,
                                                   const json::Value& asset_ids) {
  // The unary plus keeps SQLite from using an index for those project comparisons, leaving the
  // asset ids to drive the search. IN tests membership, so a repeated id adds no row.
  store::Statement st = tx.prepare(
      "SELECT a.id AS asset_id,MIN(p.thumbnail_path) AS thumbnail_path,MIN(p.width) AS width,MIN(p.height) AS "
      "height FROM source_assets a JOIN asset_aliases alias ON alias.asset_id=a.id JOIN photos p ON "
      "p.id=alias.photo_id AND +p.project_id=a.project_id WHERE +a.project_id=? AND a.id IN(SELECT value FROM "
      "json_each(?)) GROUP BY a.id");
  // The ids travel as one JSON parameter, so the statement text is the same for a list of any
  // length.
  st.bind(1, project_id).bind(2, store::encode(asset_ids));
  return photo_sources_from(st);
}

}  // namespace halvesta::canvas
