/*
 * Seeds a project and a large board through the caller's lease, with every value derived from an
 * index so that runs are alike. Photos come first, each tied to a master asset by an alias,
 * because the board's photo nodes refer to assets and not to photos. It opens no transaction
 * itself; the caller decides.
 */
#include "support/board_fixture.h"

#include <optional>

#include "base/json.h"
#include "store/json_text.h"

namespace halvesta::bench {

using json::Value;

std::string board_photo(int i) { return "photo-" + std::to_string(i); }

void write_board_project(store::Lease& db, int photos, const std::string& state) {
  db.exec("INSERT INTO projects(id,title,created_at,updated_at) VALUES('p','P','t','t')");
  for (int i = 0; i < photos; ++i) {
    db.prepare("INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,"
               "height,thumbnail_path,preview_path,created_at) VALUES(?,'p',?,?,'a.jpg',1,?,10,10,'/t','/p','t')")
        .bind(1, board_photo(i))
        .bind(2, i)
        .bind(3, "/o/" + std::to_string(i))
        .bind(4, store::fingerprint(Value(board_photo(i))))
        .run();
    // The asset takes the same content hash as its photo.
    db.prepare("INSERT INTO source_assets(id,project_id,content_sha256,original_locator,file_size,width,height,created_at) "
               "VALUES(?,'p',?,'[]',1,1,1,'t')")
        .bind(1, "asset-" + std::to_string(i))
        .bind(2, store::fingerprint(Value(board_photo(i))))
        .run();
    db.prepare("INSERT INTO asset_aliases(photo_id,asset_id) VALUES(?,?)")
        .bind(1, board_photo(i))
        .bind(2, "asset-" + std::to_string(i))
        .run();
  }
  db.prepare("INSERT INTO boards(id,project_id,title,state,created_at,updated_at) VALUES('pb','p','Person',?,'t','t')")
      .bind(1, state)
      .run();
  auto node = db.prepare(
      "INSERT INTO canvas_nodes(id,board_id,node_type,x,y,width,height,z_order,asset_id,content_json,children_json,"
      "created_at,updated_at) VALUES(?,'pb',?,?,?,200,150,?,?,?,?,'t','t')");
  // Group 19 holds n10 to n18, rows already written by then. Node 43 is in column 3 of row 1, at x
  // 660 and y 170, which leaves gaps of 20 between nodes.
  for (int i = 0; i < kBoardNodes; ++i) {
    const bool group = i % 10 == 9;
    const bool has_photo = !group && i % 2 == 0;
    Value children = Value::array();
    for (int k = i - 9; group && k < i; ++k) children.push_back("n" + std::to_string(k));
    node.reset();
    node.bind(1, "n" + std::to_string(i)).bind(2, group ? "group" : has_photo ? "photo" : "text");
    node.bind(3, static_cast<double>(i % 40) * 220).bind(4, static_cast<double>(i / 40) * 170).bind(5, i);
    // `photos` must be above zero. With 300 photos, node 602 shows asset-2.
    node.bind(6, has_photo ? std::optional<std::string>("asset-" + std::to_string(i % photos)) : std::nullopt);
    // Photo nodes store NULL here; groups get the text content as well.
    node.bind(7, has_photo ? std::optional<std::string>() : std::optional<std::string>(R"({"text":"说明文字"})"));
    node.bind(8, group ? std::optional<std::string>(store::encode(children)) : std::nullopt);
    node.run();
  }
}

}  // namespace halvesta::bench
