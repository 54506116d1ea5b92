/*
 * Writes test rows straight into the canvas tables through the caller's lease, binding the values
 * tests vary by position and fixing the rest in the SQL text. The four functions keep no state and
 * start no transaction themselves, so several calls can build up one board.
 */
#include "support/canvas_rows.h"

namespace halvesta::testing {

void insert_board(store::Lease& db, const BoardRow& r) {
  db.prepare(
        "INSERT INTO boards(id,project_id,title,state,created_at,updated_at,owning_task_id) VALUES(?,?,?,?,?,?,?)")
      .bind(1, r.id)
      .bind(2, r.project_id)
      .bind(3, r.title.empty() ? r.id : r.title)
      .bind(4, r.state)
      .bind(5, r.created_at)
      .bind(6, r.updated_at)
      .bind(7, r.owning_task_id)
      .run();
}

void insert_node(store::Lease& db, const NodeRow& r) {
  // Both timestamps are literals standing between the thirteenth and fourteenth placeholders, so
  // `children_json`, the sixteenth column, is bound as 14.
  store::Statement st = db.prepare(
      "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,rotation,z_order,asset_id,content_json,"
      "locked,visible,created_at,updated_at,children_json) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,'2026-01-01T10:00:00+00:00',"
      "'2026-01-01T10:00:00+00:00',?)");
  st.bind(1, r.id).bind(2, r.board_id).bind(3, r.node_type).bind(4, r.x).bind(5, r.y).bind(6, r.width);
  st.bind(7, r.height).bind(8, r.rotation).bind(9, r.z_order).bind(10, r.asset_id).bind(11, r.content_json);
  st.bind(12, r.locked ? 1 : 0).bind(13, r.visible ? 1 : 0).bind(14, r.children_json);
  st.run();
}

void insert_annotation(store::Lease& db, const AnnotationRow& r) {
  // Anchor, position and author are fixed in the SQL, which is why the body is bound as 3 though
  // it is the seventh column.
  db.prepare(
        "INSERT INTO board_annotations(id,board_id,anchor_type,x,y,author,body,resolved,created_at,visible) "
        "VALUES(?,?,'board',1.5,2.0,'ana',?,?,?,?)")
      .bind(1, r.id)
      .bind(2, r.board_id)
      .bind(3, r.body)
      .bind(4, r.resolved ? 1 : 0)
      .bind(5, r.created_at)
      .bind(6, r.visible ? 1 : 0)
      .run();
}

void insert_asset(store::Lease& db, const std::string& id, const std::string& project_id,
                  const std::string& content_sha256, const std::vector<std::string>& photo_ids) {
  db.prepare(
        "INSERT INTO source_assets(id,project_id,content_sha256,original_locator,file_size,width,height,created_at) "
        "VALUES(?,?,?,'[]',1,1,1,'2026-01-01T10:00:00+00:00')")
      .bind(1, id)
      .bind(2, project_id)
      .bind(3, content_sha256)
      .run();
  // One alias row for each photo, written after the asset it names; an empty list leaves the asset
  // without aliases.
  for (const std::string& photo : photo_ids)
    db.prepare("INSERT INTO asset_aliases(photo_id,asset_id) VALUES(?,?)").bind(1, photo).bind(2, id).run();
}

}  // namespace halvesta::testing
