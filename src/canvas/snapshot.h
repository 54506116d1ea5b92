#pragma once
// The board snapshot: everything the board view draws, read from one committed state.
#include <string>
#include <string_view>
#include <vector>

#include "canvas/canvas.h"
#include "store/db.h"

namespace halvesta::canvas {

struct CanvasSnapshot {
  Board board;
  std::vector<CanvasNode> nodes;              // visible, by `z_order` then insertion
  std::vector<BoardAnnotation> annotations;   // visible, by `created_at` then insertion
  std::vector<CanvasPhotoSource> photoSources;  // one per asset of the visible photo nodes
};

// Reads the board of the project in one read transaction; "NOT_FOUND" "画布不存在" when the
// board is not in the project, "DATABASE" for any failing read or unmappable row.
CanvasSnapshot canvas_snapshot(const store::Store& store, std::string_view project_id, std::string_view board_id);

// {"board","nodes","annotations","photoSources"}, each record in its field order.
void append_json(std::string& out, const CanvasSnapshot& snapshot);

// The same reads written straight to that text, row by row, without keeping the records: the
// reply of "canvas_snapshot". It fails as `canvas_snapshot` and `append_json` fail together
// (an unmappable row "DATABASE" first, then a record that cannot be written), with no text.
std::string snapshot_text(const store::Store& store, std::string_view project_id, std::string_view board_id);

}  // namespace halvesta::canvas
