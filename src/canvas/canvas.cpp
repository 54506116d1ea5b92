/*
 * Binds the generic row mapping and record reading to the board's record types, so callers need
 * only plain functions. The rectangle check is the one rule worked out here.
 */
#include "canvas/canvas.h"

#include <cmath>
#include <vector>

#include "base/record.h"
#include "store/json_text.h"
#include "store/record_rows.h"

namespace halvesta::canvas {

AppError writer_failure(const json::JsonError& failure) { return store::serialization(failure); }

// These single-row forms neither step nor reset: the statement must already stand on a row.
Board board_from_row(const store::Statement& row) { return store::row_of<Board>(row); }
CanvasNode node_from_row(const store::Statement& row) { return store::row_of<CanvasNode>(row); }
BoardAnnotation annotation_from_row(const store::Statement& row) { return store::row_of<BoardAnnotation>(row); }
CanvasPhotoSource photo_source_from_row(const store::Statement& row) { return store::row_of<CanvasPhotoSource>(row); }

std::vector<Board> boards_from(store::Statement& st) { return store::rows_of<Board>(st); }
std::vector<CanvasNode> nodes_from(store::Statement& st) { return store::rows_of<CanvasNode>(st); }
std::vector<BoardAnnotation> annotations_from(store::Statement& st) { return store::rows_of<BoardAnnotation>(st); }
std::vector<CanvasPhotoSource> photo_sources_from(store::Statement& st) {
  return store::rows_of<CanvasPhotoSource>(st);
}

// The record handed to `each` is overwritten by the next row, so a callback must copy what it
// wants to keep.
void each_node(store::Statement& st, const std::function<void(const CanvasNode&)>& each) {
  store::each_row_of(st, each);
}
void each_annotation(store::Statement& st, const std::function<void(const BoardAnnotation&)>& each) {
  store::each_row_of(st, each);
}
void each_photo_source(store::Statement& st, const std::function<void(const CanvasPhotoSource&)>& each) {
  store::each_row_of(st, each);
}

// The board records name their struct's length for any array of another length.
Board read_board(const json::Value& value) { return record::read<Board>(value, record::ArrayForm::Named); }
CanvasNode read_node(const json::Value& value) { return record::read<CanvasNode>(value, record::ArrayForm::Named); }
InkPoint read_ink_point(const json::Value& value) {
  return record::read<InkPoint>(value, record::ArrayForm::Named);
}

void validate_rectangle(double x, double y, double width, double height) {
  constexpr double kLimit = 1e9;
  bool ok = true;
  // NaN and the infinities fail `isfinite`; a magnitude of exactly 1e9 passes.
  for (double v : {x, y, width, height}) ok = ok && std::isfinite(v) && std::fabs(v) <= kLimit;
  // Positions may be zero or negative, sizes may not: x 0, y -5, width 10 and height 0 is refused
  // for its height alone.
  ok = ok && width > 0 && height > 0;
  if (!ok) throw AppError("VALIDATION_ERROR", "节点位置须为有限数值，尺寸须大于零");
}

}  // namespace halvesta::canvas
