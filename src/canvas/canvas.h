#pragma once
// The board model: the records through which every subsystem reads boards, their mapping from
// result rows, their JSON forms, and the rectangle rule of node geometry.
//
// Writing: `append_json` writes a record straight to compact JSON text in field order (replies);
// `to_value` gives the same record as a generic value, whose members sort by key (callers that
// embed, compare or hash it). Reading (`Board`, `CanvasNode`, `InkPoint`) takes the object form
// or the positional array form and throws json::JsonError naming what is wrong.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "store/db.h"

#include "canvas/canvas.records.h"

// ---- declarations ----------------------------------------------------------------------------
// Each record's fields, once (base/record): its text and value forms, its reader and its row
// mapping follow.
#include "canvas/canvas.declarations.h"

namespace halvesta::canvas {

// Row mapping by column name (extra columns are ignored). A NULL in a required field or a value
// of the wrong storage class fails with "DATABASE"; `locked`, `visible` and `resolved` are true
// for any non-zero value.
Board board_from_row(const store::Statement& row);
CanvasNode node_from_row(const store::Statement& row);
BoardAnnotation annotation_from_row(const store::Statement& row);
CanvasPhotoSource photo_source_from_row(const store::Statement& row);
// Every row a statement yields, its columns found once.
std::vector<Board> boards_from(store::Statement& st);
std::vector<CanvasNode> nodes_from(store::Statement& st);
std::vector<BoardAnnotation> annotations_from(store::Statement& st);
std::vector<CanvasPhotoSource> photo_sources_from(store::Statement& st);
// Every row a statement yields, mapped as above into one record that is reused for each row, so a
// reply can be written from the rows without keeping them all.
void each_node(store::Statement& st, const std::function<void(const CanvasNode&)>& each);
void each_annotation(store::Statement& st, const std::function<void(const BoardAnnotation&)>& each);
void each_photo_source(store::Statement& st, const std::function<void(const CanvasPhotoSource&)>& each);

// Compact JSON text in field order, appended to `out`. A text that is not UTF-8 or a non-finite
// number throws json::JsonError.
template <record::Declared Record>
void append_json(std::string& out, const Record& r) {
  record::append(out, r);
}

template <typename Record>
void append_json(std::string& out, const std::vector<Record>& records) {
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    append_json(out, records[i]);
  }
  out += ']';
}

// The same record as a generic value (members sorted by key).
template <record::Declared Record>
json::Value to_value(const Record& r) {
  return record::value_form(r);
}

// Strict reading: every required key present, optional keys absent or null, floats from any
// number, integers only from integers, booleans only from true/false, texts only from strings.
// `Board` and `CanvasNode` ignore unknown keys; `InkPoint` refuses them.
Board read_board(const json::Value& value);
CanvasNode read_node(const json::Value& value);
InkPoint read_ink_point(const json::Value& value);

// A node rectangle: all four finite with magnitude at most 1e9, width and height above zero;
// else "VALIDATION_ERROR" "节点位置须为有限数值，尺寸须大于零".
void validate_rectangle(double x, double y, double width, double height);

// A writer failure as the serialization error of the formal paths ("VALIDATION_ERROR").
AppError writer_failure(const json::JsonError& failure);
// Runs a writer of JSON text and returns the text; a writer failure becomes `writer_failure`.
template <typename Write>
std::string written_text(Write&& write) {
  std::string out;
  try {
    write(out);
  } catch (const json::JsonError& e) {
    throw writer_failure(e);
  }
  return out;
}

}  // namespace halvesta::canvas
