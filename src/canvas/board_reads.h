#pragma once
// The read commands of the board view: a project's boards, and one board's visible nodes,
// visible comments and the display sources of its photo assets. Each runs one statement outside
// any transaction and answers the records as compact JSON text; an unknown id answers []. The
// display sources of a list of assets read the same way on a caller's transaction.
#include <string>
#include <string_view>
#include <vector>

#include "canvas/canvas.h"
#include "store/db.h"

namespace halvesta::canvas {

// The records as the JSON text of an array.
template <typename Record>
std::string array_text(const std::vector<Record>& records) {
  return written_text([&](std::string& out) { append_json(out, records); });
}

// Every board of the project, oldest first, equal `created_at` in insertion order.
std::vector<Board> list_boards(const store::Store& store, std::string_view project_id);
// The visible nodes of the board by `z_order`.
std::vector<CanvasNode> board_nodes(const store::Store& store, std::string_view board_id);
// The visible comments of the board, resolved ones included, oldest first.
std::vector<BoardAnnotation> board_annotations(const store::Store& store, std::string_view board_id);
// One element per asset of the board's project shown by a visible photo node of the board that
// has a photo of that project: the smallest thumbnail path, width and height over those photos.
std::vector<CanvasPhotoSource> board_photo_sources(const store::Store& store, std::string_view board_id);
// One element per asset of `asset_ids` (a JSON array of ids, repeats allowed) that has a photo of
// the project, by asset id: the smallest thumbnail path, width and height over those photos.
std::vector<CanvasPhotoSource> asset_photo_sources(store::Lease& tx, std::string_view project_id,
                                                   const json::Value& asset_ids);

}  // namespace halvesta::canvas
