#include "canvas/canvas.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "store/json_text.h"

namespace halvesta::canvas {
namespace {

// ---- row mapping -----------------------------------------------------------------------------

// A record's columns in a statement's result, found by name once for all its rows.
class Row {
 public:
  Row(const store::Statement& st, std::initializer_list<const char*> names) : st_(st) {
    at_.reserve(names.size());
    for (const char* name : names) at_.push_back(st.column_index(name));
  }
  std::string text(std::size_t i) const { return st_.text_at(at_[i]); }
  std::optional<std::string> opt_text(std::size_t i) const {
    return st_.is_null_at(at_[i]) ? std::nullopt : std::optional<std::string>(text(i));
  }
  double real(std::size_t i) const { return st_.real_at(at_[i]); }
  std::optional<double> opt_real(std::size_t i) const {
    return st_.is_null_at(at_[i]) ? std::nullopt : std::optional<double>(real(i));
  }
  std::int64_t int64(std::size_t i) const { return st_.int64_at(at_[i]); }
  bool flag(std::size_t i) const { return int64(i) != 0; }

 private:
  const store::Statement& st_;
  std::vector<int> at_;
};

Row board_row(const store::Statement& st) {
  return Row(st, {"id", "project_id", "title", "state", "owning_task_id", "revision", "created_at", "updated_at"});
}
Board board_of(const Row& r) {
  return {r.text(0), r.text(1), r.text(2), r.text(3), r.opt_text(4), r.int64(5), r.text(6), r.text(7)};
}

Row node_row(const store::Statement& st) {
  return Row(st, {"id", "board_id", "node_type", "x", "y", "width", "height", "rotation", "z_order", "asset_id",
                  "rendition_ref", "content_json", "style_json", "children_json", "locked", "visible", "created_at",
                  "updated_at"});
}
CanvasNode node_of(const Row& r) {
  CanvasNode n;
  n.id = r.text(0);
  n.boardId = r.text(1);
  n.nodeType = r.text(2);
  n.x = r.real(3);
  n.y = r.real(4);
  n.width = r.real(5);
  n.height = r.real(6);
  n.rotation = r.real(7);
  n.zOrder = r.int64(8);
  n.assetId = r.opt_text(9);
  n.renditionRef = r.opt_text(10);
  n.contentJson = r.opt_text(11);
  n.styleJson = r.opt_text(12);
  n.childrenJson = r.opt_text(13);
  n.locked = r.flag(14);
  n.visible = r.flag(15);
  n.createdAt = r.text(16);
  n.updatedAt = r.text(17);
  return n;
}

Row annotation_row(const store::Statement& st) {
  return Row(st, {"id", "board_id", "anchor_type", "x", "y", "node_id", "nx", "ny", "author", "body", "resolved",
                  "created_at"});
}
BoardAnnotation annotation_of(const Row& r) {
  return {r.text(0),     r.text(1), r.text(2), r.opt_real(3), r.opt_real(4), r.opt_text(5),
          r.opt_real(6), r.opt_real(7), r.text(8), r.text(9), r.flag(10), r.text(11)};
}

Row photo_source_row(const store::Statement& st) {
  return Row(st, {"asset_id", "thumbnail_path", "width", "height"});
}
CanvasPhotoSource photo_source_of(const Row& r) { return {r.text(0), r.text(1), r.int64(2), r.int64(3)}; }

template <typename Record, typename Map>
void each_row(store::Statement& st, Row (*columns)(const store::Statement&), Map map,
              const std::function<void(const Record&)>& each) {
  const Row row = columns(st);
  Record record;
  while (st.step()) {
    record = map(row);
    each(record);
  }
}

template <typename Map>
auto all_rows(store::Statement& st, Row (*columns)(const store::Statement&), Map map) {
  std::vector<decltype(map(columns(st)))> out;
  const Row row = columns(st);
  while (st.step()) out.push_back(map(row));
  return out;
}

// ---- writing ---------------------------------------------------------------------------------

void integer(std::string& out, std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void text(std::string& out, const std::optional<std::string>& value) {
  if (value)
    json::append_string(out, *value);
  else
    out += "null";
}

void number(std::string& out, const std::optional<double>& value) {
  if (value)
    json::append_double(out, *value);
  else
    out += "null";
}

void boolean(std::string& out, bool value) { out += value ? "true" : "false"; }

json::Value opt_value(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value opt_value(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// A finite value only: the value form must be writable by every JSON writer.
double finite(double v) {
  if (!std::isfinite(v)) throw json::JsonError("A number that is not finite cannot be written as JSON.");
  return v;
}

// ---- reading ---------------------------------------------------------------------------------

// The fields of one record in the object form (by key) or the positional form (by index).
class Fields {
 public:
  Fields(const json::Value& value, std::string_view record, std::initializer_list<std::string_view> keys,
         bool refuse_unknown)
      : value_(value), keys_(keys) {
    if (value.is_array()) {
      if (value.size() != keys_.size())
        throw json::JsonError("invalid length " + std::to_string(value.size()) + ", expected struct " +
                              std::string(record) + " with " + std::to_string(keys_.size()) + " elements");
      return;
    }
    if (!value.is_object()) json::invalid_type(value, "struct " + std::string(record));
    if (!refuse_unknown) return;
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool known = false;
      for (std::string_view k : keys_) known = known || k == it.key();
      if (!known) throw json::JsonError("unknown field `" + it.key() + "`, expected " + expected_keys());
    }
  }

  // Nothing when the field is absent or null.
  const json::Value* optional(std::size_t i) const {
    const json::Value* v = nullptr;
    if (value_.is_array()) {
      v = &value_[i];
    } else {
      auto it = value_.find(keys_[i]);
      if (it != value_.end()) v = &*it;
    }
    return v && !v->is_null() ? v : nullptr;
  }
  const json::Value& required(std::size_t i) const {
    if (value_.is_array()) return value_[i];
    auto it = value_.find(keys_[i]);
    if (it == value_.end()) json::missing_field(keys_[i]);
    return *it;
  }

  std::string text(std::size_t i) const { return json::get_string(required(i)); }
  std::optional<std::string> opt_text(std::size_t i) const {
    const json::Value* v = optional(i);
    return v ? std::optional<std::string>(json::get_string(*v)) : std::nullopt;
  }
  double real(std::size_t i) const { return number(required(i)); }
  std::optional<double> opt_real(std::size_t i) const {
    const json::Value* v = optional(i);
    return v ? std::optional<double>(number(*v)) : std::nullopt;
  }
  std::int64_t int64(std::size_t i) const { return json::get_int64(required(i)); }
  bool flag(std::size_t i) const { return json::get_bool(required(i)); }

 private:
  static double number(const json::Value& v) {
    if (!v.is_number()) json::invalid_type(v, "f64");
    return v.get<double>();
  }
  std::string expected_keys() const {
    std::string out = "one of ";
    for (std::size_t i = 0; i < keys_.size(); ++i) out += (i ? ", `" : "`") + std::string(keys_[i]) + "`";
    return out;
  }

  const json::Value& value_;
  std::vector<std::string_view> keys_;  // the literals the reader names outlive it
};

}  // namespace

AppError writer_failure(const json::JsonError& failure) { return store::serialization(failure); }

Board board_from_row(const store::Statement& row) { return board_of(board_row(row)); }
CanvasNode node_from_row(const store::Statement& row) { return node_of(node_row(row)); }
BoardAnnotation annotation_from_row(const store::Statement& row) { return annotation_of(annotation_row(row)); }
CanvasPhotoSource photo_source_from_row(const store::Statement& row) { return photo_source_of(photo_source_row(row)); }

std::vector<Board> boards_from(store::Statement& st) { return all_rows(st, board_row, board_of); }
std::vector<CanvasNode> nodes_from(store::Statement& st) { return all_rows(st, node_row, node_of); }
std::vector<BoardAnnotation> annotations_from(store::Statement& st) {
  return all_rows(st, annotation_row, annotation_of);
}
std::vector<CanvasPhotoSource> photo_sources_from(store::Statement& st) {
  return all_rows(st, photo_source_row, photo_source_of);
}

void each_node(store::Statement& st, const std::function<void(const CanvasNode&)>& each) {
  each_row(st, node_row, node_of, each);
}
void each_annotation(store::Statement& st, const std::function<void(const BoardAnnotation&)>& each) {
  each_row(st, annotation_row, annotation_of, each);
}
void each_photo_source(store::Statement& st, const std::function<void(const CanvasPhotoSource&)>& each) {
  each_row(st, photo_source_row, photo_source_of, each);
}

void append_json(std::string& out, const Board& b) {
  out += R"({"id":)";
  json::append_string(out, b.id);
  out += R"(,"project_id":)";
  json::append_string(out, b.project_id);
  out += R"(,"title":)";
  json::append_string(out, b.title);
  out += R"(,"state":)";
  json::append_string(out, b.state);
  out += R"(,"owning_task_id":)";
  text(out, b.owning_task_id);
  out += R"(,"revision":)";
  integer(out, b.revision);
  out += R"(,"created_at":)";
  json::append_string(out, b.created_at);
  out += R"(,"updated_at":)";
  json::append_string(out, b.updated_at);
  out += '}';
}

void append_json(std::string& out, const CanvasNode& n) {
  out += R"({"id":)";
  json::append_string(out, n.id);
  out += R"(,"boardId":)";
  json::append_string(out, n.boardId);
  out += R"(,"nodeType":)";
  json::append_string(out, n.nodeType);
  out += R"(,"x":)";
  json::append_double(out, n.x);
  out += R"(,"y":)";
  json::append_double(out, n.y);
  out += R"(,"width":)";
  json::append_double(out, n.width);
  out += R"(,"height":)";
  json::append_double(out, n.height);
  out += R"(,"rotation":)";
  json::append_double(out, n.rotation);
  out += R"(,"zOrder":)";
  integer(out, n.zOrder);
  out += R"(,"assetId":)";
  text(out, n.assetId);
  out += R"(,"renditionRef":)";
  text(out, n.renditionRef);
  out += R"(,"contentJson":)";
  text(out, n.contentJson);
  out += R"(,"styleJson":)";
  text(out, n.styleJson);
  out += R"(,"childrenJson":)";
  text(out, n.childrenJson);
  out += R"(,"locked":)";
  boolean(out, n.locked);
  out += R"(,"visible":)";
  boolean(out, n.visible);
  out += R"(,"createdAt":)";
  json::append_string(out, n.createdAt);
  out += R"(,"updatedAt":)";
  json::append_string(out, n.updatedAt);
  out += '}';
}

void append_json(std::string& out, const BoardAnnotation& a) {
  out += R"({"id":)";
  json::append_string(out, a.id);
  out += R"(,"boardId":)";
  json::append_string(out, a.boardId);
  out += R"(,"anchorType":)";
  json::append_string(out, a.anchorType);
  out += R"(,"x":)";
  number(out, a.x);
  out += R"(,"y":)";
  number(out, a.y);
  out += R"(,"nodeId":)";
  text(out, a.nodeId);
  out += R"(,"nx":)";
  number(out, a.nx);
  out += R"(,"ny":)";
  number(out, a.ny);
  out += R"(,"author":)";
  json::append_string(out, a.author);
  out += R"(,"body":)";
  json::append_string(out, a.body);
  out += R"(,"resolved":)";
  boolean(out, a.resolved);
  out += R"(,"createdAt":)";
  json::append_string(out, a.createdAt);
  out += '}';
}

void append_json(std::string& out, const CanvasPhotoSource& s) {
  out += R"({"assetId":)";
  json::append_string(out, s.assetId);
  out += R"(,"thumbnailPath":)";
  json::append_string(out, s.thumbnailPath);
  out += R"(,"width":)";
  integer(out, s.width);
  out += R"(,"height":)";
  integer(out, s.height);
  out += '}';
}

void append_json(std::string& out, const InkPoint& p) {
  out += R"({"x":)";
  json::append_double(out, p.x);
  out += R"(,"y":)";
  json::append_double(out, p.y);
  if (p.pressure) {
    out += R"(,"pressure":)";
    json::append_double(out, *p.pressure);
  }
  out += '}';
}

json::Value to_value(const Board& b) {
  json::Value v = json::Value::object();
  v["id"] = b.id;
  v["project_id"] = b.project_id;
  v["title"] = b.title;
  v["state"] = b.state;
  v["owning_task_id"] = opt_value(b.owning_task_id);
  v["revision"] = b.revision;
  v["created_at"] = b.created_at;
  v["updated_at"] = b.updated_at;
  return v;
}

json::Value to_value(const CanvasNode& n) {
  json::Value v = json::Value::object();
  v["id"] = n.id;
  v["boardId"] = n.boardId;
  v["nodeType"] = n.nodeType;
  v["x"] = finite(n.x);
  v["y"] = finite(n.y);
  v["width"] = finite(n.width);
  v["height"] = finite(n.height);
  v["rotation"] = finite(n.rotation);
  v["zOrder"] = n.zOrder;
  v["assetId"] = opt_value(n.assetId);
  v["renditionRef"] = opt_value(n.renditionRef);
  v["contentJson"] = opt_value(n.contentJson);
  v["styleJson"] = opt_value(n.styleJson);
  v["childrenJson"] = opt_value(n.childrenJson);
  v["locked"] = n.locked;
  v["visible"] = n.visible;
  v["createdAt"] = n.createdAt;
  v["updatedAt"] = n.updatedAt;
  return v;
}

json::Value to_value(const BoardAnnotation& a) {
  json::Value v = json::Value::object();
  v["id"] = a.id;
  v["boardId"] = a.boardId;
  v["anchorType"] = a.anchorType;
  v["x"] = opt_value(a.x);
  v["y"] = opt_value(a.y);
  v["nodeId"] = opt_value(a.nodeId);
  v["nx"] = opt_value(a.nx);
  v["ny"] = opt_value(a.ny);
  v["author"] = a.author;
  v["body"] = a.body;
  v["resolved"] = a.resolved;
  v["createdAt"] = a.createdAt;
  return v;
}

json::Value to_value(const CanvasPhotoSource& s) {
  json::Value v = json::Value::object();
  v["assetId"] = s.assetId;
  v["thumbnailPath"] = s.thumbnailPath;
  v["width"] = s.width;
  v["height"] = s.height;
  return v;
}

json::Value to_value(const InkPoint& p) {
  json::Value v = json::Value::object();
  v["x"] = finite(p.x);
  v["y"] = finite(p.y);
  if (p.pressure) v["pressure"] = finite(*p.pressure);
  return v;
}

Board read_board(const json::Value& value) {
  const Fields f(value, "Board",
                 {"id", "project_id", "title", "state", "owning_task_id", "revision", "created_at", "updated_at"},
                 false);
  return {f.text(0), f.text(1), f.text(2), f.text(3), f.opt_text(4), f.int64(5), f.text(6), f.text(7)};
}

CanvasNode read_node(const json::Value& value) {
  const Fields f(value, "CanvasNode",
                 {"id", "boardId", "nodeType", "x", "y", "width", "height", "rotation", "zOrder", "assetId",
                  "renditionRef", "contentJson", "styleJson", "childrenJson", "locked", "visible", "createdAt",
                  "updatedAt"},
                 false);
  CanvasNode n;
  n.id = f.text(0);
  n.boardId = f.text(1);
  n.nodeType = f.text(2);
  n.x = f.real(3);
  n.y = f.real(4);
  n.width = f.real(5);
  n.height = f.real(6);
  n.rotation = f.real(7);
  n.zOrder = f.int64(8);
  n.assetId = f.opt_text(9);
  n.renditionRef = f.opt_text(10);
  n.contentJson = f.opt_text(11);
  n.styleJson = f.opt_text(12);
  n.childrenJson = f.opt_text(13);
  n.locked = f.flag(14);
  n.visible = f.flag(15);
  n.createdAt = f.text(16);
  n.updatedAt = f.text(17);
  return n;
}

InkPoint read_ink_point(const json::Value& value) {
  const Fields f(value, "InkPoint", {"x", "y", "pressure"}, true);
  return {f.real(0), f.real(1), f.opt_real(2)};
}

void validate_rectangle(double x, double y, double width, double height) {
  constexpr double kLimit = 1e9;
  bool ok = true;
  for (double v : {x, y, width, height}) ok = ok && std::isfinite(v) && std::fabs(v) <= kLimit;
  ok = ok && width > 0 && height > 0;
  if (!ok) throw AppError("VALIDATION_ERROR", "节点位置须为有限数值，尺寸须大于零");
}

}  // namespace halvesta::canvas
