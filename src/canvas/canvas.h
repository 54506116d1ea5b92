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

namespace halvesta::canvas {

// One row of `boards` without its viewport columns. Snake-case JSON keys.
struct Board {
  std::string id;
  std::string project_id;
  std::string title;
  std::string state;  // "draft", "official" or "frozen"
  std::optional<std::string> owning_task_id;
  std::int64_t revision = 1;
  std::string created_at;
  std::string updated_at;  // RFC 3339, or SQLite's datetime('now') form when a trigger wrote it
};

// One row of `canvas_nodes`.
struct CanvasNode {
  std::string id;
  std::string boardId;
  std::string nodeType;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double rotation = 0;
  std::int64_t zOrder = 0;
  std::optional<std::string> assetId;
  std::optional<std::string> renditionRef;
  std::optional<std::string> contentJson;  // JSON texts, carried as strings
  std::optional<std::string> styleJson;
  std::optional<std::string> childrenJson;
  bool locked = false;
  bool visible = true;
  std::string createdAt;
  std::string updatedAt;
};

// One row of `board_annotations` without `visible`. Written only.
struct BoardAnnotation {
  std::string id;
  std::string boardId;
  std::string anchorType;  // "board", "node" or "normalized"
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::string> nodeId;
  std::optional<double> nx;
  std::optional<double> ny;
  std::string author;
  std::string body;
  bool resolved = false;
  std::string createdAt;
};

// How to show one photo asset placed on a board. Written only.
struct CanvasPhotoSource {
  std::string assetId;
  std::string thumbnailPath;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// One sample of an ink stroke; `pressure` is left out of its JSON when absent.
struct InkPoint {
  double x = 0;
  double y = 0;
  std::optional<double> pressure;
};

// ---- declarations ----------------------------------------------------------------------------
// Each record's fields, once (base/record): its text and value forms, its reader and its row
// mapping follow.

constexpr auto declaration(const Board*) {
  return record::declare<Board>(
      "Board", record::UnknownKeys::Skip, record::field("id", &Board::id),
      record::field("project_id", &Board::project_id), record::field("title", &Board::title),
      record::field("state", &Board::state), record::field("owning_task_id", &Board::owning_task_id),
      record::field("revision", &Board::revision), record::field("created_at", &Board::created_at),
      record::field("updated_at", &Board::updated_at));
}

constexpr auto declaration(const CanvasNode*) {
  using N = CanvasNode;
  return record::declare<N>(
      "CanvasNode", record::UnknownKeys::Skip, record::field("id", &N::id),
      record::field("boardId", &N::boardId).in_column("board_id"),
      record::field("nodeType", &N::nodeType).in_column("node_type"), record::field("x", &N::x),
      record::field("y", &N::y), record::field("width", &N::width), record::field("height", &N::height),
      record::field("rotation", &N::rotation), record::field("zOrder", &N::zOrder).in_column("z_order"),
      record::field("assetId", &N::assetId).in_column("asset_id"),
      record::field("renditionRef", &N::renditionRef).in_column("rendition_ref"),
      record::field("contentJson", &N::contentJson).in_column("content_json"),
      record::field("styleJson", &N::styleJson).in_column("style_json"),
      record::field("childrenJson", &N::childrenJson).in_column("children_json"),
      record::field("locked", &N::locked), record::field("visible", &N::visible),
      record::field("createdAt", &N::createdAt).in_column("created_at"),
      record::field("updatedAt", &N::updatedAt).in_column("updated_at"));
}

constexpr auto declaration(const BoardAnnotation*) {
  using A = BoardAnnotation;
  return record::declare<A>(
      "BoardAnnotation", record::UnknownKeys::Refuse, record::field("id", &A::id),
      record::field("boardId", &A::boardId).in_column("board_id"),
      record::field("anchorType", &A::anchorType).in_column("anchor_type"), record::field("x", &A::x),
      record::field("y", &A::y), record::field("nodeId", &A::nodeId).in_column("node_id"),
      record::field("nx", &A::nx), record::field("ny", &A::ny), record::field("author", &A::author),
      record::field("body", &A::body), record::field("resolved", &A::resolved),
      record::field("createdAt", &A::createdAt).in_column("created_at"));
}

constexpr auto declaration(const CanvasPhotoSource*) {
  using S = CanvasPhotoSource;
  return record::declare<S>("CanvasPhotoSource", record::UnknownKeys::Refuse,
                            record::field("assetId", &S::assetId).in_column("asset_id"),
                            record::field("thumbnailPath", &S::thumbnailPath).in_column("thumbnail_path"),
                            record::field("width", &S::width), record::field("height", &S::height));
}

// A point without pressure leaves the key out.
constexpr auto declaration(const InkPoint*) {
  return record::declare<InkPoint>("InkPoint", record::UnknownKeys::Refuse, record::field("x", &InkPoint::x),
                                   record::field("y", &InkPoint::y),
                                   record::field("pressure", &InkPoint::pressure, record::WhenSet));
}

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
